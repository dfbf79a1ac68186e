/*
    Every way an update can fail, one row each: the run ends in
    STATUS_ERROR, with the diagnostics named, after exactly the waits
    involved have run out (each short wait has a time of its own, and the
    engine tells which ran out), and with the transfer thread ended.  The
    controller reports on its own as a real one does, so its reports cross
    the mode change in every row.
*/
#include "EngineFixture.h"

#include <functional>
#include <map>
#include <regex>

using namespace enginetest;
using VC = VirtualController;
using Fault = VirtualController::Fault;

namespace
{
    /** A message with its "@<line>" reduced to "@", so rows can name it. */
    std::string withoutLine (const std::string& text)
    {
        static const std::regex tag ("@[0-9]+\\n$");
        return std::regex_replace (text, tag, "@");
    }

    struct FailureRow
    {
        const char* name;
        std::function<void (VC::Behaviour&)> setUp;
        std::map<std::string, int> messages; // texts ("@<line>" as "@"), with how often; $ is the device name
        std::map<uint8_t, int> commands;     // how often the controller received each command (the mode change: at least)
        std::vector<int> waitsRanOut;        // the time-outs of the waits that ran out, in order
        int boundMs;                         // from Start to the final status, at most ...
        int lowerMs;                         // ... and at least (the waits that must run out)
        bool zeroTotalLength = false;
        bool recreated = false; // the five re-creation lines on standard output
    };

    std::string expand (std::string text, const std::string& device)
    {
        const auto pos = text.find ('$');
        if (pos != std::string::npos)
            text.replace (pos, 1, device);
        return text;
    }

    std::vector<FailureRow> failureRows()
    {
        const auto t = fastTimeouts();
        const int slack = 1500;
        const std::string noResponse = "ERROR: no response from $. @";
        const int modeChange = t.modeChangeAnswerMs, answer = t.answerMs;

        return {
            { "start: total length 0", [] (VC::Behaviour&) {}, {}, { { 0, 0 } }, {}, slack, 0, true },

            { "mode change: answer 0xF6 with value 2", [] (VC::Behaviour& b) { b.modeChangeValue = 2; }, { { "failed to change to Update mode by unexpected response(0x2).\n", 1 } }, { { VC::comModeChange, 1 }, { VC::comStart, 0 } }, {}, t.probeMs + slack, 0 },

            { "mode change: no answer, none after re-creation either",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comModeChange, 1)); },
              { { "ERROR: timeout error\n", 1 } },
              { { VC::comModeChange, 2 }, { VC::comStart, 0 } },
              { modeChange, modeChange },
              t.probeMs + 2 * t.modeChangeAnswerMs + slack,
              2 * t.modeChangeAnswerMs,
              false,
              true },

            { "mode change: 1000 attempts, all refused",
              [] (VC::Behaviour& b) { b.modeChangeRefusals = 5000; },
              { { "ERROR: retry error\n", 1 } },
              { { VC::comModeChange, 1000 }, { VC::comStart, 0 } },
              {},
              60000,
              0 },

            { "mode change: ignored, while its own reports go on (each draws another send)",
              [] (VC::Behaviour& b) {
            b.faults.push_back (fault (Fault::Kind::ignoreCommands, VC::comModeChange, 1));
            b.ownReportIntervalMs = 1;
            b.ownReportIntervalMaxMs = 2;
             },
              { { "ERROR: retry error\n", 1 } },
              { { VC::comModeChange, 1000 }, { VC::comStart, 0 } },
              {},
              60000,
              0 },

            { "mode change: the controller comes back under another product ID",
              [] (VC::Behaviour& b) { b.reenumerateOnModeChange = true; b.reenumerateProductId = 0x0777; },
              { { "ERROR: timeout error\n", 1 } },
              { { VC::comModeChange, 1 }, { VC::comStart, 0 } },
              { modeChange, modeChange },
              t.probeMs + 3 * t.modeChangeAnswerMs + slack,
              2 * t.modeChangeAnswerMs,
              false,
              true },

            { "start: no answer",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comStart, 1)); },
              {},
              { { VC::comStart, 1 }, { VC::comBlockSend, 0 }, { VC::comProgressCheck, 0 } },
              { answer },
              t.probeMs + t.answerMs + slack,
              t.answerMs },

            { "start: answer other than 0xF8",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comStart, 1, VC::ansReceived)); },
              {},
              { { VC::comStart, 1 }, { VC::comBlockSend, 0 }, { VC::comProgressCheck, 0 } },
              {},
              t.probeMs + slack,
              0 },

            { "block header: no answer",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comBlockSend, 1)); },
              { { noResponse, 2 } },
              { { VC::comBlockSend, 1 }, { VC::comDataSend, 0 }, { VC::comProgressCheck, 1 } },
              { answer, answer },
              t.probeMs + 2 * t.answerMs + slack,
              2 * t.answerMs },

            { "block header: answered 0xFE, polls answered 0xFC",
              [] (VC::Behaviour& b) {
            b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comBlockSend, 1, VC::ansDownloadOk, 50));
            b.completeWhenIncomplete = true;
             },
              { { "ERROR: unexpected response(0xfe). @", 1 }, { "HID_UPDATE_ANS_COMPLETE(0xfc, 100). @", 1 } },
              { { VC::comBlockSend, 1 }, { VC::comDataSend, 0 }, { VC::comProgressCheck, 1 } },
              {},
              t.probeMs + slack,
              0 },

            { "data piece: no answer",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comDataSend, 2)); },
              { { noResponse, 2 } },
              { { VC::comDataSend, 2 }, { VC::comProgressCheck, 1 } },
              { t.firstDataAnswerMs, answer },
              t.probeMs + t.firstDataAnswerMs + t.answerMs + slack,
              t.firstDataAnswerMs + t.answerMs },

            { "data piece: progress reports stop",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comDataSend, 1, VC::ansProgress, 7)); },
              { { noResponse, 1 }, { "HID_UPDATE_ANS_PRGRESS_CHK(0xf7, 7). @", 1 }, { "ERROR: unexpected response(0xfd). @", 1 } },
              { { VC::comDataSend, 1 }, { VC::comProgressCheck, 1 } },
              { t.progressReportMs },
              t.probeMs + t.progressReportMs + slack,
              t.progressReportMs },

            { "data piece: a piece that is not the last answered 0xFE",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comDataSend, 1, VC::ansDownloadOk, 10)); },
              { { "ERROR: unexpected response(0xfe). @", 1 }, { "ERROR: unexpected response(0xfd). @", 1 } },
              { { VC::comDataSend, 1 }, { VC::comProgressCheck, 1 } },
              {},
              t.probeMs + slack,
              0 },

            { "data piece: the last piece answered 0xF9",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comDataSend, 2, VC::ansReceived, 99)); },
              { { "ERROR: unexpected response(0xf9). @", 1 }, { "ERROR: unexpected response(0xfd). @", 1 } },
              { { VC::comDataSend, 2 }, { VC::comProgressCheck, 1 } },
              {},
              t.probeMs + slack,
              0 },

            { "data piece: the controller is pulled out",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::unplugBeforeAnswer, VC::comDataSend, 2)); },
              { { "ERROR: unexpected response(0x0). @", 1 }, { noResponse, 1 } },
              { { VC::comDataSend, 2 }, { VC::comProgressCheck, 0 } },
              { answer },
              t.probeMs + t.answerMs + slack,
              t.answerMs },

            { "completion: no answer to a poll",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comProgressCheck, 2)); b.completionProgressReports = 3; },
              { { noResponse, 1 } },
              { { VC::comProgressCheck, 2 } },
              { answer },
              t.probeMs + t.answerMs + slack,
              t.answerMs },

            { "completion: a poll answered 0xF8",
              [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comProgressCheck, 1, VC::ansStart)); },
              { { "ERROR: unexpected response(0xf8). @", 1 } },
              { { VC::comProgressCheck, 1 } },
              {},
              t.probeMs + slack,
              0 },
            };
    }

    /** The waits a row runs out are the short ones, which it tells apart;
        every other wait is met by an answer or a report, and keeps its room,
        so that a loaded machine's late answer is not taken for a time-out
        (the short waits are the same for every command: those the row
        runs out stay short for the commands that are answered too). */
    Access::EngineTimeouts waitsOf (const FailureRow& row)
    {
        const auto fast = fastTimeouts();
        auto t = answeringTimeouts();

        for (const int ms : row.waitsRanOut)
        {
            if (ms == fast.probeMs)
                t.probeMs = ms;
            else if (ms == fast.modeChangeAnswerMs)
                t.modeChangeAnswerMs = ms;
            else if (ms == fast.answerMs)
                t.answerMs = ms;
            else if (ms == fast.firstDataAnswerMs)
                t.firstDataAnswerMs = ms;
            else if (ms == fast.progressReportMs)
                t.progressReportMs = ms;
            else
                ADD_FAILURE() << "no short wait of " << ms << " ms";
        }

        return t;
    }
}

TEST_F (EngineTest, EveryFailureEndsInTheErrorStatusWithItsMessages)
{
    // One block of two pieces.
    TestBlock b;
    b.data = patternData (100, 3);
    writeFile (123, { b });

    const std::string fiveLines = "hid finalize.\ndelete hid.\nnew hid.\nhid initialize.\nhid setData.\n";

    for (const auto& row : failureRows())
    {
        SCOPED_TRACE (row.name);
        LogCapture::clear();
        WaitCapture::clear();

        Access::engineTimeouts() = waitsOf (row);

        auto behaviour = talkingController();
        row.setUp (behaviour);
        VC vc (behaviour);

        auto mc = makeComponent();
        ASSERT_EQ (Access::deviceType (*mc), 1);
        if (row.zeroTotalLength)
            Access::setTotalLength (*mc, 0);

        pressOk (*mc);
        ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

        testing::internal::CaptureStdout();
        const auto started = juce::Time::getMillisecondCounterHiRes();
        pressOk (*mc); // its own reports are heard by the probe
        const bool ended = waitForEnd (*mc, row.boundMs + 30000);
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;
        const auto out = testing::internal::GetCapturedStdout();

        ASSERT_TRUE (ended);
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
        EXPECT_FALSE (mc->isThreadRunning());
        EXPECT_LE (elapsed, row.boundMs);
        EXPECT_GE (elapsed, row.lowerMs - 2);
        EXPECT_EQ (out, row.recreated ? fiveLines : std::string());

        std::map<std::string, int> seen;
        for (const auto& e : LogCapture::entries())
            ++seen[withoutLine (e.text)];

        for (const auto& [text, times] : row.messages)
            EXPECT_EQ (seen[expand (text, deviceName())], times) << expand (text, deviceName());

        EXPECT_EQ (WaitCapture::ranOut(), row.waitsRanOut) << "the waits that ran out";

        // Each report of the controller's own that crosses the mode change
        // draws one more send of it.  The engine may end before the
        // controller has read its last send, so the expected count is waited
        // for.  The engine sends nothing more once its thread has ended, but
        // a send beyond the expected count may still be on its way: an extra
        // one is caught only if it has arrived by then.
        for (const auto& [command, times] : row.commands)
        {
            vc.waitForReceived (times, 5000, command);

            if (command == 0)
                EXPECT_EQ (vc.countReceived(), times) << "reports in all";
            else if (command == VC::comModeChange && times < 1000)
                EXPECT_GE (vc.countReceived (command), times) << "command 0x" << std::hex << (int) command;
            else
                EXPECT_EQ (vc.countReceived (command), times) << "command 0x" << std::hex << (int) command;
        }

        EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());
    }
}

TEST_F (EngineTest, AControllerPulledOutInTheDataAndBackInThePollWaitEndsItThere)
{
    // The removal fails the data; the completion poll goes to nobody.  The
    // controller comes back once the poll has gone out (not on a timer,
    // which could bring it back before the poll): its return cuts the poll's
    // wait short, and the run fails there without another report.
    TestBlock b;
    b.data = patternData (100, 3);
    writeFile (123, { b });

    auto behaviour = talkingController();
    behaviour.faults.push_back (fault (Fault::Kind::unplugBeforeAnswer, VC::comDataSend, 2));
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([] { return LogCapture::count ("send HID_UPDATE_COM_PROGRESS_CHK. @%d\n") == 1; }, 5000));
    EXPECT_FALSE (vc.isPlugged());
    ASSERT_TRUE (vc.plug());
    ASSERT_TRUE (waitForEnd (*mc, 5000));

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_TRUE (WaitCapture::ranOut().empty()) << "the return cut the poll's wait short";

    std::map<std::string, int> seen;
    for (const auto& e : LogCapture::entries())
        ++seen[withoutLine (e.text)];

    EXPECT_EQ (seen["ERROR: unexpected response(0x0). @"], 2) << "the removal in the data, the return in the poll's wait";
    EXPECT_EQ (seen[expand ("ERROR: no response from $. @", deviceName())], 0);
    EXPECT_EQ (vc.countReceived (VC::comDataSend), 2);
    EXPECT_EQ (vc.countReceived (VC::comProgressCheck), 0) << "the poll went out while it was away";
    EXPECT_TRUE (misplacedLineNumbers (LogCapture::entries()).empty());
}
