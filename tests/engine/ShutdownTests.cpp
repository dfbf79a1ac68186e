/*
    A quit while the transfer runs, in every phase, on the program's own
    waits: the transfer thread ends within a second, the controller receives
    nothing more of the update, and the thread has ended before anything it
    uses is released.  The quit lands early in a wait that would otherwise run
    for seconds, so each case takes well under a second.
*/
#include "EngineFixture.h"

#include <algorithm>
#include <atomic>
#include <functional>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    std::vector<TestBlock> largeFirmware()
    {
        TestBlock b;
        b.data = patternData (40000, 5);
        b.scramble = true;
        return { b };
    }

    std::vector<TestBlock> twoPieces()
    {
        TestBlock b;
        b.data = patternData (100, 7);
        return { b };
    }

    /** Waits and tells whether the controller received nothing meanwhile. */
    bool staysQuiet (const VC& vc, int ms)
    {
        const auto before = vc.countReceived();
        testsupport::runFor (ms);
        return vc.countReceived() == before;
    }

    enum class Quit
    {
        platform, // the window system's quit or a quit signal: the component's tear-down
        panel     // the panel's Cancel/Close: quitSequence
    };

    struct PhaseRow
    {
        const char* name;
        std::function<void (VC::Behaviour&)> setUp;
        bool probeReport;    // the controller's own reports reach the probe
        uint8_t lastCommand; // the quit lands in the wait for this command's answer ...
        int lastCount;       // ... once the controller has received this many of it
        Quit quit;
    };

    std::vector<PhaseRow> phaseRows()
    {
        using K = VC::Fault::Kind;

        return {
            { "probe (3000 ms)", [] (VC::Behaviour&) {}, false, 0, 0, Quit::platform },
            { "probe, panel", [] (VC::Behaviour&) {}, false, 0, 0, Quit::panel },
            { "mode change answer (10000 ms)", [] (VC::Behaviour& b) { b.faults.push_back (fault (K::silence, VC::comModeChange, 1)); }, true, VC::comModeChange, 1, Quit::platform },
            { "start command answer (10000 ms)", [] (VC::Behaviour& b) { b.faults.push_back (fault (K::silence, VC::comStart, 1)); }, true, VC::comStart, 1, Quit::panel },
            { "block header answer (10000 ms)", [] (VC::Behaviour& b) { b.faults.push_back (fault (K::silence, VC::comBlockSend, 1)); }, true, VC::comBlockSend, 1, Quit::platform },
            { "first data answer (180000 ms)", [] (VC::Behaviour& b) { b.faults.push_back (fault (K::silence, VC::comDataSend, 2)); }, true, VC::comDataSend, 2, Quit::panel },
            { "next progress report (20000 ms)",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (K::wrongAnswer, VC::comDataSend, 1, VC::ansProgress, 30)); },
              true,
              VC::comDataSend,
              1,
              Quit::platform },
            { "completion poll answer (10000 ms)", [] (VC::Behaviour& b) { b.faults.push_back (fault (K::silence, VC::comProgressCheck, 1)); }, true, VC::comProgressCheck, 1, Quit::panel },
        };
    }
}

TEST_F (EngineTest, AQuitInEveryPhaseEndsTheTransferWithinASecondAndSendsNothingMore)
{
    Access::engineTimeouts() = Access::EngineTimeouts(); // the program's own waits
    writeFile (123, twoPieces());

    for (const auto& row : phaseRows())
    {
        SCOPED_TRACE (row.name);
        LogCapture::clear();

        // Its own reports on, crossing the mode change; in the probe rows it
        // talks less often than the probe listens, so the probe hears nothing.
        auto behaviour = talkingController();
        if (! row.probeReport)
        {
            behaviour.ownReportIntervalMs = 2 * Access::EngineTimeouts().probeMs;
            behaviour.ownReportIntervalMaxMs = 0;
        }
        row.setUp (behaviour);
        VC vc (behaviour);
        auto mc = makeComponent();

        testing::internal::CaptureStdout();
        ASSERT_TRUE (startUpdate (*mc, row.probeReport ? &vc : nullptr));

        if (row.lastCommand != 0)
        {
            ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (row.lastCommand) >= row.lastCount; }, 5000));
        }

        // Early in the wait, with nothing in flight.
        testsupport::runFor (150);
        ASSERT_TRUE (mc->isThreadRunning());
        const auto received = vc.countReceived();

        const auto before = juce::Time::getMillisecondCounterHiRes();
        if (row.quit == Quit::panel)
        {
            Access::quitSequence (*mc);
        }
        else
        {
            Access::stopTransferForShutdown (*mc);
        }
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;
        const auto out = testing::internal::GetCapturedStdout();

        EXPECT_LT (elapsed, 1000.0);
        EXPECT_FALSE (mc->isThreadRunning());
        EXPECT_EQ (vc.countReceived(), received) << "nothing reached the controller after the quit";
        EXPECT_EQ (out, "") << "no controller re-creation after the quit";
        EXPECT_GE (LogCapture::count ("stopped: the program is quitting.\n"), 1);
        EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());

        if (row.lastCommand == 0)
        {
            EXPECT_EQ (vc.countReceived(), 0) << "a quit during the probe never switches the controller";
            EXPECT_EQ (vc.getMode(), VC::Mode::normal);
        }

        // The run is reported as failed, and the controller hears nothing
        // more while and after the component goes.
        testsupport::runFor (20);
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
        mc.reset();
        EXPECT_TRUE (staysQuiet (vc, 50));
    }
}

namespace
{
    std::atomic<MainComponent*> recreating { nullptr };
    std::atomic<bool> finalizeSeen { false };

    /** Holds the re-creation at its first line until the quit has been asked
        for, so that the quit lands inside it. */
    void holdReCreation (const char* line)
    {
        std::fputs (line, stdout);

        if (std::string (line) != "hid finalize.\n")
            return;

        finalizeSeen = true;

        for (int i = 0; i < 2000 && ! Access::stopRequested (*recreating.load()); ++i)
            juce::Thread::sleep (1);
    }
}

TEST_F (EngineTest, AQuitDuringTheControllerReCreationSendsNoFurtherModeChange)
{
    // The real waits, but for the first mode-change answer, so that the
    // re-creation is reached in a moment.
    Access::engineTimeouts() = Access::EngineTimeouts();
    Access::engineTimeouts().modeChangeAnswerMs = 200;
    writeFile (123, twoPieces());

    auto behaviour = normalModeController();
    behaviour.faults.push_back (fault (VC::Fault::Kind::silence, VC::comModeChange, 1));
    VC vc (behaviour);
    auto mc = makeComponent();
    recreating = mc.get();
    finalizeSeen = false;
    Access::setLineSink (&holdReCreation);

    testing::internal::CaptureStdout();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return finalizeSeen.load(); }, 5000));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    mc.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;
    const auto out = testing::internal::GetCapturedStdout();
    Access::setLineSink (nullptr);

    EXPECT_LT (elapsed, 1000.0);
    EXPECT_EQ (out, "hid finalize.\ndelete hid.\nnew hid.\nhid initialize.\n") << "the re-created controller is not asked again";
    EXPECT_EQ (vc.countReceived (VC::comModeChange), 1);
    EXPECT_EQ (LogCapture::count ("ERROR: timeout error\n"), 0);
    EXPECT_TRUE (staysQuiet (vc, 50));

    // The bus and the device layer are in order for the next component.
    vc.setSilent (false);
    auto next = makeComponent();
    pressOk (*next);
    EXPECT_EQ (Access::currentStatus (*next), STATUS_READY);
}

TEST_F (EngineTest, DeletingTheComponentDuringTheTransferEndsTheThreadFirst)
{
    writeFile (123, largeFirmware());
    auto behaviour = talkingController();
    behaviour.answerDelayMs = 2;
    behaviour.progressReportsPerPiece = 1;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comDataSend) >= 10; }, 10000));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    mc.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

    EXPECT_LT (elapsed, 1000.0);

    // A piece sent just before the quit may still be on its way to the
    // controller: every send the engine made arrives, and nothing after.
    const auto logged = LogCapture::entries();
    const auto sends = (int) std::count_if (logged.begin(), logged.end(), [] (const LogEntry& e) { return e.format.rfind ("send ", 0) == 0; });
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived() >= sends; }, 5000)) << vc.countReceived() << " of " << sends;
    EXPECT_EQ (vc.countReceived(), sends);
    EXPECT_TRUE (staysQuiet (vc, 100)) << "nothing is sent once the component has gone";
    EXPECT_EQ (vc.countReceived (VC::comProgressCheck), 0);
    EXPECT_FALSE (vc.isFirmwareComplete());
}

TEST_F (EngineTest, DeletingAnIdleComponentDoesNotWait)
{
    writeFile (123, largeFirmware());
    VC vc (normalModeController());

    for (int pressesOfOk : { 0, 1 })
    {
        auto mc = makeComponent();
        for (int i = 0; i < pressesOfOk; ++i)
            pressOk (*mc);

        const auto before = juce::Time::getMillisecondCounterHiRes();
        mc.reset();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 1000.0);
    }

    EXPECT_EQ (vc.countReceived(), 0);
}

TEST_F (EngineTest, AQuitInThePauseAfterTheCompletionAnswerLeavesTheUpdateComplete)
{
    // The controller has said it is complete; the quit lands in the pause
    // that follows the answer.  The pause is cut short, nothing more is
    // sent, and the update counts as done: the controller holds the whole
    // firmware.
    Access::engineTimeouts().pollPauseMs = 5000; // long, so the quit surely lands in it
    writeFile (123, twoPieces());
    auto behaviour = talkingController();
    behaviour.completionProgressReports = 1;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([] { return LogCapture::count ("HID_UPDATE_ANS_COMPLETE(0x%x, %d). @%d\n") == 1; }, 20000));
    const auto received = vc.countReceived();

    const auto before = juce::Time::getMillisecondCounterHiRes();
    Access::quitSequence (*mc);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

    EXPECT_LT (elapsed, 1000.0) << "the quit cuts the pause short";
    EXPECT_FALSE (mc->isThreadRunning());
    EXPECT_EQ (Access::quitRequests (*mc), 1);
    ASSERT_TRUE (waitForEnd (*mc, 3000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc.isFirmwareComplete());
    EXPECT_EQ (vc.countReceived(), received) << "nothing sent after the completion answer";
    EXPECT_EQ (vc.countReceived (VC::comProgressCheck), 2);
    EXPECT_TRUE (staysQuiet (vc, 50));
}
