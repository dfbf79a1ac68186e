/*
    A controller that restarts after an update, as a real one may: as soon
    as the program has read its confirmation (0xFC to a completion poll), it
    leaves the bus, and it comes back a moment later, in its normal mode,
    reporting the version of the firmware it was sent.
*/
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "EmulatedHidraw.h"

namespace e2e
{
    class RestartAfterUpdate
    {
    public:
        /** Watches vc (on transport) until destroyed; each confirmed update
            restarts it once, awayMs off the bus. */
        RestartAfterUpdate (VirtualController& vc, const PtyTransport& transport, int awayMs);
        ~RestartAfterUpdate();

        /** How often it has restarted so far (counted as it goes away). */
        int restarts() const;

        /** The release number (BCD) that a controller reports for version
            (hundredths, 123 = 1.23). */
        static uint16_t releaseNumberOf (int version);

    private:
        void watch();

        VirtualController& controller;
        const PtyTransport& transport;
        const int awayMs;

        mutable std::mutex lock;
        std::condition_variable wake;
        bool stopping = false;
        int restarted = 0;
        std::thread watcher;
    };
}
