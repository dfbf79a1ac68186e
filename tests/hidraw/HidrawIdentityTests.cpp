/*
    The check of an opened node's identity: the kernel's answer for a file
    that is no hidraw node, and the verdict for each answer a node can give
    and for a node that is not the one listed.
*/
#include "HidrawIdentity.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

    const auto why = hidraw::checkOpenedNode (fds[0], "/dev/hidraw9", 0);
    EXPECT_NE (why.find ("/dev/hidraw9 does not say which device it is"), std::string::npos) << why;
    EXPECT_NE (why.find (std::strerror (ENOTTY)), std::string::npos) << why;

    ::close (fds[0]);
    ::close (fds[1]);
}

TEST (HidrawIdentity, OnlyTheListedNodeOfAUsbDeviceWithTheControllersIdsIsTaken)
{
    const QueryReplaced replaced;
    const uint16_t vid = VRQ_USB_VENDOR_ID, pid = VRQ_USB_PRODUCT_ID;

    // A character device stands in for the opened node; the listed device
    // number is its own, another one, or none.
    const int node = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE (node, 0);
    struct stat info = {};
    ASSERT_EQ (::fstat (node, &info), 0);
    const auto own = (uint64_t) info.st_rdev;
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);

    struct Row
    {
        hidraw::RawIdentity id;
        int fd;
        uint64_t listed;
        const char* said; // empty: taken
    };

    const Row rows[] = {
        { { BUS_USB, vid, pid }, node, own, "" },
        { { BUS_USB, (uint16_t) (vid ^ 0x1000), pid }, node, own, "reports USB " },
        { { BUS_USB, vid, (uint16_t) (pid + 1) }, node, own, "reports USB " },
        { { BUS_BLUETOOTH, vid, pid }, node, own, "reports bus 5 " },
        { { BUS_VIRTUAL, vid, pid }, node, own, "reports bus 6 " },
        // The right answer from another node than the one listed.
        { { BUS_USB, vid, pid }, node, (uint64_t) makedev (243, 3), "is device 1:3 once opened, not the listed device 243:3" },
        { { BUS_USB, vid, pid }, node, 0, "is device 1:3 once opened, not the listed device (it has no device number)" },
        { { BUS_USB, vid, pid }, fds[0], own, "is no device node once opened" },
    };

    for (const auto& row : rows)
    {
        answer = row.id;
        const auto why = hidraw::checkOpenedNode (row.fd, "/dev/hidraw3", row.listed);
        SCOPED_TRACE (why);

        if (*row.said == 0)
        {
            EXPECT_TRUE (why.empty());
            continue;
        }

        EXPECT_EQ (why.rfind ("/dev/hidraw3 " + std::string (row.said), 0), 0u);
        EXPECT_NE (why.find ("not taken"), std::string::npos);
    }

    for (int fd : { node, fds[0], fds[1] })
        ::close (fd);
}
