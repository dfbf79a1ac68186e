/*
    Many whole updates in one process, each with a fresh component and
    controller and a fault drawn from a seeded table (or none): each ends in
    the status its fault calls for, and nothing hangs or leaks.  The
    controller reports on its own at random times, in pairs, and just before
    it answers the mode change, as a real one may.
*/
#include "EngineFixture.h"

#include <random>

using namespace enginetest;
using VC = VirtualController;
using Fault = VirtualController::Fault;

namespace
{
    struct SoakFault
    {
        const char* name;
        std::function<void (VC::Behaviour&)> apply;
        UpdaterStatus_t expected;
        bool firmwareWhole = false; // the controller holds the whole firmware in the end
    };

    Fault make (Fault::Kind kind, uint8_t command, int nth, uint8_t code = 0)
    {
        Fault f;
        f.kind = kind;
        f.command = command;
        f.nth = nth;
        f.answerCode = code;
        return f;
    }

    std::vector<SoakFault> soakFaults()
    {
        using K = Fault::Kind;
        return {
            { "none", [] (VC::Behaviour&) {}, STATUS_COMPLETE, true },
            { "progress reports", [] (VC::Behaviour& b) { b.progressReportsPerPiece = 2; b.completionProgressReports = 2; }, STATUS_COMPLETE, true },
            { "REQ_NEXT", [] (VC::Behaviour& b) { b.lastPieceAnswer = VC::ansRequestNext; }, STATUS_COMPLETE, true },
            { "two refusals", [] (VC::Behaviour& b) { b.modeChangeRefusals = 2; }, STATUS_COMPLETE, true },
            { "re-enumerates", [] (VC::Behaviour& b) { b.reenumerateOnModeChange = true; b.reenumerateDelayMs = 20; }, STATUS_COMPLETE, true },
            { "refuses with 2", [] (VC::Behaviour& b) { b.modeChangeValue = 2; }, STATUS_ERROR },
            { "silent start", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::silence, VC::comStart, 1)); }, STATUS_ERROR },
            { "silent header", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::silence, VC::comBlockSend, 1)); }, STATUS_ERROR },
            { "silent piece", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::silence, VC::comDataSend, 2)); }, STATUS_ERROR },
            { "silent poll", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::silence, VC::comProgressCheck, 1)); }, STATUS_ERROR, true },
            { "wrong start", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::wrongAnswer, VC::comStart, 1, VC::ansError)); }, STATUS_ERROR },
            { "wrong header", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::wrongAnswer, VC::comBlockSend, 1, VC::ansDownloadOk)); }, STATUS_ERROR },
            { "wrong piece", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::wrongAnswer, VC::comDataSend, 1, VC::ansComplete)); }, STATUS_ERROR },
            { "wrong poll", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::wrongAnswer, VC::comProgressCheck, 1, VC::ansStart)); }, STATUS_ERROR, true },
            { "pulled out", [=] (VC::Behaviour& b) { b.faults.push_back (make (K::unplugBeforeAnswer, VC::comDataSend, 2)); }, STATUS_ERROR },
        };
    }
}

TEST_F (EngineTest, HundredUpdatesInOneProcess)
{
    // Short waits of its own, no two alike.
    auto timeouts = fastTimeouts();
    timeouts.probeMs = 500; // its controllers all talk: the probe never runs out
    timeouts.answerMs = 160;
    timeouts.modeChangeAnswerMs = 170;
    timeouts.progressReportMs = 180;
    timeouts.firstDataAnswerMs = 200;
    timeouts.pollPauseMs = 2;
    const auto answering = answeringTimeouts();

    // Everything random comes from this seed, the controller's report times
    // too: a failure names the seed and the run, and replays as it was.
    const unsigned int soakSeed = 47000;
    const auto faults = soakFaults();
    std::mt19937 random (soakSeed);

    for (int run = 0; run < 100; ++run)
    {
        const auto& fault = faults[random() % faults.size()];
        const auto controllerSeed = (unsigned int) random() | 1u;
        SCOPED_TRACE ("soak seed " + std::to_string (soakSeed) + ", run " + std::to_string (run) + ": " + fault.name
                      + " (controller seed " + std::to_string (controllerSeed) + ")");
        LogCapture::clear();

        // The first block is always sent and has at least two pieces, so
        // that every fault meets its command.
        std::vector<TestBlock> blocks;
        const auto count = 1 + random() % 3;
        for (size_t k = 0; k < count; ++k)
        {
            TestBlock b;
            b.data = patternData (k == 0 ? 63 + random() % 200 : random() % 150, (uint8_t) random());
            b.send = k == 0 || random() % 2 == 0;
            b.scramble = random() % 2 == 0;
            b.keyIndex = (uint8_t) random();
            b.keyWord = (uint32_t) random();
            blocks.push_back (b);
        }
        writeFile (1 + (int) (random() % 999), blocks);

        // Its own reports on, at random times and in pairs.
        auto behaviour = talkingController();
        behaviour.randomSeed = controllerSeed;
        fault.apply (behaviour);
        VC vc (behaviour);

        // A run meant to fail runs out its short waits; a run meant to
        // complete gets room, so that a loaded machine cannot fail it.
        Access::engineTimeouts() = fault.expected == STATUS_COMPLETE ? answering : timeouts;

        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 15000));
        ASSERT_EQ (Access::currentStatus (*mc), fault.expected);
        EXPECT_EQ (vc.isFirmwareComplete(), fault.firmwareWhole);

        if (fault.expected == STATUS_COMPLETE)
        {
            for (size_t k = 0; k < blocks.size(); ++k)
            {
                if (blocks[k].send)
                {
                    ASSERT_EQ (vc.getBlock ((int) k + 1).data, blocks[k].data);
                }
            }
        }
    }
}
