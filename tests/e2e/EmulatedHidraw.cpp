/*
 * Builds a fake hidraw world for end-to-end tests: enterEmulatedSystem moves the process into
 * private mount and network namespaces with tmpfs-backed /dev, /run and /sys, then gives up the
 * DAC override capabilities. EmulatedHost then creates /dev/hidrawN nodes as bind-mounted pty
 * slaves, writes matching sysfs trees, and sends libudev-format netlink events for add and remove.
 * While a host exists, it also answers the device layer's identity query for its ptys.
 * PtyTransport plugs one node at a time for the virtual controller. A writer thread injects each
 * queued input report into the slave's input queue and waits until it is read, while receive cuts
 * the host's writes at the master into 65-byte frames.
 */
#include "EmulatedHidraw.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace e2e
{
    namespace fs = std::filesystem;

    // main overwrites this only when tests are run rather than listed, so a listing run keeps this
    // text.
    std::string systemError = "the emulated system was not set up";

    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Default major for a node's listed device number; it is used when no pty slave's own
        // number is known, such as for socket nodes.
        constexpr int hidrawMajor = 243;
        constexpr size_t inputReportSize = 64;
        constexpr size_t outputFrameSize = 65; // report-ID byte + 64

        // Reads errno, so it must be called straight after the failing call, before anything else
        // can change errno.
        std::string failed (const std::string& what)
        {
            return what + ": " + std::strerror (errno);
        }

        // digits is the minimum width, zero-padded: hex (0x100, 4) gives "0100", and hex (0x100,
        // 1) gives "100"; 16 bytes fit any 32-bit value.
        std::string hex (unsigned value, int digits)
        {
            char text[16];
            std::snprintf (text, sizeof (text), "%0*X", digits, value);
            return text;
        }

        // Creates the missing parent directories first, so a sysfs attribute can be written into a
        // tree that does not exist yet; the file is truncated each time.
        void write (const fs::path& file, const std::string& text)
        {
            fs::create_directories (file.parent_path());
            std::ofstream (file) << text;
        }

        // Any old entry at name is removed first, because create_symlink throws when the name
        // already exists, which would happen when a node number or USB port is reused.
        void link (const fs::path& target, const fs::path& name)
        {
            fs::create_directories (name.parent_path());
            std::error_code ignored;
            fs::remove (name, ignored);
            fs::create_symlink (target, name);
        }

        // Clears the two capabilities from the effective, permitted and inheritable sets. Once
        // they are gone from permitted they cannot be regained, so file modes then govern every
        // later open. Returns an empty string on success.
        std::string dropAccessOverride()
        {
            __user_cap_header_struct header {};
            __user_cap_data_struct data[2] {};
            header.version = _LINUX_CAPABILITY_VERSION_3;

            if (::syscall (SYS_capget, &header, data) != 0)
                return failed ("capget");

            for (const int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH })
            {
                // Each capability is bit cap % 32 of word cap / 32; both capabilities cleared here
                // are below 32, so only data[0] changes.
                const auto bit = 1u << (cap % 32);
                data[cap / 32].effective &= ~bit;
                data[cap / 32].permitted &= ~bit;
                data[cap / 32].inheritable &= ~bit;
            }

            if (::syscall (SYS_capset, &header, data) != 0)
                return failed ("capset");

            return {};
        }

        /** MurmurHash2 with seed 0, as libudev hashes a subsystem name. */
        uint32_t murmurHash2 (const std::string& text)
        {
            const uint32_t m = 0x5bd1e995;
            auto len = (uint32_t) text.size();
            uint32_t h = len;
            const auto* data = (const unsigned char*) text.data();

            // Mixes four bytes at a time, read in host byte order; the 1 to 3 bytes left over are
            // folded in by the switch below.
            while (len >= 4)
            {
                uint32_t k;
                std::memcpy (&k, data, 4);
                k *= m;
                k ^= k >> 24;
                k *= m;
                h *= m;
                h ^= k;
                data += 4;
                len -= 4;
            }

            switch (len)
            {
                case 3:
                    h ^= (uint32_t) data[2] << 16;
                    [[fallthrough]];
                case 2:
                    h ^= (uint32_t) data[1] << 8;
                    [[fallthrough]];
                case 1:
                    h ^= data[0];
                    h *= m;
                    break;
                default:
                    break;
            }

            // Final avalanche; the result is stored big-endian in the event header by sendEvent.
            h ^= h >> 13;
            h *= m;
            h ^= h >> 15;
            return h;
        }

        // Port 1 gives .../usb1/1-1; the same port always maps to the same directory, so two nodes
        // on one port share it.
        fs::path usbDeviceDir (int port)
        {
            return fs::path ("/sys/devices/pci0000:00/0000:00:14.0/usb1") / ("1-" + std::to_string (port));
        }

        // Directory name is bus:vendor:product.instance in hex, with instance = number + 1. For
        // example, bus 3, vendor 0x1234, product 0x5678, node 0 gives "0003:1234:5678.0001" under
        // .../1-1/1-1:1.0. Any bus other than 3 goes under the virtual uhid directory with no USB
        // parents.
        fs::path hidDeviceDir (const NodeSpec& layout)
        {
            const auto name = hex (layout.busType, 4) + ":" + hex (layout.vendorId, 4) + ":" + hex (layout.productId, 4) + "." + hex ((unsigned) layout.number + 1, 4);

            if (layout.busType != 3)
                return fs::path ("/sys/devices/virtual/misc/uhid") / name;

            const auto usb = usbDeviceDir (layout.usbPort);
            return usb / (usb.filename().string() + ":1.0") / name;
        }
    }

    //==============================================================================
    std::string enterEmulatedSystem()
    {
        // The network namespace gives a netlink uevent group that only this process uses, so its
        // events reach only its own libudev monitor.
        if (::unshare (CLONE_NEWNS | CLONE_NEWNET) != 0)
            return failed ("cannot enter a private mount and network namespace (unshare; the end-to-end tests need root)");

        // Recursive private propagation keeps the tmpfs mounts below from leaking back into the
        // parent namespace.
        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failed ("cannot make the mounts private");

        // /dev: the usual devices and a private devpts for the nodes' ptys.
        if (::mount ("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return failed ("cannot mount a tmpfs on /dev");

        // Character devices of major 1 with these minors. The chmod after mknod sets 0666
        // regardless of the umask that mknod applies.
        const struct
        {
            const char* name;
            unsigned minor;
        } devices[] = { { "/dev/null", 3 }, { "/dev/zero", 5 }, { "/dev/full", 7 }, { "/dev/random", 8 }, { "/dev/urandom", 9 } };

        for (auto& d : devices)
            if (::mknod (d.name, S_IFCHR | 0666, makedev (1, d.minor)) != 0 || ::chmod (d.name, 0666) != 0)
                return failed (std::string ("cannot make ") + d.name);

        // newinstance gives a devpts separate from the host's, and the /dev/ptmx symlink makes
        // posix_openpt allocate from it. ptmxmode=0666 lets the process open it once DAC override
        // is gone.
        if (::mkdir ("/dev/pts", 0755) != 0
            || ::mount ("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0600") != 0
            || ::symlink ("pts/ptmx", "/dev/ptmx") != 0)
            return failed ("cannot mount a private devpts");

        if (::mkdir ("/dev/shm", 01777) != 0 || ::mount ("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID, "mode=1777") != 0)
            return failed ("cannot mount /dev/shm");

        // /run with the device manager's control socket standing in: without
        // it (and without devtmpfs on /dev) libudev's monitor joins no group.
        if (::mount ("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return failed ("cannot mount a tmpfs on /run");

        // Errors from create_directories are ignored here; a missing directory makes the later
        // write or mount fail instead.
        std::error_code error;
        fs::create_directories ("/run/udev", error);
        write ("/run/udev/control", "");

        // /sys: a fake sysfs, which libudev accepts with this variable set.
        if (::mount ("tmpfs", "/sys", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return failed ("cannot mount a tmpfs on /sys");

        // Empty bus and class directories that add later fills with links.
        for (const char* dir : { "/sys/bus/usb/devices", "/sys/bus/hid/devices", "/sys/class/hidraw", "/sys/devices/virtual" })
            fs::create_directories (dir, error);

        ::setenv ("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1);
        // Runs last, so every mount, mknod and file above is made while access checks are still
        // overridden.
        return dropAccessOverride();
    }

    //==============================================================================
    namespace
    {
        // answerIdentity is a plain static function handed to hidraw as a callback, so it finds
        // the current host through this global; the mutex orders it against construction and
        // destruction.
        std::mutex activeHostLock;
        EmulatedHost* activeHost = nullptr;
    }

    EmulatedHost::EmulatedHost()
    {
        // If the socket cannot be made, netlinkFd stays -1 and every sendEvent returns false.
        netlinkFd = ::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);

        const std::lock_guard<std::mutex> guard (activeHostLock);
        activeHost = this;
        // Installed under activeHostLock, so a query can never see the callback set while
        // activeHost is still null.
        hidraw::setIdentityQuery (&EmulatedHost::answerIdentity);
    }

    // error is preset to ENOTTY, so every false return reports what the kernel gives a file that
    // is not a hidraw node. Lookup is by the opened file's device number, which for a pty is the
    // slave's st_rdev recorded in add. Locks are taken global first, then host.
    bool EmulatedHost::answerIdentity (int fd, hidraw::RawIdentity& identity, int& error)
    {
        struct stat info = {};
        error = ENOTTY;

        if (::fstat (fd, &info) != 0 || ! S_ISCHR (info.st_mode))
            return false;

        const std::lock_guard<std::mutex> guard (activeHostLock);

        if (activeHost == nullptr)
            return false;

        // Nested under activeHostLock; the destructor clears activeHost under that same lock, so
        // the host cannot be destroyed during the lookup.
        const std::lock_guard<std::recursive_mutex> hostGuard (activeHost->lock);
        const auto it = activeHost->identities.find (info.st_rdev);

        if (it == activeHost->identities.end())
            return false;

        identity = it->second;
        return true;
    }

    // The callback is detached before nodes are torn down, so no query reaches a host being
    // destroyed.
    EmulatedHost::~EmulatedHost()
    {
        {
            const std::lock_guard<std::mutex> guard (activeHostLock);
            hidraw::setIdentityQuery (nullptr);
            activeHost = nullptr;
        }

        for (auto it = nodes.begin(); it != nodes.end();)
        {
            // The iterator is advanced before remove, because remove erases that map entry and
            // would invalidate it.
            const int number = (it++)->first;
            remove (number);
        }

        if (netlinkFd >= 0)
            ::close (netlinkFd);
    }

    // Pure string building with no lock or lookup, so it also names nodes that do not exist.
    std::string EmulatedHost::devnode (int number) const
    {
        return "/dev/hidraw" + std::to_string (number);
    }

    // Returns an empty string for an unknown node. For USB node 0 on port 1, this gives
    // .../usb1/1-1/1-1:1.0/0003:VVVV:PPPP.0001/hidraw/hidraw0. The mutex is recursive because
    // sendEvent calls this while already holding it.
    std::string EmulatedHost::syspath (int number) const
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        const auto it = nodes.find (number);

        if (it == nodes.end())
            return {};

        return (hidDeviceDir (it->second) / "hidraw" / ("hidraw" + std::to_string (number))).string();
    }

    // Holds the recursive lock throughout, so sendEvent at the end re-enters it. slaveFd is reset
    // first, so a socket node or an early failure leaves it -1.
    int EmulatedHost::add (const NodeSpec& layout, int& slaveFd, bool announce)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        slaveFd = -1;
        nodes[layout.number] = layout;
        const auto name = "hidraw" + std::to_string (layout.number);
        const auto node = devnode (layout.number);
        int master = -1;
        // Default listed number for socket nodes and listedAsAnotherNode; pty nodes below replace
        // it with the slave's real number.
        dev_t listed = makedev (hidrawMajor, (unsigned) layout.number);

        // The node first, then sysfs, then the event, as the kernel and the
        // device manager do it.
        if (layout.socketNode)
        {
            // A bound AF_UNIX socket leaves a socket file at /dev/hidrawN, which passes a mode
            // check but cannot be opened as a device; the descriptor is not needed after binding.
            const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, node.c_str(), sizeof (address.sun_path) - 1);
            [[maybe_unused]] const int bound = ::bind (s, (const sockaddr*) &address, sizeof (address));
            ::close (s);
        }
        else
        {
            // Non-blocking master, so receive can drain it until read returns -1 or 0 without
            // stalling.
            master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);

            if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
                return -1;

            char slaveName[64] = {};

            if (::ptsname_r (master, slaveName, sizeof (slaveName)) != 0
                || (slaveFd = ::open (slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
            {
                ::close (master);
                return -1;
            }

            struct stat slaveInfo = {};

            if (::fstat (slaveFd, &slaveInfo) == 0)
            {
                // Uses -1 to mean "answer as sysfs": a reportedVendorId of -1 with vendorId 0x1234
                // gives 0x1234, while 0x5555 gives 0x5555.
                auto pick = [] (int reported, unsigned actual) { return reported >= 0 ? (unsigned) reported : actual; };
                // sysfs and udev name the node by its own number, as the
                // kernel does, unless the test wants another node listed.
                if (! layout.listedAsAnotherNode)
                    listed = slaveInfo.st_rdev;

                // Keyed by the slave's own device number, because answerIdentity fstat's the
                // descriptor opened at /dev/hidrawN, which is the bind-mounted slave.
                identities[slaveInfo.st_rdev] = { pick (layout.reportedBusType, layout.busType),
                                                  (uint16_t) pick (layout.reportedVendorId, layout.vendorId),
                                                  (uint16_t) pick (layout.reportedProductId, layout.productId) };
            }

            // Raw mode stops the line discipline from echoing or translating report bytes; VTIME 0
            // means a read waits only for the byte count.
            termios raw {};
            ::tcgetattr (slaveFd, &raw);
            ::cfmakeraw (&raw);
            raw.c_cc[VMIN] = (cc_t) inputReportSize; // readable once a whole report is there
            raw.c_cc[VTIME] = 0;
            ::tcsetattr (slaveFd, TCSANOW, &raw);

            ::close (::open (node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

            // A bind mount needs an existing file as its target, which the create-and-close above
            // provides. A failed bind is only printed, leaving an empty regular file at the node
            // path.
            if (::mount (slaveName, node.c_str(), nullptr, MS_BIND, nullptr) != 0)
                std::fprintf (stdout, "cannot bind %s onto %s: %s\n", slaveName, node.c_str(), std::strerror (errno));
        }

        ::chmod (node.c_str(), layout.mode);
        // Stored so the remove event later carries the same MAJOR and MINOR as the add event.
        listedNumbers[layout.number] = listed;

        const auto hid = hidDeviceDir (layout);

        if (layout.busType == 3)
        {
            const auto usb = usbDeviceDir (layout.usbPort);
            write (usb / "idVendor", hex (layout.vendorId, 4) + "\n");
            write (usb / "idProduct", hex (layout.productId, 4) + "\n");
            write (usb / "bcdDevice", hex (layout.releaseNumber, 4) + "\n");
            write (usb / "busnum", "1\n");
            write (usb / "devpath", std::to_string (layout.usbPort) + "\n");
            // For port 1, DEVNAME is bus/usb/001/002; PRODUCT uses unpadded hex, so release 0x0100
            // becomes "100".
            write (usb / "uevent", "MAJOR=189\nMINOR=" + std::to_string (layout.usbPort) + "\nDEVNAME=bus/usb/001/00" + std::to_string (layout.usbPort + 1) + "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + hex (layout.vendorId, 1) + "/" + hex (layout.productId, 1) + "/" + hex (layout.releaseNumber, 1) + "\n");
            link ("../../../../../bus/usb", usb / "subsystem");
            link ("../../../devices/pci0000:00/0000:00:14.0/usb1/" + usb.filename().string(), fs::path ("/sys/bus/usb/devices") / usb.filename());

            // The interface directory is the HID directory's parent, as laid out by hidDeviceDir
            // for bus 3.
            const auto intf = hid.parent_path();
            write (intf / "bInterfaceNumber", "00\n");
            write (intf / "uevent", "DEVTYPE=usb_interface\nDRIVER=usbhid\nINTERFACE=3/0/0\n");
            link ("../../../../../../bus/usb", intf / "subsystem");
        }

        // HID_ID pads vendor and product to eight hex digits, for example 00001234, unlike the
        // four digits in the directory name.
        write (hid / "uevent", "DRIVER=hid-generic\nHID_ID=" + hex (layout.busType, 4) + ":" + hex (layout.vendorId, 8) + ":" + hex (layout.productId, 8) + "\nHID_NAME=VRQ VRQ-4700PZW\n");
        // The relative depth matches the directory: a USB HID directory lies seven levels below
        // /sys, and a virtual one lies five levels below.
        link (layout.busType == 3 ? "../../../../../../../bus/hid" : "../../../../../bus/hid", hid / "subsystem");

        const auto raw = hid / "hidraw" / name;
        write (raw / "uevent", "MAJOR=" + std::to_string (major (listed)) + "\nMINOR=" + std::to_string (minor (listed)) + "\nDEVNAME=" + name + "\n");
        write (raw / "dev", std::to_string (major (listed)) + ":" + std::to_string (minor (listed)) + "\n");
        // fs::relative computes both directions, so the links stay valid whatever the directory
        // depth.
        link (fs::relative ("/sys/class/hidraw", raw), raw / "subsystem");
        link (fs::relative (raw, "/sys/class/hidraw"), fs::path ("/sys/class/hidraw") / name);

        // With announce false, the node and sysfs exist without an event, so only a later
        // enumeration finds it.
        if (announce)
            sendEvent ("add", layout.number);

        return master;
    }

    // Unknown numbers are ignored, so a repeated remove does nothing.
    void EmulatedHost::remove (int number)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        const auto it = nodes.find (number);

        if (it == nodes.end())
            return;

        // A lazy unmount detaches the pty even while the program still has it open; the unlink
        // then removes the placeholder file underneath.
        const auto node = devnode (number);
        ::umount2 (node.c_str(), MNT_DETACH);
        ::unlink (node.c_str());

        std::error_code ignored;
        const auto layout = it->second;
        fs::remove (fs::path ("/sys/class/hidraw") / ("hidraw" + std::to_string (number)), ignored);
        // Sent while the node is still in nodes, because sendEvent derives DEVPATH from that entry
        // and returns false once it is erased.
        sendEvent ("remove", number);

        if (layout.busType == 3)
        {
            const auto usb = usbDeviceDir (layout.usbPort);
            fs::remove (fs::path ("/sys/bus/usb/devices") / usb.filename(), ignored);
            // For USB, removing the USB device directory also removes the interface and HID
            // directories nested in it.
            fs::remove_all (usb, ignored);
        }
        else
        {
            fs::remove_all (hidDeviceDir (layout), ignored);
        }

        nodes.erase (number);
        listedNumbers.erase (number);
    }

    void EmulatedHost::setMode (int number, unsigned mode)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        ::chmod (devnode (number).c_str(), mode);
    }

    // Properties are NUL-terminated key=value strings placed after a 40-byte header. SEQNUM
    // increases with every event sent by this host, starting at 1001.
    bool EmulatedHost::sendEvent (const char* action, int number)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        const auto path = syspath (number);

        if (netlinkFd < 0 || path.empty())
            return false;

        std::string properties;
        const auto add = [&] (const std::string& key, const std::string& value) {
            properties += key + "=" + value;
            properties.push_back ('\0');
        };

        add ("ACTION", action);
        add ("DEVPATH", path.substr (4)); // without /sys
        add ("SUBSYSTEM", "hidraw");
        add ("DEVNAME", devnode (number));
        add ("SEQNUM", std::to_string (++seqnum));
        // Falls back to the default major and the node's number when add has not recorded one.
        const auto listed = listedNumbers.count (number) != 0 ? listedNumbers.at (number) : makedev (hidrawMajor, (unsigned) number);
        add ("MAJOR", std::to_string (major (listed)));
        add ("MINOR", std::to_string (minor (listed)));

        // libudev's header: "libudev", its magic, sizes, then the hashes its
        // monitor's socket filter checks.
        struct
        {
            char prefix[8];
            uint32_t magic;
            uint32_t headerSize;
            uint32_t propertiesOffset;
            uint32_t propertiesLength;
            uint32_t subsystemHash;
            uint32_t devtypeHash;
            uint32_t tagBloomHigh;
            uint32_t tagBloomLow;
        } header {};

        // 8 prefix bytes plus eight 32-bit fields; devtypeHash and the tag bloom words are left
        // zero.
        static_assert (sizeof (header) == 40);
        std::memcpy (header.prefix, "libudev", 8);
        // Magic and subsystem hash are stored big-endian, while the size and offset fields stay in
        // host order.
        header.magic = htobe32 (0xfeedcafe);
        header.headerSize = sizeof (header);
        header.propertiesOffset = sizeof (header);
        header.propertiesLength = (uint32_t) properties.size();
        header.subsystemHash = htobe32 (murmurHash2 ("hidraw"));

        sockaddr_nl destination {};
        destination.nl_family = AF_NETLINK;
        destination.nl_groups = 2; // the device manager's group

        iovec parts[2] = { { &header, sizeof (header) }, { properties.data(), properties.size() } };
        msghdr message {};
        message.msg_name = &destination;
        message.msg_namelen = sizeof (destination);
        message.msg_iov = parts;
        message.msg_iovlen = 2;

        if (::sendmsg (netlinkFd, &message, 0) < 0)
        {
            std::fprintf (stdout, "cannot send the udev event: %s\n", std::strerror (errno));
            return false;
        }

        return true;
    }

    //==============================================================================
    PtyTransport::PtyTransport (EmulatedHost& h, NodeSpec s, std::vector<int> nodeNumbers)
        : host (h), layout (s), numbers (std::move (nodeNumbers)), nextNumber (s.number)
    {
        // Started last, after every member it reads is initialised; it sleeps until a report is
        // queued while a node is plugged.
        writer = std::thread ([this] { writeLoop(); });
    }

    PtyTransport::~PtyTransport()
    {
        {
            // stopping is set under the lock, so the writer cannot miss the notification between
            // checking its predicate and waiting.
            const std::lock_guard<std::mutex> guard (lock);
            stopping = true;
            wake.notify_all();
        }

        writer.join();

        // Only the slave is closed here; any master returned by plug belongs to the caller.
        if (slaveFd >= 0)
            ::close (slaveFd);
    }

    int PtyTransport::plug (const VirtualController::Identity& identity, uint16_t productId, int& deviceFd)
    {
        deviceFd = -1;
        const std::lock_guard<std::mutex> guard (lock);

        // Only one node at a time: plugging while plugged returns 0, the failure value, as does a
        // failed add.
        if (currentNumber >= 0)
            return 0;

        auto node = layout;
        const auto count = plugged.size();
        // With numbers {4, 7} and layout.number 0, plugs get 4, 7 and then 8, because nextNumber
        // follows the last number used.
        node.number = count < numbers.size() ? numbers[count] : nextNumber;
        nextNumber = node.number + 1;
        node.vendorId = identity.vendorId;
        node.productId = productId;
        node.releaseNumber = identity.releaseNumber;

        int slave = -1;
        const int master = host.add (node, slave);

        if (master < 0)
            return 0;

        currentNumber = node.number;
        plugged.push_back (node.number);
        slaveFd = slave;
        // Drops partial frames left from a previous node, so framing restarts at the new master's
        // first byte.
        inbox.clear();
        deviceFd = master;
        // The plug id is number + 1, so node 0 gives 1 and 0 stays free to mean failure;
        // openHostEnd subtracts it again.
        return node.number + 1;
    }

    void PtyTransport::unplug (int, int)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (currentNumber < 0)
            return;

        // The node hangs up at once, for every descriptor the program has on
        // it; answers not yet read are lost with the device.
        outbox.clear();
        ::ioctl (slaveFd, TIOCVHANGUP);
        ::close (slaveFd);
        // With slaveFd at -1, the writer's wait predicate and its delivery loop both stop using
        // the descriptor.
        slaveFd = -1;

        host.remove (currentNumber);
        currentNumber = -1;
    }

    bool PtyTransport::send (int, const std::vector<uint8_t>& report)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (currentNumber < 0)
            return false;

        // Only queued here; the writer thread pads the report and delivers it in order.
        outbox.push_back (report);
        wake.notify_all();
        return true;
    }

    // inbox is touched without the lock, unlike the other members, while plug clears it under the
    // lock. Reads continue until the non-blocking master returns 0 or -1. Complete 65-byte frames
    // are then cut off: 140 buffered bytes give two frames, with 10 bytes kept for the next call.
    void PtyTransport::receive (int deviceFd, std::vector<std::vector<uint8_t>>& written)
    {
        uint8_t buffer[4096];

        for (;;)
        {
            const auto got = ::read (deviceFd, buffer, sizeof (buffer));

            if (got <= 0)
                break;

            inbox.insert (inbox.end(), buffer, buffer + got);
        }

        size_t used = 0;

        for (; inbox.size() - used >= outputFrameSize; used += outputFrameSize)
            written.emplace_back (inbox.begin() + (long) used, inbox.begin() + (long) (used + outputFrameSize));

        inbox.erase (inbox.begin(), inbox.begin() + (long) used);
    }

    int PtyTransport::openHostEnd (int plugId) const
    {
        // Opens the node path itself, which after the bind mount is the pty slave; this is
        // independent of the transport's own slaveFd.
        return ::open (host.devnode (plugId - 1).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }

    std::vector<int> PtyTransport::getPlugged() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return plugged;
    }

    bool PtyTransport::allDelivered() const
    {
        // The writer puts a report into the node under the lock.
        const std::lock_guard<std::mutex> guard (lock);
        int waiting = 0;
        // FIONREAD counts bytes still in the slave's input queue; with nothing plugged, an empty
        // outbox is enough.
        return outbox.empty() && (slaveFd < 0 || (::ioctl (slaveFd, FIONREAD, &waiting) == 0 && waiting == 0));
    }

    void PtyTransport::writeLoop()
    {
        std::unique_lock<std::mutex> guard (lock);

        for (;;)
        {
            // Reports queued while nothing is plugged wait here until a later plug sets slaveFd.
            wake.wait (guard, [this] { return stopping || (! outbox.empty() && slaveFd >= 0); });

            if (stopping)
                return;

            auto report = std::move (outbox.front());
            outbox.pop_front();
            // Shorter reports are zero-padded to 64 bytes, matching VMIN; longer ones are injected
            // at full length.
            report.resize (std::max (report.size(), inputReportSize), 0);

            // A pty keeps no boundaries, so reports go one at a time: the
            // bytes are put straight into the node's input queue (a write on
            // the master reaches that queue only later, from a kernel worker,
            // and two reports could meet there), and the next report waits
            // until the program has read this one.  The node is readable only
            // once a whole report is in the queue (VMIN).
            bool put = true;

            for (const auto byte : report)
                put = put && ::ioctl (slaveFd, TIOCSTI, &byte) == 0;

            // After a partial injection, the flush discards the fragment already queued, so the
            // next report starts on a clean boundary.
            if (! put)
            {
                std::printf ("cannot put an input report on the node: %s\n", std::strerror (errno));
                ::tcflush (slaveFd, TCIFLUSH);
                continue;
            }

            // Counts from when the whole report is in the queue; reading any part of it does not
            // extend the deadline.
            const auto giveUp = Clock::now() + std::chrono::seconds (5);

            while (slaveFd >= 0 && ! stopping)
            {
                int waiting = 0;

                // Zero bytes waiting means the program has read the whole report; an ioctl failure
                // also ends the wait.
                if (::ioctl (slaveFd, FIONREAD, &waiting) != 0 || waiting == 0)
                    break;

                if (Clock::now() > giveUp)
                {
                    // Nobody reads the node: the report is dropped, as hidraw
                    // drops reports that no reader has asked for.
                    ::tcflush (slaveFd, TCIFLUSH);
                    break;
                }

                // The lock is released while sleeping, so send, unplug and allDelivered can
                // proceed. An unplug during the sleep sets slaveFd to -1 and ends this loop.
                guard.unlock();
                std::this_thread::sleep_for (std::chrono::microseconds (100));
                guard.lock();
            }
        }
    }
}
