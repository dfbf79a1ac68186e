/*
    The platform's Quit deletes the component without passing through
    quitSequence, possibly while the transfer runs: the destructor must end
    the thread before it releases what the thread uses.
*/
#include "EngineFixture.h"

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

    /** Waits and tells whether the controller received nothing meanwhile. */
    bool staysQuiet (const VC& vc, int ms)
    {
        const auto before = vc.countReceived();
        testsupport::runFor (ms);
        return vc.countReceived() == before;
    }
}

TEST_F (EngineTest, ShutdownStopWakesTheTransferAndWaitsForIt)
{
    writeFile (123, largeFirmware());
    auto behaviour = normalModeController();
    behaviour.answerDelayMs = 2;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comDataSend) >= 20; }, 10000));
    ASSERT_TRUE (mc->isThreadRunning());

    // Woken with an all-zero answer in the middle of the data, the run fails
    // into the completion polls, whose answers are not delivered while the
    // message thread waits, and ends after one poll time-out.
    Access::stopTransferForShutdown (*mc);
    EXPECT_FALSE (mc->isThreadRunning());
    int zeroAnswers = 0;
    for (const auto& e : LogCapture::entries())
        if (e.text.rfind ("ERROR: unexpected response(0x0). @", 0) == 0)
            ++zeroAnswers;
    EXPECT_GE (zeroAnswers, 1);
    EXPECT_EQ (vc.countReceived (VC::comProgressCheck), 1);

    mc.reset();
    EXPECT_TRUE (staysQuiet (vc, 300));
}

TEST_F (EngineTest, DeletingTheComponentDuringTheTransferEndsTheThreadFirst)
{
    writeFile (123, largeFirmware());
    auto behaviour = normalModeController();
    behaviour.answerDelayMs = 2;
    behaviour.progressReportsPerPiece = 1;
    VC vc (behaviour);
    auto mc = makeComponent();

    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comDataSend) >= 10; }, 10000));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    mc.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - before;

    EXPECT_LT (elapsed, 5000.0);
    EXPECT_TRUE (staysQuiet (vc, 300)) << "nothing is sent once the component has gone";
    EXPECT_FALSE (vc.isFirmwareComplete());
}

TEST_F (EngineTest, DeletingTheComponentDuringTheModeChangeReCreation)
{
    // The quit lands while the engine waits for an answer to its mode
    // change that never comes: the thread goes on to re-create the device
    // controller (whose registrations cannot reach the blocked message
    // thread), times out again and ends; then the destructor releases the
    // new controller.
    writeFile (123, largeFirmware());
    auto behaviour = normalModeController();
    VC::Fault f;
    f.kind = VC::Fault::Kind::silence;
    f.command = VC::comModeChange;
    behaviour.faults.push_back (f);
    VC vc (behaviour);
    auto mc = makeComponent();

    testing::internal::CaptureStdout();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (testsupport::runUntil ([&] { return vc.countReceived (VC::comModeChange) == 1; }, 3000));
    mc.reset();
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ (out, "hid finalize.\ndelete hid.\nnew hid.\nhid initialize.\nhid setData.\n");
    EXPECT_EQ (LogCapture::count ("ERROR: timeout error\n"), 1);
    EXPECT_TRUE (staysQuiet (vc, 300));

    // The bus and the device layer are in order for the next component.
    vc.setSilent (false);
    auto next = makeComponent();
    pressOk (*next);
    EXPECT_EQ (Access::currentStatus (*next), STATUS_READY);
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
