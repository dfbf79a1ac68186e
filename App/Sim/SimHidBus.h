/*
    An in-process USB HID bus for the tests, the benchmark and the demo.

    Devices are plugged in and pulled out by code (a test, or a
    VirtualController).  Each plugged device has a report node: one end of a
    socketpair (AF_UNIX, SOCK_SEQPACKET, so every report keeps its
    boundaries as on a hidraw node).  The host end is what the device layer
    opens and watches, exactly like a hidraw node; the device end belongs to
    whoever plugged the device in.  Only enumeration and hotplug are
    simulated: the report path is the same code as for real devices.

    Framing on the node is that of hidraw: the host writes an output report
    as its report-ID byte followed by the report (for the unnumbered reports
    of the controller: 0 followed by the 64 bytes); the device end receives
    exactly that and, like the kernel, drops a leading 0.  Input reports are
    written by the device end as the bare report bytes.

    Linking vrq_hid_sim makes this bus the program's HID layer.

    Everything here is thread-safe.
*/
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimHidBus
{
public:
    struct DeviceInfo
    {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint16_t releaseNumber = 0; ///< binary-coded decimal, 0x0100 = 1.00
        uint32_t location = 0;      ///< devices are listed in ascending order of location
        std::string name;
        int openError = 0;          ///< its node cannot be opened, as by a user without access (an errno)
    };

    struct Attached
    {
        int id = 0;
        DeviceInfo info;
    };

    /** The one bus of the process. */
    static SimHidBus& getInstance();

    /** Plugs a device in.  Returns its id (> 0) and stores the device end of
        its report node in deviceFd (the caller owns and closes it); returns 0
        and stores -1 when no node could be made. */
    int plug (const DeviceInfo& info, int& deviceFd);

    /** Pulls a device out: the layer hears of the removal, and the host end
        hangs up once the device end has been closed as well.  False if the
        id is not plugged in. */
    bool unplug (int id);

    bool isPlugged (int id) const;

    /** A new descriptor on the host end of a plugged device's report node
        (the caller closes it), or -1.  This is what the device layer opens;
        a plain synchronous client can use it directly, without the layer. */
    int openHostEnd (int id) const;

    /** The attached devices in ascending order of location. */
    std::vector<Attached> getAttached() const;

    /** The update lock of a device, as a hidraw node's flock is: held by one
        opener (a descriptor from openHostEnd) at a time.  A simulated device
        exists in one process only, so the lock is this process's: the layer
        takes it for an update, and a test takes it to play another
        updater.  0, EWOULDBLOCK when another descriptor holds it, ENODEV
        when the device is not plugged in.  It goes when the device is
        pulled out. */
    int lockNode (int id, int hostFd);
    void unlockNode (int id, int hostFd);

    /** The lock held through heldFd now belongs to newFd (a duplicate of it,
        which takes its place); nothing changes when heldFd does not hold it. */
    void handOverLock (int id, int heldFd, int newFd);

    /** The descriptor that holds the device's update lock, or -1. */
    int getLockHolder (int id) const;

    //==============================================================================
    // Used by the device layer.

    struct Event
    {
        bool arrived = false; ///< true: plugged in, false: pulled out
        Attached device;
    };

    /** A listener's queue of hotplug events, with a descriptor that becomes
        readable while events are waiting. */
    class Subscription
    {
    public:
        virtual ~Subscription() = default;
        virtual int getFd() const = 0;
        /** Takes every waiting event, oldest first, and clears the descriptor. */
        virtual std::vector<Event> takeEvents() = 0;
    };

    /** Lists the attached devices and subscribes to every later event, in one
        step, so that nothing is missed or seen twice.  Null if no descriptor
        could be made.  Events stop when the subscription is destroyed. */
    std::unique_ptr<Subscription> subscribe (std::vector<Attached>& attachedNow);

    ~SimHidBus();

    struct Impl; ///< the bus's state (SimHidBus.cpp)

private:
    SimHidBus();

    std::unique_ptr<Impl> impl;

    SimHidBus (const SimHidBus&) = delete;
    SimHidBus& operator= (const SimHidBus&) = delete;
};

/** A plain device on the bus, driven by the caller: it sends input reports
    and reads output reports itself.  Useful for "any other HID device" and
    for report framing.  Unplugs itself when destroyed. */
class SimHidDevice
{
public:
    explicit SimHidDevice (const SimHidBus::DeviceInfo& info, bool plugNow = true);
    ~SimHidDevice();

    bool plug();
    void unplug();
    bool isPlugged() const;
    int getId() const;
    const SimHidBus::DeviceInfo& getInfo() const { return info; }

    /** Sends one input report (any length, 0 included) to the host. */
    bool sendReport (const std::vector<uint8_t>& report);

    /** Waits up to timeoutMs for the next output report and returns it as it
        was written on the node (report-ID byte first).  False on time-out or
        when not plugged in. */
    bool receiveReport (std::vector<uint8_t>& written, int timeoutMs);

    /** The device end of the report node, or -1 when not plugged in. */
    int getDeviceFd() const { return deviceFd; }

private:
    SimHidBus::DeviceInfo info;
    int id = 0;
    int deviceFd = -1;

    SimHidDevice (const SimHidDevice&) = delete;
    SimHidDevice& operator= (const SimHidDevice&) = delete;
};
