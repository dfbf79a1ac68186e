/*
    The hand-over of answers from the message thread to the transfer thread:
    the message thread signals responseEvent after it has left responseLock,
    so a signal can come after its report was already taken together with an
    earlier one.  Such a signal must not make a report count twice.
*/
#include "EngineFixture.h"

#include <atomic>
#include <thread>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    std::vector<TestBlock> wakeFirmware()
    {
        TestBlock b;
        b.data = patternData (100, 3);
        return { b };
    }

    VC::Behaviour quietUpdateModeController()
    {
        VC::Behaviour b;
        b.initialMode = VC::Mode::update;
        b.ownReportIntervalMs = 0;
        return b;
    }
}

TEST_F (EngineTest, LeftoverSignalWaitsOnForTheNextReport)
{
    writeFile (123, wakeFirmware());
    VC vc (quietUpdateModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    Access::updateSequence (*mc, STATUS_UPDATING);

    // Nothing pending: a signal alone is no answer, and the wait runs out.
    Access::signalResponseEvent (*mc);
    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (Access::recieveResponse (*mc, 200), -1);
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - before, 190.0);

    // A leftover signal, then a report during the wait: the report is the answer.
    Access::signalResponseEvent (*mc);
    std::atomic<int> result { -2 };
    std::thread waiter ([&] { result = Access::recieveResponse (*mc, 3000); });

    testsupport::runFor (50);
    EXPECT_EQ (result.load(), -2); // still waiting
    ASSERT_TRUE (vc.sendReport ({ VC::ansReceived, 77 }));
    EXPECT_TRUE (testsupport::runUntil ([&] { return result.load() != -2; }, 3000));
    waiter.join();

    EXPECT_EQ (result.load(), 0);
    EXPECT_EQ (Access::responseCode (*mc), VC::ansReceived);
    EXPECT_EQ (Access::responseValue (*mc), 77);
}

TEST_F (EngineTest, BurstsOfReportsNeverCountAReportTwice)
{
    writeFile (123, wakeFirmware());
    VC vc (quietUpdateModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    Access::updateSequence (*mc, STATUS_UPDATING);

    // Reports numbered 1..last in bursts; the waiter takes whatever is there
    // each time.  Reports may be replaced before they are taken, but each
    // one is taken at most once, so the numbers taken only ever rise.
    constexpr int last = 250;
    std::vector<int> taken;
    std::atomic<bool> done { false };
    std::thread waiter ([&]
                        {
                            while (taken.empty() || taken.back() != last)
                            {
                                if (Access::recieveResponse (*mc, 3000) != 0)
                                    break;

                                taken.push_back (Access::responseValue (*mc));
                            }

                            done = true;
                        });

    for (int n = 1; n <= last; ++n)
    {
        EXPECT_TRUE (vc.sendReport ({ VC::ansProgress, (uint8_t) n }));

        if (n % 5 == 0)
            testsupport::runFor (1);
    }

    EXPECT_TRUE (testsupport::runUntil ([&] { return done.load(); }, 10000));
    waiter.join();

    ASSERT_FALSE (taken.empty());
    EXPECT_EQ (taken.back(), last);

    for (size_t i = 1; i < taken.size(); ++i)
        EXPECT_LT (taken[i - 1], taken[i]) << "report " << taken[i] << " taken again at " << i;
}

TEST_F (EngineTest, AnAnswerNotYetTakenOutlivesTheControllersDeparture)
{
    // A controller that restarts right behind its last answer: the message
    // thread hands over the answer and then the removal before the transfer
    // thread has taken the answer (here it is kept from taking it).  The
    // answer is taken as it came, and the removal wakes the next wait.
    writeFile (123, wakeFirmware());
    VC vc (quietUpdateModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    Access::updateSequence (*mc, STATUS_UPDATING);

    std::atomic<int> first { -2 }, second { -2 };
    std::atomic<int> firstCode { -1 }, secondCode { -1 };
    std::thread waiter ([&]
                        {
                            first = Access::recieveResponse (*mc, 5000);
                            firstCode = Access::responseCode (*mc);
                            second = Access::recieveResponse (*mc, 5000);
                            secondCode = Access::responseCode (*mc);
                        });

    {
        const juce::ScopedLock held (Access::responseLock (*mc));
        EXPECT_TRUE (vc.sendReport ({ VC::ansComplete, 100 }));
        EXPECT_TRUE (testsupport::runUntil ([&] { return Access::responsePending (*mc); }, 3000));
        vc.unplug();
        EXPECT_TRUE (testsupport::runUntil ([&] { return Access::deviceVersion (*mc) == -1; }, 3000));
        testsupport::runFor (20); // anything else the removal posts
    }

    // Each of the waiter's waits ends by itself, so it is always joined.
    EXPECT_TRUE (testsupport::runUntil ([&] { return second.load() != -2; }, 12000));
    waiter.join();

    EXPECT_EQ (first.load(), 0);
    EXPECT_EQ (firstCode.load(), VC::ansComplete) << "the answer was overwritten by the removal";
    EXPECT_EQ (second.load(), 0);
    EXPECT_EQ (secondCode.load(), 0) << "the removal still wakes the next wait";
}
