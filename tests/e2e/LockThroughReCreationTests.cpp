/*
    The controller's update lock (an exclusive flock on its hidraw node) is
    held for the whole update, also while the controller object is
    re-created after an unanswered mode change: another process that tries
    to lock the node over and over never gets it.
*/
#include "EmulatedHidraw.h"
#include "EngineAccess.h"
#include "EngineFixture.h"

#include <atomic>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    /** A process that tries to take the node's lock in a loop (open, lock,
        let go, close) until told to stop; how often it has tried and how
        often it got the lock can be read while it runs. */
    class LockTrier
    {
    public:
        explicit LockTrier (const std::string& node)
        {
            void* shared = ::mmap (nullptr, sizeof (Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

            if (shared == MAP_FAILED || ::pipe (stopPipe) != 0)
                return;

            counts = new (shared) Counts();
            pid = ::fork();

            if (pid == 0)
            {
                // System calls only: the test process has threads.
                for (;;)
                {
                    const int fd = ::open (node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

                    if (fd >= 0)
                    {
                        if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                        {
                            ++counts->successes;
                            ::flock (fd, LOCK_UN);
                        }

                        ::close (fd);
                        ++counts->tries;
                    }

                    pollfd p { stopPipe[0], POLLIN, 0 };

                    if (::poll (&p, 1, 0) > 0)
                        _exit (0);
                }
            }

            running = pid > 0 && waitForMoreTries (1, 5000);
        }

        ~LockTrier()
        {
            stop();

            if (counts != nullptr)
                ::munmap (counts, sizeof (Counts));
        }

        /** Waits until the loop has tried count more times (any thread). */
        bool waitForMoreTries (long count, int timeoutMs) const
        {
            const long target = tries() + count;

            for (int waited = 0; waited < timeoutMs; ++waited)
            {
                if (tries() >= target)
                    return true;

                ::usleep (1000);
            }

            return tries() >= target;
        }

        long tries() const { return counts != nullptr ? counts->tries.load() : 0; }
        long successes() const { return counts != nullptr ? counts->successes.load() : -1; }

        void stop()
        {
            if (pid <= 0)
                return;

            (void) ! ::write (stopPipe[1], "x", 1);
            int status = 0;
            ::waitpid (pid, &status, 0);
            pid = -1;

            for (int fd : stopPipe)
                ::close (fd);
        }

        bool running = false;

    private:
        struct Counts
        {
            std::atomic<long> tries { 0 };
            std::atomic<long> successes { 0 };
        };

        Counts* counts = nullptr;
        pid_t pid = -1;
        int stopPipe[2] { -1, -1 };
    };

    /** The trier of the running test, told to stop (by the engine's own
        thread) when the mode change is given up, before the update ends and
        lets the lock go. */
    std::atomic<LockTrier*> trier { nullptr };

    void stopTrierAtTheEnd (const char* format, const char*)
    {
        if (std::strcmp (format, "ERROR: timeout error\n") == 0)
            if (auto* t = trier.load())
                t->stop();
    }

    /** Each step of the re-creation waits until the other process has tried
        the node a few times more. */
    std::atomic<int> stepsTried { 0 };

    void letTheOtherTryAtEachStep (const char*)
    {
        // The other process is started once the probe has heard the
        // controller; on a loaded machine the re-creation can come first.
        for (int waited = 0; trier.load() == nullptr && waited < 5000; ++waited)
            ::usleep (1000);

        if (auto* t = trier.load(); t != nullptr && t->waitForMoreTries (3, 5000))
            ++stepsTried;
    }

    class LockPath : public EngineTest
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (e2e::systemError.empty()) << "the emulated device system is not available: " << e2e::systemError;
            EngineTest::SetUp();
            Access::engineTimeouts() = nodeAnsweringTimeouts();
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
    // The controller never answers the mode change, so both of its waits
    // run out: the short one.
    Access::engineTimeouts().modeChangeAnswerMs = fastTimeouts().modeChangeAnswerMs;
    writeFile (123, { TestBlock { patternData (90, 1) } });
    auto behaviour = normalModeController();
    behaviour.faults.push_back (fault (VC::Fault::Kind::silence, VC::comModeChange, 1));
    VC vc (std::make_unique<e2e::PtyTransport> (*host, e2e::NodeSpec {}), behaviour, VC::Identity());

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    pressOk (*mc); // Start: the node is locked first
    ASSERT_TRUE (waitForUpdatingPosted (*mc));

    stepsTried = 0;
    Access::setLogSink (&stopTrierAtTheEnd);
    Access::setLineSink (&letTheOtherTryAtEachStep);

    // The probe hears this at once (starting the other process first could
    // outlast the probe on a loaded machine, and the controller would be
    // taken as already in its update mode); the mode change then draws no
    // answer, the controller object is re-created, and the second send
    // draws none either.
    ASSERT_TRUE (vc.sendReport ({ 0x01, 0x00 }));
    LockTrier other ("/dev/hidraw0");
    EXPECT_TRUE (other.running);

    if (other.running)
        trier = &other;

    const bool ended = waitForEnd (*mc, 30000);
    Access::setLogSink (nullptr);
    Access::setLineSink (nullptr);
    trier = nullptr;

    ASSERT_TRUE (ended);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);

    // The second send may still be on its way across the node when the
    // update ends: counted once it has come through.
    EXPECT_TRUE (vc.waitForReceived (2, 10000, VC::comModeChange));
    EXPECT_EQ (vc.countReceived (VC::comModeChange), 2) << "sent before and after the re-creation";
    EXPECT_EQ (stepsTried.load(), 5) << "the other process tried at every step of the re-creation";
    EXPECT_EQ (other.successes(), 0) << "another process took the node during the update (" << other.tries() << " tries)";

    // And once the update is over, the node is free again.
    LockTrier after ("/dev/hidraw0");
    ASSERT_TRUE (after.running);
    after.stop();
    EXPECT_GT (after.successes(), 0);
}
