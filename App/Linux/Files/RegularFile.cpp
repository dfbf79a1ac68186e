/*
 * Opens a file read-only without blocking, checks the opened descriptor's type and size against
 * the caller's limit, and keeps that descriptor with the length it had then; read later fills a
 * buffer from the same descriptor. Open must come before read, and each open closes any descriptor
 * from an earlier one.
 */
#include "RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updfile
{
    namespace
    {
        std::string sizeText (uint64_t bytes)
        {
            if (bytes == 0x7FFFFFFF)
                return "2 GiB";

            // Limits other than that one are printed as exact counts: 1 gives "1 byte", 1000 gives
            // "1000 bytes".
            return std::to_string (bytes) + (bytes == 1 ? " byte" : " bytes");
        }
    }

    RegularFile::~RegularFile()
    {
        if (fd >= 0)
            ::close (fd);
    }

    Check RegularFile::open (const char* path, uint64_t maxSize, std::string& error)
    {
        if (fd >= 0)
        {
            ::close (fd);
            fd = -1;
        }

        // Reset first so a refused open leaves size() at 0 and read fails with "not open".
        length = 0;

        // O_NONBLOCK: opening a FIFO that has no writer returns at once
        // instead of waiting for one.  It changes nothing for a regular file.
        const int opened = ::open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);

        if (opened < 0)
        {
            error = std::strerror (errno);
            return Check::unreadable;
        }

        struct stat info = {};

        if (::fstat (opened, &info) != 0)
        {
            error = std::strerror (errno);
            ::close (opened);
            return Check::unreadable;
        }

        if (! S_ISREG (info.st_mode))
        {
            error = "not a regular file";
            ::close (opened);
            return Check::unreadable;
        }

        if (info.st_size < 0 || (uint64_t) info.st_size > maxSize)
        {
            error = "larger than " + sizeText (maxSize);
            ::close (opened);
            return Check::tooLarge;
        }

        fd = opened;
        length = (size_t) info.st_size;
        return Check::passed;
    }

    bool RegularFile::read (uint8_t* buffer, size_t& done, std::string& error)
    {
        done = 0;

        if (fd < 0)
        {
            error = "not open";
            return false;
        }

        while (done < length)
        {
            const auto got = ::read (fd, buffer + done, length - done);

            // A read interrupted by a signal is retried rather than reported as an error.
            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0)
            {
                error = std::strerror (errno);
                return false;
            }

            // End of file before length bytes: the file shrank, so done stays below size() and the
            // result is still true.
            if (got == 0)
                break;

            done += (size_t) got;
        }

        return true;
    }
}
