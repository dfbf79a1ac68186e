/*
    Whole updates that succeed, against the virtual controller on the
    simulated bus: what goes over the wire, byte for byte, and what the
    engine ends with.
*/
#include "EngineFixture.h"

using namespace enginetest;

namespace
{
    struct SuccessCase
    {
        const char* name;
        int version;
        std::vector<TestBlock> blocks;
        int progressReportsPerPiece;
        uint8_t lastPieceAnswer;
        int completionProgressReports;
    };

    TestBlock block (size_t length, bool send, bool scramble, uint8_t seed)
    {
        TestBlock b;
        b.data = patternData (length, seed);
        b.send = send;
        b.scramble = scramble;
        b.id = (uint16_t) (0x0100 + seed);
        b.keyIndex = (uint8_t) (seed * 13);
        b.keyWord = 0x9E3779B9u * (uint32_t) (seed + 1);
        return b;
    }

    std::vector<SuccessCase> successCases()
    {
        std::vector<SuccessCase> cases;

        cases.push_back ({ "piece boundaries, plain and scrambled, some skipped", 123, { block (0, true, false, 1), block (1, true, true, 2), block (61, true, false, 3), block (62, true, true, 4), block (63, true, false, 5), block (124, false, true, 6), block (124, true, true, 7), block (125, true, false, 8), block (7, false, false, 9), block (5003, true, true, 10) }, 0, VirtualController::ansDownloadOk, 0 });

        cases.push_back ({ "progress reports before every answer, REQ_NEXT on last pieces", 100, { block (130, true, false, 11), block (62, true, true, 12) }, 3, VirtualController::ansRequestNext, 4 });

        cases.push_back ({ "no block marked for sending", 250, { block (40, false, false, 13), block (70, false, true, 14) }, 0, VirtualController::ansDownloadOk, 2 });

        std::vector<TestBlock> sixteen;
        for (uint8_t k = 0; k < 16; ++k)
            sixteen.push_back (block ((size_t) (k * 17 + 3), k % 3 != 0, k % 2 == 0, (uint8_t) (20 + k)));
        cases.push_back ({ "sixteen blocks", 999, sixteen, 1, VirtualController::ansDownloadOk, 1 });

        cases.push_back ({ "one large block", 201, { block (70001, true, true, 40) }, 0, VirtualController::ansDownloadOk, 0 });

        // Each answer comes right behind three progress reports: reports that
        // arrive while the engine takes the previous one must neither be
        // judged twice nor leave a wake behind.
        cases.push_back ({ "bursts of progress reports", 202, { block (31000, true, false, 41) }, 3, VirtualController::ansDownloadOk, 3 });

        return cases;
    }
}

TEST_F (EngineTest, WholeUpdatesSendExactlyThePlainDataOfTheMarkedBlocks)
{
    for (const auto& tc : successCases())
    {
        SCOPED_TRACE (tc.name);
        LogCapture::clear();
        writeFile (tc.version, tc.blocks);

        // Its own reports on, at random times and in pairs: they cross the
        // mode change's answers.
        auto behaviour = talkingController();
        behaviour.progressReportsPerPiece = tc.progressReportsPerPiece;
        behaviour.lastPieceAnswer = tc.lastPieceAnswer;
        behaviour.completionProgressReports = tc.completionProgressReports;
        VirtualController vc (behaviour);

        auto mc = makeComponent();
        ASSERT_EQ (Access::deviceType (*mc), 1);
        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 60000));

        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());
        EXPECT_DOUBLE_EQ (Access::progress (*mc), 1.0);
        EXPECT_DOUBLE_EQ (Access::shownProgress (*mc), 1.0) << "the bar's value follows on the message thread";

        // On the wire: mode changes, then exactly the transfer, then polls.
        const auto received = vc.getReceived();
        const auto expected = expectedTransfer (tc.version, tc.blocks);

        size_t i = 0;
        while (i < received.size() && ! received[i].empty() && received[i][0] == VirtualController::comModeChange)
            ++i;
        EXPECT_GE (i, 1u) << "the controller in normal mode was asked to switch (once per report of its own)";
        EXPECT_EQ ((int) i, vc.countReceived (VirtualController::comModeChange)) << "no mode change after the start command";
        // (Answers that arrive together replace each other before the engine
        // reads them, so fewer may reach it than were owed.)
        EXPECT_LE (LogCapture::count ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n"), (int) i - 1);

        ASSERT_GE (received.size(), i + expected.size() + 1);
        for (size_t j = 0; j < expected.size(); ++j)
            ASSERT_EQ (hex (received[i + j]), hex (expected[j])) << "report " << j << " after the mode change";

        const auto polls = received.size() - i - expected.size();
        EXPECT_EQ (polls, (size_t) tc.completionProgressReports + 1);
        for (size_t j = i + expected.size(); j < received.size(); ++j)
        {
            std::vector<uint8_t> poll (64, 0);
            poll[0] = VirtualController::comProgressCheck;
            EXPECT_EQ (hex (received[j]), hex (poll));
        }

        // What the controller reassembled is the plain data of each sent block.
        for (size_t k = 0; k < tc.blocks.size(); ++k)
        {
            const auto b = vc.getBlock ((int) k + 1);
            if (tc.blocks[k].send)
                EXPECT_EQ (b.data, tc.blocks[k].data) << "block " << k + 1;
            else
                EXPECT_FALSE (b.headerReceived) << "block " << k + 1;
        }

        const auto log = LogCapture::entries();
        EXPECT_TRUE (misplacedLineNumbers (log).empty());
        EXPECT_EQ (LogCapture::count ("send HID_UPDATE_COM_START. @%d\n"), 1);
        EXPECT_EQ (LogCapture::count ("send HID_UPDATE_COM_PROGRESS_CHK. @%d\n"), (int) polls);
        EXPECT_EQ (LogCapture::count ("HID_UPDATE_ANS_COMPLETE(0x%x, %d). @%d\n"), 1);
        EXPECT_EQ (LogCapture::count ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n") >= tc.completionProgressReports, true);

        int skipped = 0;
        for (size_t k = 0; k < tc.blocks.size(); ++k)
            if (! tc.blocks[k].send)
            {
                ++skipped;
                EXPECT_TRUE (LogCapture::containsText ("Skip to update " + std::to_string (k) + ".\n"));
            }
        EXPECT_EQ (LogCapture::count ("Skip to update %d.\n"), skipped);
        EXPECT_EQ (LogCapture::count ("ERROR: unexpected response(0x%x). @%d\n"), 0);
        EXPECT_EQ (LogCapture::count ("ERROR: no response from %s. @%d\n"), 0);
    }
}

TEST_F (EngineTest, StartCommandCarriesVersionLengthsAndBlockList)
{
    // Two blocks of which only the second is sent, version 1.23.
    const std::vector<TestBlock> blocks { block (50, false, false, 1), block (100, true, true, 2) };
    writeFile (123, blocks);

    auto behaviour = normalModeController();
    VirtualController vc (behaviour);
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);

    std::vector<uint8_t> start;
    for (const auto& r : vc.getReceived())
        if (r.size() == 64 && r[0] == VirtualController::comStart)
            start = r;
    ASSERT_EQ (start.size(), 64u);

    const auto crc1 = VirtualController::crc16 (blocks[0].data.data(), 50);
    const auto crc2 = VirtualController::crc16 (blocks[1].data.data(), 100);

    std::vector<uint8_t> expected (64, 0);
    const uint8_t head[] = { 0xF0, 0x00, 0x07, 0xB0, 150, 0, 0, 100, 0, 0, 0x01, (uint8_t) crc1, (uint8_t) (crc1 >> 8), 0x82, (uint8_t) crc2, (uint8_t) (crc2 >> 8) };
    std::copy (std::begin (head), std::end (head), expected.begin());
    EXPECT_EQ (hex (start), hex (expected));

    const auto info = vc.getStartInfo();
    EXPECT_EQ (info.version, 123);
    EXPECT_EQ (info.totalLength, 150u);
    EXPECT_EQ (info.sendLength, 100u);
    EXPECT_TRUE (LogCapture::containsText ("Skip to update 0.\n"));
}

TEST_F (EngineTest, AControllerThatErasesItsFlashFirstIsWaitedForAsADataPieceIs)
{
    useFastWaits(); // the erase outlasts the short answer wait
    // The first data answer comes well after the other commands' wait has
    // run out, and well before the data wait runs out.
    writeFile (123, { block (200, true, false, 8) });
    const auto t = fastTimeouts();
    ASSERT_LT (3 * t.answerMs, t.firstDataAnswerMs / 2);

    auto behaviour = talkingController();
    behaviour.eraseBeforeFirstPieceMs = 3 * t.answerMs;
    VirtualController vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 10000));

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc.isFirmwareComplete());

    // The second piece went out only once the erase was over: timed by the
    // controller's own clock as each piece arrived, not by when the test
    // looked.
    std::vector<double> pieces;
    for (const auto& r : vc.getLog())
        if (r.kind == VirtualController::Record::Kind::received && ! r.bytes.empty() && r.bytes[0] == VirtualController::comDataSend)
            pieces.push_back (r.timeMs);

    ASSERT_GE (pieces.size(), 2u);
    EXPECT_GE (pieces[1] - pieces[0], 3.0 * t.answerMs);
    EXPECT_EQ (LogCapture::count ("ERROR: no response from %s. @%d\n"), 0);
}

TEST_F (EngineTest, ControllerAlreadyInUpdateModeGetsNoModeChange)
{
    // Its controller is silent through the probe, which runs out: the short
    // probe; the answers that follow keep their room.
    Access::engineTimeouts().probeMs = fastTimeouts().probeMs;
    writeFile (100, { block (80, true, false, 3) });

    VirtualController::Behaviour behaviour;
    behaviour.initialMode = VirtualController::Mode::update;
    behaviour.ownReportIntervalMs = 0;
    VirtualController vc (behaviour);

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, nullptr));
    ASSERT_TRUE (waitForEnd (*mc, 20000));

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_EQ (vc.countReceived (VirtualController::comModeChange), 0);

    const auto received = vc.getReceived();
    ASSERT_FALSE (received.empty());
    EXPECT_EQ (received.front()[0], VirtualController::comStart);
    EXPECT_TRUE (LogCapture::containsText (deviceName() + " has been already Update mode.\n"));
}

TEST_F (EngineTest, ProgressIsTheLastPercentageTheControllerReported)
{
    // 300 bytes in one block: five pieces, each answer preceded by two
    // progress reports.  The fourth piece is answered with an error code
    // only, so the run stops with the percentages of the first three as the
    // last ones reported.
    writeFile (100, { block (300, true, false, 4) });

    auto behaviour = normalModeController();
    behaviour.progressReportsPerPiece = 2;
    VirtualController::Fault refusal;
    refusal.kind = VirtualController::Fault::Kind::wrongAnswer;
    refusal.command = VirtualController::comDataSend;
    refusal.nth = 4;
    refusal.answerCode = VirtualController::ansError;
    behaviour.faults.push_back (refusal);
    VirtualController vc (behaviour);

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);

    int last = -1;
    int progressReports = 0;
    for (const auto& r : vc.getSent())
    {
        if (r.size() >= 2 && (r[0] == VirtualController::ansProgress || r[0] == VirtualController::ansReceived))
            last = r[1];
        if (r.size() >= 2 && r[0] == VirtualController::ansProgress)
            ++progressReports;
    }

    EXPECT_EQ (vc.countReceived (VirtualController::comDataSend), 4);
    EXPECT_EQ (progressReports, 6);
    ASSERT_GT (last, 0);
    EXPECT_DOUBLE_EQ (Access::progressPercent (*mc), (double) last);
    EXPECT_DOUBLE_EQ (Access::progress (*mc), last / 100.0);
    EXPECT_EQ (LogCapture::count ("HID_UPDATE_ANS_RCV_OK(0x%x, %d). @%d\n"), 3);
}

TEST_F (EngineTest, WholeRoadThroughButtonsAndDeviceEvents)
{
    // The controller is plugged in only after OK, so the road runs through
    // the not-connected screen and a device event.
    const std::vector<TestBlock> blocks { block (200, true, true, 5), block (33, false, false, 6), block (64, true, false, 7) };
    writeFile (123, blocks);

    auto behaviour = talkingController();
    behaviour.progressReportsPerPiece = 1;
    behaviour.completionProgressReports = 2;
    VirtualController::Identity identity;
    identity.releaseNumber = 0x0102;
    VirtualController vc (behaviour, identity, false);

    auto mc = makeComponent();
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_LANGUAGE);

    Access::okButton (*mc)->triggerClick();
    ASSERT_TRUE (waitForStatus (*mc, STATUS_NOT_CONNECTED, 2000));
    EXPECT_EQ (Access::deviceVersion (*mc), -1);

    ASSERT_TRUE (vc.plug());
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));
    EXPECT_EQ (Access::deviceVersion (*mc), 102);

    Access::okButton (*mc)->triggerClick();
    ASSERT_TRUE (waitForStatus (*mc, STATUS_UPDATING, 5000)); // the probe hears its own reports
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc.isFirmwareComplete());

    for (size_t k = 0; k < blocks.size(); ++k)
    {
        if (blocks[k].send)
        {
            EXPECT_EQ (vc.getBlock ((int) k + 1).data, blocks[k].data);
        }
    }

    // The final screen's button ends the program.
    EXPECT_EQ (Access::quitRequests (*mc), 0);
    Access::cancelButton (*mc)->triggerClick();
    ASSERT_TRUE (testsupport::runUntil ([&] { return Access::quitRequests (*mc) == 1; }, 2000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
}
