/*
    The single-instance channel: hand-over between two endpoints in one
    process, messages that are not ours, oversized ones, other users, a
    stalled peer, and starts while the running copy shuts down.  The test
    thread is the message thread; a start waits for the running copy's
    acknowledgement, so starts run on a thread of their own, as a second
    process would.
*/
#include "InstanceChannel.h"
#include "MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    juce::String uniqueName()
    {
        static std::atomic<int> counter { 0 };
        return "vrq-test." + juce::String (getpid()) + "." + juce::String (counter++);
    }

    sockaddr_un addressOf (const juce::String& name, socklen_t& length)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto* utf8 = name.toRawUTF8();
        const auto bytes = std::strlen (utf8);
        std::memcpy (address.sun_path + 1, utf8, bytes);
        length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + bytes);
        return address;
    }

    /** A peer that speaks to the channel directly, bypassing InstanceChannel. */
    int rawConnect (const juce::String& name)
    {
        socklen_t length = 0;
        const auto address = addressOf (name, length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);

        if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0)
        {
            ::close (fd);
            return -1;
        }

        return fd;
    }

    bool rawSend (const juce::String& name, const std::string& bytes)
    {
        const int fd = rawConnect (name);

        if (fd < 0)
            return false;

        const bool sent = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t) bytes.size();
        ::close (fd);
        return sent;
    }

    const std::string magic = "VRQ-INSTANCE 1\n";

    /** A start made from another thread while the test thread runs the
        message loop; gives the claim's result. */
    InstanceChannel::Claim startFrom (InstanceChannel& channel, const juce::String& commandLine, int waitMs = 5000)
    {
        auto claim = std::async (std::launch::async, [&] { return channel.claimOrHandOver (commandLine, waitMs); });
        testsupport::runUntil ([&] { return claim.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, waitMs + 5000);
        return claim.get();
    }

    /** A running copy that records what it is handed. */
    struct RunningCopy
    {
        explicit RunningCopy (const juce::String& name) : channel (name)
        {
            EXPECT_EQ (channel.claimOrHandOver ({}), InstanceChannel::Claim::primary);
        }

        void listen()
        {
            EXPECT_TRUE (channel.startListening ([this] (const juce::String& line) { received.add (line); }));
        }

        InstanceChannel channel;
        juce::StringArray received;
    };

    constexpr uid_t nobody = 65534;

    /** Runs fn in a child process under another user id; returns its exit code. */
    template <typename Fn>
    int asOtherUser (Fn&& fn)
    {
        const pid_t child = fork();

        if (child == 0)
        {
            if (setresgid (nobody, nobody, nobody) != 0 || setresuid (nobody, nobody, nobody) != 0)
                _exit (90);

            _exit (fn());
        }

        int status = 0;
        waitpid (child, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : 99;
    }
}

TEST (InstanceChannel, NameHoldsTheUserAndTheApplication)
{
    const auto name = InstanceChannel::nameFor ("VRQUpdateProgram");
    EXPECT_TRUE (name.contains ("." + juce::String ((juce::uint64) geteuid()) + "."));
    EXPECT_TRUE (name.endsWith ("VRQUpdateProgram"));
}

TEST (InstanceChannel, ASecondStartHandsItsCommandLineToTheRunningCopy)
{
    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    InstanceChannel second (name);
    EXPECT_EQ (startFrom (second, "--open \"a file.upd\""), InstanceChannel::Claim::handedOver);
    EXPECT_FALSE (second.isPrimary());
    EXPECT_FALSE (second.startListening ([] (const juce::String&) {}));

    InstanceChannel third (name);
    EXPECT_EQ (startFrom (third, juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")), InstanceChannel::Claim::handedOver);

    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 2; }, 5000));
    EXPECT_EQ (first.received[0], "--open \"a file.upd\"");
    EXPECT_EQ (first.received[1], juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")));
    EXPECT_EQ (first.channel.getIgnoredCount(), 0);
}

TEST (InstanceChannel, AStartBeforeTheRunningCopyListensIsDeliveredLater)
{
    const auto name = uniqueName();
    RunningCopy first (name);

    // The start waits for its acknowledgement until the copy listens.
    InstanceChannel second (name);
    auto claim = std::async (std::launch::async, [&] { return second.claimOrHandOver ("early", 5000); });

    testsupport::runFor (50);
    EXPECT_TRUE (first.received.isEmpty());
    EXPECT_EQ (claim.wait_for (std::chrono::seconds (0)), std::future_status::timeout);

    first.listen();
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0], "early");
    EXPECT_EQ (claim.get(), InstanceChannel::Claim::handedOver);
}

TEST (InstanceChannel, MessagesThatAreNotOursAreIgnored)
{
    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    ASSERT_TRUE (rawSend (name, "hello"));                                  // no magic line
    ASSERT_TRUE (rawSend (name, "VRQ-INSTANCE 2\nx"));                      // another version
    ASSERT_TRUE (rawSend (name, magic + std::string ("a\0b", 3)));          // embedded NUL
    ASSERT_TRUE (rawSend (name, magic + "\xff\xfe"));                       // not UTF-8
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.channel.getIgnoredCount() == 4; }, 5000));

    // A peer that connects and goes without a word is no message at all.
    ::close (rawConnect (name));

    ASSERT_TRUE (rawSend (name, magic + "ours"));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0], "ours");
    EXPECT_EQ (first.channel.getIgnoredCount(), 4);
}

TEST (InstanceChannel, OversizedMessagesAreBounded)
{
    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    // A raw message one byte over the limit is dropped whole.
    ASSERT_TRUE (rawSend (name, magic + std::string (InstanceChannel::maxCommandLineBytes + 1, 'x')));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.channel.getIgnoredCount() == 1; }, 5000));
    EXPECT_TRUE (first.received.isEmpty());

    // Exactly at the limit still travels.
    ASSERT_TRUE (rawSend (name, magic + std::string (InstanceChannel::maxCommandLineBytes, 'y')));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0].getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes);

    // The sender cuts a long command line at a character boundary.
    std::string euros;
    for (size_t i = 0; i < InstanceChannel::maxCommandLineBytes; ++i)
        euros += "\xe2\x82\xac"; // 3 bytes each
    const auto longLine = juce::String::fromUTF8 (euros.data(), (int) euros.size());

    InstanceChannel second (name);
    EXPECT_EQ (startFrom (second, longLine), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 2; }, 5000));
    const auto& cut = first.received[1];
    EXPECT_LE (cut.getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes);
    EXPECT_GT (cut.getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes - 3);
    EXPECT_TRUE (longLine.startsWith (cut));
}

TEST (InstanceChannel, AStalledPeerDoesNotBlockTheChannel)
{
    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    std::vector<int> stalled;

    for (int i = 0; i < 10; ++i)
        stalled.push_back (rawConnect (name));

    testsupport::runFor (50);

    InstanceChannel second (name);
    EXPECT_EQ (startFrom (second, "after the stall"), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0], "after the stall");
    EXPECT_GE (first.channel.getIgnoredCount(), 10 - (int) InstanceChannel::maxPendingConnections);

    for (auto fd : stalled)
        ::close (fd);
}

TEST (InstanceChannel, StoppingIsHarmlessAndGivesUpTheNameAtOnce)
{
    const auto name = uniqueName();

    {
        InstanceChannel neverClaimed (name);
        neverClaimed.stopListening();   // a second copy's shutdown: nothing to do
        EXPECT_FALSE (neverClaimed.startListening ([] (const juce::String&) {}));
    }

    {
        RunningCopy first (name);
        first.listen();
        first.channel.stopListening();
        first.channel.stopListening();
        EXPECT_FALSE (first.channel.isPrimary());

        // A copy that no longer listens is nobody to hand over to: the new
        // start becomes the running copy while the old one still exists.
        InstanceChannel second (name);
        EXPECT_EQ (second.claimOrHandOver ("x", 1000), InstanceChannel::Claim::primary);
        testsupport::runFor (50);
        EXPECT_TRUE (first.received.isEmpty());
    }

    {
        // The destructor gives up the name of a copy that never listened.
        RunningCopy first (name);
    }

    InstanceChannel next (name);
    EXPECT_EQ (next.claimOrHandOver ({}), InstanceChannel::Claim::primary);
}

TEST (InstanceChannel, AStartDuringASlowShutdownWaitsAndThenRuns)
{
    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    // The running copy is closing: its message thread waits for the
    // transfer to wind down and reads nothing, then it stops listening.
    InstanceChannel second (name);
    auto claim = std::async (std::launch::async, [&] { return second.claimOrHandOver ("late start", 5000); });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (claim.wait_for (std::chrono::seconds (0)), std::future_status::timeout) << "nobody acknowledged it";

    first.channel.stopListening();

    ASSERT_EQ (claim.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    EXPECT_EQ (claim.get(), InstanceChannel::Claim::primary);
    EXPECT_TRUE (second.isPrimary());
    EXPECT_TRUE (first.received.isEmpty());

    // The new copy takes the next start as the running copy.
    juce::StringArray received;
    ASSERT_TRUE (second.startListening ([&] (const juce::String& line) { received.add (line); }));
    InstanceChannel third (name);
    EXPECT_EQ (startFrom (third, "third"), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return received.size() == 1; }, 5000));
    EXPECT_EQ (received[0], "third");
}

TEST (InstanceChannel, ACopyThatNeitherAnswersNorEndsIsReported)
{
    const auto name = uniqueName();
    RunningCopy stuck (name); // holds the name, never listens, never ends

    InstanceChannel second (name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ (second.claimOrHandOver ("x", 300), InstanceChannel::Claim::noAnswer);
    EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (250)) << "it waited for an answer";
    EXPECT_FALSE (second.isPrimary());
}

TEST (InstanceChannel, TheFrameworkLockOfAnEndingCopyIsWaitedFor)
{
    // The framework keeps its own lock file until the old copy's process
    // has ended; a start that has the channel's name waits for that too.
    // A record lock never blocks its own process, so the old copy is a
    // child process here.
    const auto name = uniqueName();
    const auto lockName = "vrq-test-lock." + juce::String (getpid());
    const auto folder = juce::File ("/var/tmp").isDirectory() ? juce::File ("/var/tmp") : juce::File ("/tmp");
    const auto lockFile = folder.getChildFile (lockName);
    const auto lockPath = lockFile.getFullPathName().toStdString();

    int ready[2], release[2];
    ASSERT_EQ (pipe (ready), 0);
    ASSERT_EQ (pipe (release), 0);

    const pid_t child = fork();

    if (child == 0)
    {
        const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock lock
        {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;

        if (fd < 0 || ::fcntl (fd, F_SETLK, &lock) != 0)
            _exit (91);

        char c = 'r';
        (void) ! ::write (ready[1], &c, 1);
        (void) ! ::read (release[0], &c, 1);
        _exit (0); // the lock goes with the process
    }

    char c = 0;
    ASSERT_EQ (::read (ready[0], &c, 1), 1);

    {
        // Not within the time given: no second copy, and the name is free again.
        InstanceChannel impatient (name, lockName);
        EXPECT_EQ (impatient.claimOrHandOver ("x", 200), InstanceChannel::Claim::noAnswer);
        EXPECT_FALSE (impatient.isPrimary());
    }

    InstanceChannel next (name, lockName);
    auto claim = std::async (std::launch::async, [&] { return next.claimOrHandOver ("y", 5000); });
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_EQ (claim.wait_for (std::chrono::seconds (0)), std::future_status::timeout);

    (void) ! ::write (release[1], &c, 1);
    int status = 0;
    waitpid (child, &status, 0);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    ASSERT_EQ (claim.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    EXPECT_EQ (claim.get(), InstanceChannel::Claim::primary);
    EXPECT_TRUE (next.isPrimary());

    for (int fd : { ready[0], ready[1], release[0], release[1] })
        ::close (fd);

    lockFile.deleteFile();
}

TEST (InstanceChannel, AnotherUsersMessageIsIgnored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    const auto name = uniqueName();
    RunningCopy first (name);
    first.listen();

    const auto packet = magic + "from another user";
    const int code = asOtherUser ([&]
    {
        socklen_t length = 0;
        const auto address = addressOf (name, length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);

        if (fd < 0 || ::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0)
            return 1;

        return ::send (fd, packet.data(), packet.size(), MSG_NOSIGNAL) == (ssize_t) packet.size() ? 0 : 2;
    });
    ASSERT_EQ (code, 0);

    ASSERT_TRUE (testsupport::runUntil ([&] { return first.channel.getIgnoredCount() == 1; }, 5000));
    EXPECT_TRUE (first.received.isEmpty());
}

TEST (InstanceChannel, ANameHeldByAnotherUserGetsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    // Another user squats on our name: a start must not send it our command
    // line, and must not take it for a running copy either.
    const auto name = uniqueName();
    int ready[2], done[2];
    ASSERT_EQ (pipe (ready), 0);
    ASSERT_EQ (pipe (done), 0);

    const pid_t child = fork();

    if (child == 0)
    {
        if (setresgid (nobody, nobody, nobody) != 0 || setresuid (nobody, nobody, nobody) != 0)
            _exit (90);

        socklen_t length = 0;
        const auto address = addressOf (name, length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);

        if (fd < 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0 || ::listen (fd, 4) != 0)
            _exit (91);

        char c = 'r';
        (void) ! ::write (ready[1], &c, 1);
        (void) ! ::read (done[0], &c, 1);

        // Whatever connected must have sent nothing.
        const int peer = ::accept4 (fd, nullptr, nullptr, SOCK_NONBLOCK);
        char byte;
        _exit (peer >= 0 && ::recv (peer, &byte, 1, MSG_DONTWAIT) > 0 ? 1 : 0);
    }

    char c = 0;
    ASSERT_EQ (::read (ready[0], &c, 1), 1);

    InstanceChannel mine (name);
    EXPECT_EQ (mine.claimOrHandOver ("secret command line"), InstanceChannel::Claim::unavailable);
    EXPECT_FALSE (mine.isPrimary());

    (void) ! ::write (done[1], &c, 1);
    int status = 0;
    waitpid (child, &status, 0);
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);

    for (int fd : { ready[0], ready[1], done[0], done[1] })
        ::close (fd);
}
