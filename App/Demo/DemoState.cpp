/*
 * Keeps the demo's firmware version in a one-line file "firmware M.NN", stored as an int M*100+NN.
 * load opens without following a link or blocking, uses fstat to require this user's own regular
 * file of at most 64 bytes, reads it and hands the text to parse. save replaces only such a file,
 * and only when it is empty or holds that line. It writes a new temporary file beside it, syncs it
 * and renames it over the path, so a reader finds either the old file or the new one whole.
 */
#include "DemoState.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WriteAll.h"

namespace demostate
{
    namespace
    {
        // "firmware 99.99\n" and a little: anything longer is not a state.
        constexpr size_t maxSize = 64;

        // Owns one descriptor and closes it on every return. Not copyable, so it is closed once.
        struct Fd
        {
            explicit Fd (int f)
                : fd (f) {}
            ~Fd()
            {
                if (fd >= 0)
                    ::close (fd);
            }
            Fd (const Fd&) = delete;
            Fd& operator= (const Fd&) = delete;
            int fd;
        };

        /** Why an existing file is not this user's own regular file; empty
            when it is. */
        std::string refusal (const struct stat& st)
        {
            if (S_ISLNK (st.st_mode))
                return "it is a link";

            if (! S_ISREG (st.st_mode))
                return "it is not a regular file";

            if (st.st_uid != ::geteuid())
                return "it belongs to another user";

            return {};
        }

    }

    // Example: 105 gives "firmware 1.05\n" and 1234 gives "firmware 12.34\n". The buffer holds
    // every version save accepts.
    std::string lineFor (int version)
    {
        char line[32];
        std::snprintf (line, sizeof (line), "firmware %d.%02d\n", version / 100, version % 100);
        return line;
    }

    int parse (const std::string& contents)
    {
        auto s = contents;

        if (! s.empty() && s.back() == '\n')
            s.pop_back();

        const std::string prefix = "firmware ";

        if (s.compare (0, prefix.size(), prefix) != 0)
            return -1;

        s.erase (0, prefix.size());
        const auto dot = s.find ('.');

        // Allows one or two major digits and exactly two minor digits. "1.05" has its dot at 1 and
        // size 4 and passes; "1.5" and "123.45" return -1.
        if (dot == std::string::npos || dot < 1 || dot > 2 || s.size() != dot + 3)
            return -1;

        int major = 0, minor = 0;

        for (size_t i = 0; i < s.size(); ++i)
        {
            if (i == dot)
                continue;

            const auto c = s[i];

            if (c < '0' || c > '9')
                return -1;

            if (i < dot)
                major = major * 10 + (c - '0');
            else
                minor = minor * 10 + (c - '0');
        }

        // "12.34" gives 12*100+34 = 1234.
        return major * 100 + minor;
    }

    int load (const std::string& path, std::string& error)
    {
        error.clear();

        // Never through a link, and never blocking on a pipe or a device.
        const Fd f (::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));

        if (f.fd < 0)
        {
            // A missing file is no state yet: -1 with an empty error, which the caller does not
            // report.
            if (errno == ENOENT)
                return -1;

            // With O_NOFOLLOW, a link as the last path component fails with ELOOP.
            error = errno == ELOOP ? "it is a link" : std::strerror (errno);
            return -1;
        }

        struct stat st
        {
        };

        if (::fstat (f.fd, &st) != 0)
        {
            error = std::strerror (errno);
            return -1;
        }

        if (error = refusal (st); ! error.empty())
            return -1;

        if ((size_t) st.st_size > maxSize)
        {
            error = "it is larger than a state file";
            return -1;
        }

        // One byte larger than maxSize, so a file that grew after fstat is noticed below.
        char buffer[maxSize + 1];
        size_t got = 0;

        while (got < sizeof (buffer))
        {
            const auto n = ::read (f.fd, buffer + got, sizeof (buffer) - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
            {
                error = std::strerror (errno);
                return -1;
            }

            if (n == 0)
                break;

            got += (size_t) n;
        }

        if (got > maxSize)
        {
            error = "it is larger than a state file";
            return -1;
        }

        const auto version = parse (std::string (buffer, got));

        if (version < 0)
            error = "it does not hold one line \"firmware M.NN\"";

        return version;
    }

    bool save (const std::string& path, int version, std::string& error)
    {
        error.clear();

        // 0 to 9999 is exactly what lineFor writes and parse reads back.
        if (version < 0 || version > 9999)
        {
            error = "no such version";
            return false;
        }

        // What is there is replaced only when it is this user's own file.
        struct stat st
        {
        };

        // lstat sees a link itself rather than its target.
        if (::lstat (path.c_str(), &st) == 0)
        {
            if (error = refusal (st); ! error.empty())
                return false;

            // And only when it holds the demo's line, or nothing: anything
            // else in it is somebody's data.
            if (st.st_size != 0)
            {
                std::string why;

                if (load (path, why) < 0)
                {
                    // load leaves why empty only when the file vanished after lstat.
                    error = why.empty() ? "it does not hold the demo's line" : why;
                    return false;
                }
            }
        }
        else if (errno != ENOENT)
        {
            error = std::strerror (errno);
            return false;
        }

        // A new file of our own beside it (O_EXCL: never an existing name
        // or a link), filled, then renamed over the old one.
        std::string temp = path + ".XXXXXX";
        // mkostemp replaces the Xs and creates the file exclusively. It sits in the same
        // directory, so rename stays within one file system.
        const Fd f (::mkostemp (temp.data(), O_CLOEXEC));

        if (f.fd < 0)
        {
            error = std::strerror (errno);
            return false;
        }

        // fsync comes before rename so that the new name never points at an unwritten file. On any
        // failure the temporary file is removed and the old file is left as it was.
        if (! fileio::writeAll (f.fd, lineFor (version)) || ::fsync (f.fd) != 0 || ::rename (temp.c_str(), path.c_str()) != 0)
        {
            error = std::strerror (errno);
            ::unlink (temp.c_str());
            return false;
        }

        return true;
    }
}
