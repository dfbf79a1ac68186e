/*
    Writing update files, and reading files whole, for updtool and the tests.
*/
#pragma once

#include "UpdFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace updtool
{
    /** The CRC-32 table of the update file's checks, filled once. */
    const uint32_t* crcTable();

    struct BlockSpec
    {
        std::vector<uint8_t> data;  // the plain firmware bytes
        uint16_t id = 0;
        bool send = false;          // stored as 'Y' when set
        bool scramble = false;
        uint8_t keyIndex = 0;
        uint32_t keyWord = 0;
    };

    struct FileSpec
    {
        int version = 0;                    // 0..999, stored as three digits
        std::string model = "VRQ4700P";     // exactly 8 bytes
        std::vector<BlockSpec> blocks;      // up to 255 (the program takes at most 16)
    };

    /** Builds the bytes of an update file: header, blocks (CRC-16 over the
        plain data, scrambled storage with the block key), and the CRC-32
        trailer, most significant byte first.  Returns false with a reason
        when the layout cannot be written. */
    bool buildImage (const FileSpec& layout, std::vector<uint8_t>& image, std::string& error);

    /** Puts the CRC-32 trailer of the bytes before the last four into the
        last four (for tests that change a file and want it to stay whole). */
    void resealImage (std::vector<uint8_t>& image);

    /** Reads a regular file whole, refusing one above maxSize bytes before
        reading it.  On failure returns the reason (Check::unreadable or
        Check::tooLarge) and what went wrong, e.g. "No such file or
        directory" or "not a regular file". */
    updfile::Check readFile (const std::string& path, std::vector<uint8_t>& bytes, std::string& error, uint64_t maxSize = updfile::maxFileSize);

    /** Writes the bytes to a new file next to path and renames it over path,
        so that a failure never leaves a partial file at path.  The new file
        is created (O_EXCL) with the given mode, less the umask, so it is
        never readable more widely than that, not even for a moment.  With
        replace false an existing path is left alone and the write fails. */
    bool writeFileAtomically (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error, unsigned mode = 0666, bool replace = true);
}
