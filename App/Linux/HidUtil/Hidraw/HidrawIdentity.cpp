#include "HidrawIdentity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

namespace hidraw
{
    namespace
    {
        std::atomic<IdentityQuery> replacedQuery { nullptr };

        std::string describe (const RawIdentity& id)
        {
            char ids[16];
            std::snprintf (ids, sizeof (ids), "%04x:%04x", (unsigned) id.vendorId, (unsigned) id.productId);
            return (id.busType == BUS_USB ? std::string ("USB") : "bus " + std::to_string (id.busType)) + " " + ids;
        }
    }

    bool queryIdentity (int fd, RawIdentity& identity, int& error)
    {
        hidraw_devinfo info {};

        if (::ioctl (fd, HIDIOCGRAWINFO, &info) != 0)
        {
            error = errno;
            return false;
        }

        identity.busType = info.bustype;
        identity.vendorId = (uint16_t) info.vendor;
        identity.productId = (uint16_t) info.product;
        return true;
    }

    void setIdentityQuery (IdentityQuery query)
    {
        replacedQuery.store (query);
    }

    std::string checkOpenedNode (int fd, const std::string& devnode)
    {
        RawIdentity id;
        int error = 0;
        const auto query = replacedQuery.load();

        if (! (query != nullptr ? query : &queryIdentity) (fd, id, error))
            return devnode + " does not say which device it is (HIDIOCGRAWINFO: " + std::strerror (error) + "); not taken";

        const RawIdentity expected { BUS_USB, (uint16_t) VRQ_USB_VENDOR_ID, (uint16_t) VRQ_USB_PRODUCT_ID };

        if (id.busType == expected.busType && id.vendorId == expected.vendorId && id.productId == expected.productId)
            return {};

        return devnode + " reports " + describe (id) + " once opened, not the controller's " + describe (expected)
               + " (its number went to another device); not taken";
    }
}
