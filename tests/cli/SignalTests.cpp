/*
    Quit by signal, in-process.
*/
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "MessageLoop.h"
#include "QuitSignals.h"

TEST (QuitSignals, SignalsArriveOnTheMessageThreadAndHandlersAreRestored)
{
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
