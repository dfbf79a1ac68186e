/*
    The HID layer's backend for real devices: hidraw nodes found and watched
    through libudev.  Linking vrq_hid_hidraw makes it the program's HID layer.
*/
#include "FileLocks.h"
#include "HidBackend.h"
#include "HidLayer.h"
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
#include <sys/stat.h>
#include <sys/inotify.h>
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

        /** How often a node that waits for access is checked besides its
            change notifications. */
        constexpr int accessRecheckMs = 1000;

        bool isController (const hidraw::NodeAttributes& node)
        {
            return node.vendorId == VRQ_USB_VENDOR_ID && node.productId == VRQ_USB_PRODUCT_ID;
        }

        /** Says once per node (per run) why the controller cannot be used. */
        void reportUnopenable (const std::string& devnode, int error)
        {
            static std::set<std::string> reported;

            if (hidlayer::saysUnopenable() && reported.insert (devnode).second)
                std::fprintf (stderr, "%s\n", hidraw::describeUnopenableNode (devnode, error).c_str());
        }

        int accessError (const std::string& devnode)
        {
            return ::access (devnode.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
        }

        NodeInfo toNodeInfo (const hidraw::NodeAttributes& node, int openError = 0)
        {
            NodeInfo info;
            info.openError = openError;
            info.key = node.syspath;
            info.node = node.devnode;
            info.vendorId = node.vendorId;
            info.productId = node.productId;
            info.releaseNumber = node.releaseNumber;
            info.deviceNumber = node.deviceNumber;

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

            if (syspath == nullptr || ! hidraw::readNodeAttributes (syspath, devnode != nullptr ? devnode : "", node) || ! hidraw::isUsbHid (node))
                return false;

            // udev's number for the node (from the event, or sysfs) is the one
            // the opened node must have.
            if (const auto number = udev_device_get_devnum (device); number != 0)
                node.deviceNumber = (uint64_t) number;

            return true;
        }

        class HidrawSession : public BackendSession
        {
        public:
            HidrawSession (udev* context, udev_monitor* hotplug, int timer, int inotify)
                : udevContext (context), monitor (hotplug), timerFd (timer), inotifyFd (inotify)
            {
            }

            ~HidrawSession() override
            {
                if (monitor != nullptr)
                    udev_monitor_unref (monitor);

                if (timerFd >= 0)
                    ::close (timerFd);

                if (inotifyFd >= 0)
                    ::close (inotifyFd);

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

                // A controller this process cannot open is listed with the
                // reason, and watched: access may come later without an event.
                std::vector<NodeInfo> result;

                for (auto& node : nodes)
                {
                    const int error = accessError (node.devnode);

                    if (error != 0 && ! isController (node))
                        continue;

                    if (error != 0)
                        watchAccess (node);

                    result.push_back (toNodeInfo (node, error));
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

                if (inotifyFd >= 0)
                    fds.push_back (inotifyFd);

                return fds;
            }

            void readEvents (int fd, std::vector<HotplugEvent>& events) override
            {
                if (monitor != nullptr && fd == udev_monitor_get_fd (monitor))
                    readHotplug (events);
                else if (fd == timerFd)
                    retryPending (events);
                else if (fd == inotifyFd)
                    readAccessChanges (events);
            }

            int openNode (const NodeInfo& info) override
            {
                const int fd = ::open (info.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

                if (fd < 0)
                {
                    const int error = errno;

                    if (info.vendorId == VRQ_USB_VENDOR_ID && info.productId == VRQ_USB_PRODUCT_ID)
                        reportUnopenable (info.node, error);

                    errno = error;
                }

                // The path was listed a moment ago: the node behind it must
                // still be the controller.
                if (fd >= 0)
                {
                    if (const auto why = hidraw::checkOpenedNode (fd, info.node, info.deviceNumber); ! why.empty())
                    {
                        hidlayer::note ("hid: " + why);
                        ::close (fd);
                        errno = ENODEV;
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

            /** A controller's node that is present but cannot be opened yet. */
            struct Watched
            {
                hidraw::NodeAttributes node;
                int wd = -1;
            };

            udev* udevContext;
            udev_monitor* monitor;
            const int timerFd;
            const int inotifyFd;
            std::map<std::string, Pending> pending; // arrived, not yet accessible
            std::map<std::string, Watched> watched; // by syspath
            std::map<std::string, int> folderWatches; // the watched nodes' folders

            /** Access granted without any event (logind's ACL for the seat's
                user, a chmod) changes the node's attributes: the node's
                folder is watched for that (the node itself too, where this
                user may watch it), at no cost while nothing happens.  Where
                no such change is seen (a node on a file system that reports
                none) a check once a second, while a node waits, catches it. */
            void watchAccess (const hidraw::NodeAttributes& node)
            {
                if (inotifyFd < 0 || node.devnode.empty())
                    return;

                auto& entry = watched[node.syspath];
                entry.node = node;

                if (entry.wd < 0)
                    entry.wd = inotify_add_watch (inotifyFd, node.devnode.c_str(), IN_ATTRIB);

                const auto folder = folderOf (node.devnode);

                if (folderWatches.count (folder) == 0)
                    folderWatches[folder] = inotify_add_watch (inotifyFd, folder.c_str(), IN_ATTRIB | IN_ONLYDIR);

                armTimer();
            }

            void unwatchAccess (const std::string& syspath)
            {
                const auto it = watched.find (syspath);

                if (it == watched.end())
                    return;

                if (it->second.wd >= 0)
                    inotify_rm_watch (inotifyFd, it->second.wd);

                const auto folder = folderOf (it->second.node.devnode);
                watched.erase (it);

                for (auto& [other, entry] : watched)
                    if (folderOf (entry.node.devnode) == folder)
                        return;

                if (const auto f = folderWatches.find (folder); f != folderWatches.end())
                {
                    if (f->second >= 0)
                        inotify_rm_watch (inotifyFd, f->second);

                    folderWatches.erase (f);
                }
            }

            static std::string folderOf (const std::string& devnode)
            {
                const auto slash = devnode.find_last_of ('/');
                return slash == std::string::npos || slash == 0 ? std::string ("/") : devnode.substr (0, slash);
            }

            /** Offers every watched node that has become accessible. */
            void recheckWatched (std::vector<HotplugEvent>& events)
            {
                std::vector<std::string> syspaths;

                for (auto& [syspath, entry] : watched)
                    syspaths.push_back (syspath);

                for (auto& syspath : syspaths)
                    accessArrived (syspath, events);
            }

            /** A watched node has become accessible: it is offered again. */
            void accessArrived (const std::string& syspath, std::vector<HotplugEvent>& events)
            {
                const auto it = watched.find (syspath);

                if (it == watched.end())
                    return;

                if (const int error = accessError (it->second.node.devnode); error != 0)
                {
                    // A node that has gone without a word is watched no more.
                    if (error == ENOENT)
                        unwatchAccess (syspath);

                    return;
                }

                const auto node = it->second.node;
                pending.erase (syspath);
                unwatchAccess (syspath);
                events.push_back ({ true, toNodeInfo (node) });
            }

            void readAccessChanges (std::vector<HotplugEvent>& events)
            {
                alignas (inotify_event) char buffer[4096];
                bool any = false;

                while (::read (inotifyFd, buffer, sizeof (buffer)) > 0)
                    any = true;

                if (any)
                    recheckWatched (events);
            }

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
                        else if (std::strcmp (action, "change") == 0)
                        {
                            // After a rule reload (udevadm trigger) the node
                            // may have become accessible.
                            hidraw::NodeAttributes node;

                            if (readDevice (device, node))
                                changed (node, events);
                        }
                        else if (std::strcmp (action, "remove") == 0)
                        {
                            pending.erase (syspath);
                            unwatchAccess (syspath);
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

                if (isController (node))
                    watchAccess (node);

                armTimer();
            }

            void changed (const hidraw::NodeAttributes& node, std::vector<HotplugEvent>& events)
            {
                if (accessError (node.devnode) == 0)
                {
                    pending.erase (node.syspath);
                    unwatchAccess (node.syspath);
                    events.push_back ({ true, toNodeInfo (node) });
                }
                else if (isController (node))
                {
                    watchAccess (node);
                }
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
                        unwatchAccess (node.syspath);
                        events.push_back ({ true, toNodeInfo (node) });
                        it = pending.erase (it);
                    }
                    else if (now >= it->second.giveUpAt)
                    {
                        // Still no access: the controller is offered as it is,
                        // so that its holder can tell the user why it cannot
                        // be used; its node stays watched.
                        if (isController (node))
                        {
                            reportUnopenable (node.devnode, error);
                            events.push_back ({ true, toNodeInfo (node, error) });
                        }

                        it = pending.erase (it);
                    }
                    else
                    {
                        ++it;
                    }
                }

                recheckWatched (events);
                armTimer();
            }

            /** Soon while a node has just arrived without access, once a
                second while one waits for it, not at all otherwise. */
            void armTimer()
            {
                if (timerFd < 0 || (pending.empty() && watched.empty()))
                    return;

                itimerspec retry {};

                if (pending.empty())
                    retry.it_value.tv_sec = accessRecheckMs / 1000;
                else
                    retry.it_value.tv_nsec = accessRetryMs * 1000000L;

                timerfd_settime (timerFd, 0, &retry, nullptr);
            }
        };
    }

    NodeLockState probeNodeLock (const std::string& node, std::string& holder)
    {
        // Looked up, never tried: taking the lock even for a moment would
        // refuse a Start or another updater that falls in that moment.  The
        // node is not even opened; a node that is not a character device is
        // nobody's controller.
        struct stat info
        {
        };

        if (::stat (node.c_str(), &info) != 0 || ! S_ISCHR (info.st_mode))
            return NodeLockState::unknown;

        pid_t pid = 0;

        switch (filelock::findExclusiveHolder (info.st_dev, info.st_ino, pid))
        {
            case filelock::Holding::none:
                return NodeLockState::free;

            case filelock::Holding::held:
                holder = filelock::describeProcess (pid);
                return NodeLockState::heldByAnother;

            case filelock::Holding::unknown:
                break;
        }

        return NodeLockState::unknown;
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
        const int inotify = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        return std::make_unique<HidrawSession> (context, monitor, timer, inotify);
    }
}
