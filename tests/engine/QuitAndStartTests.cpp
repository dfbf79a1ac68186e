/*
    The edges of an update's life: a second Start before the update is under
    way, a quit while a write waits for a node that takes nothing, the
    controller's lock through the re-creation of its object, and a helper
    thread that cannot be started.
*/
#include "EngineAccess.h"
#include "EngineFixture.h"
#include "SimHidBus.h"
#include "UpdateInhibitor.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    const TestBlock oneBlock { patternData (90, 1) };

    //==============================================================================
    /** The transfer thread's kernel thread id, taken from inside it when the
        engine says that it goes on without a mode change. */
    std::atomic<long> transferThreadId { 0 };

    void rememberTransferThread (const char* format, const char*)
    {
        if (std::string (format) == "%s has been already Update mode.\n")
            transferThreadId = (long) ::syscall (SYS_gettid);
    }

    /** True while the thread sits in poll() (the layer's wait for room on
        the node), as /proc says. */
    bool isInPoll (long tid)
    {
        std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/syscall");
        long number = -1;
        in >> number;
#ifdef SYS_poll
        if (number == SYS_poll)
            return true;
#endif
        return number == SYS_ppoll;
    }
}

TEST_F (EngineTest, AQuitEndsWithinTheBoundWhileAWriteWaitsForANodeThatTakesNothing)
{
    // A controller that stops reading its node: its queue is full, so the
    // update's first report waits for room.  The quit must not wait for that
    // write, and the report it was writing never leaves.
    writeFile (123, { oneBlock });

    auto& bus = SimHidBus::getInstance();
    SimHidBus::DeviceInfo info;
    info.vendorId = VRQ_USB_VENDOR_ID;
    info.productId = VRQ_USB_PRODUCT_ID;
    info.releaseNumber = 0x0100;
    info.location = 0x00100000;
    info.name = "controller that reads nothing";
    int deviceFd = -1;
    const int id = bus.plug (info, deviceFd);
    ASSERT_GT (id, 0);

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    const int host = bus.openHostEnd (id);
    ASSERT_GE (host, 0);
    std::vector<uint8_t> filler (65, 0xEE);
    filler[0] = 0;
    int queued = 0;

    while (::send (host, filler.data(), filler.size(), MSG_DONTWAIT) == (ssize_t) filler.size())
        ++queued;

    ASSERT_TRUE (errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror (errno);
    ASSERT_GT (queued, 0);
    ::close (host);

    // Silent through the (short) probe, so the start command is the first
    // report.
    useFastWaits();
    transferThreadId = 0;
    Access::setLogSink (&rememberTransferThread);
    pressOk (*mc);
    ASSERT_TRUE (testsupport::runUntil ([] { return transferThreadId != 0 && isInPoll (transferThreadId); }, 10000))
        << "the start command never waited for room";

    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    Access::stopTransferForShutdown (*mc);
    const auto quitMs = juce::Time::getMillisecondCounterHiRes() - t0;
    Access::setLogSink (nullptr);

    EXPECT_FALSE (mc->isThreadRunning());
    EXPECT_LT (quitMs, (double) MainComponentTestAccess::quitBoundMs()) << "the quit waited for the blocked write";

    // Only the filler is on the node: the start command never left.
    uint8_t report[128];
    int found = 0;
    ssize_t n = 0;

    while ((n = ::recv (deviceFd, report, sizeof (report), MSG_DONTWAIT)) > 0)
    {
        ++found;
        EXPECT_EQ (report[1], 0xEE) << "a report of the update reached the node";
    }

    EXPECT_EQ (found, queued);

    mc.reset();
    bus.unplug (id);
    ::close (deviceFd);
}

//==============================================================================
namespace
{
    struct LockDuringReCreation
    {
        static void onLine (const char* line)
        {
            auto& bus = SimHidBus::getInstance();
            const int holder = bus.getLockHolder (deviceId);

            // Another updater tries the node in the middle of it.
            const int other = bus.openHostEnd (deviceId);
            const bool otherGotIt = other >= 0 && bus.lockNode (deviceId, other) == 0;

            if (otherGotIt)
                bus.unlockNode (deviceId, other);

            if (other >= 0)
                ::close (other);

            const std::lock_guard<std::mutex> l (lock);
            seen.push_back ({ line, holder, otherGotIt });
        }

        struct Seen
        {
            std::string line;
            int holder;
            bool otherGotIt;
        };

        static inline std::mutex lock;
        static inline std::vector<Seen> seen;
        static inline int deviceId = 0;
    };
}

TEST_F (EngineTest, TheControllerStaysLockedThroughTheReCreationOfItsObject)
{
    // The mode change draws no answer, so the controller object is
    // re-created; at every step of that the controller's lock is held, and
    // another updater trying it then gets nothing.
    writeFile (123, { oneBlock });
    auto behaviour = normalModeController();
    behaviour.faults.push_back (fault (VC::Fault::Kind::silence, VC::comModeChange, 1));
    VC vc (behaviour);

    LockDuringReCreation::deviceId = vc.getDeviceId();
    LockDuringReCreation::seen.clear();
    Access::setLineSink (&LockDuringReCreation::onLine);

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 10000));
    Access::setLineSink (nullptr);

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_EQ (LogCapture::count ("ERROR: timeout error\n"), 1);

    const std::lock_guard<std::mutex> l (LockDuringReCreation::lock);
    ASSERT_EQ (LockDuringReCreation::seen.size(), 5u);

    for (const auto& s : LockDuringReCreation::seen)
    {
        EXPECT_GE (s.holder, 0) << "the lock was free at: " << s.line;
        EXPECT_FALSE (s.otherGotIt) << "another updater took the controller at: " << s.line;
    }

    EXPECT_EQ (SimHidBus::getInstance().getLockHolder (vc.getDeviceId()), -1) << "given back at the end";
}

//==============================================================================
namespace
{
    std::thread failToStart (std::function<void()>)
    {
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again), "no thread to spare");
    }

    std::mutex inhibitorNotesLock;
    std::vector<std::string> inhibitorNotes;

    void keepInhibitorNote (const std::string& line)
    {
        const std::lock_guard<std::mutex> l (inhibitorNotesLock);
        inhibitorNotes.push_back (line);
    }
}

TEST_F (EngineTest, AnInhibitorWhoseThreadCannotStartLeavesTheUpdateToComplete)
{
    writeFile (123, { oneBlock });
    VC vc (normalModeController());

    inhibitorNotes.clear();
    UpdateInhibitor::setNoteSink (&keepInhibitorNote);
    UpdateInhibitor::setThreadStart (&failToStart);

    auto mc = makeComponent();
    const bool started = startUpdate (*mc, &vc);
    const bool ended = started && waitForEnd (*mc, 10000);

    UpdateInhibitor::setThreadStart (nullptr);
    UpdateInhibitor::setNoteSink (nullptr);

    ASSERT_TRUE (ended);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc.isFirmwareComplete());

    const std::lock_guard<std::mutex> l (inhibitorNotesLock);
    ASSERT_EQ (inhibitorNotes.size(), 1u);
    EXPECT_EQ (inhibitorNotes[0].rfind ("inhibitor: not taken: its helper thread cannot be started (", 0), 0u) << inhibitorNotes[0];
}

//==============================================================================
TEST_F (EngineTest, ASecondStartBeforeTheUpdateIsUnderWayDoesNothing)
{
    // The probe's report arrives and is about to be taken when Start is
    // pressed again: the second press must leave it, so that the probe
    // hears the controller and the mode change is sent.
    Access::engineTimeouts().probeMs = 3000;
    writeFile (123, { oneBlock });
    VC vc (normalModeController());

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    pressOk (*mc);
    ASSERT_TRUE (waitForUpdatingPosted (*mc));

    {
        // The transfer thread cannot take the report while this is held.
        // (The message loop does not run here: the ready screen stays, as
        // it does for a user who presses twice quickly.)
        const juce::ScopedLock held (Access::responseLock (*mc));
        Access::deliverReport (*mc, 0x01, 0x00);
        ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
        pressOk (*mc); // Start again
    }

    ASSERT_TRUE (waitForEnd (*mc, 10000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_EQ (LogCapture::count ("%s has been already Update mode.\n"), 0) << "the probe lost its report";
    ASSERT_FALSE (vc.getReceived().empty());
    EXPECT_EQ (vc.getReceived().front()[0], VC::comModeChange);
}
