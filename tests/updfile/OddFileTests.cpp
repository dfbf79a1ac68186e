/*
    Files that are not plain update files: named pipes, devices, folders,
    files the user may not read, and inputs too large to pack.  The reader
    must refuse each at once, before reading or allocating, and updtool must
    say so.  A guard alarm ends the run should a read ever block.
*/
#include "RegularFile.h"
#include "UpdFixtures.h"
#include "UpdToolRun.h"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using fixtures::ScratchFolder;
using fixtures::run;
using fixtures::writeBytes;

namespace
{
    /** A file of the given length that takes no space on disk. */
    bool sparseFile (const std::string& path, uint64_t length)
    {
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::ftruncate (fd, (off_t) length) == 0;

        if (fd >= 0)
            ::close (fd);

        return ok;
    }

    /** Ends the test program if a read blocks, rather than letting it hang. */
    struct HangGuard
    {
        HangGuard() { ::alarm (60); }
        ~HangGuard() { ::alarm (0); }
    };

    long peakResidentKiB()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }

    constexpr uid_t nobody = 65534;
}

TEST (OddFiles, AnythingButARegularFileIsRefusedAtOnce)
{
    HangGuard guard;
    ScratchFolder folder;
    const auto good = folder.file ("good.upd");
    writeBytes (good, fixtures::build (fixtures::threeBlocks()));

    const auto fifo = folder.file ("fifo.upd");
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0644), 0);
    const auto zero = folder.file ("zero.upd");
    ASSERT_EQ (::symlink ("/dev/zero", zero.c_str()), 0);
    const auto null = folder.file ("null.upd");
    ASSERT_EQ (::symlink ("/dev/null", null.c_str()), 0);
    const auto directory = folder.file ("folder.upd");
    ASSERT_EQ (::mkdir (directory.c_str(), 0755), 0);
    const auto link = folder.file ("link.upd");
    ASSERT_EQ (::symlink (good.c_str(), link.c_str()), 0);

    struct Case
    {
        const char* name;
        std::string path;
        const char* reason; // nullptr: accepted
    };

    const Case cases[] = {
        { "named pipe without a writer", fifo, "not a regular file" },
        { "link to a character device", zero, "not a regular file" },
        { "link to an empty device", null, "not a regular file" },
        { "folder", directory, "not a regular file" },
        { "missing", folder.file ("missing.upd"), "No such file or directory" },
        { "link to a good file", link, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        updfile::RegularFile file;
        std::string error;
        const auto check = file.open (c.path.c_str(), updfile::maxFileSize, error);

        const auto verified = run ({ "verify", c.path });
        const auto packed = run ({ "pack", "-o", folder.file ("out.upd"), "--version", "100", c.path });

        if (c.reason == nullptr)
        {
            EXPECT_EQ (check, updfile::Check::passed);
            EXPECT_EQ (verified.code, 0) << verified.err;
            EXPECT_EQ (packed.code, 0) << packed.err;
            continue;
        }

        EXPECT_EQ (check, updfile::Check::unreadable);
        EXPECT_EQ (error, c.reason);
        EXPECT_EQ (file.size(), 0u);

        EXPECT_EQ (verified.code, 1);
        EXPECT_EQ (verified.err, c.path + ": file unreadable: " + c.reason + "\n");

        EXPECT_EQ (packed.code, 1);
        EXPECT_EQ (packed.err, "updtool: cannot read data file " + c.path + ": " + c.reason + "\n");
    }
}

TEST (OddFiles, AFileTheUserMayNotReadIsRefused)
{
    // Root reads a mode-000 file all the same, so as root the check runs in
    // a child that has become an ordinary user.
    ScratchFolder folder;
    ASSERT_EQ (::chmod (folder.path.c_str(), 0755), 0);
    const auto path = folder.file ("locked.upd");
    writeBytes (path, fixtures::build (fixtures::threeBlocks()));
    ASSERT_EQ (::chmod (path.c_str(), 0), 0);

    auto check = [&]() -> int {
        updfile::RegularFile file;
        std::string error;

        if (file.open (path.c_str(), updfile::maxFileSize, error) != updfile::Check::unreadable)
            return 1;

        if (error != "Permission denied")
            return 2;

        const auto verified = run ({ "verify", path });
        return verified.code == 1 && verified.err == path + ": file unreadable: Permission denied\n" ? 0 : 3;
    };

    if (::geteuid() != 0)
    {
        EXPECT_EQ (check(), 0);
        return;
    }

    const pid_t child = ::fork();

    if (child == 0)
    {
        if (::setresgid (nobody, nobody, nobody) != 0 || ::setresuid (nobody, nobody, nobody) != 0)
            _exit (90);

        _exit (check());
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "1: not refused, 2: wrong reason, 3: updtool's message, 90: could not become nobody";
}

TEST (OddFiles, OversizedInputsAreRefusedBeforeTheyAreRead)
{
    ScratchFolder folder;
    const auto huge = folder.file ("huge.bin");
    const auto half = folder.file ("half.bin");
    const uint64_t hugeSize = 1ull << 30; // 1 GiB, far above any update file
    const uint64_t halfSize = 10u << 20;  // 10 MiB; two of them hold more data than the controller can be told of

    if (! sparseFile (huge, hugeSize) || ! sparseFile (half, halfSize))
        GTEST_SKIP() << "the scratch folder takes no large sparse files";

    const auto peakBefore = peakResidentKiB();

    updfile::RegularFile file;
    std::string error;
    EXPECT_EQ (file.open (huge.c_str(), 0x7FFFFFFF, error), updfile::Check::passed);
    EXPECT_EQ (file.open (huge.c_str(), updfile::maxFileSize, error), updfile::Check::tooLarge);
    EXPECT_EQ (error, "larger than 16777695 bytes");
    EXPECT_EQ (file.open (half.c_str(), 1000, error), updfile::Check::tooLarge);
    EXPECT_EQ (error, "larger than 1000 bytes");

    const auto verified = run ({ "verify", huge });
    EXPECT_EQ (verified.code, 1);
    EXPECT_EQ (verified.err, huge + ": file too large (larger than 16777695 bytes)\n");

    const auto out = folder.file ("out.upd");

    // One input that alone is too large for an update file.
    const auto one = run ({ "pack", "-o", out, "--version", "100", huge });
    EXPECT_EQ (one.code, 1);
    EXPECT_NE (one.err.find ("cannot read data file " + huge + ": larger than"), std::string::npos) << one.err;

    // Two inputs that fit alone but not together: refused before the first is read.
    const auto two = run ({ "pack", "-o", out, "--version", "100", half, half + ",send" });
    EXPECT_EQ (two.code, 1);
    EXPECT_EQ (two.err, "updtool: the data files hold " + std::to_string (2 * halfSize) + " bytes in all; an update file of 2 blocks holds at most 16777215\n");

    EXPECT_FALSE (std::filesystem::exists (out));

    // Reading the large input would have taken a gigabyte.
    EXPECT_LT (peakResidentKiB() - peakBefore, 256L * 1024) << "an input was read into memory";
}
