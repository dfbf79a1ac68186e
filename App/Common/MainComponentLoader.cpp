/*
    MainComponent: the checksums, the block keys and the update-file loader.
    The work is done by the UpdFile unit; these are the component's named
    operations around it, plus the reading of the file itself.
*/
#include "MainComponent.h"
#include "OutsideText.h"
#include "RegularFile.h"
#include "UpdateFileLocation.h"
#include "UpdateTrust.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <mutex>
#include <new>
#include <string>

namespace
{
    /** Where tests, the demo and the command-line updater point the loader.
        Made on first use: the demo sets it from a static object's
        constructor, before main() and in no set order with this file. */
    struct Overrides
    {
        std::mutex lock;
        juce::File folder;
        std::shared_ptr<const std::vector<uint8_t>> image;
    };

    Overrides& overrides()
    {
        static Overrides o;
        return o;
    }

    /** The running executable's real path, as the system's bytes (a folder
        name need not be UTF-8).  /proc/self/exe names the file itself even
        when the program was started through a link (the installed launcher
        in bin/ is one), so the update file is looked for beside the
        program, not beside the link; without /proc the dynamic loader names
        the image that holds this code. */
    std::string getExecutablePath()
    {
        char path[4096];
        const auto n = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);

        if (n > 0 && (size_t) n < sizeof (path) - 1)
            return std::string (path, (size_t) n);

        Dl_info info {};

        if (::dladdr (reinterpret_cast<const void*> (&getExecutablePath), &info) != 0 && info.dli_fname != nullptr)
            if (char* real = ::realpath (info.dli_fname, nullptr))
            {
                std::string result (real);
                std::free (real);
                return result;
            }

        return {};
    }

    /** A file object for a special location; the current executable is the
        one above (its name as text, for showing). */
    juce::File getSpecialLocation (juce::File::SpecialLocationType type)
    {
        if (type == juce::File::currentExecutableFile)
        {
            const auto path = OutsideText::toString (getExecutablePath());

            if (juce::File::isAbsolutePath (path))
                return juce::File (path);
        }

        return juce::File::getSpecialLocation (type);
    }

    /** The running executable. */
    juce::File getExecutableFile()
    {
        return getSpecialLocation (juce::File::currentExecutableFile);
    }

    /** The folder part of an absolute path's bytes ("/" for a file at the
        root); empty when there is none, so that nothing is looked up. */
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');

        if (path.empty() || path[0] != '/' || slash == std::string::npos)
            return {};

        return slash == 0 ? std::string ("/") : path.substr (0, slash);
    }

    /** A large buffer that is about to be filled: asks for large pages, so
        that filling it takes a page fault per 2 MiB instead of one per
        4 KiB (page faults are what reading a large file costs most).  Only
        a hint; nothing changes when the system declines it. */
    void adviseLargePages (uint8_t* data, size_t length)
    {
#if defined(MADV_HUGEPAGE)
        constexpr size_t largePage = 2u << 20;

        if (length < 2 * largePage)
            return;

        const auto pageSize = (uintptr_t)::sysconf (_SC_PAGESIZE);

        if (pageSize == 0 || (pageSize & (pageSize - 1)) != 0)
            return;

        const auto begin = ((uintptr_t) data + pageSize - 1) & ~(pageSize - 1);
        const auto end = ((uintptr_t) data + length) & ~(pageSize - 1);

        if (end > begin)
            ::madvise (reinterpret_cast<void*> (begin), (size_t) (end - begin), MADV_HUGEPAGE);
#else
        juce::ignoreUnused (data, length);
#endif
    }

    /** Reads the whole file and hands it to the loader.  Fails without
        touching the records when the file is missing, is not a regular file
        (a named pipe, a device, a folder), cannot be read whole or is too
        large; none of these waits for anything. */
    updfile::LoadOutcome loadUpdateFile (const std::string& path, const uint32_t* table, upd_info_t& info, fw_info_t* blocks, updsig::Verdict& signature)
    {
        updfile::LoadOutcome failed;
        updfile::RegularFile input;
        std::string error;
        failed.check = input.open (path.c_str(), updfile::maxFileSize, error);

        if (failed.check != updfile::Check::passed)
            return failed;

        failed.check = updfile::Check::unreadable;
        const auto length = input.size();
        std::unique_ptr<uint8_t[]> buffer (new (std::nothrow) uint8_t[length == 0 ? 1 : length]);

        if (buffer == nullptr)
        {
            failed.check = updfile::Check::noMemory;
            return failed;
        }

        adviseLargePages (buffer.get(), length);

        size_t done = 0;

        if (! input.read (buffer.get(), done, error) || done != length)
            return failed;

        // A build that trusts signing keys takes the file only when its
        // signature verifies over exactly these bytes, the ones that are then
        // checked and sent: the file is not read again.  Checked first, so
        // that a file nobody trusted signed is never parsed at all.
        signature = updsig::checkUpdateFile (buffer.get(), length, path + updsig::signatureSuffix);

        if (! updsig::acceptable (signature))
        {
            failed.check = updfile::Check::signature;
            return failed;
        }

        return updfile::loadImage (table, buffer.get(), length, info, blocks);
    }
}

//==============================================================================
std::string getRunningExecutablePath()
{
    return getExecutablePath();
}

juce::File getRunningExecutableFile()
{
    return getExecutableFile();
}

void setUpdateFileImage (std::shared_ptr<const std::vector<uint8_t>> image)
{
    auto& o = overrides();
    const std::lock_guard<std::mutex> lock (o.lock);
    o.image = std::move (image);
}

std::string getUpdateFileFolder()
{
    {
        auto& o = overrides();
        const std::lock_guard<std::mutex> lock (o.lock);

        if (o.folder != juce::File())
            return o.folder.getFullPathName().toStdString();
    }

    return folderOf (getExecutablePath());
}

void setUpdateFileFolderOverride (const juce::File& folder)
{
    auto& o = overrides();
    const std::lock_guard<std::mutex> lock (o.lock);
    o.folder = folder;
}

//==============================================================================
void MainComponent::initCRC32()
{
    updfile::fillCrc32Table (crcTable);
}

uint32_t MainComponent::updateCRC32 (uint32_t crc, const uint8_t* data, uint32_t length) const
{
    return updfile::updateCrc32 (crcTable, crc, data, length);
}

uint32_t MainComponent::calcCRC32 (const uint8_t* data, uint32_t length) const
{
    return updfile::calcCrc32 (crcTable, data, length);
}

uint16_t MainComponent::calcCRC16 (const uint8_t* data, int32_t length)
{
    if (length <= 0)
        return 0;

    return updfile::calcCrc16 (data, (size_t) length);
}

uint32_t MainComponent::createEncryptionKey (const uint32_t* table, const upd_header_t& fileHeader, const firmware_header_t& blockHeader)
{
    return updfile::createEncryptionKey (table, fileHeader, blockHeader);
}

uint32_t MainComponent::decryptData (uint32_t data, uint32_t key)
{
    return updfile::decryptData (data, key);
}

uint32_t MainComponent::ConvertAsciiToHex (uint8_t c)
{
    return updfile::convertAsciiToHex (c);
}

uint32_t MainComponent::checkUPD (const juce::String& fileName, upd_info_t* info, fw_info_t* fw)
{
    if (info == nullptr || fw == nullptr)
        return 0;

    std::shared_ptr<const std::vector<uint8_t>> image;

    {
        auto& o = overrides();
        const std::lock_guard<std::mutex> lock (o.lock);
        image = o.image;
    }

    // Bytes handed over by the command-line updater, which read them once
    // and checked them, the signature included, before handing them over.
    if (image != nullptr)
        return updfile::loadImage (crcTable, image->data(), image->size(), *info, fw).result;

    // Opened by the folder's own bytes, whatever their encoding.
    const auto folder = getUpdateFileFolder();
    const auto path = folder.empty() ? std::string() : folder + "/" + fileName.toStdString();
    updsig::Verdict signature;
    const auto outcome = loadUpdateFile (path, crcTable, *info, fw, signature);

    if (outcome.check == updfile::Check::signature)
        LogPrintf ("the update file is refused: %s\n", signature.reason.c_str());
    else if (signature.ok())
        LogPrintf ("the update file is signed by key ID %s (trusted comment: %s)\n", signature.keyId.c_str(), signature.trustedComment.c_str());

    // Installation check: with VRQ_REPORT_UPDATE_FILE set in the
    // environment, which file was looked at and what came of it goes to
    // standard error once.  Nothing else changes.
    if (std::getenv ("VRQ_REPORT_UPDATE_FILE") != nullptr)
    {
        const auto check = updfile::verdict (outcome, *info);
        std::fprintf (stderr, "vrq-update-file %s: %s%s%s\n", OutsideText::toUtf8 (path).c_str(), updfile::describe (check), check == updfile::Check::signature ? ": " : "", check == updfile::Check::signature ? signature.reason.c_str() : "");
        std::fflush (stderr);
    }

    return outcome.result;
}
