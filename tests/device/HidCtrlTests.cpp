/*
    The device controller and its monitor on the simulated bus: what the
    engine relies on (picture first, then the event; no event during
    initialize), taking and letting go of the controller, reports, sends and
    the lifecycle.
*/
#include "DeviceTestHelpers.h"
#include "HidUtil.h"

#include <gtest/gtest.h>
#include <memory>

using namespace devicetest;

namespace
{
    // The controller's own vendor and product IDs; the table below moves either one by one to make
    // a device of another product or another maker.
    const uint16_t vid = VRQ_USB_VENDOR_ID;
    const uint16_t pid = VRQ_USB_PRODUCT_ID;

    /** A handler wired to a controller, finalised at the end of the test. */
    struct Fixture
    {
        // The handler is declared before the controller, so the controller is destroyed first; the
        // destructor finalises it before either goes.
        RecordingHandler handler;
        HidCtrl ctrl;

        // With the pointer set, each recorded event also captures what the controller showed at
        // that moment.
        Fixture() { handler.ctrl = &ctrl; }
        // Runs even when an ASSERT returns early from a test, so no event reaches the handler
        // after the fixture is gone.
        ~Fixture() { ctrl.finalize(); }

        // Device type 1 is the one the tests show being taken; types 0, 2 and -1 are refused.
        bool start (int deviceType = 1) { return ctrl.initialize (&handler, deviceType); }
    };
}

TEST (HidUtil, ReleaseNumberReadsAsDecimalDigits)
{
    struct Case
    {
        int32_t release;
        int version;
    };

    // As the cases put it, the bits above the low 12 count as thousands without a mask and each
    // lower nibble is one decimal digit, even above 9: 0x00A5 gives 10*10+5 = 105, 0x00FF gives
    // 15*10+15 = 165, and 0x12345 gives 0x12 = 18 thousands plus 345 = 18345.
    const Case cases[] = {
        { 0x0000, 0 }, { 0x0100, 100 }, { 0x0102, 102 }, { 0x0123, 123 }, { 0x1234, 1234 },
        { 0x0999, 999 }, { 0x00A5, 105 }, { 0x00FF, 165 }, { 0x12345, 18345 },
    };

    // Streams the release in hex so a failure names it as it is written in the table.
    for (auto& c : cases)
        EXPECT_EQ (HidUtil::versionFromRelease (c.release), c.version) << std::hex << c.release;
}

// A controller present before initialize is taken during initialize itself; no report has come
// yet, so the length is 0.
TEST (HidCtrl, ControllerAttachedAtStartIsTakenWithoutAnEvent)
{
    VirtualController vc (quiet(), identity (0x1100, 0x0123));
    Fixture f;

    ASSERT_TRUE (f.start());
    EXPECT_EQ (f.ctrl.getState(), 1);
    EXPECT_EQ (f.ctrl.getVersion(), 123);
    EXPECT_EQ (f.ctrl.getLength(), 0u);

    // The arrival the layer may report for it later is refused as well.
    settle();
    EXPECT_TRUE (f.handler.events.empty());

    // It is really held: its reports come through.
    vc.sendReport (report ({ 0x42, 7 }));
    // Reports are delivered on the message loop, so the loop must be pumped until the input event
    // is recorded.
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('I') == 1; }));
    EXPECT_EQ (f.handler.events[0].data[0], 0x42);
    // The recorded length is 64 because report() pads every report to 64 bytes.
    EXPECT_EQ (f.handler.events[0].length, 64u);
}

TEST (HidCtrl, OnlyTheControllerOfTheRequestedTypeIsTaken)
{
    struct Case
    {
        const char* name;
        int deviceType;
        uint16_t vendorId;
        uint16_t productId;
        bool taken;
    };

    // Only device type 1 together with both matching IDs is taken; type 0 is refused even with
    // product ID 0.
    const Case cases[] = {
        { "the controller", 1, vid, pid, true },
        { "device type 0", 0, vid, pid, false },
        { "device type 0, product ID 0", 0, vid, 0, false },
        { "another product of the maker", 1, vid, (uint16_t) (pid + 1), false },
        { "another maker", 1, (uint16_t) (vid + 1), pid, false },
        { "device type out of range", 2, vid, pid, false },
        { "negative device type", -1, vid, pid, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Attached at start.
        {
            // identity() takes the product ID before the vendor ID, the reverse of the Case
            // fields.
            VirtualController vc (quiet(), identity (0x1200, 0x0150, c.productId, c.vendorId));
            Fixture f;
            ASSERT_TRUE (f.start (c.deviceType));
            EXPECT_EQ (f.ctrl.getState(), c.taken ? 1 : 0);
            // A release of 0x0150 reads as version 150.
            EXPECT_EQ (f.ctrl.getVersion(), c.taken ? 150 : 0);
        }

        // Arriving later, and arriving again.
        {
            // Here the fixture starts before the device exists, so a taken device can only come
            // through an arrival event.
            Fixture f;
            ASSERT_TRUE (f.start (c.deviceType));
            EXPECT_EQ (f.ctrl.getState(), 0);

            VirtualController vc (quiet(), identity (0x1200, 0x0150, c.productId, c.vendorId));

            if (c.taken)
            {
                ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('M') == 1; }));
                EXPECT_EQ (f.ctrl.getState(), 1);
            }
            else
            {
                // A second arrival of a refused device must also raise no event and leave the
                // state at 0.
                vc.replug (0);
                settle (300);
                EXPECT_EQ (f.ctrl.getState(), 0);
                EXPECT_EQ (f.handler.kinds(), "");

                // Nothing is sent to a device that was not taken.
                unsigned char command[64] = { 0xF4 };
                // setData refuses without sending, which countReceived confirms.
                EXPECT_FALSE (f.ctrl.setData (command, 64));
                EXPECT_EQ (vc.countReceived(), 0);
            }
        }
    }
}

TEST (HidCtrl, LaterArrivalIsAnnouncedAfterThePictureIsUpdated)
{
    Fixture f;
    ASSERT_TRUE (f.start());
    EXPECT_EQ (f.ctrl.getState(), 0);

    VirtualController vc (quiet(), identity (0x1300, 0x0201));
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('M') == 1; }));

    // The event records the picture as it was inside matchingCallBack, so a state of 1 and version
    // 201 show the picture was updated before the handler was called.
    const auto& e = f.handler.events[0];
    EXPECT_EQ (e.state, 1);
    EXPECT_EQ (e.version, 201);
    EXPECT_EQ (e.monitorVersion, 201);
    EXPECT_EQ (e.length, 0u);

    // Its reports are registered by the time the handler hears of it.
    vc.sendReport (report ({ 0x10 }));
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('I') == 1; }));
    // "MI" shows the device's reports were registered by the time the arrival was announced.
    EXPECT_EQ (f.handler.kinds(), "MI");
}

TEST (HidCtrl, OfTwoControllersTheLowerLocationIsTakenAndTheOtherOnlyWhenItArrivesAgain)
{
    // The higher location is made first, so the lower location, not the order of creation, decides
    // which controller is taken: version 222.
    VirtualController higher (quiet(), identity (0x1420, 0x0111));
    VirtualController lower (quiet(), identity (0x1410, 0x0222));
    Fixture f;

    ASSERT_TRUE (f.start());
    EXPECT_EQ (f.ctrl.getVersion(), 222);

    lower.unplug();
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('R') == 1; }));
    // The extra wait gives the remaining controller time to raise an arrival, which must not come.
    settle (300);
    EXPECT_EQ (f.handler.kinds(), "R") << "the other controller raised no arrival";
    EXPECT_EQ (f.ctrl.getState(), 0);

    // Only a fresh arrival of the remaining controller makes it taken.
    higher.replug (0);
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('M') == 1; }));
    EXPECT_EQ (f.ctrl.getVersion(), 111);
}

TEST (HidCtrl, RemovalLetsGoBeforeTheHandlerHearsAndArrivalRereadsTheVersion)
{
    VirtualController vc (quiet(), identity (0x1500, 0x0300));
    Fixture f;
    ASSERT_TRUE (f.start());

    vc.sendReport (report ({ 0x55, 0x66, 0x77 }));
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('I') == 1; }));
    EXPECT_EQ (f.ctrl.getLength(), 64u);

    auto id = identity (0x1500, 0x0301);
    // The release changes before the replug, so the arrival must read 301 anew rather than keep
    // 300.
    vc.setIdentity (id);
    vc.replug (50);
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('M') == 1; }));
    EXPECT_EQ (f.handler.kinds(), "IRM");

    // Every field recorded inside the removal is already cleared, data included, so the device is
    // let go before the handler runs.
    const auto& removal = f.handler.events[1];
    EXPECT_EQ (removal.state, 0);
    EXPECT_EQ (removal.version, 0);
    EXPECT_EQ (removal.length, 0u);
    EXPECT_EQ (removal.monitorVersion, 0) << "the device was let go first";
    EXPECT_EQ (removal.monitorInput, 0u);
    EXPECT_EQ (removal.data, std::vector<uint8_t> (64, 0));

    const auto& arrival = f.handler.events[2];
    EXPECT_EQ (arrival.state, 1);
    EXPECT_EQ (arrival.version, 301);
    EXPECT_EQ (arrival.length, 0u);
}

TEST (HidCtrl, InputReportsAreCappedAt64AndLeaveOlderBytesBehindThem)
{
    VirtualController vc (quiet(), identity (0x1600));
    Fixture f;
    ASSERT_TRUE (f.start());

    // full holds 1 to 64, longer counts down from 200, and shorter is ten bytes of 0xBB.
    std::vector<uint8_t> full (64), longer (100), shorter (10, 0xBB);

    for (size_t i = 0; i < full.size(); ++i)
        full[i] = (uint8_t) (i + 1);

    for (size_t i = 0; i < longer.size(); ++i)
        longer[i] = (uint8_t) (200 - i);

    struct Step
    {
        const char* name;
        std::vector<uint8_t> sent;
        uint32_t length;
        std::vector<uint8_t> data; // first 64 bytes of getData afterwards
    };

    // A 10-byte report overwrites only the first 10 bytes, so bytes 10 to 63 keep the previous
    // 64-byte report.
    auto afterShorter = full;
    std::fill (afterShorter.begin(), afterShorter.begin() + 10, 0xBB);

    // A 0-byte report leaves the data untouched; a 100-byte report is cut to its first 64 bytes
    // (200 down to 137).
    const std::vector<Step> steps = {
        { "64 bytes", full, 64, full },
        { "10 bytes after 64", shorter, 10, afterShorter },
        { "0 bytes", {}, 0, afterShorter },
        { "100 bytes", longer, 64, std::vector<uint8_t> (longer.begin(), longer.begin() + 64) },
    };

    // Counts the input events so far, so each pump waits for the event of this step and not an
    // earlier one.
    int expectedEvents = 0;

    for (auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        ASSERT_TRUE (vc.sendReport (step.sent));
        ++expectedEvents;
        ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('I') == expectedEvents; }));

        const auto& e = f.handler.events.back();
        EXPECT_EQ (e.length, step.length);
        // deviceInput called inside the event returns the same length that getLength shows.
        EXPECT_EQ (e.monitorInput, step.length);
        EXPECT_EQ (e.data, step.data);
        // The bytes from 64 to 256 stay zero: no report is written past the 64-byte cap.
        EXPECT_TRUE (std::all_of (f.ctrl.getData() + 64, f.ctrl.getData() + 256, [] (unsigned char b) { return b == 0; }));
    }
}

TEST (HidCtrl, SetDataSendsExactly64BytesAndMarksTheAttemptEvenWhenItFails)
{
    // Before any controller: nothing is sent and the state stays 0.
    VirtualController other (quiet(), identity (0x1700, 0x0100, (uint16_t) (pid + 1)));
    Fixture f;
    ASSERT_TRUE (f.start());

    // The first and last bytes are set so the received copy proves all 64 bytes arrived in order.
    unsigned char command[64] = {};
    command[0] = VirtualController::comModeChange;
    command[63] = 0x5A;

    // The only device is of another product, so it is not taken and the send fails without marking
    // the state.
    EXPECT_FALSE (f.ctrl.setData (command, 64));
    EXPECT_EQ (f.ctrl.getState(), 0);

    // With the controller: the wire carries the report-ID byte 0, and the
    // device receives exactly the 64 bytes.
    VirtualController vc (quiet(), identity (0x1710));
    // This controller arrives after start, so the loop is pumped until its arrival sets the state
    // to 1.
    ASSERT_TRUE (pumpUntil ([&] { return f.ctrl.getState() == 1; }));
    EXPECT_TRUE (f.ctrl.setData (command, 64));
    // A state of 2 marks that a send was attempted.
    EXPECT_EQ (f.ctrl.getState(), 2);
    ASSERT_TRUE (vc.waitForReceived (1, 2000));

    const auto log = vc.getLog();
    // The log holds records of several kinds; the first received one is the sent command.
    const auto received = std::find_if (log.begin(), log.end(), [] (auto& r) { return r.kind == VirtualController::Record::Kind::received; });
    ASSERT_NE (received, log.end());
    EXPECT_EQ (received->reportId, 0);
    EXPECT_EQ (received->bytes, std::vector<uint8_t> (command, command + 64));
    EXPECT_EQ (other.countReceived(), 0);

    // A send to a controller that has just gone fails, and the state still
    // records the attempt until the removal is heard.
    vc.unplug();
    EXPECT_FALSE (f.ctrl.setData (command, 64));
    EXPECT_EQ (f.ctrl.getState(), 2);
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('R') == 1; }));
    // Hearing the removal resets the state from 2 back to 0.
    EXPECT_EQ (f.ctrl.getState(), 0);
    // Once the removal is heard, a failed send no longer marks an attempt.
    EXPECT_FALSE (f.ctrl.setData (command, 64));
    EXPECT_EQ (f.ctrl.getState(), 0);
}

TEST (HidCtrl, WithoutAMonitorEverythingReportsAbsence)
{
    VirtualController vc (quiet(), identity (0x1800));

    // Without a monitor every query reports absence: no match, version 0, no input, failed output,
    // and update does nothing.
    auto check = [] (HidCtrl& ctrl)
    {
        unsigned char buffer[8];
        // The buffer is filled with 0xEE first, so the zero check shows deviceInput cleared it.
        std::fill (std::begin (buffer), std::end (buffer), 0xEE);

        EXPECT_FALSE (ctrl.deviceMatching());
        EXPECT_EQ (ctrl.deviceVersion(), 0);
        EXPECT_EQ (ctrl.deviceInput (buffer, sizeof (buffer)), 0u);
        EXPECT_TRUE (std::all_of (std::begin (buffer), std::end (buffer), [] (unsigned char b) { return b == 0; }));
        // A null buffer gives 0 bytes as well.
        EXPECT_EQ (ctrl.deviceInput (nullptr, 8), 0u);
        EXPECT_FALSE (ctrl.deviceOutput (buffer, sizeof (buffer)));
        ctrl.update();
    };

    {
        SCOPED_TRACE ("before initialize");
        HidCtrl ctrl;
        check (ctrl);
        EXPECT_EQ (ctrl.getState(), 0);
        // The data buffer exists before initialize.
        EXPECT_NE (ctrl.getData(), nullptr);
    }

    {
        SCOPED_TRACE ("after finalize");
        Fixture f;
        ASSERT_TRUE (f.start());
        ASSERT_EQ (f.ctrl.getState(), 1);
        f.ctrl.finalize();
        check (f.ctrl);
        EXPECT_EQ (f.ctrl.getState(), 1) << "the picture keeps its values";
        // 123 is the default release 0x0123 of identity().
        EXPECT_EQ (f.ctrl.getVersion(), 123);
    }
}

TEST (HidCtrl, NoEventRunsAfterFinalizeAndFinalizeTwiceIsHarmless)
{
    VirtualController vc (quiet(), identity (0x1900));
    Fixture f;
    ASSERT_TRUE (f.start());

    // Reports already on their way when the controller is finalised.
    vc.sendReport (report ({ 1 }));
    vc.sendReport (report ({ 2 }));
    f.ctrl.finalize();
    f.ctrl.finalize();
    // A replug after finalise would raise a removal and an arrival if anything still listened.
    vc.replug (0);
    settle (300);

    EXPECT_TRUE (f.handler.events.empty());
}

TEST (HidCtrl, InitializeAfterAnEarlierControllerWasFinalisedAndDestroyed)
{
    VirtualController vc (quiet(), identity (0x1A00, 0x0140));
    RecordingHandler first, second;

    {
        HidCtrl ctrl;
        first.ctrl = &ctrl;
        ASSERT_TRUE (ctrl.initialize (&first, 1));
        EXPECT_EQ (ctrl.getState(), 1);
        ctrl.finalize();
        // Cleared before the controller goes out of scope, so first cannot read a destroyed
        // controller.
        first.ctrl = nullptr;
    }

    HidCtrl ctrl;
    second.ctrl = &ctrl;
    ASSERT_TRUE (ctrl.initialize (&second, 1));
    EXPECT_EQ (ctrl.getState(), 1);
    // The device is still attached, so the new controller takes it at start and reads version 140.
    EXPECT_EQ (ctrl.getVersion(), 140);

    vc.sendReport (report ({ 9 }));
    ASSERT_TRUE (pumpUntil ([&] { return second.count ('I') == 1; }));

    vc.replug (20);
    ASSERT_TRUE (pumpUntil ([&] { return second.count ('M') == 1; }));
    // All later events reach only the second handler.
    EXPECT_EQ (second.kinds(), "IRM");
    EXPECT_TRUE (first.events.empty());
    ctrl.finalize();
}

TEST (HidCtrl, ASecondControllerIsRefusedWithoutDisturbingTheFirst)
{
    VirtualController vc (quiet(), identity (0x1B00));
    Fixture f;
    ASSERT_TRUE (f.start());

    RecordingHandler intruder;

    {
        HidCtrl second;
        intruder.ctrl = &second;
        EXPECT_FALSE (second.initialize (&intruder, 1));
        EXPECT_EQ (second.getState(), 0);

        unsigned char command[64] = { 0xF4 };
        EXPECT_FALSE (second.setData (command, 64));
        // Cleared before second is destroyed at the end of this block.
        intruder.ctrl = nullptr;
    }

    // The first keeps its device, its reports and its arrivals.
    vc.sendReport (report ({ 3 }));
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('I') == 1; }));
    vc.replug (20);
    ASSERT_TRUE (pumpUntil ([&] { return f.handler.count ('M') == 1; }));
    EXPECT_EQ (f.handler.kinds(), "IRM");
    EXPECT_TRUE (intruder.events.empty());

    // And it is still the only one: a third is refused too.
    HidCtrl third;
    EXPECT_FALSE (third.initialize (&intruder, 1));
}

TEST (HidUtil, CallbacksWithoutTheirObjectsDoNothingAndLengthsAreCapped)
{
    // No monitor at all.
    HidUtil::Handle_DeviceMatchingCallback (nullptr, 0, nullptr, nullptr);
    // Each static callback, given no monitor object, returns without effect.
    HidUtil::Handle_IOHIDDeviceRemovalCallback (nullptr, 0, nullptr);
    HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (nullptr, 0, nullptr, hidlayer::ReportType::input, 0, nullptr, 10);

    VirtualController vc (quiet(), identity (0x1C00));
    Fixture f;
    ASSERT_TRUE (f.start());
    // Once a controller is initialised the static instance pointer is set, and the callbacks below
    // are given it.
    ASSERT_NE (HidUtil::m_pinstance, nullptr);

    // A removal without a sender is ignored; the device stays held.
    HidUtil::Handle_IOHIDDeviceRemovalCallback (HidUtil::m_pinstance, 0, nullptr);
    EXPECT_TRUE (f.handler.events.empty());
    // The device is still held, as the version 123 shows.
    EXPECT_EQ (f.ctrl.deviceVersion(), 123);

    // The low 32 bits of the length are taken as unsigned and capped at 64.
    struct Case
    {
        long length;
        uint32_t recorded;
    };

    // -1 becomes 0xFFFFFFFF and is capped at 64; 0x100000003 keeps only its low 32 bits, 3.
    const Case cases[] = { { 0, 0 }, { 5, 5 }, { 64, 64 }, { 65, 64 }, { -1, 64 }, { 0x100000003L, 3 } };

    for (auto& c : cases)
    {
        const hidlayer::ScopedEventLock lock;
        HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (nullptr, 0, nullptr, hidlayer::ReportType::input, 0, nullptr, c.length);
        // The call records an input event at once, before the loop is pumped.
        ASSERT_FALSE (f.handler.events.empty());
        EXPECT_EQ (f.handler.events.back().length, c.recorded) << c.length;
    }
}

TEST (HidCtrl, AHandlerMayDeleteTheControllerFromInsideItsEvents)
{
    class DeletingHandler : public HidHandler
    {
    public:
        virtual ~DeletingHandler() = default;
        // The handler owns its controller and destroys it inside the first event it gets.
        std::unique_ptr<HidCtrl> ctrl;
        int events = 0;

        void removalCallBack() override { dropController(); }
        void matchingCallBack() override { dropController(); }
        void inputCallBack() override { dropController(); }

    private:
        void dropController()
        {
            ++events;
            // Finalised before it is destroyed, so the monitor stops delivering events first.
            ctrl->finalize();
            ctrl.reset();
        }
    };

    VirtualController vc (quiet(), identity (0x1D00));

    // Kind 0 tests an input event, kind 1 an arrival and kind 2 a removal.
    for (int kind = 0; kind < 3; ++kind)
    {
        SCOPED_TRACE (kind);
        DeletingHandler handler;
        handler.ctrl = std::make_unique<HidCtrl>();

        // For an arrival the device must be absent at initialize, so the later plug raises the
        // matching event.
        if (kind == 1)
            vc.unplug();

        ASSERT_TRUE (handler.ctrl->initialize (&handler, 1));

        if (kind == 0)
            vc.sendReport (report ({ 1 }));
        else if (kind == 1)
            vc.plug();
        else
            vc.unplug();

        ASSERT_TRUE (pumpUntil ([&] { return handler.events == 1; }));
        // A null pointer shows dropController ran and destroyed the controller.
        EXPECT_EQ (handler.ctrl, nullptr);

        // A plug and a report after the controller is gone must raise no second event; the plug
        // also leaves the device attached for the next kind.
        vc.plug();
        vc.sendReport (report ({ 2 }));
        settle (100);
        EXPECT_EQ (handler.events, 1);
    }
}
