/*
    The single-instance channel: hand-over between two endpoints in one
    process, messages that are not ours, oversized ones, a stalled peer,
    starts while the running copy shuts down or before its process has
    ended, and another user who can reach none of it.  The test thread is
    the message thread; a start waits for the running copy's
    acknowledgement, so starts run on a thread of their own, as a second
    process would.  Each test has a private folder of its own.
*/
#include "FileLocks.h"
#include "InstanceChannel.h"
#include "MessageLoop.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    /** A private folder of the test's, removed with what is in it. */
    struct TestFolder
    {
        TestFolder()
        {
            char pattern[] = "/tmp/vrq-instance-test.XXXXXX";
            path = ::mkdtemp (pattern) != nullptr ? pattern : "";
        }

        ~TestFolder()
        {
            if (! path.empty())
                testsupport::removeTree (path);
        }

        std::string file (const std::string& name) const { return path + "/" + name; }

        std::string path;
    };

    const juce::String appName = "VRQTestApp";

    InstanceChannel channelIn (const TestFolder& folder, const juce::String& name = appName)
    {
        return InstanceChannel (PrivateFolder::at (folder.path), name);
    }

    sockaddr_un addressOf (const std::string& path, socklen_t& length)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path, path.data(), path.size());
        length = (socklen_t) (offsetof (sockaddr_un, sun_path) + path.size() + 1);
        return address;
    }

    /** A peer that speaks to the channel directly, bypassing InstanceChannel. */
    int rawConnect (const TestFolder& folder)
    {
        socklen_t length = 0;
        const auto address = addressOf (folder.file (appName.toStdString() + ".sock"), length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);

        if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0)
        {
            ::close (fd);
            return -1;
        }

        return fd;
    }

    bool rawSend (const TestFolder& folder, const std::string& bytes)
    {
        const int fd = rawConnect (folder);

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
        explicit RunningCopy (const TestFolder& folder)
            : channel (channelIn (folder))
        {
            EXPECT_EQ (channel.claimOrHandOver ({}), InstanceChannel::Claim::primary) << channel.getProblem();
        }

        void listen()
        {
            EXPECT_TRUE (channel.startListening ([this] (const juce::String& line) { received.add (line); }));
        }

        InstanceChannel channel;
        juce::StringArray received;
    };

    constexpr uid_t nobody = 65534;

    bool becomeNobody()
    {
        return setresgid (nobody, nobody, nobody) == 0 && setresuid (nobody, nobody, nobody) == 0;
    }

    /** Runs fn in a child process under another user id; returns its exit code. */
    template <typename Fn>
    int asOtherUser (Fn&& fn)
    {
        const pid_t child = fork();

        if (child == 0)
        {
            if (! becomeNobody())
                _exit (90);

            _exit (fn());
        }

        int status = 0;
        waitpid (child, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : 99;
    }

    bool isSocket (const std::string& path)
    {
        struct stat info
        {
        };
        return ::lstat (path.c_str(), &info) == 0 && S_ISSOCK (info.st_mode);
    }
}

TEST (InstanceChannel, TheRunningCopyListensInItsPrivateFolderAndHoldsItsLock)
{
    TestFolder folder;
    {
        RunningCopy first (folder);
        EXPECT_TRUE (isSocket (folder.file ("VRQTestApp.sock")));

        // The lock is the running copy's: nobody else takes it.
        const int other = ::open (folder.file ("VRQTestApp.lock").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE (other, 0);
        EXPECT_EQ (filelock::tryExclusive (other), filelock::Result::busy);

        // A copy that stops listening removes its socket but keeps the lock
        // until it is gone.
        first.channel.stopListening();
        EXPECT_FALSE (isSocket (folder.file ("VRQTestApp.sock")));
        EXPECT_EQ (filelock::tryExclusive (other), filelock::Result::busy);

        ::close (other);
    }

    // The lock went with the copy; its file stays (nothing else does).
    const int after = ::open (folder.file ("VRQTestApp.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (after, 0);
    EXPECT_EQ (filelock::tryExclusive (after), filelock::Result::locked);
    ::close (after);

    struct stat info
    {
    };
    ASSERT_EQ (::stat (folder.file ("VRQTestApp.lock").c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

TEST (InstanceChannel, ASecondStartHandsItsCommandLineToTheRunningCopy)
{
    TestFolder folder;
    RunningCopy first (folder);
    first.listen();

    auto second = channelIn (folder);
    EXPECT_EQ (startFrom (second, "--open \"a file.upd\""), InstanceChannel::Claim::handedOver);
    EXPECT_FALSE (second.isPrimary());
    EXPECT_FALSE (second.startListening ([] (const juce::String&) {}));

    auto third = channelIn (folder);
    EXPECT_EQ (startFrom (third, juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")), InstanceChannel::Claim::handedOver);

    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 2; }, 5000));
    EXPECT_EQ (first.received[0], "--open \"a file.upd\"");
    EXPECT_EQ (first.received[1], juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")));
    EXPECT_EQ (first.channel.getIgnoredCount(), 0);
}

TEST (InstanceChannel, AStartBeforeTheRunningCopyListensIsDeliveredLater)
{
    TestFolder folder;
    RunningCopy first (folder);

    // The start waits for its acknowledgement until the copy listens.
    auto second = channelIn (folder);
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
    TestFolder folder;
    RunningCopy first (folder);
    first.listen();

    ASSERT_TRUE (rawSend (folder, "hello"));                         // no magic line
    ASSERT_TRUE (rawSend (folder, "VRQ-INSTANCE 2\nx"));             // another version
    ASSERT_TRUE (rawSend (folder, magic + std::string ("a\0b", 3))); // embedded NUL
    ASSERT_TRUE (rawSend (folder, magic + "\xff\xfe"));              // not UTF-8
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.channel.getIgnoredCount() == 4; }, 5000));

    // A peer that connects and goes without a word is no message at all.
    ::close (rawConnect (folder));

    ASSERT_TRUE (rawSend (folder, magic + "ours"));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0], "ours");
    EXPECT_EQ (first.channel.getIgnoredCount(), 4);
}

TEST (InstanceChannel, OversizedMessagesAreBounded)
{
    TestFolder folder;
    RunningCopy first (folder);
    first.listen();

    // A raw message one byte over the limit is dropped whole.
    ASSERT_TRUE (rawSend (folder, magic + std::string (InstanceChannel::maxCommandLineBytes + 1, 'x')));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.channel.getIgnoredCount() == 1; }, 5000));
    EXPECT_TRUE (first.received.isEmpty());

    // Exactly at the limit still travels.
    ASSERT_TRUE (rawSend (folder, magic + std::string (InstanceChannel::maxCommandLineBytes, 'y')));
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0].getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes);

    // The sender cuts a long command line at a character boundary.
    std::string euros;
    for (size_t i = 0; i < InstanceChannel::maxCommandLineBytes; ++i)
        euros += "\xe2\x82\xac"; // 3 bytes each
    const auto longLine = juce::String::fromUTF8 (euros.data(), (int) euros.size());

    auto second = channelIn (folder);
    EXPECT_EQ (startFrom (second, longLine), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 2; }, 5000));
    const auto& cut = first.received[1];
    EXPECT_LE (cut.getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes);
    EXPECT_GT (cut.getNumBytesAsUTF8(), InstanceChannel::maxCommandLineBytes - 3);
    EXPECT_TRUE (longLine.startsWith (cut));
}

TEST (InstanceChannel, AStalledPeerDoesNotBlockTheChannel)
{
    TestFolder folder;
    RunningCopy first (folder);
    first.listen();

    std::vector<int> stalled;

    for (int i = 0; i < 10; ++i)
        stalled.push_back (rawConnect (folder));

    testsupport::runFor (50);

    auto second = channelIn (folder);
    EXPECT_EQ (startFrom (second, "after the stall"), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return first.received.size() == 1; }, 5000));
    EXPECT_EQ (first.received[0], "after the stall");
    EXPECT_GE (first.channel.getIgnoredCount(), 10 - (int) InstanceChannel::maxPendingConnections);

    for (auto fd : stalled)
        ::close (fd);
}

TEST (InstanceChannel, StoppingIsHarmlessAndTheNextCopyRunsOnceTheOldOneIsGone)
{
    TestFolder folder;

    {
        auto neverClaimed = channelIn (folder);
        neverClaimed.stopListening(); // a second copy's shutdown: nothing to do
        EXPECT_FALSE (neverClaimed.startListening ([] (const juce::String&) {}));
    }

    {
        auto first = std::make_unique<RunningCopy> (folder);
        first->listen();
        first->channel.stopListening();
        first->channel.stopListening();
        EXPECT_FALSE (first->channel.isPrimary());

        // A copy that no longer listens is nobody to hand over to, but it
        // has not ended yet: the new start waits for it.
        auto second = channelIn (folder);
        EXPECT_EQ (second.claimOrHandOver ("x", 200, 200), InstanceChannel::Claim::noAnswer);
        EXPECT_FALSE (second.isPrimary());
        EXPECT_TRUE (first->received.isEmpty());

        first.reset();
        EXPECT_EQ (second.claimOrHandOver ("x", 1000), InstanceChannel::Claim::primary);
    }

    {
        // The destructor gives everything up for a copy that never listened.
        RunningCopy first (folder);
    }

    auto next = channelIn (folder);
    EXPECT_EQ (next.claimOrHandOver ({}), InstanceChannel::Claim::primary);
}

TEST (InstanceChannel, AStartDuringASlowShutdownWaitsAndThenRuns)
{
    TestFolder folder;
    auto first = std::make_unique<RunningCopy> (folder);
    first->listen();

    // The running copy is closing: its message thread waits for the
    // transfer to wind down and reads nothing, then it stops listening, and
    // at last it ends.
    auto second = channelIn (folder);
    auto claim = std::async (std::launch::async, [&] { return second.claimOrHandOver ("late start", 5000); });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (claim.wait_for (std::chrono::seconds (0)), std::future_status::timeout) << "nobody acknowledged it";

    first->channel.stopListening();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (claim.wait_for (std::chrono::seconds (0)), std::future_status::timeout) << "the old copy has not ended yet";
    EXPECT_TRUE (first->received.isEmpty());
    first.reset();

    ASSERT_EQ (claim.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    EXPECT_EQ (claim.get(), InstanceChannel::Claim::primary);
    EXPECT_TRUE (second.isPrimary());

    // The new copy takes the next start as the running copy.
    juce::StringArray received;
    ASSERT_TRUE (second.startListening ([&] (const juce::String& line) { received.add (line); }));
    auto third = channelIn (folder);
    EXPECT_EQ (startFrom (third, "third"), InstanceChannel::Claim::handedOver);
    ASSERT_TRUE (testsupport::runUntil ([&] { return received.size() == 1; }, 5000));
    EXPECT_EQ (received[0], "third");
}

TEST (InstanceChannel, ACopyThatNeitherAnswersNorEndsIsReportedAndNamed)
{
    TestFolder folder;
    RunningCopy stuck (folder); // holds the lock, never listens, never ends

    auto second = channelIn (folder);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ (second.claimOrHandOver ("x", 300), InstanceChannel::Claim::noAnswer);
    EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (250)) << "it waited for an answer";
    EXPECT_FALSE (second.isPrimary());
    EXPECT_TRUE (second.getProblem().startsWith ("process " + juce::String ((int) ::getpid()) + ",")) << second.getProblem();
}

TEST (InstanceChannel, AStartWaitsUntilTheProcessOfAnEndingCopyHasEnded)
{
    // The old copy has stopped listening but its process still runs (it
    // lets go of the controller); only its end frees the lock.  A lock
    // never blocks its own open file, so the old copy is a child process.
    TestFolder folder;
    int ready[2], release[2];
    ASSERT_EQ (pipe (ready), 0);
    ASSERT_EQ (pipe (release), 0);

    const pid_t child = fork();

    if (child == 0)
    {
        auto old = channelIn (folder);

        if (old.claimOrHandOver ({}, 0) != InstanceChannel::Claim::primary)
            _exit (91);

        old.stopListening();
        char c = 'r';
        (void) ! ::write (ready[1], &c, 1);
        (void) ! ::read (release[0], &c, 1);
        _exit (0); // the lock goes with the process
    }

    char c = 0;
    ASSERT_EQ (::read (ready[0], &c, 1), 1);

    {
        // Not within the time given: no second copy, and the ending one is named.
        auto impatient = channelIn (folder);
        EXPECT_EQ (impatient.claimOrHandOver ("x", 200, 200), InstanceChannel::Claim::noAnswer);
        EXPECT_FALSE (impatient.isPrimary());
        EXPECT_TRUE (impatient.getProblem().startsWith ("process " + juce::String ((int) child))) << impatient.getProblem();
    }

    // A copy that is shutting down gets longer than one that does not
    // answer: it waits for its transfer to end first.
    auto next = channelIn (folder);
    auto claim = std::async (std::launch::async, [&] { return next.claimOrHandOver ("y", 100, 5000); });
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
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
}

TEST (InstanceChannel, AnotherUserCannotReachTheChannel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    // The folder is the running copy's own (0700): another user can neither
    // hand it anything nor take or hold its lock.
    TestFolder folder;
    RunningCopy first (folder);
    first.listen();

    const auto socketPath = folder.file ("VRQTestApp.sock");
    const auto lockPath = folder.file ("VRQTestApp.lock");
    const auto packet = magic + "from another user";

    const int code = asOtherUser ([&] {
        socklen_t length = 0;
        const auto address = addressOf (socketPath, length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);

        if (fd < 0)
            return 3;

        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) == 0)
            return 1;

        if (::open (lockPath.c_str(), O_RDONLY) >= 0)
            return 2;

        return errno == EACCES ? 0 : 4;
    });
    EXPECT_EQ (code, 0);

    testsupport::runFor (50);
    EXPECT_TRUE (first.received.isEmpty());
    EXPECT_EQ (first.channel.getIgnoredCount(), 0);
}

//==============================================================================
TEST (PrivateFolder, IsTheRuntimeFolderOfTheUserElseATemporaryOne)
{
    TestFolder runtime, temp;
    const auto uid = std::to_string (::geteuid());

    // Ours and closed to others: used, and the program's folder is made 0700.
    const auto savedMask = ::umask (0);
    auto folder = PrivateFolder::choose (runtime.path, temp.path, "prog");
    ::umask (savedMask);
    ASSERT_TRUE (folder.isOpen()) << folder.getError();
    EXPECT_EQ (folder.getPath(), runtime.file ("prog"));

    struct stat info
    {
    };
    ASSERT_EQ (::lstat (runtime.file ("prog").c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // An existing folder of ours that others may enter is closed again.
    ASSERT_EQ (::chmod (runtime.file ("prog").c_str(), 0755), 0);
    ASSERT_TRUE (PrivateFolder::choose (runtime.path, temp.path, "prog").isOpen());
    ASSERT_EQ (::lstat (runtime.file ("prog").c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // No runtime folder, a relative one, or one open to others: the
    // temporary folder, with the user id in its name.
    ASSERT_EQ (::mkdir (runtime.file ("open").c_str(), 0755), 0);
    ASSERT_EQ (::chmod (runtime.file ("open").c_str(), 0755), 0);

    for (const std::string& base : { std::string(), std::string ("relative/run"), runtime.file ("open"), runtime.file ("missing") })
    {
        SCOPED_TRACE (base);
        auto fallback = PrivateFolder::choose (base, temp.path, "prog");
        ASSERT_TRUE (fallback.isOpen()) << fallback.getError();
        EXPECT_EQ (fallback.getPath(), temp.file ("prog-" + uid));
        ASSERT_EQ (::lstat (fallback.getPath().c_str(), &info), 0);
        EXPECT_TRUE (S_ISDIR (info.st_mode));
        EXPECT_EQ (info.st_mode & 0777, 0700u);
    }

    // A link planted under the name is never followed.
    const auto target = temp.file ("elsewhere");
    ASSERT_EQ (::symlink (target.c_str(), temp.file ("linked-" + uid).c_str()), 0);
    auto linked = PrivateFolder::choose ({}, temp.path, "linked");
    EXPECT_FALSE (linked.isOpen());
    EXPECT_NE (linked.getError().find ("not a folder"), std::string::npos) << linked.getError();
    EXPECT_NE (::access (target.c_str(), F_OK), 0) << "nothing was made where the link points";

    // A long folder name still gives a socket name that fits.
    TestFolder deep;
    const auto longPath = deep.path + "/" + std::string (100, 'd');
    ASSERT_EQ (::mkdir (longPath.c_str(), 0700), 0);
    auto far = PrivateFolder::at (longPath);
    ASSERT_TRUE (far.isOpen());
    const auto socketPath = far.socketPathFor ("VRQTestApp.sock");
    EXPECT_TRUE (socketPath.rfind ("/proc/self/fd/", 0) == 0) << socketPath;

    InstanceChannel channel (std::move (far), "VRQTestApp");
    EXPECT_EQ (channel.claimOrHandOver ({}), InstanceChannel::Claim::primary) << channel.getProblem();
    EXPECT_TRUE (isSocket (longPath + "/VRQTestApp.sock"));
}

TEST (PrivateFolder, AFolderAnotherUserMadeFirstIsNeverUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    // A shared temporary folder (sticky, open to all, as /tmp is), where
    // another user has made our folder's name first, with a socket and a
    // held lock inside that look like a running copy.
    TestFolder temp;
    ASSERT_EQ (::chmod (temp.path.c_str(), 01777), 0);
    const auto squatted = temp.file ("prog-" + std::to_string (::geteuid()));

    int ready[2], done[2];
    ASSERT_EQ (pipe (ready), 0);
    ASSERT_EQ (pipe (done), 0);
    const pid_t child = fork();

    if (child == 0)
    {
        if (! becomeNobody() || ::mkdir (squatted.c_str(), 0777) != 0 || ::chmod (squatted.c_str(), 0777) != 0)
            _exit (90);

        socklen_t length = 0;
        const auto address = addressOf (squatted + "/VRQTestApp.sock", length);
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        const int lock = ::open ((squatted + "/VRQTestApp.lock").c_str(), O_RDWR | O_CREAT, 0666);

        if (fd < 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0 || ::listen (fd, 4) != 0
            || lock < 0 || filelock::tryExclusive (lock) != filelock::Result::locked)
            _exit (91);

        ::chmod ((squatted + "/VRQTestApp.sock").c_str(), 0777);
        char c = 'r';
        (void) ! ::write (ready[1], &c, 1);
        (void) ! ::read (done[0], &c, 1);

        // Nobody may have connected.
        const int peer = ::accept4 (fd, nullptr, nullptr, SOCK_NONBLOCK);
        _exit (peer >= 0 ? 1 : 0);
    }

    char c = 0;
    ASSERT_EQ (::read (ready[0], &c, 1), 1);

    auto folder = PrivateFolder::choose ({}, temp.path, "prog");
    EXPECT_FALSE (folder.isOpen());
    EXPECT_NE (folder.getError().find ("belongs to another user (uid 65534)"), std::string::npos) << folder.getError();

    // No channel then, and nothing handed to the squatter: the program runs
    // without the check rather than be blocked or impersonated.
    InstanceChannel channel (std::move (folder), "VRQTestApp");
    EXPECT_EQ (channel.claimOrHandOver ("secret command line", 300), InstanceChannel::Claim::unavailable);
    EXPECT_FALSE (channel.isPrimary());
    EXPECT_TRUE (channel.getProblem().contains ("belongs to another user")) << channel.getProblem();

    (void) ! ::write (done[1], &c, 1);
    int status = 0;
    waitpid (child, &status, 0);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;

    for (int fd : { ready[0], ready[1], done[0], done[1] })
        ::close (fd);
}

TEST (PrivateFolder, WithoutTheVariableTheUsersRuntimeFolderIsFoundBeforeASharedOne)
{
    TestFolder userRuntime, temp, home;
    const auto uid = std::to_string (::geteuid());

    // A copy started with XDG_RUNTIME_DIR and one started without it (su,
    // cron): the same folder, so they find each other.
    PrivateFolder::Bases with, without;
    with.runtime = userRuntime.path;
    with.userRuntime = userRuntime.path;
    with.temp = without.temp = temp.path;
    with.home = without.home = home.path;
    without.userRuntime = userRuntime.path;

    auto first = PrivateFolder::choose (with, "prog");
    auto second = PrivateFolder::choose (without, "prog");
    ASSERT_TRUE (first.isOpen()) << first.getError();
    ASSERT_TRUE (second.isOpen()) << second.getError();
    EXPECT_EQ (first.getPath(), userRuntime.file ("prog"));
    EXPECT_EQ (second.getPath(), first.getPath());
    EXPECT_TRUE (second.getNote().empty());

    // A runtime folder that others may enter, or that is missing, is passed
    // over for the shared one.
    for (const bool missing : { false, true })
    {
        SCOPED_TRACE (missing ? "missing" : "open to others");
        TestFolder loose;
        PrivateFolder::Bases bases = without;
        bases.userRuntime = missing ? loose.file ("missing") : loose.path;

        if (! missing)
        {
            ASSERT_EQ (::chmod (loose.path.c_str(), 0755), 0);
        }

        auto folder = PrivateFolder::choose (bases, "prog");
        ASSERT_TRUE (folder.isOpen()) << folder.getError();
        EXPECT_EQ (folder.getPath(), temp.file ("prog-" + uid));
    }
}

TEST (PrivateFolder, ASharedNameAnotherUserTookLeadsEveryCopyToTheHomeWhereTheHandOverHolds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    // The shared folder (sticky, open to all, as /tmp is) where another user
    // has made our folder's name first.
    TestFolder temp, home;
    ASSERT_EQ (::chmod (temp.path.c_str(), 01777), 0);
    const auto squatted = temp.file ("prog-" + std::to_string (::geteuid()));
    ASSERT_EQ (asOtherUser ([&] { return ::mkdir (squatted.c_str(), 0777) == 0 && ::chmod (squatted.c_str(), 0777) == 0 ? 0 : 1; }), 0);

    PrivateFolder::Bases bases;
    bases.temp = temp.path;
    bases.home = home.path;

    auto folder = PrivateFolder::choose (bases, "prog");
    ASSERT_TRUE (folder.isOpen()) << folder.getError();
    const auto own = home.path + "/.local/state/prog";
    EXPECT_EQ (folder.getPath(), own);
    EXPECT_NE (folder.getNote().find (squatted + " belongs to another user (uid 65534)"), std::string::npos) << folder.getNote();
    EXPECT_NE (folder.getNote().find (own + " is used instead"), std::string::npos) << folder.getNote();

    struct stat info
    {
    };
    ASSERT_EQ (::lstat (own.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // The one-copy rule and the hand-over hold through it.
    InstanceChannel first (std::move (folder), appName);
    ASSERT_EQ (first.claimOrHandOver ({}), InstanceChannel::Claim::primary) << first.getProblem();
    juce::StringArray received;
    ASSERT_TRUE (first.startListening ([&] (const juce::String& line) { received.add (line); }));

    InstanceChannel second (PrivateFolder::choose (bases, "prog"), appName);
    EXPECT_EQ (startFrom (second, "--second start"), InstanceChannel::Claim::handedOver) << second.getProblem();
    ASSERT_TRUE (testsupport::runUntil ([&] { return ! received.isEmpty(); }, 5000));
    EXPECT_EQ (received[0], "--second start");

    // Nothing of ours went into the other user's folder.
    EXPECT_FALSE (juce::File (squatted).getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 0);

    // A home that others may write to is not used either.
    ASSERT_EQ (::chmod (home.path.c_str(), 0777), 0);
    auto refused = PrivateFolder::choose (bases, "prog");
    EXPECT_FALSE (refused.isOpen());
    EXPECT_NE (refused.getError().find ("belongs to another user"), std::string::npos) << refused.getError();
    EXPECT_NE (refused.getError().find ("only this user may write to"), std::string::npos) << refused.getError();
}

//==============================================================================
TEST (FileLocks, TheHolderOfAnExclusiveLockIsFoundWithoutTouchingTheFile)
{
    TestFolder folder;
    const auto path = folder.file ("node");
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    struct stat info
    {
    };
    ASSERT_EQ (::fstat (fd, &info), 0);

    pid_t holder = -1;
    EXPECT_EQ (filelock::findExclusiveHolder (info.st_dev, info.st_ino, holder), filelock::Holding::none);

    // Held by this process through another open file: named, and still held
    // by it afterwards (nothing was tried).
    const int other = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ (filelock::tryExclusive (other), filelock::Result::locked);
    EXPECT_EQ (filelock::findExclusiveHolder (info.st_dev, info.st_ino, holder), filelock::Holding::held);
    EXPECT_EQ (holder, ::getpid());
    EXPECT_EQ (filelock::tryExclusive (fd), filelock::Result::busy);
    filelock::release (other);

    // A shared lock is no updater's.
    ASSERT_EQ (::flock (other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ (filelock::findExclusiveHolder (info.st_dev, info.st_ino, holder), filelock::Holding::none);

    EXPECT_EQ (filelock::findExclusiveHolder (info.st_dev, info.st_ino, holder, "/nonexistent/locks"), filelock::Holding::unknown);
    ::close (other);
    ::close (fd);
}
