/*
    The device controller on the real hidraw layer.  The machines that run
    the tests have no controller attached (and often no hidraw node at all),
    so this checks that the layer starts, lists, listens and stops cleanly,
    and that a second start after the first has ended works as well.
*/
#include "HidCtrl.h"
#include "HidHandler.h"
#include "HidLayer.h"
#include "MessageLoop.h"

#include <gtest/gtest.h>

namespace
{
    class CountingHandler : public HidHandler
    {
    public:
        virtual ~CountingHandler() = default;
        void removalCallBack() override { ++events; }
        void matchingCallBack() override { ++events; }
        void inputCallBack() override { ++events; }
        int events = 0;
    };
}

TEST (HidrawLayer, StartsListensAndStopsCleanlyTwice)
{
    for (int round = 0; round < 2; ++round)
    {
        CountingHandler handler;
        HidCtrl ctrl;
        ASSERT_TRUE (ctrl.initialize (&handler, 1));
        EXPECT_NE (hidlayer::getManager(), nullptr);

        // Whatever is attached, the state matches what the monitor holds.
        EXPECT_EQ (ctrl.getState() != 0, ctrl.deviceMatching());

        testsupport::runFor (100);
        ctrl.finalize();
        EXPECT_EQ (hidlayer::getManager(), nullptr) << "the manager goes with its monitor";
    }
}
