/*
 * Builds update-file images in memory, reads files whole and writes them so that a failure never
 * leaves a partial file in place. buildImage checks a FileSpec, sizes the whole image first, then
 * writes the header, each block's header, stored data and CRC-16, and calls resealImage for the
 * CRC-32 trailer. Callers can also call resealImage alone to seal bytes they have edited. crcTable
 * serves both the block key and the trailer. writeFileAtomically writes a uniquely named temporary
 * file beside the target, syncs it, then renames or hard-links it into place.
 */
#include "UpdWriter.h"
#include "RegularFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updtool
{
    // The table is filled on the first call only; C++ initializes a function-local static once
    // even when threads race, and the pointer stays valid for the program's life.
    const uint32_t* crcTable()
    {
        static const auto table = []
        {
            std::vector<uint32_t> t (256);
            updfile::fillCrc32Table (t.data());
            return t;
        }();

        return table.data();
    }

    namespace
    {
        // Writes v low byte first: 0x11223344 becomes the bytes 44 33 22 11.
        void putLE32 (uint8_t* p, uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                p[i] = (uint8_t) (v >> (8 * i));
        }

        std::string systemError (const std::string& what, int code)
        {
            return what + ": " + std::strerror (code);
        }

        struct FileDescriptor
        {
            explicit FileDescriptor (int f) : fd (f) {}
            ~FileDescriptor() { close(); }
            FileDescriptor (const FileDescriptor&) = delete;
            FileDescriptor& operator= (const FileDescriptor&) = delete;

            // Setting fd to -1 makes a later call, such as the destructor's after an explicit
            // close, do nothing and return 0; the first call's result is returned so a caller can
            // see close report a failed write.
            int close()
            {
                int result = 0;

                if (fd >= 0)
                    result = ::close (fd);

                fd = -1;
                return result;
            }

            int fd;
        };
    }

    bool buildImage (const FileSpec& layout, std::vector<uint8_t>& image, std::string& error)
    {
        if (layout.version < 0 || layout.version > 999)
        {
            error = "version must be 0 to 999";
            return false;
        }

        if (layout.model.size() != 8)
        {
            error = "model code must be exactly 8 characters";
            return false;
        }

        if (layout.blocks.size() > 255)
        {
            error = "at most 255 blocks fit the header";
            return false;
        }

        // The size is summed in 64 bits so that many large blocks cannot wrap around before the 2
        // GiB limit below is checked.
        uint64_t size = updfile::fileHeaderSize + updfile::fileTrailerSize;

        for (const auto& block : layout.blocks)
            size += updfile::blockHeaderSize + block.data.size() + updfile::blockTrailerSize;

        // The writer also makes files that the program refuses (more blocks,
        // or more data than the controller can be told of), for tests; it
        // stops only where the format's 32-bit lengths would not hold.
        if (size > 0x7FFFFFFF)
        {
            error = "the file would be larger than 2 GiB";
            return false;
        }

        upd_header_t header {};
        std::memcpy (header.magic, "UPD ", 4);
        std::memcpy (header.formatVersion, "0100", 4);
        std::memcpy (header.modelCode, layout.model.data(), 8);
        // Each digit is stored as an ASCII character: version 123 gives '1', '2', '3' and version
        // 7 gives '0', '0', '7'.
        header.versionDigits[0] = (uint8_t) ('0' + layout.version / 100);
        header.versionDigits[1] = (uint8_t) ('0' + layout.version / 10 % 10);
        header.versionDigits[2] = (uint8_t) ('0' + layout.version % 10);
        header.blockCount = (uint8_t) layout.blocks.size();

        // Every byte starts at zero, and the loop writes only headers, data and CRC-16 bytes, so
        // all other bytes stay zero until resealImage fills the last four.
        image.assign ((size_t) size, 0);
        std::memcpy (image.data(), &header, sizeof (header));
        size_t position = updfile::fileHeaderSize;

        static const char hexDigits[] = "0123456789ABCDEF";

        for (const auto& block : layout.blocks)
        {
            const auto length = (uint32_t) block.data.size();
            firmware_header_t blockHeader {};
            putLE32 (blockHeader.keyWord, block.keyWord);

            // The 16-bit id becomes four uppercase hex digits, most significant first: id 0x1A2F
            // gives "1A2F".
            for (int i = 0; i < 4; ++i)
                blockHeader.idDigits[i] = (uint8_t) hexDigits[(block.id >> (12 - 4 * i)) & 0xF];

            blockHeader.updateFlag = block.send ? 'Y' : 'N';
            blockHeader.encryptFlag = block.scramble ? 1 : 0;
            blockHeader.keyIndex = block.keyIndex;
            putLE32 (blockHeader.length, length);

            uint8_t* out = image.data() + position;
            std::memcpy (out, &blockHeader, sizeof (blockHeader));
            uint8_t* stored = out + updfile::blockHeaderSize;

            if (block.scramble)
            {
                // The key is computed from the finished file header and this block's header, so
                // every field of both is set before this call.
                const auto key = updfile::createEncryptionKey (crcTable(), header, blockHeader);

                // Byte j is XORed with key byte j % 4, low byte first: with key 0x11223344, bytes
                // 0 to 3 get 44, 33, 22, 11 and byte 4 gets 44 again.
                for (size_t j = 0; j < length; ++j)
                    stored[j] = (uint8_t) (block.data[j] ^ (uint8_t) (key >> (8 * (j % 4))));
            }
            else if (length > 0)
            {
                std::memcpy (stored, block.data.data(), length);
            }

            // The CRC-16 covers the plain data, not the stored bytes, and is stored low byte first
            // at offsets 2 and 3 past the data; offsets 0 and 1 keep their zeroes.
            const auto crc16 = updfile::calcCrc16 (block.data.data(), length);
            stored[length + 2] = (uint8_t) (crc16 & 0xFF);
            stored[length + 3] = (uint8_t) (crc16 >> 8);

            position += updfile::blockHeaderSize + length + updfile::blockTrailerSize;
        }

        resealImage (image);
        return true;
    }

    void resealImage (std::vector<uint8_t>& image)
    {
        if (image.size() < updfile::fileTrailerSize)
            return;

        // The CRC-32 covers every byte before the last four and is stored most significant byte
        // first, so 0x12345678 becomes 12 34 56 78.
        const auto body = image.size() - updfile::fileTrailerSize;
        const auto crc = updfile::calcCrc32 (crcTable(), image.data(), body);

        for (size_t i = 0; i < 4; ++i)
            image[body + i] = (uint8_t) (crc >> (24 - 8 * i));
    }

    updfile::Check readFile (const std::string& path, std::vector<uint8_t>& bytes, std::string& error, uint64_t maxSize)
    {
        updfile::RegularFile file;
        // The size is checked against maxSize before any byte is read; any result but passed is
        // returned with the error text that open set.
        const auto check = file.open (path.c_str(), maxSize, error);

        if (check != updfile::Check::passed)
            return check;

        bytes.assign (file.size(), 0);
        size_t done = 0;

        if (! file.read (bytes.data(), done, error))
            return updfile::Check::unreadable;

        // A file that changed under us is read as far as it goes, and no further.
        bytes.resize (done);
        return updfile::Check::passed;
    }

    bool writeFileAtomically (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error, unsigned mode, bool replace)
    {
        static std::atomic<unsigned> counter { 0 };

        // Splitting at the last slash: "out/a.upd" gives "out" and "a.upd", "a.upd" gives "." and
        // "a.upd", "/a.upd" gives "/" and "a.upd", and "out/" gives an empty name.
        const auto slash = path.find_last_of ('/');
        const auto folder = slash == std::string::npos ? std::string (".") : (slash == 0 ? std::string ("/") : path.substr (0, slash));
        const auto name = slash == std::string::npos ? path : path.substr (slash + 1);

        if (name.empty())
        {
            error = "output path names a folder: " + path;
            return false;
        }

        // Only a regular file is replaced: a device node, a pipe, a link or
        // a folder at OUT stays what it is (renaming over /dev/full would
        // put a file in the device's place).
        struct stat existing
        {
        };

        if (! replace && ::lstat (path.c_str(), &existing) == 0)
        {
            error = path + " exists already; it is not replaced";
            return false;
        }

        if (::lstat (path.c_str(), &existing) == 0 && ! S_ISREG (existing.st_mode))
        {
            error = "output path is not a regular file (a device, pipe, link or folder), so it is not replaced: " + path;
            return false;
        }

        std::string temporary;
        int fd = -1;

        // The process ID and a process-wide atomic counter keep names apart across threads and
        // processes; EEXIST moves on to the next number, up to 100 tries, and any other error
        // stops at once. O_EXCL with O_NOFOLLOW never opens an existing file or follows a link.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            temporary = folder + "/." + name + ".tmp-" + std::to_string (getpid()) + "-" + std::to_string (counter++);
            fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t) mode);

            if (fd < 0 && errno != EEXIST)
                break;
        }

        if (fd < 0)
        {
            error = systemError ("cannot create a file in " + folder, errno);
            return false;
        }

        FileDescriptor file (fd);
        size_t done = 0;

        // After creation, every failure closes the descriptor and removes the temporary file; the
        // errno value is passed in because close and unlink may change errno.
        auto fail = [&] (const std::string& what, int code)
        {
            file.close();
            ::unlink (temporary.c_str());
            error = systemError (what, code);
            return false;
        };

        while (done < bytes.size())
        {
            const auto wrote = ::write (file.fd, bytes.data() + done, bytes.size() - done);

            // A write interrupted before writing anything is retried; a return of 0 is reported as
            // EIO so the loop cannot spin without progress.
            if (wrote < 0 && errno == EINTR)
                continue;

            if (wrote <= 0)
                return fail ("cannot write " + temporary, wrote < 0 ? errno : EIO);

            done += (size_t) wrote;
        }

        // The data reaches the disk before the name is switched, so after a crash path holds
        // either the old file or the whole new one.
        if (::fsync (file.fd) != 0)
            return fail ("cannot write " + temporary, errno);

        if (file.close() != 0)
            return fail ("cannot write " + temporary, errno);

        // Without replace, a link to the new name fails when the name is
        // taken, even by a file that appeared just now.
        if (! replace)
        {
            const auto linked = ::link (temporary.c_str(), path.c_str());
            // errno is saved before unlink can overwrite it; the temporary name goes either way,
            // leaving the data only under path when link succeeded.
            const auto code = errno;
            ::unlink (temporary.c_str());

            if (linked != 0)
            {
                error = code == EEXIST ? path + " exists already; it is not replaced" : systemError ("cannot create " + path, code);
                return false;
            }
        }
        else if (::rename (temporary.c_str(), path.c_str()) != 0)
        {
            const auto code = errno;
            ::unlink (temporary.c_str());
            error = systemError ("cannot replace " + path, code);
            return false;
        }

        // Syncing the folder records the new name; its result is not checked, so true is returned
        // once the rename or link has succeeded.
        FileDescriptor directory (::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        if (directory.fd >= 0)
            ::fsync (directory.fd);

        return true;
    }
}
