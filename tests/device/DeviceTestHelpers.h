/*
    Shared pieces of the device tests: a handler that records every event
    together with what the controller showed at that moment, and quick ways
    to make virtual controllers and other devices on the simulated bus.
*/
#pragma once

#include "HidCtrl.h"
#include "HidHandler.h"
#include "MessageLoop.h"
#include "SimHidBus.h"
#include "VirtualController.h"

#include <atomic>
#include <vector>

namespace devicetest
{
    struct Event
    {
        char kind = '?'; ///< 'R' removal, 'M' matching, 'I' input
        int state = -1;
        int version = -1;
        uint32_t length = 0;
        std::vector<uint8_t> data; ///< the first 64 bytes of getData
        int monitorVersion = -1;   ///< deviceVersion asked from inside the event
        unsigned int monitorInput = 0; ///< deviceInput count from inside the event
    };

    class RecordingHandler : public HidHandler
    {
    public:
        virtual ~RecordingHandler() = default;

        HidCtrl* ctrl = nullptr;
        std::vector<Event> events;

        void removalCallBack() override { record ('R'); }
        void matchingCallBack() override { record ('M'); }
        void inputCallBack() override { record ('I'); }

        int count (char kind) const
        {
            int n = 0;

            for (auto& e : events)
                n += e.kind == kind ? 1 : 0;

            return n;
        }

        std::string kinds() const
        {
            std::string result;

            for (auto& e : events)
                result += e.kind;

            return result;
        }

    private:
        void record (char kind)
        {
            Event e;
            e.kind = kind;

            if (ctrl != nullptr)
            {
                e.state = ctrl->getState();
                e.version = ctrl->getVersion();
                e.length = ctrl->getLength();
                e.data.assign (ctrl->getData(), ctrl->getData() + 64);
                e.monitorVersion = ctrl->deviceVersion();
                unsigned char buffer[256];
                e.monitorInput = ctrl->deviceInput (buffer, sizeof (buffer));
            }

            events.push_back (std::move (e));
        }
    };

    /** A quiet virtual controller (no own reports) at the given location. */
    inline VirtualController::Identity identity (uint32_t location, uint16_t release = 0x0123,
                                                 uint16_t productId = VRQ_USB_PRODUCT_ID, uint16_t vendorId = VRQ_USB_VENDOR_ID)
    {
        VirtualController::Identity id;
        id.vendorId = vendorId;
        id.productId = productId;
        id.releaseNumber = release;
        id.location = location;
        return id;
    }

    inline VirtualController::Behaviour quiet()
    {
        VirtualController::Behaviour b;
        b.ownReportIntervalMs = 0;
        return b;
    }

    /** Runs the message loop until the predicate holds (5 s at most). */
    template <typename Predicate>
    bool pumpUntil (Predicate p, int timeoutMs = 5000)
    {
        return testsupport::runUntil (p, timeoutMs);
    }

    /** Runs the message loop long enough for anything in flight to land. */
    inline void settle (int ms = 150)
    {
        testsupport::runFor (ms);
    }

    inline std::vector<uint8_t> report (std::initializer_list<uint8_t> head, size_t size = 64)
    {
        std::vector<uint8_t> r (head);
        r.resize (size, 0);
        return r;
    }
}
