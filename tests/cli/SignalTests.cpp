/*
    Quit by signal, in-process.
*/
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MessageLoop.h"
#include "QuitSignals.h"

extern char** environ;

namespace
{
    constexpr const char* inChildVariable = "VRQ_SIGNAL_TEST_CHILD";

    bool inChild() { return std::getenv (inChildVariable) != nullptr; }

    /** Runs one test of this program again in a process of its own, started
        with the default disposition of the quit signals and none blocked
        (a run under nohup, or under some CI agents, has them ignored, and a
        program keeps what it inherits).  Returns its wait status. */
    int runInChildWithDefaultSignals (const std::string& testName)
    {
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init (&attributes);

        sigset_t defaults;
        ::sigemptyset (&defaults);
        for (int s : { SIGHUP, SIGINT, SIGTERM, SIGQUIT })
            ::sigaddset (&defaults, s);

        sigset_t none;
        ::sigemptyset (&none);
        ::posix_spawnattr_setsigdefault (&attributes, &defaults);
        ::posix_spawnattr_setsigmask (&attributes, &none);
        ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::string program = "/proc/self/exe", filter = "--gtest_filter=" + testName;
        std::vector<char*> argv { program.data(), filter.data(), nullptr };

        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e)
            envStrings.emplace_back (*e);
        envStrings.push_back (std::string (inChildVariable) + "=1");

        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        pid_t pid = -1;
        const int error = ::posix_spawn (&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy (&attributes);

        if (error != 0)
            return -1;

        int status = 0;
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }
}

TEST (QuitSignals, SignalsArriveOnTheMessageThreadAndHandlersAreRestored)
{
    // Raised at this process itself, so run in a child that starts with the
    // signals' defaults, whatever this run inherited.
    if (! inChild())
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const int status = runInChildWithDefaultSignals (std::string (info->test_suite_name()) + "." + info->name());
        ASSERT_TRUE (WIFEXITED (status)) << "wait status " << status;
        EXPECT_EQ (WEXITSTATUS (status), 0) << "the test failed in its child process (its output is above)";
        return;
    }

    ASSERT_FALSE (QuitSignals::inheritedAsIgnored (SIGHUP));
    ASSERT_FALSE (QuitSignals::inheritedAsIgnored (SIGTERM));

    struct sigaction before
    {
    };
    ::sigaction (SIGHUP, nullptr, &before);

    std::vector<int> received;
    {
        QuitSignals signals ([&received] (int s) {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            received.push_back (s);
        });
        ASSERT_TRUE (signals.isActive());

        // Only one watcher at a time.
        QuitSignals second ([] (int) {});
        EXPECT_FALSE (second.isActive());

        ::raise (SIGHUP);
        EXPECT_EQ (QuitSignals::lastSignal(), SIGHUP);
        ::raise (SIGTERM);
        ASSERT_TRUE (testsupport::runUntil ([&received] { return received.size() == 2; }, 3000));
        EXPECT_EQ (received, (std::vector<int> { SIGHUP, SIGTERM }));
    }

    struct sigaction after
    {
    };
    ::sigaction (SIGHUP, nullptr, &after);
    EXPECT_EQ (after.sa_handler, before.sa_handler);
}

TEST (QuitSignals, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram)
{
    // Both programs watch quit signals from their start; a reader of their
    // output that went away must not end them (in the middle of an update).
    QuitSignals signals ([] (int) {});
    ASSERT_TRUE (signals.isActive());

    int fds[2] = { -1, -1 };
    ASSERT_EQ (::pipe (fds), 0);
    ::close (fds[0]);

    errno = 0;
    EXPECT_EQ (::write (fds[1], "x", 1), -1);
    EXPECT_EQ (errno, EPIPE);
    ::close (fds[1]);
}
