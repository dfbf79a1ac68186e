/*
    The HID layer under the device monitor: exactly the operations that
    HidUtil relies on, with no platform type in sight.

      - a device list of the attached HID devices with vendor ID, product ID
        and release number, in ascending order of location;
      - a notification of device arrivals (on the shared manager);
      - per device a removal notification and the delivery of input reports
        into a caller-owned buffer together with the report's length;
      - a synchronous send of one output report.

    The manager, the device list and every device object are the layer's;
    a DeviceRef stays valid as long as the manager that produced it (removed
    devices are kept, so a stale reference is harmless).

    Threads.  Every notification is delivered on the JUCE message thread, on
    its event loop (LinuxEventLoop), whichever thread registered or
    scheduled it: registrations made on another thread are handed to the
    message thread.  Notifications are dispatched one at a time while the
    layer's event lock is held (see ScopedEventLock); every operation below
    takes the same lock, so the layer can be used from any thread, and once
    a callback has been unregistered (or its device unscheduled, or the
    manager released) it is never called again, not even by an event that
    was already on its way.  Events need a MessageManager; without one,
    nothing is delivered.

    Where events come from is chosen at link time: the program links the
    hidraw backend (vrq_hid_hidraw), the tests, benchmark and demo link the
    simulated bus (vrq_hid_sim).  See HidBackend.h.
*/
#pragma once

#include <cstdint>
#include <string>

namespace hidlayer
{
    struct Manager;
    struct Device;

    using ManagerRef = Manager*;
    using DeviceRef = Device*;

    enum class ReportType
    {
        input = 0,
        output = 1,
        feature = 2
    };

    /** Results: 0 means success. */
    constexpr int success = 0;
    constexpr int failure = -1;

    using MatchingCallback = void (*) (void* context, int result, void* sender, DeviceRef device);
    using RemovalCallback = void (*) (void* context, int result, void* sender);
    using ReportCallback = void (*) (void* context, int result, void* sender, ReportType type, uint32_t reportID, uint8_t* report, long reportLength);

    //==============================================================================
    // Device list and the shared manager.

    /** Creates and opens the shared manager if there is none, then builds the
        device list from the devices attached now.  A usage page of 0 lists
        every HID device (the only filter there is).  False when the manager
        cannot be made or the list cannot be built (reported on stderr). */
    bool buildDeviceList (uint32_t usagePage, uint32_t usage);

    /** Rebuilds the device list of the existing manager.  Devices already
        known keep their references. */
    bool updateDeviceList (const uint32_t* usagePages, const uint32_t* usages, int count);

    /** Drops the device list; does nothing when there is none. */
    void releaseDeviceList();

    /** The first listed device that is still attached, or null. */
    DeviceRef getFirstDevice();

    /** The next listed device that is still attached after the given one, or null. */
    DeviceRef getNextDevice (DeviceRef device);

    /** The shared manager, or null when none has been made. */
    ManagerRef getManager();

    /** Clears the shared manager reference, closing and releasing the
        manager: its notifications stop, and the next buildDeviceList makes a
        new one. */
    void releaseManager();

    //==============================================================================
    // Device properties (0 when absent or for a null device).

    int32_t getVendorID (DeviceRef device);
    int32_t getProductID (DeviceRef device);
    int32_t getVersionNumber (DeviceRef device); ///< the USB release number, BCD
    std::string getNodeName (DeviceRef device);  ///< the report node (/dev/hidraw3); empty when absent
    std::string getLocation (DeviceRef device);  ///< USB location (1-2.3); may be empty

    /** Why this process cannot open the device's node (an errno value), as
        last seen when it was listed, announced or opened; 0 when it can. */
    int getOpenError (DeviceRef device);

    //==============================================================================
    // Notifications.

    /** Registers (or with a null callback, unregisters) the arrival
        notification: once the manager is scheduled, the callback runs for
        every device that arrives from then on. */
    void registerDeviceMatchingCallback (ManagerRef manager, MatchingCallback callback, void* context);

    /** Starts delivering the manager's notifications on the message thread. */
    void scheduleManager (ManagerRef manager);

    /** Registers (or unregisters) the device's removal notification; the
        callback runs once when the device goes away, with the device as
        sender.  Registered on a device that has already gone, it runs soon
        after. */
    void registerRemovalCallback (DeviceRef device, RemovalCallback callback, void* context);

    /** Registers (or unregisters) the input-report notification: for each
        report the layer first copies at most reportSize bytes into report,
        then calls the callback with the report's full length (which can be
        larger than reportSize, or 0). */
    void registerInputReportCallback (DeviceRef device, uint8_t* report, long reportSize, ReportCallback callback, void* context);

    /** Opens the device's node and starts delivering its notifications on
        the message thread; unscheduling stops them and closes the node.
        False when the node is not open afterwards (the device has gone, or
        its node cannot be opened). */
    bool scheduleDevice (DeviceRef device);
    void unscheduleDevice (DeviceRef device);

    //==============================================================================
    // The update lock: one updater per controller, across processes and users.

    enum class UpdateLock
    {
        held,   // this process holds it now
        busy,   // another updater holds it
        failed, // it cannot be taken (the node is not open, or the lock failed)
        absent  // no controller is held: there is nothing to lock
    };

    /** Takes the update lock of a scheduled device's open node, without
        waiting (an exclusive flock on a hidraw node).  Taking it again
        changes nothing.  It is given back by unlockForUpdate, and goes with
        the node when the device is unscheduled or goes away.  On busy,
        holder names the other updater when it can ("process 1234,
        vrq-update"); on failed, it says why. */
    UpdateLock lockForUpdate (DeviceRef device, std::string& holder);
    void unlockForUpdate (DeviceRef device);

    /** For a holder that lets a device go only to take it again at once (the
        controller object re-created during an update): the update lock of
        the device's node is kept, with the node open, when the device is
        unscheduled.  The same device scheduled again (by a new manager too)
        is then served by that open node itself, so its lock is never free in
        between.  A kept lock goes when a device is next locked for the
        update (lockForUpdate), or with releaseKeptUpdateLock.  Does nothing
        when the device's lock is not held. */
    void keepUpdateLock (DeviceRef device);
    void releaseKeptUpdateLock();

    enum class NodeLockState
    {
        free,          // nobody holds the update lock of the node now
        heldByAnother, // another updater holds it (holder: who, when known)
        unknown        // the node or the system's lock list cannot be examined
    };

    /** For a check-up: whether another updater holds the update lock of the
        node with this name (/dev/hidraw3) right now.  It is looked up, never
        taken (not even for a moment, which would refuse a Start that falls
        in it); nothing is kept. */
    NodeLockState probeUpdateLock (const std::string& node, std::string& holder);

    //==============================================================================
    /** Sends one output report synchronously: returns success once it has
        been written, failure if it could not be (no node, the device has
        gone, a write error or time-out).  The report goes on the node as its
        report-ID byte followed by the data, so an unnumbered report (ID 0)
        reaches the device as exactly the given bytes.  Only output reports
        are supported.  A send that waits for room on the node gives up as
        soon as the calling thread is asked to stop (JUCE's threadShouldExit
        of the calling thread). */
    int setReport (DeviceRef device, ReportType type, long reportID, const uint8_t* data, long length);

    //==============================================================================
    /** Watches the report path, for diagnostics: called with every input
        report read from a device (the bytes copied for its holder) and every
        output report written (ok tells whether the write succeeded), on the
        thread that moves it.  It must be quick and thread-safe; null (the
        default) turns it off.  Set it before any device is used. */
    using ReportTrace = void (*) (ReportType type, const uint8_t* report, long length, bool ok);
    void setReportTrace (ReportTrace trace);

    //==============================================================================
    /** Whether the backend says on stderr, once per node, that a controller is
        attached but cannot be opened (on by default).  A host that tells the
        user itself (the command line) turns it off. */
    void setSayUnopenable (bool say);
    bool saysUnopenable();

    //==============================================================================
    /** Holds the layer's event lock (recursive).  While it is held no
        notification is being dispatched and none starts. */
    class ScopedEventLock
    {
    public:
        ScopedEventLock();
        ~ScopedEventLock();

        ScopedEventLock (const ScopedEventLock&) = delete;
        ScopedEventLock& operator= (const ScopedEventLock&) = delete;
    };
}
