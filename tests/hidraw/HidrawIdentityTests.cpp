/*
    The check of an opened node's identity: the kernel's answer for a file
    that is no hidraw node, and the verdict for each answer a node can give.
*/
#include "HidrawIdentity.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

namespace
{
    hidraw::RawIdentity answer;

    bool answerWith (int, hidraw::RawIdentity& identity, int&)
    {
        identity = answer;
        return true;
    }

    struct QueryReplaced
    {
        QueryReplaced() { hidraw::setIdentityQuery (&answerWith); }
        ~QueryReplaced() { hidraw::setIdentityQuery (nullptr); }
    };
}

TEST (HidrawIdentity, AFileThatIsNoHidrawNodeIsRefusedWithTheKernelsReason)
{
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);

    hidraw::RawIdentity id;
    int error = 0;
    EXPECT_FALSE (hidraw::queryIdentity (fds[0], id, error));
    EXPECT_EQ (error, ENOTTY);

    const auto why = hidraw::checkOpenedNode (fds[0], "/dev/hidraw9");
    EXPECT_NE (why.find ("/dev/hidraw9 does not say which device it is"), std::string::npos) << why;
    EXPECT_NE (why.find (std::strerror (ENOTTY)), std::string::npos) << why;

    ::close (fds[0]);
    ::close (fds[1]);
}

TEST (HidrawIdentity, OnlyAUsbDeviceWithTheControllersIdsIsTaken)
{
    const QueryReplaced replaced;
    const uint16_t vid = VRQ_USB_VENDOR_ID, pid = VRQ_USB_PRODUCT_ID;

    struct Row
    {
        hidraw::RawIdentity id;
        const char* said; // empty: taken
    };

    const Row rows[] = {
        { { BUS_USB, vid, pid }, "" },
        { { BUS_USB, (uint16_t) (vid ^ 0x1000), pid }, "reports USB " },
        { { BUS_USB, vid, (uint16_t) (pid + 1) }, "reports USB " },
        { { BUS_BLUETOOTH, vid, pid }, "reports bus 5 " },
        { { BUS_VIRTUAL, vid, pid }, "reports bus 6 " },
    };

    for (const auto& row : rows)
    {
        answer = row.id;
        const auto why = hidraw::checkOpenedNode (0, "/dev/hidraw3");
        SCOPED_TRACE (why);

        if (*row.said == 0)
        {
            EXPECT_TRUE (why.empty());
            continue;
        }

        EXPECT_EQ (why.rfind ("/dev/hidraw3 " + std::string (row.said), 0), 0u);
        EXPECT_NE (why.find ("not taken"), std::string::npos);
    }
}
