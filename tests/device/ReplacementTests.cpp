/*
    The controller replaced on another thread (as the engine's transfer
    thread does during the mode change) while the message thread delivers a
    stream of device events: the new controller's answers arrive on the
    message thread although the replacing thread runs no event loop, and no
    event of a finalised controller reaches an object deleted after it.
*/
#include "DeviceTestHelpers.h"

#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace devicetest;

namespace
{
    /** Handlers that exist; an event for any other is a use after delete. */
    struct Registry
    {
        std::mutex lock;
        std::set<const void*> alive;
        std::atomic<int> strayEvents { 0 };
        std::atomic<int> offMessageThread { 0 };

        void add (const void* h)
        {
            const std::lock_guard<std::mutex> g (lock);
            alive.insert (h);
        }

        void remove (const void* h)
        {
            const std::lock_guard<std::mutex> g (lock);
            alive.erase (h);
        }

        void check (const void* h)
        {
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                ++offMessageThread;

            const std::lock_guard<std::mutex> g (lock);

            if (alive.count (h) == 0)
                ++strayEvents;
        }
    };

    /** Stands in for the main component: wakes the waiting thread when the
        mode change answer arrives. */
    class AnswerHandler : public HidHandler
    {
    public:
        AnswerHandler (Registry& r, HidCtrl& c) : registry (r), ctrl (c) { registry.add (this); }
        virtual ~AnswerHandler() { registry.remove (this); }

        void removalCallBack() override { registry.check (this); }
        void matchingCallBack() override { registry.check (this); }

        void inputCallBack() override
        {
            registry.check (this);

            if (ctrl.getLength() >= 2 && ctrl.getData()[0] == VirtualController::ansModeChange)
                answered.signal();
        }

        juce::WaitableEvent answered;

    private:
        Registry& registry;
        HidCtrl& ctrl;
    };

    /** One replacement as the transfer thread does it: finalise and delete
        the old controller, make and initialise a new one, send, wait. */
    struct Replacement
    {
        std::unique_ptr<HidCtrl> ctrl;
        std::unique_ptr<AnswerHandler> handler;

        bool replaceAndAsk (Registry& registry, int waitMs)
        {
            if (ctrl != nullptr)
                ctrl->finalize();

            ctrl.reset();
            handler.reset();

            ctrl = std::make_unique<HidCtrl>();
            handler = std::make_unique<AnswerHandler> (registry, *ctrl);
            ctrl->initialize (handler.get(), 1);

            unsigned char command[64] = { VirtualController::comModeChange };
            ctrl->setData (command, 64);
            return handler->answered.wait (waitMs);
        }

        void end()
        {
            if (ctrl != nullptr)
                ctrl->finalize();

            ctrl.reset();
            handler.reset();
        }
    };
}

TEST (HidCtrlReplacement, ReplacedOnAnotherThreadWhileReportsStreamIn)
{
    auto behaviour = quiet();
    behaviour.initialMode = VirtualController::Mode::update; // answers 0xF4 with 0xF6, 1
    VirtualController vc (behaviour, identity (0x2100));

    Registry registry;
    std::atomic<bool> done { false };
    std::atomic<int> answered { 0 };
    constexpr int rounds = 60;

    // A stream of unasked reports keeps the old controllers' events coming.
    std::thread noise ([&]
    {
        while (! done)
        {
            vc.sendReport (report ({ 0x01 }));
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    std::thread transfer ([&]
    {
        Replacement r;

        for (int i = 0; i < rounds; ++i)
            answered += r.replaceAndAsk (registry, 5000) ? 1 : 0;

        r.end();
        done = true;
    });

    EXPECT_TRUE (pumpUntil ([&] { return done.load(); }, 120000));
    transfer.join();
    noise.join();
    settle (100);

    EXPECT_EQ (answered.load(), rounds);
    EXPECT_EQ (registry.strayEvents.load(), 0);
    EXPECT_EQ (registry.offMessageThread.load(), 0);
}

TEST (HidCtrlReplacement, ReplacedOnAnotherThreadWhileTheControllerComesAndGoes)
{
    auto behaviour = quiet();
    behaviour.initialMode = VirtualController::Mode::update;
    VirtualController vc (behaviour, identity (0x2200));

    Registry registry;
    std::atomic<bool> done { false };

    std::thread plugging ([&]
    {
        while (! done)
        {
            vc.replug (2);
            vc.sendReport (report ({ 0x01 }));
            std::this_thread::sleep_for (std::chrono::milliseconds (7));
        }
    });

    std::thread transfer ([&]
    {
        Replacement r;

        for (int i = 0; i < 40; ++i)
            r.replaceAndAsk (registry, 100); // some answers are lost with the device

        r.end();
        done = true;
    });

    EXPECT_TRUE (pumpUntil ([&] { return done.load(); }, 300000));
    transfer.join();
    plugging.join();
    settle (100);

    EXPECT_EQ (registry.strayEvents.load(), 0);
    EXPECT_EQ (registry.offMessageThread.load(), 0);

    // The layer is left in a usable state.
    RecordingHandler handler;
    HidCtrl ctrl;
    handler.ctrl = &ctrl;
    ASSERT_TRUE (ctrl.initialize (&handler, 1));
    vc.replug (0);
    ASSERT_TRUE (pumpUntil ([&] { return handler.count ('M') >= 1; }));
    ctrl.finalize();
}
