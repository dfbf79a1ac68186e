/*
    The sealed copy in memory that the station hands to each controller's
    process: exactly the bytes given, read through a path of its own, and no
    way left to change them, through its descriptor or a new one.
*/
#include "RegularFile.h"
#include "SealedCopy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

TEST (SealedCopy, HoldsTheBytesGivenAndRefusesEveryChange)
{
    std::vector<uint8_t> bytes (70000);

    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (uint8_t) (i * 7 + 3);

    std::string error;
    const int fd = fileio::makeSealedCopy ("test", bytes.data(), bytes.size(), error);
    ASSERT_GE (fd, 10) << error;
    EXPECT_TRUE (fileio::isSealedCopy (fd));
    EXPECT_EQ (::fcntl (fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a child gets it only where it is handed on";

    // Read back as a child reads it: by its path, as a regular file.
    const auto path = "/proc/self/fd/" + std::to_string (fd);
    updfile::RegularFile file;
    ASSERT_EQ (file.open (path.c_str(), bytes.size(), error), updfile::Check::passed) << error;
    std::vector<uint8_t> read (file.size());
    size_t done = 0;
    ASSERT_TRUE (file.read (read.data(), done, error)) << error;
    read.resize (done);
    EXPECT_EQ (read, bytes);

    // Nothing changes it: not a write, a truncation, growth, a writable
    // mapping or removing a seal, on its descriptor or one opened anew.
    const uint8_t x = 0;
    EXPECT_EQ (::pwrite (fd, &x, 1, 0), -1);
    EXPECT_EQ (errno, EPERM);
    EXPECT_NE (::ftruncate (fd, 1), 0);
    EXPECT_NE (::ftruncate (fd, (off_t) bytes.size() * 2), 0);
    EXPECT_EQ (::mmap (nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_NE (::fcntl (fd, F_ADD_SEALS, 0), 0) << "the seals are final";

    const int again = ::open (path.c_str(), O_RDWR | O_CLOEXEC);

    if (again >= 0)
    {
        EXPECT_EQ (::pwrite (again, &x, 1, 0), -1);
        ::close (again);
    }

    EXPECT_TRUE (fileio::isSealedCopy (fd));
    ::close (fd);

    // An empty copy is a copy too.
    const int empty = fileio::makeSealedCopy ("empty", nullptr, 0, error);
    ASSERT_GE (empty, 10) << error;
    EXPECT_TRUE (fileio::isSealedCopy (empty));
    ::close (empty);
}
