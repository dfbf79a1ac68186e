/*
    Where the HID layer's devices come from.  The layer itself (HidLayer.cpp:
    manager, device list, notifications, report path) is shared; a backend
    only lists the attached devices, reports arrivals and removals, and opens
    a device's report node.  Exactly one backend is linked into a program:

      vrq_hid_hidraw   hidraw nodes of USB HID devices, found and watched
                       through libudev
      vrq_hid_sim      the in-process simulated bus (tests, benchmark, demo)

    Each backend library defines openBackendSession and the anchor symbol
    vrqHidBackendAnchor; its CMake target asks the linker for the anchor, so
    the backend is pulled in whatever the order of the libraries.
*/
#pragma once

#include "HidLayer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hidlayer
{
    /** One attached HID device as a backend sees it. */
    struct NodeInfo
    {
        std::string key;  ///< unique among the attached devices (sysfs path, bus id)
        std::string node; ///< the node's name for messages (/dev/hidraw3)
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint16_t releaseNumber = 0; ///< BCD, 0 when unknown
        std::string location;       ///< where it is plugged in, for people (USB 1-2.3); may be empty
        int openError = 0;          ///< why this process cannot open the node (errno), 0 when it can
        uint64_t deviceNumber = 0;  ///< the listed node's device number (st_rdev), 0 when the backend has none
    };

    struct HotplugEvent
    {
        bool arrived = false;
        NodeInfo info; ///< for a removal only key and node are needed
    };

    /** A backend's live view of the bus, owned by the layer's manager.  Every
        call is made under the layer's event lock. */
    class BackendSession
    {
    public:
        virtual ~BackendSession() = default;

        /** The devices attached now, in ascending order of location, with
            those this process cannot open among them (openError set). */
        virtual std::vector<NodeInfo> listDevices() = 0;

        /** Descriptors that become readable when readEvents has something. */
        virtual std::vector<int> getEventFds() const = 0;

        /** Called on the message thread when one of the descriptors is
            readable: appends the arrivals and removals it has, oldest first.
            An arrival of a device already known says that it has changed
            (its access may have come): the layer offers it again when no
            one holds it. */
        virtual void readEvents (int fd, std::vector<HotplugEvent>& events) = 0;

        /** Opens the device's report node, non-blocking, for reading and
            writing; -1 with errno set on failure (said on stderr where the
            user can act). */
        virtual int openNode (const NodeInfo& info) = 0;

        /** Takes the update lock of a node that openNode opened (fd), without
            waiting: one opener of the device at a time holds it, of any
            process and any user, and it goes when the node is closed.
            Returns 0, or an errno (EWOULDBLOCK: another opener holds it).
            The default is an exclusive flock on the node. */
        virtual int lockNode (const NodeInfo& info, int fd);

        /** Gives the update lock of the node back (harmless without it). */
        virtual void unlockNode (const NodeInfo& info, int fd);

        /** newFd is a duplicate of heldFd, whose open node holds the update
            lock: the lock now belongs to newFd, and heldFd is about to be
            closed.  The default does nothing: a flock belongs to the open
            file, which both descriptors share. */
        virtual void handOverLock (const NodeInfo& info, int heldFd, int newFd);

        /** Who holds the update lock of the node, for a message
            ("process 1234, vrq-update"); may be empty. */
        virtual std::string describeLockHolder (const NodeInfo& info, int fd);
    };

    /** Opens a session of the linked backend: hotplug events are collected
        from this moment on, so a following listDevices misses nothing.  Null
        when the backend cannot start (said on stderr). */
    std::unique_ptr<BackendSession> openBackendSession();

    /** See HidLayer.h, probeUpdateLock; each backend defines it. */
    NodeLockState probeNodeLock (const std::string& node, std::string& holder);
}

extern "C" const int vrqHidBackendAnchor;
