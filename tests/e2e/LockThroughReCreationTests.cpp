/*
    The controller's update lock (an exclusive flock on its hidraw node) is
    held for the whole update, also while the controller object is
    re-created after an unanswered mode change: another process that tries
    to lock the node over and over never gets it.
*/
#include "EmulatedHidraw.h"
#include "EngineAccess.h"
#include "EngineFixture.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    /** A process that tries to take the node's lock in a loop (open, lock,
        let go, close) until told to stop, and then says how often it tried
        and how often it got it. */
    class LockTrier
    {
    public:
        explicit LockTrier (const std::string& node)
        {
            if (::pipe (stopPipe) != 0 || ::pipe (resultPipe) != 0)
                return;

            pid = ::fork();

            if (pid == 0)
            {
                // System calls only: the test process has threads.
                long counts[2] = { 0, 0 }; // tries, successes
                bool saidReady = false;

                for (;;)
                {
                    const int fd = ::open (node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

                    if (fd >= 0)
                    {
                        ++counts[0];

                        if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                        {
                            ++counts[1];
                            ::flock (fd, LOCK_UN);
                        }

                        ::close (fd);
                    }

                    if (counts[0] > 0 && ! saidReady)
                        saidReady = ::write (resultPipe[1], "r", 1) == 1;

                    pollfd p { stopPipe[0], POLLIN, 0 };

                    if (::poll (&p, 1, 0) > 0)
                        break;
                }

                (void) ! ::write (resultPipe[1], counts, sizeof (counts));
                _exit (0);
            }

            char c = 0;
            running = pid > 0 && ::read (resultPipe[0], &c, 1) == 1 && c == 'r';
        }

        ~LockTrier() { stop(); }

        /** Stops the loop (any thread) and keeps its counts. */
        void stop()
        {
            if (pid <= 0)
                return;

            (void) ! ::write (stopPipe[1], "x", 1);
            long counts[2] = { 0, 0 };

            if (::read (resultPipe[0], counts, sizeof (counts)) == (ssize_t) sizeof (counts))
            {
                tries = counts[0];
                successes = counts[1];
            }

            int status = 0;
            ::waitpid (pid, &status, 0);
            pid = -1;

            for (int fd : { stopPipe[0], stopPipe[1], resultPipe[0], resultPipe[1] })
                ::close (fd);
        }

        bool running = false;
        long tries = 0;
        long successes = -1;

    private:
        pid_t pid = -1;
        int stopPipe[2] { -1, -1 }, resultPipe[2] { -1, -1 };
    };

    /** The trier of the running test; stopped by the engine's own thread
        when it gives up the mode change, before the update ends and lets
        the lock go. */
    LockTrier* trier = nullptr;

    void stopTrierAtTheEnd (const char* format, const char*)
    {
        if (std::strcmp (format, "ERROR: timeout error\n") == 0 && trier != nullptr)
            trier->stop();
    }

    class LockPath : public EngineTest
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (e2e::systemError.empty()) << "the emulated device system is not available: " << e2e::systemError;
            EngineTest::SetUp();
            host = std::make_unique<e2e::EmulatedHost>();
        }

        void TearDown() override
        {
            host.reset();
            EngineTest::TearDown();
        }

        std::unique_ptr<e2e::EmulatedHost> host;
    };
}

TEST_F (LockPath, AnotherProcessNeverGetsTheNodeWhileTheControllerObjectIsReCreated)
{
    writeFile (123, { TestBlock { patternData (90, 1) } });
    auto behaviour = normalModeController();
    behaviour.faults.push_back (fault (VC::Fault::Kind::silence, VC::comModeChange, 1));
    VC vc (std::make_unique<e2e::PtyTransport> (*host, e2e::NodeSpec {}), behaviour, VC::Identity());

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    pressOk (*mc); // Start: the node is locked first
    ASSERT_TRUE (waitForUpdatingPosted (*mc));

    LockTrier other ("/dev/hidraw0");
    ASSERT_TRUE (other.running);
    trier = &other;
    Access::setLogSink (&stopTrierAtTheEnd);

    // The probe hears this; the mode change then draws no answer, the
    // controller object is re-created, and the second send draws none
    // either.
    ASSERT_TRUE (vc.sendReport ({ 0x01, 0x00 }));
    const bool ended = waitForEnd (*mc, 20000);
    Access::setLogSink (nullptr);
    trier = nullptr;

    ASSERT_TRUE (ended);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_EQ (vc.countReceived (VC::comModeChange), 2) << "sent before and after the re-creation";
    EXPECT_GT (other.tries, 0);
    EXPECT_EQ (other.successes, 0) << "another process took the node during the update (" << other.tries << " tries)";

    // And once the update is over, the node is free again.
    LockTrier after ("/dev/hidraw0");
    ASSERT_TRUE (after.running);
    after.stop();
    EXPECT_GT (after.successes, 0);
}
