/*
    The device monitor: the one place that talks to the HID layer.  It finds
    the controller among the attached HID devices by the maker's vendor ID
    and the product ID of the requested device type, holds at most one such
    device, listens for its removal and input reports and for devices that
    arrive later, converts its release number into a decimal version, copies
    out the last input report and sends output reports.

    At most one monitor is initialised at a time in the process
    (m_pinstance).  Its events reach its handler (a HidCtrl) on the message
    thread, one at a time, under the layer's event lock (HidLayer.h); every
    operation here takes that lock too, so a monitor may be initialised,
    used and finalised on any thread.  Once finalize has returned, none of
    the monitor's events runs any more.
*/
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "HidHandler.h"
#include "HidLayer.h"

/** Product IDs by device type: entry 0 (no usable update file) matches no
    controller, entry 1 is the VRQ-4700PZW. */
extern const int32_t HidDeviceType[2];

/** The controller maker's USB vendor ID. */
constexpr int32_t HidVendorID = VRQ_USB_VENDOR_ID;

class HidUtil
{
public:
    HidUtil();
    virtual ~HidUtil();

    /** Becomes the process's monitor and builds the device list; false (and
        nothing changes) when another monitor is initialised. */
    bool initialize (HidHandler* handler, int deviceType);

    /** Lets the device go and stops listening for arrivals.  May run any
        number of times.  During an update (setUpdateLockWanted) the held
        controller's update lock stays held, its node open, until the next
        monitor has locked the controller again (hidlayer::keepUpdateLock). */
    void finalize();

    /** Looks for the controller among the attached devices (the lowest
        location first) and starts listening for arrivals; true if a device
        is held. */
    bool deviceMatching();

    /** The held device's release number read as decimal digits (0x0102 gives
        102), 0 when none is held. */
    int deviceVersion();

    /** The conversion behind deviceVersion: each hexadecimal digit of the
        release number counts as a decimal digit, anything above the fourth
        adds into the thousands (0x00A5 gives 105, 0x12345 gives 18345). */
    static int versionFromRelease (int32_t releaseNumber);

    /** Copies the last input report (at most size bytes) into buffer and
        returns the count; 0 for a null buffer, a size of 0 or no device. */
    unsigned int deviceInput (unsigned char* buffer, unsigned int size);

    /** Sends the bytes as one output report with report ID 0; true when sent. */
    bool deviceOutput (unsigned char* data, unsigned int length);

    /** Rebuilds the layer's device list. */
    void update();

    /** Restricts every monitor of the process to the device whose report
        node has this name (/dev/hidraw3); empty (the default) takes the
        first controller by location.  For a user's choice among several
        attached controllers; set it before a monitor is initialised. */
    static void setRequiredNode (const std::string& node);

    /** The same by USB port (the location "1-1.2" that --list shows): only
        a controller plugged in there is taken.  Empty (the default) takes
        any.  Set it before a monitor is initialised. */
    static void setRequiredLocation (const std::string& location);

    /** The USB port that the running update is bound to (see
        setUpdateLockWanted); empty when no update runs or the port is not
        known. */
    static std::string updateLocation();

    /** The update lock of the held controller: one updater per controller,
        of any process and user (HidLayer.h, lockForUpdate).  absent when no
        controller is held. */
    hidlayer::UpdateLock lockForUpdate (std::string& holder);

    /** While set, each controller that a monitor of this process takes is
        locked for the update as it is taken, and one whose lock another
        updater holds is not taken at all (a controller that comes back on a
        new node during the mode change stays this update's).  Clearing it
        gives the held controller's lock back, and one kept through a
        re-creation.  Any thread.

        Setting it also binds the update to the held controller's USB port
        (or, with none held, to the port of the first controller taken):
        until it is cleared, during the mode change, after a re-creation of
        the controller object and at the restart, only a controller on that
        port is taken, whatever node it comes back on and whatever else is
        attached with the same IDs.  A node or port required for the choice
        (setRequiredNode, setRequiredLocation) gives way to it.  A backend
        that knows no port leaves the choice as it was. */
    static void setUpdateLockWanted (bool wanted);

    /** A controller that is attached but whose node this process may not
        open: it is not taken; its node and the cause (an errno value) are
        kept here while it stays attached.  Empty node and 0 when there is
        none. */
    std::string unopenableNode() const;
    int unopenableError() const;

    /** Runs (inside the device event, under the layer's event lock)
        whenever the unopenable controller above appears, goes, or is taken
        after all, with its node and cause (empty and 0 when there is none
        any more). */
    using AccessObserver = std::function<void (const std::string& node, int error)>;
    void setAccessObserver (AccessObserver observer);

    /** Holds the layer's event lock: while one exists no device event of any
        monitor is being dispatched, and none starts. */
    class EventLock
    {
    public:
        EventLock() = default;

    private:
        hidlayer::ScopedEventLock lock;
    };

    /** The one initialised monitor, or null. */
    static HidUtil* m_pinstance;

    static void Handle_DeviceMatchingCallback (void* context, int result, void* sender, hidlayer::DeviceRef device);
    static void Handle_IOHIDDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_IOHIDDeviceIOHIDReportCallback (void* context, int result, void* sender, hidlayer::ReportType type, uint32_t reportID, uint8_t* report, long reportLength);
    static void Handle_UnopenableRemovalCallback (void* context, int result, void* sender);

    static constexpr unsigned int reportBufferSize = 64;

private:
    friend struct HidUtilTestAccess;

    bool deviceRemoval();
    bool checkID (hidlayer::DeviceRef device);
    void registerDeviceMatching();

    HidHandler* m_handler = nullptr;
    int m_deviceType = 0;
    hidlayer::DeviceRef m_device = nullptr;
    uint8_t* m_report = nullptr;
    uint32_t m_reportLength = 0;
    bool m_matchingRegistered = false;
    uint32_t m_usagePage = 0;
    uint32_t m_usage = 0;

    // Set once initialize has succeeded: only such a monitor releases the
    // shared manager when destroyed.
    bool m_wasInitialized = false;

    hidlayer::DeviceRef m_unopenable = nullptr;
    int m_unopenableError = 0;
    AccessObserver m_accessObserver;

    void setUnopenable (hidlayer::DeviceRef device, int error);

    HidUtil (const HidUtil&) = delete;
    HidUtil& operator= (const HidUtil&) = delete;
};
