/*
    What an opened hidraw node says it is.  The node is opened by path after
    it was listed; if its number was given to another device in between (the
    controller re-enumerating while another HID device arrives), the path now
    leads to that device.  So the opened node itself is asked (HIDIOCGRAWINFO)
    and must be a USB device with the controller's vendor and product IDs,
    and the opened descriptor must be the listed device (its device number).
*/
#pragma once

#include <cstdint>
#include <string>

namespace hidraw
{
    /** The identity an open hidraw node reports. */
    struct RawIdentity
    {
        uint32_t busType = 0; ///< BUS_USB (3) for a USB device
        uint16_t vendorId = 0;
        uint16_t productId = 0;
    };

    /** Asks an open node for its identity; false with the errno value when
        it cannot say (a file that is no hidraw node). */
    using IdentityQuery = bool (*) (int fd, RawIdentity& identity, int& error);

    /** The kernel's answer: HIDIOCGRAWINFO on the node. */
    bool queryIdentity (int fd, RawIdentity& identity, int& error);

    /** Replaces the query; null restores HIDIOCGRAWINFO.  For the end-to-end
        tests, whose emulated nodes cannot answer the ioctl themselves.  Set
        it while no node is being opened. */
    void setIdentityQuery (IdentityQuery query);

    /** Empty when the node open at fd is the controller (USB, the configured
        vendor and product IDs) and is the very node that was listed: its
        device number (st_rdev) is listedDevice.  Otherwise why it is not,
        for the log. */
    std::string checkOpenedNode (int fd, const std::string& devnode, uint64_t listedDevice);
}
