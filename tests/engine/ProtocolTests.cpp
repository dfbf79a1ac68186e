/*
    The update protocol's pieces: following progress reports, and the mode
    change with its retries, re-enumerations and the re-creation of the
    device controller.
*/
#include "EngineFixture.h"

#include <thread>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    const std::string fiveLines = "hid finalize.\ndelete hid.\nnew hid.\nhid initialize.\nhid setData.\n";

    std::vector<TestBlock> smallFirmware()
    {
        TestBlock b;
        b.data = patternData (150, 9);
        b.scramble = true;
        return { b };
    }
}

//==============================================================================
TEST (EngineWaits, TheProgramWaitsAsTheProtocolSaysAndTheTestsWaitsAreAllDifferent)
{
    // The program's own waits, written out: the tests run on short waits of
    // their own, so a wrong value here would pass everywhere else.
    const Access::EngineTimeouts program;
    EXPECT_EQ (program.probeMs, 3000);
    EXPECT_EQ (program.modeChangeAnswerMs, 10000);
    EXPECT_EQ (program.modeChangeAttempts, 1000);
    EXPECT_EQ (program.answerMs, 10000);
    EXPECT_EQ (program.firstDataAnswerMs, 180000);
    EXPECT_EQ (program.progressReportMs, 20000);
    EXPECT_EQ (program.pollPauseMs, 100);

    // The short ones keep the attempts, and no two waits are alike, so
    // that a test can tell which one ran out.
    // The same holds for the roomier set the tests start with, also across
    // the two sets (the pause between polls is alike by design).
    // The emulated node's set differs from the roomier one only in the
    // waits it gives more room.
    const auto t = fastTimeouts();
    const auto a = answeringTimeouts();
    const auto n = nodeAnsweringTimeouts();
    EXPECT_EQ (t.modeChangeAttempts, program.modeChangeAttempts);
    EXPECT_EQ (a.modeChangeAttempts, program.modeChangeAttempts);
    EXPECT_EQ (n.modeChangeAttempts, program.modeChangeAttempts);
    const std::vector<int> waits { t.probeMs, t.modeChangeAnswerMs, t.pollPauseMs, t.answerMs, t.firstDataAnswerMs, t.progressReportMs, a.probeMs, a.modeChangeAnswerMs, a.answerMs, a.firstDataAnswerMs, a.progressReportMs, n.modeChangeAnswerMs, n.answerMs, n.progressReportMs };
    for (size_t i = 0; i < waits.size(); ++i)
        for (size_t j = i + 1; j < waits.size(); ++j)
            EXPECT_NE (waits[i], waits[j]) << "waits " << i << " and " << j;
    EXPECT_EQ (a.pollPauseMs, t.pollPauseMs);
    EXPECT_LT (a.modeChangeAnswerMs, a.probeMs);
    EXPECT_LT (a.probeMs, a.answerMs);
    EXPECT_LT (a.answerMs, a.progressReportMs);
    EXPECT_LT (a.progressReportMs, a.firstDataAnswerMs);
    EXPECT_EQ (n.probeMs, a.probeMs);
    EXPECT_EQ (n.firstDataAnswerMs, a.firstDataAnswerMs);
    EXPECT_EQ (n.pollPauseMs, a.pollPauseMs);
    EXPECT_LT (a.modeChangeAnswerMs, n.modeChangeAnswerMs);
    EXPECT_LT (a.answerMs, n.answerMs);
    EXPECT_LT (a.progressReportMs, n.progressReportMs);
    EXPECT_LT (n.probeMs, n.modeChangeAnswerMs);
    EXPECT_LT (n.modeChangeAnswerMs, n.answerMs);
    EXPECT_LT (n.answerMs, n.progressReportMs);
    EXPECT_LT (n.progressReportMs, n.firstDataAnswerMs);
    EXPECT_LT (n.answerMs, program.answerMs);
    EXPECT_LT (n.progressReportMs, program.progressReportMs);
}

TEST_F (EngineTest, ProgressReportsAreFollowedUntilAnotherAnswer)
{
    writeFile (123, smallFirmware());
    VC vc (normalModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    Access::updateSequence (*mc, STATUS_UPDATING); // input reports now wake the waits

    // An answer that is no progress report: back at once, nothing changed.
    Access::setProgressPercent (*mc, 33.0);
    EXPECT_EQ (Access::recieveProgressAfter (*mc, VC::ansReceived, 42), 0);
    EXPECT_DOUBLE_EQ (Access::progressPercent (*mc), 33.0);
    EXPECT_EQ (LogCapture::entries().size(), 0u);

    // 10, 10, 20, then RCV_OK: two messages, progress 0.2, the answer left.
    Access::setProgressPercent (*mc, 0.0);
    Access::engineTimeouts().progressReportMs = 5000; // the loop below paces the reports
    int result = -2;
    std::thread follower ([&] { result = Access::recieveProgressAfter (*mc, VC::ansProgress, 10); });

    for (const std::vector<uint8_t>& report : { std::vector<uint8_t> { VC::ansProgress, 10 },
                                                std::vector<uint8_t> { VC::ansProgress, 20 },
                                                std::vector<uint8_t> { VC::ansReceived, 55 } })
    {
        ASSERT_TRUE (vc.sendReport (report));
        ASSERT_TRUE (testsupport::runUntil ([&] { return Access::responseBuffer (*mc, 2) == report; }, 3000));
        // The next report goes out only once the follower has taken this one.
        ASSERT_TRUE (testsupport::runUntil ([&] { return ! Access::responsePending (*mc); }, 3000));
    }

    follower.join();
    EXPECT_EQ (result, 0);
    EXPECT_EQ (LogCapture::count ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n"), 2);
    EXPECT_DOUBLE_EQ (Access::progress (*mc), 0.2);
    EXPECT_DOUBLE_EQ (Access::progressPercent (*mc), 20.0);
    EXPECT_EQ (Access::responseCode (*mc), VC::ansReceived);
    EXPECT_EQ (Access::responseValue (*mc), 55);
    EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());

    // And when they stop: the device named, -1.
    Access::engineTimeouts().progressReportMs = fastTimeouts().progressReportMs;
    LogCapture::clear();
    EXPECT_EQ (Access::recieveProgressAfter (*mc, VC::ansProgress, 30), -1);
    EXPECT_EQ (LogCapture::count ("ERROR: no response from %s. @%d\n"), 1);
    EXPECT_DOUBLE_EQ (Access::progress (*mc), 0.3);
}

//==============================================================================
namespace
{
    struct ModeChangeCase
    {
        const char* name;
        std::function<void (VC::Behaviour&)> setUp;
        int modeChangeSends;    // as logged by the engine
        int modeChangeReceived; // as the controller saw them
        std::map<std::string, int> messages;
        bool recreated;
        bool unsilenceAfterFirstSend; // the controller answers only after the re-creation
    };
}

TEST_F (EngineTest, ModeChangeRetriesUntilTheControllerHasSwitched)
{
    const std::vector<ModeChangeCase> cases {
        { "switches at once", [] (VC::Behaviour&) {}, 1, 1, { { "succeeded to change to Update mode.\n", 1 } }, false, false },

        { "three refusals, then switched", [] (VC::Behaviour& b) { b.modeChangeRefusals = 3; }, 4, 4, { { "failed to change to Update mode.\n", 3 }, { "succeeded to change to Update mode.\n", 1 } }, false, false },

        { "switches by re-enumerating", [] (VC::Behaviour& b) { b.reenumerateOnModeChange = true; }, 3, 2, { { "unexpected response(0x0).\n", 2 }, { "succeeded to change to Update mode.\n", 1 } }, false, false },

        { "pulled out and plugged in again before answering",
          [] (VC::Behaviour& b) {
        VC::Fault f;
        f.kind = VC::Fault::Kind::unplugBeforeAnswer;
        f.command = VC::comModeChange;
        f.replugAfterMs = 100;
        b.faults.push_back (f);
         },
          3,
          2,
          { { "unexpected response(0x0).\n", 2 }, { "succeeded to change to Update mode.\n", 1 } },
          false,
          false },

        { "no answer until the controller object is re-created",
          [] (VC::Behaviour& b) {
        VC::Fault f;
        f.kind = VC::Fault::Kind::silence;
        f.command = VC::comModeChange;
        b.faults.push_back (f);
         },
          1,
          2,
          { { "succeeded to change to Update mode.\n", 1 } },
          true,
          true },
        };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.name);
        LogCapture::clear();
        writeFile (123, smallFirmware());

        auto behaviour = normalModeController();
        tc.setUp (behaviour);
        VC vc (behaviour);
        auto mc = makeComponent();

        testing::internal::CaptureStdout();
        ASSERT_TRUE (startUpdate (*mc, &vc));

        if (tc.unsilenceAfterFirstSend)
        {
            ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 1; }, 3000));
            vc.setSilent (false);
        }

        const bool ended = waitForEnd (*mc, 20000);
        const auto out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE (ended);

        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());
        EXPECT_EQ (LogCapture::count ("send HID_UPDATE_COM_MODE_CHANGE to request for update. @%d\n"), tc.modeChangeSends);
        EXPECT_EQ (vc.countReceived (VC::comModeChange), tc.modeChangeReceived);
        for (const auto& [text, times] : tc.messages)
            EXPECT_EQ (LogCapture::countText (text), times) << text;
        EXPECT_EQ (out, tc.recreated ? fiveLines : std::string());
        EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());

        // The mode change comes first, the start command right after it.
        const auto received = vc.getReceived();
        ASSERT_FALSE (received.empty());
        EXPECT_EQ (received.front()[0], VC::comModeChange);
    }
}

TEST_F (EngineTest, ModeChangeAnsweredWithAnotherValueFailsAtOnce)
{
    writeFile (123, smallFirmware());
    auto behaviour = normalModeController();
    behaviour.modeChangeValue = 2;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 5000));

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_EQ (vc.countReceived (VC::comModeChange), 1);
    EXPECT_EQ (vc.countReceived(), 1);
    EXPECT_TRUE (LogCapture::containsText ("failed to change to Update mode by unexpected response(0x2).\n"));
}

TEST_F (EngineTest, EveryReportBeforeTheModeChangeAnswerDrawsAnotherSend)
{
    // Two reports of the controller's own arrive while the engine waits for
    // the (slow) answer to its mode change: each is unexpected and draws one
    // more send.  The controller answers all three sends; the two answers
    // still owed when the mode change has succeeded arrive where the start
    // command's answer is awaited, and are passed over there.
    writeFile (123, smallFirmware());
    Access::engineTimeouts().answerMs = 1000; // the controller's pace below
    auto behaviour = normalModeController();
    behaviour.answerDelayMs = 150;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 1; }, 3000));
    ASSERT_TRUE (vc.sendReport ({ 0x21 }));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 2; }, 3000));
    ASSERT_TRUE (vc.sendReport ({ 0x22 }));
    ASSERT_TRUE (waitForEnd (*mc, 10000));

    EXPECT_EQ (LogCapture::count ("send HID_UPDATE_COM_MODE_CHANGE to request for update. @%d\n"), 3);
    EXPECT_TRUE (LogCapture::containsText ("unexpected response(0x21).\n"));
    EXPECT_TRUE (LogCapture::containsText ("unexpected response(0x22).\n"));
    EXPECT_EQ (LogCapture::count ("succeeded to change to Update mode.\n"), 1);
    EXPECT_EQ (LogCapture::count ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n"), 2);
    EXPECT_EQ (vc.countReceived (VC::comStart), 1);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc.isFirmwareComplete());
    EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());
}

TEST_F (EngineTest, LeftoverModeChangeAnswersNeverFailAGoodUpdate)
{
    // A controller with a report of its own queued as the mode change
    // arrives (sent just before the answer), alone or in pairs, with its
    // periodic reports on or off: the update completes every time, and no
    // more mode-change answers are passed over than were owed.  It paces its
    // reports a little, so that each one is mostly seen (reports that arrive
    // together replace each other in the response buffer).
    writeFile (123, smallFirmware());

    struct Row
    {
        const char* name;
        bool pairs;
        int intervalMs;
        int refusals;
    };

    for (const auto& row : { Row { "one queued report", false, 0, 0 },
                             Row { "a queued pair", true, 0, 0 },
                             Row { "a queued pair, two refusals", true, 0, 2 },
                             Row { "pairs at random times", true, 5, 0 } })
    {
        SCOPED_TRACE (row.name);
        LogCapture::clear();

        auto behaviour = normalModeController();
        behaviour.ownReportBeforeModeAnswer = true;
        behaviour.ownReportsInPairs = row.pairs;
        behaviour.ownReportIntervalMs = row.intervalMs;
        behaviour.ownReportIntervalMaxMs = row.intervalMs * 8;
        behaviour.modeChangeRefusals = row.refusals;
        behaviour.answerDelayMs = 15;
        VC vc (behaviour);
        auto mc = makeComponent();

        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 10000));

        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());

        const int sends = vc.countReceived (VC::comModeChange);
        const int passedOver = LogCapture::count ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n");
        // (Reports that reach the engine together replace each other in
        // the response buffer, so on a loaded machine fewer may draw a send
        // or be passed over; never more than were owed.)
        EXPECT_GE (sends, 1);
        EXPECT_LE (passedOver, sends - 1 - row.refusals) << "every send but the decisive one and the refused ones is answered later";
        EXPECT_EQ (vc.countSent (VC::ansModeChange), sends);
    }
}

TEST_F (EngineTest, AReportOfItsOwnAroundTheModeChangeAnswerNeverFailsAGoodUpdate)
{
    // Its normal firmware still had a report queued as it switched: it
    // comes right behind the answer (or one on each side of it), and reaches
    // the engine either in the mode change's wait (it draws another send)
    // or in the start command's (it is passed over there).  Whichever way
    // they cross, the update completes.
    writeFile (123, smallFirmware());

    struct Row
    {
        const char* name;
        bool after, pairAround, pairs;
        int intervalMs;
    };

    for (const auto& row : { Row { "one right behind the answer", true, false, false, 0 },
                             Row { "a pair right behind the answer", true, false, true, 0 },
                             Row { "a pair split around the answer", false, true, false, 0 },
                             Row { "split around it, and pairs at random times", false, true, true, 5 } })
    {
        SCOPED_TRACE (row.name);
        LogCapture::clear();

        auto behaviour = normalModeController();
        behaviour.ownReportAfterModeAnswer = row.after;
        behaviour.ownPairAroundModeAnswer = row.pairAround;
        behaviour.ownReportsInPairs = row.pairs;
        behaviour.ownReportIntervalMs = row.intervalMs;
        behaviour.ownReportIntervalMaxMs = row.intervalMs * 8;
        VC vc (behaviour);
        auto mc = makeComponent();

        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 10000));

        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());
        EXPECT_EQ (vc.countReceived (VC::comStart), 1);
        EXPECT_TRUE (WaitCapture::ranOut().empty());
        EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());
    }
}

TEST_F (EngineTest, OnlyReportsThatCrossTheModeChangeArePassedOverAtTheStart)
{
    useFastWaits(); // its rows end by a wait that runs out
    // The pass-over belongs to a mode change just made: a controller that
    // was in its update mode already and answers the start command with a
    // report that is no answer fails the update at once.  After a mode
    // change the same report is passed over, and the start command's wait
    // then runs out for want of its answer.
    writeFile (123, smallFirmware());

    for (const bool switched : { false, true })
    {
        SCOPED_TRACE (switched ? "after a mode change" : "already in update mode");
        LogCapture::clear();
        WaitCapture::clear();

        auto behaviour = normalModeController();
        behaviour.initialMode = switched ? VC::Mode::normal : VC::Mode::update;
        behaviour.faults.push_back (fault (VC::Fault::Kind::wrongAnswer, VC::comStart, 1, 0x01));
        VC vc (behaviour);
        auto mc = makeComponent();

        ASSERT_TRUE (startUpdate (*mc, switched ? &vc : nullptr));
        ASSERT_TRUE (waitForEnd (*mc, 10000));

        EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
        EXPECT_EQ (vc.countReceived (VC::comBlockSend), 0);
        const auto t = fastTimeouts();
        EXPECT_EQ (WaitCapture::ranOut(), switched ? std::vector<int> { t.answerMs } : std::vector<int> { t.probeMs });
        EXPECT_EQ (LogCapture::count ("passed over a report of the controller's own (0x%x), sent as it changed to Update mode. @%d\n"), switched ? 1 : 0);
    }
}

TEST_F (EngineTest, OnlyOwedModeChangeAnswersArePassedOver)
{
    // The mode change needed one send: a mode-change answer where the start
    // command's answer is awaited is owed to nobody and stays unexpected.
    writeFile (123, smallFirmware());
    auto behaviour = normalModeController();
    behaviour.faults.push_back ({ VC::Fault::Kind::wrongAnswer, VC::comStart, 1, VC::ansModeChange, 1, -1, 0 });
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 10000));

    EXPECT_EQ (vc.countReceived (VC::comModeChange), 1);
    EXPECT_EQ (LogCapture::count ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n"), 0);
    EXPECT_EQ (vc.countReceived (VC::comBlockSend), 0);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
}

TEST_F (EngineTest, RealTimeOutsReCreateTheControllerAndGiveUpAfterTwentySeconds)
{
    // The product's own waits: a report within the 3000 ms probe, then no
    // answer to the mode change, neither before nor after the re-creation.
    Access::engineTimeouts() = Access::EngineTimeouts();
    writeFile (123, smallFirmware());
    auto behaviour = normalModeController();
    VC::Fault f;
    f.kind = VC::Fault::Kind::silence;
    f.command = VC::comModeChange;
    behaviour.faults.push_back (f);
    VC vc (behaviour);
    auto mc = makeComponent();

    testing::internal::CaptureStdout();
    const auto started = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 1; }, 5000));

    // Halfway, the controller object has been replaced and asked again.
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 2; }, 12000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_UPDATING);

    const bool ended = waitForEnd (*mc, 15000);
    const auto end = juce::Time::getMillisecondCounterHiRes();
    const auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE (ended);

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_EQ (out, fiveLines);
    EXPECT_EQ (LogCapture::count ("ERROR: timeout error\n"), 1);

    // Both mode-change waits ran out whole, one before and one after the
    // re-creation; the run took at least the two of them, counted from
    // before Start (when the test looks cannot make it pass or fail).
    const auto modeChangeMs = Access::EngineTimeouts().modeChangeAnswerMs;
    EXPECT_EQ (WaitCapture::ranOut(), (std::vector<int> { modeChangeMs, modeChangeMs }));
    EXPECT_GE (end - started, 2.0 * modeChangeMs);
    EXPECT_EQ (vc.countReceived(), 2);
}
