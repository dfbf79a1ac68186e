#include "FileLocks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace filelock
{
    Result tryExclusive (int fd)
    {
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return Result::locked;

            if (errno == EINTR)
                continue;

            return errno == EWOULDBLOCK ? Result::busy : Result::failed;
        }
    }

    void release (int fd)
    {
        if (fd >= 0)
            (void) ::flock (fd, LOCK_UN);
    }

    pid_t holderOf (int fd)
    {
        struct stat info
        {
        };

        if (fd < 0 || ::fstat (fd, &info) != 0)
            return 0;

        // The kernel names a locked file as MAJOR:MINOR:INODE of the file
        // system it lives on, in hex, hex and decimal.
        char key[64];
        std::snprintf (key, sizeof (key), "%02x:%02x:%llu", major (info.st_dev), minor (info.st_dev), (unsigned long long) info.st_ino);

        std::ifstream locks ("/proc/locks");
        std::string line;

        while (std::getline (locks, line))
        {
            // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's
            // line has "->" after the number and is not the holder.
            std::istringstream fields (line);
            std::string number, kind, mode, access, pid, file;
            fields >> number >> kind;

            if (kind != "FLOCK")
                continue;

            fields >> mode >> access >> pid >> file;

            if (file == key)
            {
                const long value = std::strtol (pid.c_str(), nullptr, 10);
                return value > 0 ? (pid_t) value : 0;
            }
        }

        return 0;
    }

    std::string describeHolder (int fd)
    {
        const auto pid = holderOf (fd);

        if (pid <= 0)
            return {};

        std::string name;
        std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
        std::getline (comm, name);

        // Shown to the user: printable ASCII only.
        std::string clean;

        for (const char c : name)
            if ((unsigned char) c >= 0x20 && (unsigned char) c < 0x7F)
                clean += c;

        return "process " + std::to_string (pid) + (clean.empty() ? "" : ", " + clean);
    }
}
