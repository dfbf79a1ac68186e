/*
 * Timing, statistics, memory figures, generated update files, temporary folders, child processes
 * and table printing for the benchmark. Every duration comes from monotonicNs, which secondsSince
 * and the deadlines of readLineWithPrefix and waitChild build on. makeFileSpec describes a file,
 * buildFile turns it into bytes, and writeFile puts them in a folder from makeTempFolder, which
 * removeFolder deletes again. spawn starts a child with one of its streams piped back;
 * readLineWithPrefix reads that pipe, and waitChild or endChild reaps the child, closes the pipe
 * and resets the Child. printFigure reduces a figure's samples to a median, a range and a target
 * verdict.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <time.h>
#include <unistd.h>

namespace bench
{
    int64_t monotonicNs()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);
        // Seconds are widened to 64 bits before scaling, so the product does not overflow where
        // time_t or long is 32 bits.
        return (int64_t) ts.tv_sec * 1000000000LL + (int64_t) ts.tv_nsec;
    }

    double secondsSince (int64_t startNs)
    {
        return (double) (monotonicNs() - startNs) / 1e9;
    }

    // Takes the vector by value because sorting reorders it, leaving the caller's samples in their
    // order.
    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0;

        std::sort (values.begin(), values.end());
        const auto n = values.size();
        // Odd count: the middle element, e.g. {1, 3, 9} gives 3; even count: the mean of the two
        // middle ones, e.g. {1, 3, 5, 9} gives (3 + 5) / 2 = 4.
        return (n % 2) != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    double minimum (const std::vector<double>& values)
    {
        // An empty vector gives 0 rather than dereferencing the end iterator.
        return values.empty() ? 0 : *std::min_element (values.begin(), values.end());
    }

    double maximum (const std::vector<double>& values)
    {
        return values.empty() ? 0 : *std::max_element (values.begin(), values.end());
    }

    int64_t processStatusBytes (const char* field)
    {
        FILE* f = std::fopen ("/proc/self/status", "r");

        if (f == nullptr)
            return -1;

        char line[256];
        int64_t result = -1;
        const auto fieldLength = std::strlen (field);

        while (std::fgets (line, sizeof (line), f) != nullptr)
        {
            // The colon check makes the name match only in full, so "VmRSS" does not also match a
            // longer field that starts with it.
            if (std::strncmp (line, field, fieldLength) == 0 && line[fieldLength] == ':')
            {
                // atoll skips the blanks after the colon and stops at the " kB" unit, e.g. "VmRSS:
                // 2048 kB" gives 2048 * 1024 bytes; a missing field leaves -1.
                result = std::atoll (line + fieldLength + 1) * 1024; // kB
                break;
            }
        }

        std::fclose (f);
        return result;
    }

    bool resetPeakResidentSize()
    {
        const int fd = ::open ("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);

        if (fd < 0)
            return false;

        // Writing "5" to clear_refs is the Linux request that sets VmHWM back to the current
        // resident size; it fails on kernels or setups that do not allow it.
        const bool ok = ::write (fd, "5", 1) == 1;
        ::close (fd);
        return ok;
    }

    updtool::FileSpec makeFileSpec (int blockCount, uint32_t blockSize, int version)
    {
        updtool::FileSpec layout;
        layout.version = version;

        // One fixed seed, carried on from block to block, so each call with the same arguments
        // yields the same bytes and no two blocks share data.
        uint32_t x = 0x12345678;

        for (int b = 0; b < blockCount; ++b)
        {
            updtool::BlockSpec block;
            block.id = (uint16_t) (0x0100 + b);
            block.send = true;
            // Odd-numbered blocks (the second, fourth, ...) are the scrambled ones.
            block.scramble = (b % 2) == 1;
            block.keyIndex = (uint8_t) (0x21 + 7 * b);
            block.keyWord = 0x9E3779B9u * (uint32_t) (b + 1);
            block.data.resize (blockSize);

            for (auto& byte : block.data)
            {
                // xorshift32: firmware-like bytes without a pattern
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                byte = (uint8_t) x;
            }

            layout.blocks.push_back (std::move (block));
        }

        return layout;
    }

    std::vector<uint8_t> buildFile (const updtool::FileSpec& layout)
    {
        std::vector<uint8_t> image;
        std::string error;

        if (! updtool::buildImage (layout, image, error))
        {
            std::fprintf (stderr, "cannot build an update file: %s\n", error.c_str());
            // A failed build yields an empty vector, which callers can test instead of an error
            // flag.
            image.clear();
        }

        return image;
    }

    bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* f = std::fopen (path.c_str(), "wb");

        if (f == nullptr)
            return false;

        const bool ok = std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
        // The fclose result counts as well, since buffered bytes may only fail to reach the file
        // when it is flushed on close.
        return (std::fclose (f) == 0) && ok;
    }

    std::string makeTempFolder (const char* prefix)
    {
        const char* tmp = std::getenv ("TMPDIR");
        // An empty TMPDIR is treated like an unset one; the six X's are the part mkdtemp replaces.
        std::string path = std::string (tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated copy of
        // the path.
        std::vector<char> buffer (path.begin(), path.end());
        buffer.push_back (0);

        if (::mkdtemp (buffer.data()) == nullptr)
            return {};

        return buffer.data();
    }

    void removeFolder (const std::string& path)
    {
        // Refuses an empty path and the root folder; nftw then visits depth first (FTW_DEPTH) so
        // files go before their folder, does not follow symbolic links (FTW_PHYS) and keeps at
        // most 16 descriptors open.
        if (path.empty() || path == "/")
            return;

        ::nftw (path.c_str(), [] (const char* p, const struct stat*, int, struct FTW*) { return ::remove (p); },
                16, FTW_DEPTH | FTW_PHYS);
    }

    std::string selfPath()
    {
        char path[4096];
        // readlink does not NUL-terminate, so the returned count is used as the string length; 0
        // or an error gives an empty string.
        const auto n = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);

        if (n <= 0)
            return {};

        return std::string (path, (size_t) n);
    }

    //==============================================================================
    void printHeading (const std::string& title)
    {
        std::printf ("\n== %s\n", title.c_str());
        std::fflush (stdout);
    }

    void printFigure (const Figure& f)
    {
        const auto m = median (f.samples);
        // The median is the printed value; names are padded to 44 columns so the figures line up.
        std::printf ("  %-44s %12.6g %-8s", f.name.c_str(), m, f.unit.c_str());

        if (f.samples.size() > 1)
            std::printf ("  (median of %zu, range %.6g .. %.6g)", f.samples.size(), minimum (f.samples), maximum (f.samples));

        if (! f.target.empty())
        {
            // A target is met at equality in either direction, e.g. a median of 10 against a
            // target of 10 counts as met whether higher or lower is better.
            const bool met = f.higherIsBetter ? m >= f.targetValue : m <= f.targetValue;
            std::printf ("  target %s: %s", f.target.c_str(), met ? "met" : "MISSED");
        }

        std::printf ("\n");
        std::fflush (stdout);
    }

    void printNote (const std::string& text)
    {
        std::printf ("  %s\n", text.c_str());
        std::fflush (stdout);
    }
}

//==============================================================================
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bench
{
    Child spawn (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment, bool captureStderr)
    {
        Child child;

        if (args.empty())
            return child;

        int pipeFds[2];

        // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below gives the child
        // its own copy of the write end, which does not carry the flag.
        if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
            return child;

        std::vector<char*> argv;

        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));

        argv.push_back (nullptr);

        std::vector<std::string> envStrings;

        // Copies this process's environment except entries whose "NAME=" matches an extra entry,
        // then appends the extras, so each extra replaces its namesake.
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            bool replaced = false;

            for (auto& extra : extraEnvironment)
                if (entry.compare (0, extra.find ('=') + 1, extra, 0, extra.find ('=') + 1) == 0)
                    replaced = true;

            if (! replaced)
                envStrings.push_back (entry);
        }

        for (auto& extra : extraEnvironment)
            envStrings.push_back (extra);

        std::vector<char*> envp;

        for (auto& e : envStrings)
            envp.push_back (const_cast<char*> (e.c_str()));

        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Only the chosen stream goes into the pipe; the other stays this process's.
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], captureStderr ? STDERR_FILENO : STDOUT_FILENO);

        pid_t pid = -1;
        // posix_spawn does not search PATH, so args[0] must be a path to the program.
        const int result = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        // After the spawn the write end is closed here, so the read end reports end of stream once
        // the child's copy closes.
        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeFds[1]);

        if (result != 0)
        {
            ::close (pipeFds[0]);
            return child;
        }

        child.pid = pid;
        child.outputFd = pipeFds[0];
        return child;
    }

    std::string readLineWithPrefix (int fd, const std::string& prefix, int timeoutMs)
    {
        // One deadline for the whole call, so repeated polls cannot extend the wait past
        // timeoutMs.
        const auto deadline = monotonicNs() + (int64_t) timeoutMs * 1000000;
        std::string pending;

        for (;;)
        {
            size_t newline;

            // Complete lines are checked first, so lines that arrived together in one read are all
            // seen before waiting again.
            while ((newline = pending.find ('\n')) != std::string::npos)
            {
                const auto line = pending.substr (0, newline);
                pending.erase (0, newline + 1);

                if (line.compare (0, prefix.size(), prefix) == 0)
                    return line.substr (prefix.size());
            }

            // Remaining milliseconds; below one millisecond left counts as timed out.
            const auto left = (deadline - monotonicNs()) / 1000000;

            if (left <= 0)
                return {};

            pollfd p { fd, POLLIN, 0 };

            // A poll timeout or interruption goes round again, where the deadline check ends the
            // wait.
            if (::poll (&p, 1, (int) left) <= 0)
                continue;

            char buffer[4096];
            const auto n = ::read (fd, buffer, sizeof (buffer));

            // End of stream (the child closed its end) or a read error ends the search with an
            // empty string.
            if (n <= 0)
                return {};

            pending.append (buffer, (size_t) n);
        }
    }

    int waitChild (Child& child, int timeoutMs)
    {
        if (child.pid <= 0)
            return -1;

        int status = 0;
        const auto deadline = monotonicNs() + (int64_t) timeoutMs * 1000000;

        // Polls every 5 ms without blocking, so the deadline can be enforced; past it the child is
        // killed and reaped with a blocking wait.
        while (::waitpid (child.pid, &status, WNOHANG) == 0)
        {
            if (monotonicNs() > deadline)
            {
                ::kill (child.pid, SIGKILL);
                ::waitpid (child.pid, &status, 0);
                break;
            }

            ::usleep (5000);
        }

        if (child.outputFd >= 0)
            ::close (child.outputFd);

        // Resetting the Child makes a second waitChild or endChild on it return -1 instead of
        // touching a reused pid or descriptor.
        child = {};
        return status;
    }

    int endChild (Child& child)
    {
        if (child.pid <= 0)
            return -1;

        ::kill (child.pid, SIGTERM);
        // SIGTERM first, then waitChild's SIGKILL if the child has not ended within one second.
        return waitChild (child, 1000);
    }
}
