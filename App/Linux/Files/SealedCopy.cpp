/*
 * Copies bytes into an anonymous in-memory file and seals it. memfd_create makes the file, and a
 * low descriptor is moved to 10 or above. The bytes are then written in full and every seal is
 * added. On any failure, failed turns errno into the error text and closes the descriptor held at
 * that point.
 */
#include "SealedCopy.h"
#include "WriteAll.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fileio
{
    namespace
    {
        constexpr int allSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
        constexpr int lowestNumber = 10;

        int failed (int fd, const char* what, std::string& error)
        {
            error = std::string (what) + ": " + std::strerror (errno);

            if (fd >= 0)
                ::close (fd);

            return -1;
        }
    }

    int makeSealedCopy (const char* name, const uint8_t* data, size_t size, std::string& error)
    {
        const int made = ::memfd_create (name, MFD_CLOEXEC | MFD_ALLOW_SEALING);

        if (made < 0)
            return failed (-1, "cannot make a copy in memory", error);

        // Numbered out of the way of the descriptors a child is given.
        const int fd = made >= lowestNumber ? made : ::fcntl (made, F_DUPFD_CLOEXEC, lowestNumber);

        if (fd != made)
        {
            // close may overwrite errno, so the fcntl error is restored for failed to report.
            const int saved = errno;
            ::close (made);
            errno = saved;
        }

        if (fd < 0)
            return failed (-1, "cannot keep the copy in memory", error);

        if (! writeAll (fd, data, size))
            return failed (fd, "cannot write the copy in memory", error);

        // Sealing comes after the write because F_SEAL_WRITE would refuse it, and F_SEAL_SEAL
        // stops any later change to the seals.
        if (::fcntl (fd, F_ADD_SEALS, allSeals) != 0)
            return failed (fd, "cannot seal the copy in memory", error);

        return fd;
    }

    bool isSealedCopy (int fd)
    {
        // The mask must match exactly: a descriptor with fewer seals, or with other seals as well,
        // does not count.
        return fd >= 0 && ::fcntl (fd, F_GET_SEALS) == allSeals;
    }
}
