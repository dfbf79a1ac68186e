/*
    Exclusive whole-file locks (flock) taken without waiting, and who holds
    one.  A flock belongs to an open file: it goes when the last descriptor of
    that open file is closed, so also with its process, however that ends.
    The program's single running copy and the update lock of a controller's
    node are such locks.
*/
#pragma once

#include <string>
#include <sys/types.h>

namespace filelock
{
    enum class Result
    {
        locked, // this open file holds the lock now
        busy,   // another open file (another process, or another open in this one) holds it
        failed  // no lock could be taken; errno says why
    };

    /** An exclusive flock on fd, without waiting.  Taking it again through
        the same open file changes nothing. */
    Result tryExclusive (int fd);

    /** Gives the lock of this open file back (harmless when it holds none). */
    void release (int fd);

    /** The process that holds a flock on the file open at fd, as
        /proc/locks names it; 0 when none is found (or it cannot be read). */
    pid_t holderOf (int fd);

    /** What /proc/locks says of the file (its device and inode, as stat
        gives them), without opening or locking it. */
    enum class Holding
    {
        none,   // no flock on it
        held,   // a process holds an exclusive flock on it (holder is set)
        unknown // /proc/locks cannot be read
    };

    Holding findExclusiveHolder (dev_t device, ino_t inode, pid_t& holder, const char* locksFile = "/proc/locks");

    /** "process 1234, vrq-update" for a process (its name when it can be
        read). */
    std::string describeProcess (pid_t pid);

    /** "process 1234, vrq-update" for the holder of the file open at fd
        (its name when it can be read), or an empty string. */
    std::string describeHolder (int fd);
}
