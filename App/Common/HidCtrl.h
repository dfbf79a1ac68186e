/*
    The device controller: the one object through which the program meets
    the VRQ-4700PZW.  It owns the device monitor (HidUtil), keeps a small
    picture of the controller (present, firmware version, last input report)
    and passes the monitor's three events on to its own handler after the
    picture has been updated, so that the handler can read the accessors
    from inside the event.

    Threads
    -------
    Every event of this object (removalCallBack, matchingCallBack,
    inputCallBack forwarded to the handler) runs on the JUCE message thread,
    whichever thread called initialize: a controller created and initialised
    on another thread (the transfer thread during the mode change) hands its
    registrations to the message thread, so its events arrive there too.

    Events are dispatched one at a time under the device layer's event lock,
    a recursive lock that is held only while one event runs.  initialize,
    finalize and the send path take the same lock for a short time, so:
      - no event of this controller is delivered before initialize has
        returned, and none after finalize has returned (an event already
        running when finalize starts is waited for);
      - the object may be finalised and deleted on a thread other than the
        message thread while the message thread is delivering device events.
    A handler must therefore never wait for another thread from inside one of
    these events when that thread may be calling initialize, finalize or
    setData (the wait could never end).  A handler may finalise and delete
    this object from inside one of its events, provided it returns straight
    away.

    getState and getVersion may be read from any thread; getData and
    getLength belong to the message thread (they are written by the events).
    setData may be called from any thread; it blocks until the report has
    been written or has failed.

    Nothing here throws.
*/
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "HidHandler.h"
#include "HidLayer.h"

#include <string>

class HidUtil;

class HidCtrl : public HidHandler
{
public:
    HidCtrl();
    virtual ~HidCtrl();

    /** Creates and starts the monitor and looks for the controller.  A
        controller attached now is taken without an event.  Returns false only
        when another monitor is already initialised in the process. */
    bool initialize (HidHandler* handler, int deviceType);

    /** Stops and destroys the monitor and forgets the handler.  After it has
        returned no further event of this object runs.  A second call does
        nothing. */
    void finalize();

    bool deviceMatching();
    int deviceVersion();
    unsigned int deviceInput (unsigned char* buffer, unsigned int size);
    void update();

    /** Sends one output report (the engine always passes 64 bytes).  False
        without sending when no controller is held; otherwise the state
        becomes 2 before the send, whatever its result. */
    bool setData (unsigned char* data, unsigned int length);
    bool deviceOutput (unsigned char* data, unsigned int length);

    /** The held controller's update lock (HidUtil::lockForUpdate); absent
        without a monitor. */
    hidlayer::UpdateLock lockForUpdate (std::string& holder);

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;

    /** 0 = no controller, 1 = controller present, 2 = present and an output
        report has been attempted. */
    int getState() const { return m_state.load(); }

    /** The controller's firmware version in hundredths (123 = 1.23), 0 when
        no controller is held. */
    int getVersion() const { return m_version.load(); }

    /** The last input report (256 bytes, zero-filled beyond what has been
        written); never null. */
    unsigned char* getData() { return m_data; }
    const unsigned char* getData() const { return m_data; }

    /** Number of valid bytes at the start of getData (at most 64). */
    uint32_t getLength() const { return m_length; }

    /** Hears of a controller that is attached but that this user may not
        open (it is never taken): called with its node and the cause (an
        errno value) when one appears, and with an empty node and 0 when it
        goes or is taken after all.  Called inside the device event (on the
        message thread, or in initialize on the thread that calls it), under
        the device layer's event lock.  Kept across initialize. */
    using AccessObserver = std::function<void (const std::string& node, int error)>;
    void setAccessObserver (AccessObserver observer);

private:
    HidHandler* m_handler = nullptr;
    HidUtil* m_hidUtil = nullptr;
    std::atomic<int32_t> m_state { 0 };
    std::atomic<int32_t> m_version { 0 };
    unsigned char m_data[256] {};
    uint32_t m_length = 0;
    AccessObserver m_accessObserver;

    HidCtrl (const HidCtrl&) = delete;
    HidCtrl& operator= (const HidCtrl&) = delete;
};
