/*
    An emulated hidraw controller for the program's real device layer (the
    hidraw backend on libudev), inside a private mount and network namespace
    of the test process:

      /sys   a small sysfs tree as the kernel lays it out: USB device,
             interface, HID device and hidraw node, with subsystem links;
      /dev   the usual character devices, a private devpts, and each
             /dev/hidrawN a pty slave in raw mode bound onto that name
             (sysfs and udev give the pty's device number as the node's);
      /run   /run/udev/control, standing in for the device manager;
      udev   add and remove events sent in libudev's own format on the udev
             netlink group, as the device manager sends them.

    The virtual controller sits at the other end of each pty (PtyTransport).
    A pty keeps no report boundaries, so an input report (64 bytes) is put
    into the node's input queue only once the previous one has been read
    (FIONREAD on the slave is 0), and the node is readable only when a whole
    report is there; the host's output, read at the master, is cut into
    reports of 65 bytes (report-ID byte and 64 bytes).

    A pty cannot fail a read or a write with ENODEV as an unplugged hidraw
    node does: when its controller goes away the master is closed, the node
    hangs up (POLLHUP, reads end, writes fail with EIO).

    The process gives up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so that a
    node's file mode decides whether the program may open it, as for a user.
*/
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "HidrawIdentity.h"
#include "VirtualController.h"

namespace e2e
{
    /** Enters a private mount and network namespace with the fake /sys, /dev
        and /run described above.  Must run before any thread is started.
        Returns an empty string, or what failed (the tests then fail). */
    std::string enterEmulatedSystem();

    /** Set by main(): empty when the emulated system is up. */
    extern std::string systemError;

    struct NodeSpec
    {
        int number = 0;       ///< N of /dev/hidrawN
        uint16_t busType = 3; ///< HID_ID bus: 3 = USB, 5 = Bluetooth
        uint16_t vendorId = VRQ_USB_VENDOR_ID;
        uint16_t productId = VRQ_USB_PRODUCT_ID;
        uint16_t releaseNumber = 0x0100;
        int usbPort = 1;         ///< the USB device is 1-<port>
        unsigned mode = 0666;    ///< the node's file mode
        bool socketNode = false; ///< the node is a socket file: it passes the access check but cannot be opened

        /** What the opened node answers when asked who it is (HIDIOCGRAWINFO),
            where that differs from its sysfs entry (the node's number went to
            another device): -1 answers as sysfs says. */
        int reportedBusType = -1;
        int reportedVendorId = -1;
        int reportedProductId = -1;

        /** sysfs and the udev event give the node another device number
            than the node at the path has (another node was put there). */
        bool listedAsAnotherNode = false;
    };

    /** The fake devices: sysfs entries, nodes and udev events.  Thread-safe.
        While a host exists, the device layer's question to an opened node
        (HIDIOCGRAWINFO, which a pty cannot answer) is answered by the host
        for its nodes, from their NodeSpec; any other file gets ENOTTY, as
        from the kernel. */
    class EmulatedHost
    {
    public:
        EmulatedHost();
        ~EmulatedHost();

        /** Makes the node and its sysfs tree and announces it ("add").
            Returns the pty master (the caller owns it), or -1 for a socket
            node; slaveFd receives a descriptor on the pty slave that keeps
            the pty up (the caller closes it when the device goes). */
        int add (const NodeSpec& layout, int& slaveFd, bool announce = true);

        /** Removes the node's sysfs tree and its /dev entry and announces
            the removal ("remove"). */
        void remove (int number);

        void setMode (int number, unsigned mode);

        /** Sends one udev event for the node; false when it could not be sent. */
        bool sendEvent (const char* action, int number);

        std::string devnode (int number) const;
        std::string syspath (int number) const;

    private:
        static bool answerIdentity (int fd, hidraw::RawIdentity& identity, int& error);

        mutable std::recursive_mutex lock; // the controller's thread plugs and unplugs too
        int netlinkFd = -1;
        uint64_t seqnum = 1000;
        std::map<int, NodeSpec> nodes;
        std::map<int, dev_t> listedNumbers;              // the device number sysfs and udev give each node
        std::map<dev_t, hidraw::RawIdentity> identities; // by the pty slave's device number
    };

    /** Carries the virtual controller's reports over a pty bound onto
        /dev/hidrawN.  Each plug makes a new node (the next number, or the
        numbers given). */
    class PtyTransport : public VirtualController::Transport
    {
    public:
        PtyTransport (EmulatedHost& host, NodeSpec layout, std::vector<int> nodeNumbers = {});
        ~PtyTransport() override;

        int plug (const VirtualController::Identity& identity, uint16_t productId, int& deviceFd) override;
        void unplug (int plugId, int deviceFd) override;
        bool send (int deviceFd, const std::vector<uint8_t>& report) override;
        void receive (int deviceFd, std::vector<std::vector<uint8_t>>& written) override;
        int openHostEnd (int plugId) const override;

        /** The node numbers plugged so far, in order. */
        std::vector<int> getPlugged() const;

        /** True when every report sent so far has been read by the program
            (none waits in the outbox or in the node). */
        bool allDelivered() const;

    private:
        void writeLoop();

        EmulatedHost& host;
        const NodeSpec layout;
        std::vector<int> numbers;
        int nextNumber;

        mutable std::mutex lock;
        std::condition_variable wake;
        std::vector<int> plugged;
        int currentNumber = -1;
        int slaveFd = -1; // keeps the pty up; input reports go in through it
        std::deque<std::vector<uint8_t>> outbox;
        std::vector<uint8_t> inbox; // bytes from the host not yet cut into reports
        bool stopping = false;
        std::thread writer;
    };
}
