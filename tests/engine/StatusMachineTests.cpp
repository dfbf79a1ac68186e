/*
    The status machine: which posts and presses move the status, which are
    held back by the first screen or the final ones, and the quit.
*/
#include "EngineFixture.h"

#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    // One block of 90 pattern bytes seeded with 1. Every test here writes it with version 123, so
    // the file is usable and the component gets device type 1.
    std::vector<TestBlock> statusFirmware()
    {
        TestBlock b;
        b.data = patternData (90, 1);
        return { b };
    }

    /** Counts visibility changes of a component. */
    struct VisibilityCounter : public juce::ComponentListener
    {
        // Counts every visibility change, showing and hiding alike, so any non-zero count means
        // the watched component was shown at least once.
        void componentVisibilityChanged (juce::Component&) override { ++changes; }
        int changes = 0;
    };
}

// The controller is attached before the component is built, so no arrival event ever arrives. The
// version stays -1 and nothing is pending until OK reads the attached controller itself.
TEST_F (EngineTest, ControllerAttachedAtStartUpIsTakenWithoutAnEvent)
{
    writeFile (123, statusFirmware());
    VC::Identity identity;
    // Release number 0x0205 shows as version 205, its hex digits read as decimal. Later tests show
    // 0x0300 as 300 and 0x0102 as 102.
    identity.releaseNumber = 0x0205;
    VC vc (normalModeController(), identity);

    auto mc = makeComponent();
    testsupport::runFor (200);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_LANGUAGE);
    EXPECT_EQ (Access::deviceVersion (*mc), -1) << "no device event was delivered";
    EXPECT_EQ (Access::pendingStatus (*mc), -1);

    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY);
    EXPECT_EQ (Access::deviceVersion (*mc), 205);
}

TEST_F (EngineTest, DeviceEventsWhileTheFirstScreenShowsChangeNothingButTheVersion)
{
    writeFile (123, statusFirmware());
    // The controller is built unplugged; plug() and unplug() below drive the arrival and removal
    // events.
    VC vc (normalModeController(), {}, false);
    auto mc = makeComponent();

    ASSERT_TRUE (vc.plug());
    // The default identity shows as version 100. The version follows each event, but the first
    // screen stays.
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == 100; }, 3000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_LANGUAGE);

    vc.unplug();
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == -1; }, 3000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_LANGUAGE);

    // The posted value is dropped, not applied later.
    ASSERT_TRUE (vc.plug());
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == 100; }, 3000));
    // Gives a late-applied post time to show up. The status still being STATUS_LANGUAGE proves the
    // post was dropped.
    testsupport::runFor (50);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_LANGUAGE);

    // OK reads the live state. Because the controller is plugged in now, the first screen leads to
    // ready.
    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY);
}

TEST_F (EngineTest, ArrivalsAndRemovalsSwitchBetweenNotConnectedAndReady)
{
    writeFile (123, statusFirmware());
    VC vc (normalModeController(), {}, false);
    auto mc = makeComponent();

    // No controller is plugged in yet, so leaving the first screen leads to the not-connected
    // screen with no version.
    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    EXPECT_EQ (Access::deviceVersion (*mc), -1);

    // Three rounds show the switch works in both directions every time, not only on the first
    // arrival.
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (vc.plug());
        ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 3000));
        EXPECT_EQ (Access::deviceVersion (*mc), 100);

        vc.unplug();
        ASSERT_TRUE (waitForStatus (*mc, STATUS_NOT_CONNECTED, 3000));
        EXPECT_EQ (Access::deviceVersion (*mc), -1);
    }

    // The same status again rebuilds the screen and stays.
    mc->setUpdateStatus (STATUS_NOT_CONNECTED);
    testsupport::runFor (20);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    // A repeated status rebuilds the screen without counting as a quit.
    EXPECT_EQ (Access::quitRequests (*mc), 0);
}

TEST_F (EngineTest, UnusableUpdateFileLeavesTheFirstScreenOnceAndOnlyQuits)
{
    // With no update file at its path, the component starts with device type 0.
    removeFile();
    VC vc (normalModeController());
    auto mc = makeComponent();
    ASSERT_EQ (Access::deviceType (*mc), 0);

    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED) << "device type 0 never takes the controller";

    // A removal, an arrival, a direct post of STATUS_READY and a sequence step to it must all
    // leave the not-connected screen as it is, since device type 0 ignores them all.
    vc.unplug();
    testsupport::runFor (100);
    ASSERT_TRUE (vc.plug());
    testsupport::runFor (100);
    mc->setUpdateStatus (STATUS_READY);
    testsupport::runFor (20);
    Access::updateSequence (*mc, STATUS_READY);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    // Its one button quits, and no transfer was ever started.
    pressOk (*mc);
    EXPECT_EQ (Access::quitRequests (*mc), 1);
    EXPECT_FALSE (mc->isThreadRunning());
    EXPECT_EQ (vc.countReceived(), 0);
}

TEST_F (EngineTest, OddFilesAtTheUpdateFilePathGiveTheFileErrorAtOnce)
{
    // A read that blocks would hang the constructor: the alarm ends the run instead.
    ::alarm (60);

    // The real file is moved aside to real.upd, so each case can put something odd at the update
    // path and the last case can link back to it.
    writeFile (123, statusFirmware());
    const auto path = folder.getChildFile (updateFileName);
    const auto real = folder.getChildFile ("real.upd");
    ASSERT_TRUE (path.moveFileTo (real));
    const auto target = path.getFullPathName().toStdString();

    struct Case
    {
        const char* name;
        std::function<bool()> make;
        int deviceType;
    };

    // The three cases that are not regular files must each give device type 0. Only the link to
    // the real file is followed to a usable file, giving type 1.
    const Case cases[] = {
        { "named pipe without a writer", [&] { return ::mkfifo (target.c_str(), 0644) == 0; }, 0 },
        { "link to a character device", [&] { return ::symlink ("/dev/zero", target.c_str()) == 0; }, 0 },
        { "folder", [&] { return path.createDirectory().wasOk(); }, 0 },
        { "link to the real file", [&] { return ::symlink (real.getFullPathName().toRawUTF8(), target.c_str()) == 0; }, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.make());

        auto mc = makeComponent();
        EXPECT_EQ (Access::deviceType (*mc), c.deviceType);

        if (c.deviceType == 0)
        {
            // The first press leaves the first screen for the file-error screen, and the second
            // press is that screen's one button.
            pressOk (*mc);
            pressOk (*mc);
            EXPECT_EQ (Access::quitRequests (*mc), 1) << "the file-error screen's one button quits";
        }

        // The component is destroyed before the path is cleared. rmdir removes the folder; unlink
        // removes the pipe or the link itself, never real.upd.
        mc.reset();
        ASSERT_EQ (path.isDirectory() ? ::rmdir (target.c_str()) : ::unlink (target.c_str()), 0);
    }

    ::alarm (0);
}

TEST_F (EngineTest, OfTwoPostsOnlyTheLaterIsApplied)
{
    writeFile (123, statusFirmware());
    // No controller exists in this test, so OK leads to STATUS_NOT_CONNECTED.
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    // The ready screen shows the Start button; it must never appear.
    VisibilityCounter counter;
    Access::okButton (*mc)->addComponentListener (&counter);

    // Both posts come from a thread other than the message thread. join makes sure both are made
    // before the message loop runs at all.
    std::thread poster ([&] {
        mc->setUpdateStatus (STATUS_READY);
        mc->setUpdateStatus (STATUS_NOT_CONNECTED);
    });
    poster.join();
    // Only the second post is pending, so the first one was overwritten rather than queued.
    EXPECT_EQ (Access::pendingStatus (*mc), (int) STATUS_NOT_CONNECTED);

    testsupport::runFor (50);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    EXPECT_EQ (Access::pendingStatus (*mc), -1);
    // Pending is cleared to -1, and the count of 0 proves STATUS_READY was never applied, not even
    // briefly.
    EXPECT_EQ (counter.changes, 0);

    // The counter is destroyed before the component, so the button must not keep a pointer to it.
    Access::okButton (*mc)->removeComponentListener (&counter);
}

TEST_F (EngineTest, FinalStatusesNeverChange)
{
    writeFile (123, statusFirmware());

    for (const bool succeed : { true, false })
    {
        SCOPED_TRACE (succeed ? "complete" : "error");
        auto behaviour = normalModeController();
        if (! succeed)
            behaviour.faults.push_back ({ VC::Fault::Kind::wrongAnswer, VC::comStart, 1, VC::ansError, 0, -1, 0 });
        VC vc (behaviour);

        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 10000));
        const auto final = succeed ? STATUS_COMPLETE : STATUS_ERROR;
        ASSERT_EQ (Access::currentStatus (*mc), final);

        // The controller re-enumerates: the status stays, the version follows.
        vc.unplug();
        ASSERT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == -1; }, 3000));
        VC::Identity identity;
        // A release number differing from the one the controller had makes it visible that the
        // version was updated after the final status.
        identity.releaseNumber = 0x0300;
        vc.setIdentity (identity);
        ASSERT_TRUE (vc.plug());
        ASSERT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == 300; }, 3000));

        // Every status is tried both as a post and as a sequence step, and none may move a final
        // status.
        for (auto s : { STATUS_LANGUAGE, STATUS_NOT_CONNECTED, STATUS_READY, STATUS_UPDATING, STATUS_COMPLETE, STATUS_ERROR })
        {
            mc->setUpdateStatus (s);
            testsupport::runFor (5);
            Access::updateSequence (*mc, s);
        }
        mc->setUpdateStatus (! succeed);
        testsupport::runFor (20);
        EXPECT_EQ (Access::currentStatus (*mc), final);
        // No transfer thread is left running after the run ends.
        EXPECT_FALSE (mc->isThreadRunning());
    }
}

TEST_F (EngineTest, InputReportsOutsideAnUpdateAreKeptButWakeNobody)
{
    writeFile (123, statusFirmware());
    VC vc (normalModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    std::vector<uint8_t> longReport (64);
    // Each of the 64 bytes is distinct, from 0x80 up to 0xBF, so any byte written to the wrong
    // place would show.
    for (size_t i = 0; i < longReport.size(); ++i)
        longReport[i] = (uint8_t) (0x80 + i);
    ASSERT_TRUE (vc.sendReport (longReport));
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::responseBuffer (*mc, 64) == longReport; }, 3000));
    // The report is stored, but with no update running nothing is signalled.
    EXPECT_FALSE (Access::takeResponseSignal (*mc));

    // A shorter report replaces only its own bytes; an empty one is ignored.
    ASSERT_TRUE (vc.sendReport ({ 0x11, 0x22, 0x33 }));
    // Only the first three bytes change; the other 61 keep the long report's values.
    auto expected = longReport;
    expected[0] = 0x11;
    expected[1] = 0x22;
    expected[2] = 0x33;
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::responseBuffer (*mc, 64) == expected; }, 3000));

    ASSERT_TRUE (vc.sendReport ({}));
    // Waits 100 ms so that a wrongly handled empty report would have time to show up.
    testsupport::runFor (100);
    EXPECT_EQ (Access::responseBuffer (*mc, 64), expected);
    EXPECT_FALSE (Access::takeResponseSignal (*mc));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY);
}

TEST_F (EngineTest, StartPressedTwiceRunsOneTransfer)
{
    writeFile (123, statusFirmware());
    VC vc (normalModeController());
    auto mc = makeComponent();

    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    // With STATUS_READY applied, the first press starts the transfer. The second must neither
    // start another nor quit.
    pressOk (*mc);
    pressOk (*mc);
    EXPECT_EQ (Access::quitRequests (*mc), 0);
    ASSERT_TRUE (waitForStatus (*mc, STATUS_UPDATING, 3000));
    ASSERT_TRUE (vc.sendReport ({ 0x01 }));

    ASSERT_TRUE (waitForEnd (*mc, 10000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    // Exactly one start command is sent over the wire and one is logged.
    EXPECT_EQ (vc.countReceived (VC::comStart), 1);
    EXPECT_EQ (LogCapture::count ("send HID_UPDATE_COM_START. @%d\n"), 1);
    EXPECT_TRUE (vc.isFirmwareComplete());
}

TEST_F (EngineTest, CancelWithoutTransferQuitsAtOnce)
{
    writeFile (123, statusFirmware());
    auto mc = makeComponent();

    // Pass 0 cancels from the first screen, and pass 1 from the not-connected screen. Each cancel
    // adds one quit request within a second.
    for (auto setUp : { 0, 1 })
    {
        if (setUp == 1)
            pressOk (*mc); // not connected

        const auto before = juce::Time::getMillisecondCounterHiRes();
        pressCancel (*mc);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 1000.0);
        EXPECT_EQ (Access::quitRequests (*mc), setUp + 1);
    }

    EXPECT_FALSE (mc->isThreadRunning());
}

TEST_F (EngineTest, CancelBeforeUpdatingShowsStopsTheThreadAtOnce)
{
    // Start and Cancel in one go, before the message thread has applied
    // STATUS_UPDATING.  The quit stops the thread in its probe: it sends
    // nothing (the controller is never switched) and ends at once.
    writeFile (123, statusFirmware());
    VC vc (normalModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    // Standard output is captured to check the stopped thread printed nothing.
    testing::internal::CaptureStdout();
    const auto before = juce::Time::getMillisecondCounterHiRes();
    // Start and Cancel are pressed back to back with no loop run between them, so STATUS_UPDATING
    // has not yet been applied.
    pressOk (*mc);
    pressCancel (*mc);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE (mc->isThreadRunning());
    EXPECT_EQ (Access::quitRequests (*mc), 1);
    EXPECT_LT (elapsed, 1000.0);
    EXPECT_EQ (out, "");
    EXPECT_EQ (vc.countReceived(), 0);

    // What the thread posted is applied once the loop runs again.
    testsupport::runFor (50);
    // The STATUS_ERROR is the stopped thread's own post, applied only now.
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
}

TEST_F (EngineTest, DeviceEventsNeverReplaceAPendingUpdatingOrFinalStatus)
{
    // The transfer thread's post and a device event's post meet before the
    // message thread applies either: the thread's status wins, and the event
    // reaches the transfer thread instead (as a wake) once the update runs.
    writeFile (123, statusFirmware());
    VC vc (normalModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    for (auto posted : { STATUS_UPDATING, STATUS_ERROR })
    {
        SCOPED_TRACE (posted);
        // This thread stands in for the transfer thread posting its status.
        std::thread poster ([&] { mc->setUpdateStatus (posted); });
        poster.join();

        // The device callbacks are called directly. Neither may replace the status already
        // pending.
        Access::removalCallBack (*mc);
        EXPECT_EQ (Access::pendingStatus (*mc), (int) posted);
        Access::matchingCallBack (*mc);
        EXPECT_EQ (Access::pendingStatus (*mc), (int) posted);

        if (posted == STATUS_UPDATING)
        {
            // Only while updating do the events wake the transfer thread. After STATUS_ERROR they
            // are simply dropped.
            EXPECT_TRUE (Access::takeResponseSignal (*mc)) << "the events woke the transfer thread";
        }

        testsupport::runFor (20);
        EXPECT_EQ (Access::currentStatus (*mc), posted);
    }

    // In a final status an event's post is dropped as before.
    Access::removalCallBack (*mc);
    // Runs the loop so that a removal post, if kept, would have been applied.
    testsupport::runFor (20);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
}
