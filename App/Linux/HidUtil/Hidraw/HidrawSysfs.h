/*
    Reading a hidraw node's attributes from sysfs, kept apart from libudev so
    that it can read any sysfs tree (the tests build a small one).

    A hidraw node's sysfs directory sits below its HID device
    (.../0003:1209:0001.0005/hidraw/hidraw3), whose uevent carries
    HID_ID=<bus>:<vendor>:<product>.  For a USB device the USB device's
    directory (with idVendor, bcdDevice, busnum and devpath) is an ancestor,
    and the interface directory (bInterfaceNumber) lies between the two.
*/
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceAccess.h"

namespace hidraw
{
    struct NodeAttributes
    {
        std::string syspath;    ///< the node's sysfs directory as given
        std::string devnode;    ///< /dev/hidrawN
        uint16_t busType = 0;   ///< from HID_ID: 3 = USB
        uint16_t vendorId = 0;  ///< from HID_ID
        uint16_t productId = 0; ///< from HID_ID
        uint16_t releaseNumber = 0; ///< the USB device's bcdDevice; 0 when not USB

        bool isUsb = false;     ///< a USB device directory was found above
        int busNumber = -1;     ///< USB bus number
        std::vector<int> portPath; ///< USB port path, 1-2.3 gives {2, 3}
        int interfaceNumber = -1;
        int nodeNumber = -1;    ///< N of hidrawN
        uint64_t deviceNumber = 0; ///< the node's device number (its dev attribute, MAJOR:MINOR); 0 when unknown
    };

    /** Reads the attributes of the hidraw node whose sysfs directory is
        syspath.  devnode, when empty, becomes /dev/ and the node's name.
        False when syspath is no hidraw node of a HID device. */
    bool readNodeAttributes (const std::string& syspath, const std::string& devnode, NodeAttributes& result);

    /** True when a should be listed before b: USB devices first, by bus
        number and port path, then interface; then the rest by node number. */
    bool isBefore (const NodeAttributes& a, const NodeAttributes& b);

    void sortByLocation (std::vector<NodeAttributes>& nodes);

    /** The hidraw nodes below <sysfsRoot>/class/hidraw, in location order. */
    std::vector<NodeAttributes> listNodes (const std::string& sysfsRoot);

    /** Parses a USB port path such as "2.3" (from devpath); empty on error. */
    std::vector<int> parsePortPath (const std::string& devpath);

    /** True for a HID device on USB: bus type 3 in HID_ID, with the USB
        device above it in sysfs.  Only such devices are candidates for the
        controller; a Bluetooth or virtual HID device never is, whatever IDs
        it reports. */
    bool isUsbHid (const NodeAttributes& node);

    /** The one line said on stderr when the controller's node exists but
        cannot be opened: it names the cause, and points to the udev rule
        only when access is what is missing. */
    std::string describeUnopenableNode (const std::string& devnode, int error);

    /** The udev rule that gives the logged-in user access to the controller. */
    constexpr const char* udevRuleName = deviceaccess::udevRuleName;
}
