/*
    One updater per controller: Start locks the controller's node first, and
    keeps every controller it takes locked until the update ends.  On the
    simulated bus the lock is the bus's (SimHidBus::lockNode); another
    updater is played by a second descriptor on the same node.
*/
#include "EngineAccess.h"
#include "EngineFixture.h"
#include "HidUtil.h"
#include "SimHidBus.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{

    const TestBlock oneBlock { patternData (90, 1) };

    /** Another updater: a descriptor of its own on the controller's node,
        holding the node's update lock. */
    struct OtherUpdater
    {
        explicit OtherUpdater (int deviceId)
            : id (deviceId), fd (SimHidBus::getInstance().openHostEnd (deviceId))
        {
            locked = fd >= 0 && SimHidBus::getInstance().lockNode (id, fd) == 0;
        }

        ~OtherUpdater() { letGo(); }

        void letGo()
        {
            if (fd >= 0)
            {
                SimHidBus::getInstance().unlockNode (id, fd);
                ::close (fd);
                fd = -1;
            }
        }

        int id;
        int fd;
        bool locked = false;
    };
}

TEST_F (EngineTest, StartWhileAnotherUpdaterHoldsTheControllerChangesNothing)
{
    writeFile (123, { oneBlock });
    VC vc (normalModeController());
    OtherUpdater other (vc.getDeviceId());
    ASSERT_TRUE (other.locked);

    HeardBusy::count = 0;
    EngineAccess::setBusySink (&HeardBusy::sink);
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    pressOk (*mc); // Start
    EXPECT_EQ (HeardBusy::count, 1);
    EXPECT_TRUE (HeardBusy::wasBusy);
    EXPECT_TRUE (HeardBusy::said.startsWith ("another updater is updating this controller")) << HeardBusy::said;
    EXPECT_FALSE (mc->isThreadRunning());
    testsupport::runFor (100);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY) << "the ready screen stays";
    EXPECT_EQ (vc.countReceived(), 0) << "nothing reached the controller";
    EXPECT_EQ (SimHidBus::getInstance().getLockHolder (vc.getDeviceId()), other.fd);

    // Once the other one has finished, Start updates, holding the lock
    // until the update is over.  The controller keeps the update in its
    // completion polls until the lock has been looked at.
    auto holding = vc.getBehaviour();
    holding.completionProgressReports = 1000000;
    vc.setBehaviour (holding);
    other.letGo();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comProgressCheck) > 0; }, 10000));
    EXPECT_TRUE (mc->isThreadRunning());
    EXPECT_GE (SimHidBus::getInstance().getLockHolder (vc.getDeviceId()), 0) << "locked while the update runs";

    holding.completionProgressReports = 0;
    vc.setBehaviour (holding);
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_EQ (HeardBusy::count, 1);
    EXPECT_EQ (SimHidBus::getInstance().getLockHolder (vc.getDeviceId()), -1) << "given back at the end";

    EngineAccess::setBusySink (nullptr);
}

TEST_F (EngineTest, AControllerBackOnANewNodeDuringTheModeChangeIsLockedAsItIsTaken)
{
    writeFile (123, { oneBlock });
    auto behaviour = normalModeController();
    behaviour.reenumerateOnModeChange = true;
    behaviour.reenumerateDelayMs = fastTimeouts().modeChangeAnswerMs / 10; // as a real one: 1 s against 10 s
    behaviour.completionProgressReports = 1000000;                         // holds the update in its polls until the lock is seen
    VC vc (behaviour);
    const int firstId = vc.getDeviceId();

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));

    // Back under a new id: the start command reaches it only once it is
    // this update's, and it stays locked while the update runs.
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comProgressCheck) > 0; }, 10000));
    EXPECT_EQ (vc.countReceived (VC::comStart), 1);
    EXPECT_NE (vc.getDeviceId(), firstId);
    EXPECT_TRUE (mc->isThreadRunning());
    EXPECT_GE (SimHidBus::getInstance().getLockHolder (vc.getDeviceId()), 0);

    behaviour.completionProgressReports = 0;
    vc.setBehaviour (behaviour);
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
}

TEST_F (EngineTest, StartAfterTheControllerHasGoneRunsAndFailsByItsWaits)
{
    useFastWaits(); // it ends by its waits
    // The controller goes between the ready screen and Start (its removal
    // is handled, the ready screen still shows): there is nothing to lock,
    // so Start is not refused; the update runs and fails by its waits, and
    // nothing is left locked.
    writeFile (123, { oneBlock });
    VC vc (normalModeController());
    HeardBusy::count = 0;
    EngineAccess::setBusySink (&HeardBusy::sink);

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    const int id = vc.getDeviceId();
    vc.unplug();
    ASSERT_TRUE (waitForStatus (*mc, STATUS_NOT_CONNECTED, 3000));
    Access::updateSequence (*mc, STATUS_READY); // the screen as it was

    pressOk (*mc); // Start
    EXPECT_TRUE (mc->isThreadRunning()) << "Start is not refused";
    ASSERT_TRUE (waitForEnd (*mc, 10000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_EQ (HeardBusy::count, 0) << "no busy message";

    // Nobody heard the probe, and nobody answered the start command.
    const auto t = fastTimeouts();
    EXPECT_EQ (WaitCapture::ranOut(), (std::vector<int> { t.probeMs, t.answerMs }));
    EXPECT_EQ (vc.countReceived(), 0);
    EXPECT_EQ (SimHidBus::getInstance().getLockHolder (id), -1);

    EngineAccess::setBusySink (nullptr);
}

namespace
{
    std::atomic<bool> controllerObjectRecreated { false };

    void noteRecreation (const char* line)
    {
        if (std::strcmp (line, "hid setData.\n") == 0)
            controllerObjectRecreated = true;
    }

    VC::Identity onPort (uint32_t location)
    {
        VC::Identity id;
        id.location = location;
        return id;
    }
}

TEST_F (EngineTest, AnUpdateStaysOnItsPortAndASecondControllerIsNeverTouched)
{
    // Two controllers with the same IDs.  The first, on the lower port, is
    // updated; it leaves for its update mode and is still away when the
    // mode change's wait runs out, so the controller object is re-created
    // while only the second is attached.  The second is not taken (it is on
    // another port); the first is followed when it comes back, on a new
    // node of its own port, and the second hears nothing at all.
    // It answers everything after its return: the answering waits, with
    // room for the test to plug it back in the mode change's second wait.
    writeFile (123, { oneBlock });
    auto timeouts = answeringTimeouts();
    timeouts.modeChangeAnswerMs = 2000;
    Access::engineTimeouts() = timeouts;

    auto behaviour = normalModeController();
    behaviour.reenumerateOnModeChange = true;
    behaviour.reenumerateDelayMs = 600000; // back when the test plugs it
    VC first (behaviour, onPort (0x00100000));
    VC second (normalModeController(), onPort (0x00200000));
    const int firstNode = first.getDeviceId();

    controllerObjectRecreated = false;
    EngineAccess::setLineSink (&noteRecreation);

    struct LineSinkBack
    {
        LineSinkBack() = default;
        ~LineSinkBack() { EngineAccess::setLineSink (nullptr); }

        LineSinkBack (const LineSinkBack&) = delete;
        LineSinkBack& operator= (const LineSinkBack&) = delete;
    } const lineSinkBack;

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &first));
    ASSERT_TRUE (testsupport::runUntil ([] { return controllerObjectRecreated.load(); }, 20000));
    EXPECT_FALSE (first.isPlugged());
    EXPECT_EQ (second.countReceived(), 0) << "the re-created object took the controller on the other port";

    ASSERT_TRUE (first.plug());
    EXPECT_NE (first.getDeviceId(), firstNode);
    ASSERT_TRUE (waitForEnd (*mc, 20000));

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (first.isFirmwareComplete());
    EXPECT_EQ (second.countReceived(), 0);
    EXPECT_EQ (HidUtil::updateLocation(), "") << "the port is let go with the update";
}
