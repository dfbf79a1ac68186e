/*
 * Checks that a hidraw descriptor opened by path is still the device that was listed.
 * checkOpenedNode asks the open descriptor for its bus, vendor and product, using the function
 * stored in replacedQuery or queryIdentity when none is stored. It compares the answer with USB
 * and the configured IDs, then compares the descriptor's fstat device number with the listed one.
 * Each failed step returns a one-line reason that names the node, and an empty string means the
 * node may be taken.
 */
#include "HidrawIdentity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace hidraw
{
    namespace
    {
        // Null selects queryIdentity. It is atomic so that a store from setIdentityQuery and the
        // load in checkOpenedNode never race.
        std::atomic<IdentityQuery> replacedQuery { nullptr };

        // Formats an identity for the log: bus 3 with vendor 0xab and product 0x1 gives "USB
        // 00ab:0001", and any other bus is named by its number. Two 16-bit values in hex need nine
        // characters, so the 16-byte buffer holds them.
        std::string describe (const RawIdentity& id)
        {
            char ids[16];
            std::snprintf (ids, sizeof (ids), "%04x:%04x", (unsigned) id.vendorId, (unsigned) id.productId);
            return (id.busType == BUS_USB ? std::string ("USB") : "bus " + std::to_string (id.busType)) + " " + ids;
        }

        // Splits a device number into major and minor for the log, as in "243:3".
        std::string deviceText (uint64_t number)
        {
            return std::to_string (major ((dev_t) number)) + ":" + std::to_string (minor ((dev_t) number));
        }
    }

    bool queryIdentity (int fd, RawIdentity& identity, int& error)
    {
        hidraw_devinfo info {};

        // Fails on a descriptor that is no hidraw node, and the caller's message then shows the
        // saved errno.
        if (::ioctl (fd, HIDIOCGRAWINFO, &info) != 0)
        {
            error = errno;
            return false;
        }

        identity.busType = info.bustype;
        // The kernel reports vendor and product as signed 16-bit fields, and the casts keep their
        // bit patterns as unsigned IDs.
        identity.vendorId = (uint16_t) info.vendor;
        identity.productId = (uint16_t) info.product;
        return true;
    }

    void setIdentityQuery (IdentityQuery query)
    {
        replacedQuery.store (query);
    }

    std::string checkOpenedNode (int fd, const std::string& devnode, uint64_t listedDevice)
    {
        RawIdentity id;
        int error = 0;
        // Loaded once, so the whole check uses one query even if another is stored meanwhile.
        const auto query = replacedQuery.load();

        if (! (query != nullptr ? query : &queryIdentity) (fd, id, error))
            return devnode + " does not say which device it is (HIDIOCGRAWINFO: " + std::strerror (error) + "); not taken";

        const RawIdentity expected { BUS_USB, (uint16_t) VRQ_USB_VENDOR_ID, (uint16_t) VRQ_USB_PRODUCT_ID };

        // All three must match, so any other device that took the node's number is refused here.
        if (id.busType != expected.busType || id.vendorId != expected.vendorId || id.productId != expected.productId)
            return devnode + " reports " + describe (id) + " once opened, not the controller's " + describe (expected)
                   + " (its number went to another device); not taken";

        // The answer is the device's; the descriptor must also be the node
        // that was listed, not another one put at the path since.
        struct stat info = {};

        if (::fstat (fd, &info) != 0)
            return devnode + " cannot be examined once opened (" + std::strerror (errno) + "); not taken";

        // A listedDevice of 0 means sysfs gave no dev attribute, so it is refused rather than
        // compared. Something other than a character device at the path is refused too.
        if (! S_ISCHR (info.st_mode) || listedDevice == 0 || (uint64_t) info.st_rdev != listedDevice)
            return devnode + " is " + (S_ISCHR (info.st_mode) ? "device " + deviceText (info.st_rdev) : std::string ("no device node"))
                   + " once opened, not the listed " + (listedDevice == 0 ? std::string ("device (it has no device number)") : "device " + deviceText (listedDevice))
                   + "; not taken";

        return {};
    }
}
