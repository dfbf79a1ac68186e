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

    namespace
    {
        /** The kernel names a locked file as MAJOR:MINOR:INODE of the file
            system it lives on, in hex, hex and decimal. */
        std::string locksKey (dev_t device, ino_t inode)
        {
            char key[64];
            std::snprintf (key, sizeof (key), "%02x:%02x:%llu", major (device), minor (device), (unsigned long long) inode);
            return key;
        }

        /** Looks in the lock list for a flock on the file that key names
            (only an exclusive one, when asked). */
        Holding findHolder (const std::string& key, bool exclusiveOnly, pid_t& holder, const char* locksFile)
        {
            holder = 0;
            std::ifstream locks (locksFile);

            if (! locks)
                return Holding::unknown;

            std::string line;

            while (std::getline (locks, line))
            {
                // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's
                // line has "->" after the number and holds nothing.
                std::istringstream fields (line);
                std::string number, kind, mode, access, pid, file;
                fields >> number >> kind;

                if (kind != "FLOCK")
                    continue;

                fields >> mode >> access >> pid >> file;

                if (file == key && (! exclusiveOnly || access == "WRITE"))
                {
                    const long value = std::strtol (pid.c_str(), nullptr, 10);
                    holder = value > 0 ? (pid_t) value : 0;
                    return Holding::held;
                }
            }

            return Holding::none;
        }
    }

    Holding findExclusiveHolder (dev_t device, ino_t inode, pid_t& holder, const char* locksFile)
    {
        return findHolder (locksKey (device, inode), true, holder, locksFile);
    }

    pid_t holderOf (int fd)
    {
        struct stat info
        {
        };

        pid_t holder = 0;

        if (fd >= 0 && ::fstat (fd, &info) == 0)
            (void) findHolder (locksKey (info.st_dev, info.st_ino), false, holder, "/proc/locks");

        return holder;
    }

    std::string describeProcess (pid_t pid)
    {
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

    std::string describeHolder (int fd)
    {
        return describeProcess (holderOf (fd));
    }
}
