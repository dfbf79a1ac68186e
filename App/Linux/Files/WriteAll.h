/*
    Writing a whole buffer to a descriptor.
*/
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <unistd.h>

namespace fileio
{
    /** Writes all size bytes at data to fd, going on after an interrupted or
        partial write; false at the first write that fails or writes nothing
        (errno tells why: EIO for nothing written). */
    inline bool writeAll (int fd, const void* data, size_t size)
    {
        const auto* bytes = static_cast<const char*> (data);
        size_t done = 0;

        while (done < size)
        {
            const auto wrote = ::write (fd, bytes + done, size - done);

            if (wrote < 0 && errno == EINTR)
                continue;

            if (wrote <= 0)
            {
                if (wrote == 0)
                    errno = EIO;

                return false;
            }

            done += (size_t) wrote;
        }

        return true;
    }

    /** The same for a text. */
    inline bool writeAll (int fd, const std::string& text)
    {
        return writeAll (fd, text.data(), text.size());
    }
}
