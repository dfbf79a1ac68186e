/*
    The per-user updater lock and quit by signal, in-process.
*/
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "MessageLoop.h"
#include "QuitSignals.h"
#include "UpdaterLock.h"

TEST (UpdaterLock, OneHolderPerUserAndTheOthersLearnWhoItIs)
{
    auto first = std::make_unique<UpdaterLock> ("the first updater");
    ASSERT_EQ (first->acquire(), UpdaterLock::Result::acquired);
    EXPECT_EQ (first->acquire(), UpdaterLock::Result::acquired); // a second call changes nothing

    // The holder does not answer while this thread is busy: the process
    // name and id stand in.
    UpdaterLock second ("the second updater");
    EXPECT_EQ (second.acquire(), UpdaterLock::Result::heldByOther);
    EXPECT_TRUE (second.getHolder().endsWith ("(process " + juce::String ((int) ::getpid()) + ")")) << second.getHolder();
    EXPECT_FALSE (second.isHeld());

    // Answering, the holder names itself; what it sends is shown as
    // printable text only.
    first.reset();
    first = std::make_unique<UpdaterLock> ("the first\x1b[31m updater\n");
    ASSERT_EQ (first->acquire(), UpdaterLock::Result::acquired);
    first->startAnswering();

    // Asked from another thread while this one answers.
    std::atomic<UpdaterLock*> third { nullptr };
    juce::Thread::launch ([&third] {
        auto* lock = new UpdaterLock ("the third updater");
        lock->acquire();
        third.store (lock);
    });
    ASSERT_TRUE (testsupport::runUntil ([&third] { return third.load() != nullptr; }, 5000));
    std::unique_ptr<UpdaterLock> asked (third.load());
    EXPECT_EQ (asked->getHolder(), "the first[31m updater (process " + juce::String ((int) ::getpid()) + ")");

    // Gone with its holder.
    first.reset();
    UpdaterLock fourth ("the fourth updater");
    EXPECT_EQ (fourth.acquire(), UpdaterLock::Result::acquired);
}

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
