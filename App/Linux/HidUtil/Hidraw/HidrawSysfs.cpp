/*
 * Reads a hidraw node's identity and USB location from a sysfs tree whose root is passed in, so a
 * small tree can stand in for /sys. listNodes walks <root>/class/hidraw and calls
 * readNodeAttributes on each entry. That call resolves the entry to its real directory, takes the
 * node's number and dev attribute, reads bus, vendor and product from the uevent of the HID device
 * two levels up, then climbs to the nearest USB device directory for release, bus number, port
 * path and interface. Entries that are not a hidraw node under a HID device are skipped, and the
 * rest are sorted with isBefore so the order stays stable from run to run.
 */
#include "HidrawSysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <tuple>

namespace hidraw
{
    namespace fs = std::filesystem;

    namespace
    {
        // Drops a trailing newline, carriage return or spaces. Returns false for a missing file or
        // one with no line.
        bool readFirstLine (const fs::path& file, std::string& line)
        {
            std::ifstream in (file);

            if (! in || ! std::getline (in, line))
                return false;

            while (! line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
                line.pop_back();

            return true;
        }

        // Succeeds only when strtoul consumes the whole text without setting errno. errno is
        // cleared first so that an older error is not read as this one, and "12x" fails at its
        // last character.
        bool parseNumber (const std::string& text, int base, unsigned long& value)
        {
            if (text.empty())
                return false;

            char* end = nullptr;
            errno = 0;
            value = std::strtoul (text.c_str(), &end, base);
            return errno == 0 && end != nullptr && *end == '\0';
        }

        bool readNumber (const fs::path& file, int base, unsigned long& value)
        {
            std::string line;
            return readFirstLine (file, line) && parseNumber (line, base, value);
        }

        /** HID_ID=0003:00001209:00000001 from the HID device's uevent. */
        bool readHidId (const fs::path& hidDevice, NodeAttributes& result)
        {
            std::ifstream in (hidDevice / "uevent");
            std::string line;
            const std::string key = "HID_ID=";

            while (std::getline (in, line))
            {
                if (line.compare (0, key.size(), key) != 0)
                    continue;

                // The fields are hex: "0003:0000abcd:00000002" gives bus 3, vendor 0xabcd and
                // product 2. A missing colon or a bad field fails the whole node.
                std::istringstream fields (line.substr (key.size()));
                std::string bus, vendor, product;
                unsigned long b = 0, v = 0, p = 0;

                if (! std::getline (fields, bus, ':') || ! std::getline (fields, vendor, ':') || ! std::getline (fields, product)
                    || ! parseNumber (bus, 16, b) || ! parseNumber (vendor, 16, v) || ! parseNumber (product, 16, p))
                    return false;

                // Only the low 16 bits of each field are kept.
                result.busType = (uint16_t) (b & 0xFFFF);
                result.vendorId = (uint16_t) (v & 0xFFFF);
                result.productId = (uint16_t) (p & 0xFFFF);
                return true;
            }

            // Neither an unreadable uevent nor a uevent without HID_ID gives an identity.
            return false;
        }

        /** The node's dev attribute: "243:3". */
        uint64_t readDeviceNumber (const fs::path& node)
        {
            std::string line;
            // A missing file or a line without a colon leaves colon at npos, so the function
            // returns 0, the value for an unknown device number.
            const auto colon = readFirstLine (node / "dev", line) ? line.find (':') : std::string::npos;
            unsigned long major = 0, minor = 0;

            if (colon == std::string::npos || ! parseNumber (line.substr (0, colon), 10, major) || ! parseNumber (line.substr (colon + 1), 10, minor)
                || major > 0xFFFFFFFFul || minor > 0xFFFFFFFFul)
                return 0;

            // Parts wider than 32 bits were refused above. makedev builds the same encoding that
            // fstat reports in st_rdev, which checkOpenedNode compares against.
            return (uint64_t) makedev ((unsigned) major, (unsigned) minor);
        }

        // Returns N from "hidrawN", capped at 1000000 so it fits an int. Any other name gives -1.
        int nodeNumberOf (const std::string& name)
        {
            const std::string prefix = "hidraw";
            unsigned long n = 0;

            if (name.compare (0, prefix.size(), prefix) == 0 && parseNumber (name.substr (prefix.size()), 10, n))
                return (int) std::min (n, 1000000UL);

            return -1;
        }

        /** Walks up from the HID device to the USB device above it. */
        void readUsbAncestor (const fs::path& hidDevice, NodeAttributes& result)
        {
            std::error_code error;
            fs::path child = hidDevice;

            // Starts at the HID device's parent and stops at the filesystem root. child trails one
            // level behind, so when dir is the USB device, child is the directory just below it,
            // where bInterfaceNumber is read.
            for (auto dir = hidDevice.parent_path(); ! dir.empty() && dir != dir.parent_path(); child = dir, dir = dir.parent_path())
            {
                // The first directory upward that has both idVendor and bcdDevice is taken as the
                // USB device.
                if (! fs::exists (dir / "idVendor", error) || ! fs::exists (dir / "bcdDevice", error))
                    continue;

                unsigned long value = 0;

                if (readNumber (dir / "bcdDevice", 16, value))
                    result.releaseNumber = (uint16_t) (value & 0xFFFF);

                if (readNumber (dir / "busnum", 10, value))
                    result.busNumber = (int) std::min (value, 100000UL);

                std::string devpath;

                if (readFirstLine (dir / "devpath", devpath))
                    result.portPath = parsePortPath (devpath);

                // Read in base 16 and capped at 1000. If the read fails, interfaceNumber stays -1.
                if (readNumber (child / "bInterfaceNumber", 16, value))
                    result.interfaceNumber = (int) std::min (value, 1000UL);

                // Set even when some attributes could not be read; those keep their defaults of 0,
                // -1 or empty.
                result.isUsb = true;
                return;
            }
        }
    }

    // "1.4.2" gives {1, 4, 2}. A part that is empty, not decimal or above 255 empties the whole
    // result, so "1..2" gives {}.
    std::vector<int> parsePortPath (const std::string& devpath)
    {
        std::vector<int> ports;
        std::istringstream parts (devpath);
        std::string part;

        while (std::getline (parts, part, '.'))
        {
            unsigned long port = 0;

            if (! parseNumber (part, 10, port) || port > 255)
                return {};

            ports.push_back ((int) port);
        }

        return ports;
    }

    bool readNodeAttributes (const std::string& syspath, const std::string& devnode, NodeAttributes& result)
    {
        // Cleared first, so a false return leaves no attributes from an earlier node in result.
        result = {};
        result.syspath = syspath;

        std::error_code error;
        // The class entry is a symlink. canonical resolves it to the real device directory, so the
        // parent steps below follow the device hierarchy.
        const auto node = fs::canonical (syspath, error);

        if (error)
            return false;

        const auto name = node.filename().string();
        result.nodeNumber = nodeNumberOf (name);
        result.devnode = devnode.empty() ? "/dev/" + name : devnode;
        result.deviceNumber = readDeviceNumber (node);

        // <hid device>/hidraw/hidrawN
        const auto hidDevice = node.parent_path().parent_path();

        // The resolved path must end in hidraw/<name>. Otherwise two steps up would not reach a
        // HID device.
        if (node.parent_path().filename() != "hidraw" || ! readHidId (hidDevice, result))
            return false;

        readUsbAncestor (hidDevice, result);
        return true;
    }

    bool isBefore (const NodeAttributes& a, const NodeAttributes& b)
    {
        // Compared as tuples: USB nodes come before the rest, then bus number, then port path
        // element by element (so {1} comes before {1, 2}), then interface and node number. The
        // sysfs path breaks any remaining tie, so no two distinct entries compare equal.
        return std::make_tuple (a.isUsb ? 0 : 1, a.busNumber, a.portPath, a.interfaceNumber, a.nodeNumber, a.syspath)
             < std::make_tuple (b.isUsb ? 0 : 1, b.busNumber, b.portPath, b.interfaceNumber, b.nodeNumber, b.syspath);
    }

    void sortByLocation (std::vector<NodeAttributes>& nodes)
    {
        std::sort (nodes.begin(), nodes.end(), isBefore);
    }

    std::vector<NodeAttributes> listNodes (const std::string& sysfsRoot)
    {
        std::vector<NodeAttributes> nodes;
        std::error_code error;

        // An unreadable directory ends the walk, keeping what was read so far, which may be
        // nothing.
        for (fs::directory_iterator it (fs::path (sysfsRoot) / "class" / "hidraw", error), end; ! error && it != end; it.increment (error))
        {
            NodeAttributes attributes;

            if (readNodeAttributes (it->path().string(), {}, attributes))
                nodes.push_back (std::move (attributes));
        }

        sortByLocation (nodes);
        return nodes;
    }

    bool isUsbHid (const NodeAttributes& node)
    {
        constexpr uint16_t busUsb = 0x0003;
        // Both conditions must hold: bus type 3 in HID_ID and a USB device directory found above
        // the node.
        return node.busType == busUsb && node.isUsb;
    }

    std::string describeUnopenableNode (const std::string& devnode, int error)
    {
        const auto line = "VRQ-4700PZW controller found at " + devnode + " but it cannot be opened (" + std::strerror (error) + ")";

        // Only permission errors get the access hint that remedy() appends; any other error
        // returns the first line alone.
        if (error != EACCES && error != EPERM)
            return line;

        return line + ": this user has no access. " + deviceaccess::remedy();
    }
}
