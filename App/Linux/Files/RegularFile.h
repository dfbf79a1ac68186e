/*
    Reading a file whole, safely: the update file in the program, and the
    files that updtool reads.

    The file is opened without blocking, so that a named pipe with no writer
    or a device at the path never stalls the caller, and everything after the
    open works on the descriptor that was checked: anything but a regular file
    is refused, and so is a file above the caller's size limit, before a
    single byte is read or a buffer is allocated.
*/
#pragma once

#include "UpdFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace updfile
{
    class RegularFile
    {
    public:
        RegularFile() = default;
        ~RegularFile();

        RegularFile (const RegularFile&) = delete;
        RegularFile& operator= (const RegularFile&) = delete;

        /** Opens path for reading.  Check::unreadable with the reason (e.g.
            "No such file or directory", "Permission denied", "not a regular
            file") or Check::tooLarge ("larger than ...") when the file is
            refused; Check::passed when size() bytes can be read. */
        Check open (const char* path, uint64_t maxSize, std::string& error);

        /** The file's length when it was opened. */
        size_t size() const noexcept { return length; }

        /** Reads up to size() bytes into buffer, from the descriptor that was
            checked; done tells how many arrived (fewer when the file shrank
            meanwhile, never more).  False with the reason on a read error. */
        bool read (uint8_t* buffer, size_t& done, std::string& error);

    private:
        int fd = -1;
        size_t length = 0;
    };
}
