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
    /** Writes all of text to fd, going on after an interrupted or partial
        write; false at the first write that fails (errno tells why) or
        writes nothing. */
    inline bool writeAll (int fd, const std::string& text)
    {
        size_t done = 0;

        while (done < text.size())
        {
            const auto wrote = ::write (fd, text.data() + done, text.size() - done);

            if (wrote < 0 && errno == EINTR)
                continue;

            if (wrote <= 0)
                return false;

            done += (size_t) wrote;
        }

        return true;
    }
}
