/*
    The HID layer's backend for real devices: hidraw nodes found and watched
    through libudev.  Linking vrq_hid_hidraw makes it the program's HID layer.
*/
#include "HidBackend.h"
#include "HidNotes.h"
#include "HidrawIdentity.h"
#include "HidrawSysfs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <map>
#include <set>
#include <sys/timerfd.h>
#include <unistd.h>

extern "C" const int vrqHidBackendAnchor = 1;

namespace hidlayer
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        /** udev may grant access to a node just after it has appeared. */
        constexpr int accessRetryMs = 100;
        constexpr int accessGiveUpMs = 2000;

        bool isController (const hidraw::NodeAttributes& node)
        {
            return node.vendorId == VRQ_USB_VENDOR_ID && node.productId == VRQ_USB_PRODUCT_ID;
        }

        /** Says once per node (per run) why the controller cannot be used. */
        void reportUnopenable (const std::string& devnode, int error)
        {
            static std::set<std::string> reported;

            if (reported.insert (devnode).second)
                std::fprintf (stderr, "%s\n", hidraw::describeUnopenableNode (devnode, error).c_str());
        }

        int accessError (const std::string& devnode)
        {
            return ::access (devnode.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
        }

        NodeInfo toNodeInfo (const hidraw::NodeAttributes& node)
        {
            NodeInfo info;
            info.key = node.syspath;
            info.node = node.devnode;
            info.vendorId = node.vendorId;
            info.productId = node.productId;
            info.releaseNumber = node.releaseNumber;

            if (node.isUsb && node.busNumber >= 0)
            {
                info.location = std::to_string (node.busNumber);

                for (size_t i = 0; i < node.portPath.size(); ++i)
                    info.location += (i == 0 ? "-" : ".") + std::to_string (node.portPath[i]);
            }

            return info;
        }

        /** Reads a hidraw device's attributes; false for anything that is not
            a USB HID device (only those are candidates). */
        bool readDevice (udev_device* device, hidraw::NodeAttributes& node)
        {
            const char* syspath = udev_device_get_syspath (device);
            const char* devnode = udev_device_get_devnode (device);
            return syspath != nullptr && hidraw::readNodeAttributes (syspath, devnode != nullptr ? devnode : "", node)
                   && hidraw::isUsbHid (node);
        }

        class HidrawSession : public BackendSession
        {
        public:
            HidrawSession (udev* context, udev_monitor* hotplug, int timer)
                : udevContext (context), monitor (hotplug), timerFd (timer)
            {
            }

            ~HidrawSession() override
            {
                if (monitor != nullptr)
                    udev_monitor_unref (monitor);

                if (timerFd >= 0)
                    ::close (timerFd);

                udev_unref (udevContext);
            }

            std::vector<NodeInfo> listDevices() override
            {
                std::vector<hidraw::NodeAttributes> nodes;
                auto* enumerate = udev_enumerate_new (udevContext);

                if (enumerate == nullptr)
                    return {};

                udev_enumerate_add_match_subsystem (enumerate, "hidraw");
                udev_enumerate_scan_devices (enumerate);

                for (auto* entry = udev_enumerate_get_list_entry (enumerate); entry != nullptr; entry = udev_list_entry_get_next (entry))
                {
                    auto* device = udev_device_new_from_syspath (udevContext, udev_list_entry_get_name (entry));

                    if (device == nullptr)
                        continue;

                    hidraw::NodeAttributes node;

                    if (readDevice (device, node))
                        nodes.push_back (std::move (node));

                    udev_device_unref (device);
                }

                udev_enumerate_unref (enumerate);
                hidraw::sortByLocation (nodes);

                // A node this process cannot open is of no use to it.
                std::vector<NodeInfo> result;

                for (auto& node : nodes)
                {
                    if (const int error = accessError (node.devnode); error != 0)
                    {
                        if (isController (node))
                            reportUnopenable (node.devnode, error);

                        continue;
                    }

                    result.push_back (toNodeInfo (node));
                }

                return result;
            }

            std::vector<int> getEventFds() const override
            {
                std::vector<int> fds;

                if (monitor != nullptr)
                    fds.push_back (udev_monitor_get_fd (monitor));

                if (timerFd >= 0)
                    fds.push_back (timerFd);

                return fds;
            }

            void readEvents (int fd, std::vector<HotplugEvent>& events) override
            {
                if (monitor != nullptr && fd == udev_monitor_get_fd (monitor))
                    readHotplug (events);
                else if (fd == timerFd)
                    retryPending (events);
            }

            int openNode (const NodeInfo& info) override
            {
                const int fd = ::open (info.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

                if (fd < 0 && info.vendorId == VRQ_USB_VENDOR_ID && info.productId == VRQ_USB_PRODUCT_ID)
                    reportUnopenable (info.node, errno);

                // The path was listed a moment ago: the node behind it must
                // still be the controller.
                if (fd >= 0)
                {
                    if (const auto why = hidraw::checkOpenedNode (fd, info.node); ! why.empty())
                    {
                        hidlayer::note ("hid: " + why);
                        ::close (fd);
                        return -1;
                    }
                }

                return fd;
            }

        private:
            struct Pending
            {
                hidraw::NodeAttributes node;
                Clock::time_point giveUpAt;
            };

            udev* udevContext;
            udev_monitor* monitor;
            const int timerFd;
            std::map<std::string, Pending> pending; // arrived, not yet accessible

            void readHotplug (std::vector<HotplugEvent>& events)
            {
                while (auto* device = udev_monitor_receive_device (monitor))
                {
                    const char* action = udev_device_get_action (device);
                    const char* syspath = udev_device_get_syspath (device);

                    if (action != nullptr && syspath != nullptr)
                    {
                        if (std::strcmp (action, "add") == 0)
                        {
                            hidraw::NodeAttributes node;

                            if (readDevice (device, node))
                                arrived (node, events);
                        }
                        else if (std::strcmp (action, "remove") == 0)
                        {
                            pending.erase (syspath);
                            HotplugEvent event;
                            event.arrived = false;
                            event.info.key = syspath;
                            events.push_back (event);
                        }
                    }

                    udev_device_unref (device);
                }
            }

            void arrived (const hidraw::NodeAttributes& node, std::vector<HotplugEvent>& events)
            {
                if (accessError (node.devnode) == 0)
                {
                    events.push_back ({ true, toNodeInfo (node) });
                    return;
                }

                pending[node.syspath] = { node, Clock::now() + std::chrono::milliseconds (accessGiveUpMs) };
                armTimer();
            }

            void retryPending (std::vector<HotplugEvent>& events)
            {
                uint64_t expirations = 0;
                [[maybe_unused]] const auto got = ::read (timerFd, &expirations, sizeof (expirations));
                const auto now = Clock::now();

                for (auto it = pending.begin(); it != pending.end();)
                {
                    const auto& node = it->second.node;
                    const int error = accessError (node.devnode);

                    if (error == 0)
                    {
                        events.push_back ({ true, toNodeInfo (node) });
                        it = pending.erase (it);
                    }
                    else if (now >= it->second.giveUpAt)
                    {
                        if (isController (node))
                            reportUnopenable (node.devnode, error);

                        it = pending.erase (it);
                    }
                    else
                    {
                        ++it;
                    }
                }

                if (! pending.empty())
                    armTimer();
            }

            void armTimer()
            {
                if (timerFd < 0)
                    return;

                itimerspec retry {};
                retry.it_value.tv_nsec = accessRetryMs * 1000000L;
                timerfd_settime (timerFd, 0, &retry, nullptr);
            }
        };
    }

    std::unique_ptr<BackendSession> openBackendSession()
    {
        auto* context = udev_new();

        if (context == nullptr)
        {
            std::fprintf (stderr, "HID: cannot open udev (%s)\n", std::strerror (errno));
            return {};
        }

        // The monitor runs before the first listing, so that no arrival falls
        // between the two.  Without it the devices are still listed.
        auto* monitor = udev_monitor_new_from_netlink (context, "udev");

        if (monitor != nullptr
            && (udev_monitor_filter_add_match_subsystem_devtype (monitor, "hidraw", nullptr) < 0
                || udev_monitor_enable_receiving (monitor) < 0))
        {
            udev_monitor_unref (monitor);
            monitor = nullptr;
        }

        if (monitor == nullptr)
            std::fprintf (stderr, "HID: cannot watch for devices being connected; only those present at start are seen\n");

        const int timer = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        return std::make_unique<HidrawSession> (context, monitor, timer);
    }
}
