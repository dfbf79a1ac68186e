/*
    The hidraw backend's reading of sysfs, against a small fake sysfs tree
    laid out like the kernel's.
*/
#include "HidrawSysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace
{
    // Zero-padded lowercase hex, at least digits wide: hex (0x1209, 4) is "1209", hex (3, 2) is
    // "03"; wider values are not cut.
    std::string hex (unsigned value, int digits)
    {
        char text[16];
        std::snprintf (text, sizeof (text), "%0*x", digits, value);
        return text;
    }

    // A throwaway directory laid out like /sys: device directories under devices/, and
    // class/hidraw holding one symlink per node, which is the path the reader is given.
    class FakeSysfs
    {
    public:
        FakeSysfs()
        {
            char pattern[] = "/tmp/vrq-sysfs-XXXXXX";
            // mkdtemp fills in the X's, so each instance gets a directory of its own.
            root = ::mkdtemp (pattern);
            fs::create_directories (root / "class" / "hidraw");
        }

        ~FakeSysfs()
        {
            std::error_code ignored;
            // The error_code overload keeps the destructor from throwing.
            fs::remove_all (root, ignored);
        }

        static void write (const fs::path& file, const std::string& text)
        {
            fs::create_directories (file.parent_path());
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before the next call.
            std::ofstream (file) << text;
        }

        /** A hidraw node of a USB HID interface: bus, port path (devpath),
            interface, identifiers, bcdDevice text and node number. */
        fs::path addUsb (int bus, const std::string& devpath, int interface, uint16_t vid, uint16_t pid,
                         const std::string& bcd, int node)
        {
            // Named as the kernel names USB devices: bus 3 with devpath "2.4" is "3-2.4", below
            // usb3.
            const auto usbName = std::to_string (bus) + "-" + devpath;
            const auto usb = root / "devices" / "pci0000:00" / "0000:00:14.0" / ("usb" + std::to_string (bus)) / usbName;
            write (usb / "idVendor", hex (vid, 4) + "\n");
            write (usb / "idProduct", hex (pid, 4) + "\n");
            write (usb / "bcdDevice", bcd + "\n");
            write (usb / "busnum", std::to_string (bus) + "\n");
            write (usb / "devpath", devpath + "\n");

            // The interface directory, e.g. "3-2.4:1.1", with its number as two hex digits.
            const auto intf = usb / (usbName + ":1." + std::to_string (interface));
            write (intf / "bInterfaceNumber", hex ((unsigned) interface, 2) + "\n");

            return addHid (intf, 0x0003, vid, pid, node);
        }

        /** A hidraw node of a HID device on another bus (I2C). */
        fs::path addI2c (uint16_t vid, uint16_t pid, int node)
        {
            // Bus type 0x0018 below a platform path with no USB attributes on the way up.
            return addHid (root / "devices" / "platform" / "i2c-0" / "i2c-ELAN0001:00", 0x0018, vid, pid, node);
        }

        fs::path addHid (const fs::path& parent, unsigned busType, uint16_t vid, uint16_t pid, int node,
                         const std::string& uevent = {})
        {
            // Named bus:vendor:product.instance, e.g. "0003:1209:0001.0005".
            const auto hid = parent / (hex (busType, 4) + ":" + hex (vid, 4) + ":" + hex (pid, 4) + "." + hex ((unsigned) node, 4));
            // The default uevent carries HID_ID with eight-digit IDs; a given uevent replaces the
            // whole file.
            write (hid / "uevent", uevent.empty() ? "DRIVER=hid-generic\nHID_ID=" + hex (busType, 4) + ":" + hex (vid, 8) + ":" + hex (pid, 8)
                                                        + "\nHID_NAME=Test device\n"
                                                  : uevent);

            const auto name = "hidraw" + std::to_string (node);
            const auto dir = hid / "hidraw" / name;
            // The major number 243 is fixed; the minor is the node number.
            write (dir / "dev", "243:" + std::to_string (node) + "\n");
            // create_symlink throws if the name exists, so node numbers must differ within one
            // FakeSysfs.
            fs::create_symlink (dir, root / "class" / "hidraw" / name);
            return root / "class" / "hidraw" / name;
        }

        fs::path root;
    };
}

TEST (HidrawSysfs, ReadsIdentifiersReleaseAndLocation)
{
    FakeSysfs sys;
    const auto usbNode = sys.addUsb (3, "2.4", 1, 0x1209, 0x0001, "0123", 5);
    const auto i2cNode = sys.addI2c (0x04F3, 0x2A3B, 7);

    hidraw::NodeAttributes usb;
    ASSERT_TRUE (hidraw::readNodeAttributes (usbNode.string(), {}, usb));
    EXPECT_EQ (usb.syspath, usbNode.string());
    // No devnode given, so it is built from the node's name.
    EXPECT_EQ (usb.devnode, "/dev/hidraw5");
    EXPECT_EQ (usb.busType, 3);
    EXPECT_EQ (usb.vendorId, 0x1209);
    EXPECT_EQ (usb.productId, 0x0001);
    // The bcdDevice text is read as hex: "0123" is 0x0123.
    EXPECT_EQ (usb.releaseNumber, 0x0123);
    EXPECT_TRUE (usb.isUsb);
    EXPECT_EQ (usb.busNumber, 3);
    EXPECT_EQ (usb.portPath, (std::vector<int> { 2, 4 }));
    EXPECT_EQ (usb.interfaceNumber, 1);
    EXPECT_EQ (usb.nodeNumber, 5);
    // From the dev file's "243:5".
    EXPECT_EQ (usb.deviceNumber, (uint64_t) makedev (243, 5));

    hidraw::NodeAttributes i2c;
    // A devnode given is used as it is.
    ASSERT_TRUE (hidraw::readNodeAttributes (i2cNode.string(), "/dev/custom", i2c));
    EXPECT_EQ (i2c.devnode, "/dev/custom");
    EXPECT_EQ (i2c.busType, 0x18);
    EXPECT_EQ (i2c.vendorId, 0x04F3);
    EXPECT_EQ (i2c.productId, 0x2A3B);
    // No bcdDevice above an I2C device, so the release is 0.
    EXPECT_EQ (i2c.releaseNumber, 0);
    EXPECT_FALSE (i2c.isUsb);
}

TEST (HidrawSysfs, ListsNodesInLocationOrder)
{
    FakeSysfs sys;
    // Made in an order unlike the location order.
    sys.addI2c (0x1111, 0x0001, 0);
    sys.addUsb (2, "1", 0, 0x1209, 0x0001, "0100", 1);
    sys.addUsb (1, "3", 0, 0x1209, 0x0001, "0100", 2);
    sys.addUsb (1, "2.4", 0, 0x1209, 0x0001, "0100", 3);
    sys.addUsb (1, "2", 1, 0x1209, 0x0001, "0100", 4);
    sys.addUsb (1, "10", 0, 0x1209, 0x0001, "0100", 6);
    // usb9/9-1 has no idVendor, busnum or devpath, so this counts as non-USB despite its bus type
    // and path.
    sys.addHid (sys.root / "devices" / "usb9" / "9-1" / "9-1:1.0", 3, 0x1209, 1, 8); // no USB attributes above: not USB

    // Port 2 with two interfaces: interface 0 first.
    const auto intf0 = sys.root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2" / "1-2:1.0";
    // addHid writes no bInterfaceNumber, so it is written here; this interface shares the 1-2
    // device that node 4's addUsb made.
    FakeSysfs::write (intf0 / "bInterfaceNumber", "00\n");
    sys.addHid (intf0, 3, 0x1209, 0x0001, 5);

    const auto nodes = hidraw::listNodes (sys.root.string());
    std::vector<int> order;

    for (auto& n : nodes)
        order.push_back (n.nodeNumber);

    // 1-2 if0, 1-2 if1, 1-2.4, 1-3, 1-10, 2-1, then non-USB by node number.
    EXPECT_EQ (order, (std::vector<int> { 5, 4, 3, 2, 6, 1, 0, 8 }));
}

TEST (HidrawSysfs, SkipsWhatIsNoHidrawNodeOfAHidDevice)
{
    FakeSysfs sys;
    // Its bcdDevice "zz" is not hex, yet the node is still listed.
    sys.addUsb (1, "1", 0, 0x1209, 0x0001, "zz", 1); // unreadable release: listed with 0

    const auto parent = sys.root / "devices" / "platform" / "bad";
    // The directory names are well formed, so only the uevent differs between these three.
    sys.addHid (parent / "a", 3, 1, 1, 2, "DRIVER=hid-generic\n");                  // no HID_ID
    sys.addHid (parent / "b", 3, 1, 1, 3, "HID_ID=0003:nothex:00000001\n");         // malformed
    sys.addHid (parent / "c", 3, 1, 1, 4, "HID_ID=0003:00001209\n");                // too short

    // A dev file outside a hidraw/ directory is not taken as a node.
    FakeSysfs::write (sys.root / "devices" / "misc" / "hidraw9" / "dev", "243:9\n"); // not below hidraw/
    fs::create_symlink (sys.root / "devices" / "misc" / "hidraw9", sys.root / "class" / "hidraw" / "hidraw9");
    // A link to nothing is skipped rather than failing the whole listing.
    fs::create_symlink (sys.root / "nowhere", sys.root / "class" / "hidraw" / "hidraw10"); // dangling

    const auto nodes = hidraw::listNodes (sys.root.string());
    ASSERT_EQ (nodes.size(), 1u);
    EXPECT_EQ (nodes[0].nodeNumber, 1);
    EXPECT_EQ (nodes[0].releaseNumber, 0);

    // A missing sysfs root yields an empty list, not an error.
    EXPECT_TRUE (hidraw::listNodes ((sys.root / "missing").string()).empty());

    hidraw::NodeAttributes attributes;
    EXPECT_FALSE (hidraw::readNodeAttributes ((sys.root / "missing").string(), {}, attributes));
}

TEST (HidrawSysfs, PortPaths)
{
    struct Case
    {
        const char* text;
        std::vector<int> ports;
    };

    // A port path is dot-separated decimal numbers up to 255; any bad part, or empty text, gives
    // an empty vector.
    const Case cases[] = {
        { "2", { 2 } }, { "2.3.1", { 2, 3, 1 } }, { "10.255", { 10, 255 } },
        { "", {} }, { "2..3", {} }, { "a", {} }, { "2.x", {} }, { "256", {} }, { "-1", {} },
    };

    for (auto& c : cases)
        EXPECT_EQ (hidraw::parsePortPath (c.text), c.ports) << '"' << c.text << '"';
}

TEST (HidrawSysfs, TheAccessMessageNamesTheNodeAndTheRule)
{
    const auto line = hidraw::describeUnopenableNode ("/dev/hidraw3", EACCES);
    EXPECT_NE (line.find ("/dev/hidraw3"), std::string::npos);
    EXPECT_NE (line.find (hidraw::udevRuleName), std::string::npos);
    EXPECT_NE (line.find (std::strerror (EACCES)), std::string::npos);
    // The message is one line, with no newline.
    EXPECT_EQ (line.find ('\n'), std::string::npos);
}

TEST (HidrawSysfs, OnlyUsbHidDevicesAreCandidates)
{
    struct Case
    {
        const char* name;
        std::function<fs::path (FakeSysfs&)> make;
        bool candidate;
    };

    const auto virtualParent = [] (FakeSysfs& s) { return s.root / "devices" / "virtual" / "misc" / "uhid"; };
    // Each case asks for both: a USB bus type in the node and USB attributes above it; one without
    // the other is no candidate.
    const Case cases[] = {
        { "USB", [] (FakeSysfs& s) { return s.addUsb (1, "2", 0, 0x1209, 0x0001, "0100", 1); }, true },
        { "Bluetooth, same IDs", [] (FakeSysfs& s) { return s.addHid (s.root / "devices" / "virtual" / "bt" / "hci0", 0x0005, 0x1209, 0x0001, 2); }, false },
        { "virtual, same IDs", [&] (FakeSysfs& s) { return s.addHid (virtualParent (s), 0x0006, 0x1209, 0x0001, 3); }, false },
        { "claims USB, nothing USB above", [&] (FakeSysfs& s) { return s.addHid (virtualParent (s), 0x0003, 0x1209, 0x0001, 4); }, false },
        { "I2C", [] (FakeSysfs& s) { return s.addI2c (0x1209, 0x0001, 5); }, false },
        { "USB ancestor, bus type not USB", [] (FakeSysfs& s) {
             // Only makes the USB device 1-3 exist above; the node it returns is not the one
             // checked.
             s.addUsb (1, "3", 0, 0x1209, 0x0002, "0100", 6); // the USB device above
             const auto intf = s.root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-3" / "1-3:1.1";
             return s.addHid (intf, 0x0005, 0x1209, 0x0001, 7);
         },
          false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh tree per case, so node numbers may repeat across cases.
        FakeSysfs sys;
        hidraw::NodeAttributes node;
        ASSERT_TRUE (hidraw::readNodeAttributes (c.make (sys).string(), {}, node));
        EXPECT_EQ (hidraw::isUsbHid (node), c.candidate);
    }
}

TEST (HidrawSysfs, TheOpenFailureNamesItsCauseAndOnlyMissingAccessNamesTheRule)
{
    struct Case
    {
        int error;
        bool namesRule;
    };

    const Case cases[] = { { EACCES, true }, { EPERM, true }, { ENXIO, false }, { ENODEV, false }, { ENOENT, false }, { EMFILE, false }, { EIO, false } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::strerror (c.error));
        const auto line = hidraw::describeUnopenableNode ("/dev/hidraw3", c.error);
        EXPECT_NE (line.find ("/dev/hidraw3"), std::string::npos);
        EXPECT_NE (line.find (std::string ("(") + std::strerror (c.error) + ")"), std::string::npos);
        // Only EACCES and EPERM point to the udev rule; every other error just names its cause.
        EXPECT_EQ (line.find (hidraw::udevRuleName) != std::string::npos, c.namesRule);
        EXPECT_EQ (line.find ('\n'), std::string::npos);
    }
}
