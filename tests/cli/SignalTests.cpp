/*
    Quit by signal, in-process.
*/
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "MessageLoop.h"
#include "QuitSignals.h"

TEST (QuitSignals, SignalsArriveOnTheMessageThreadAndHandlersAreRestored)
{
    // A test run started with them ignored (nohup) keeps them ignored.
    if (QuitSignals::inheritedAsIgnored (SIGHUP) || QuitSignals::inheritedAsIgnored (SIGTERM))
        GTEST_SKIP() << "started with SIGHUP or SIGTERM ignored";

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
