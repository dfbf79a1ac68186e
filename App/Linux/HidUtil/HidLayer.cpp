/*
    The HID layer's shared part: the manager with its device list, the device
    objects with their notifications, and the report path.  The linked
    backend (HidBackend.h) supplies the devices and their nodes.

    Everything runs under the event lock.  Notifications run on the message
    thread from descriptor watches (HidEventLoop.h); each dispatch holds a
    strong reference to its manager, so a callback may release the manager
    (or unregister anything) without pulling objects from under the code that
    called it.
*/
#include "HidLayer.h"

#include "FileLocks.h"
#include "HidBackend.h"
#include "HidEventLoop.h"
#include "HidReportNode.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hidlayer
{
    namespace
    {
        using Lock = std::lock_guard<std::recursive_mutex>;

        /** How long a send may wait for room on a socket node. */
        constexpr int sendTimeoutMs = 2000;

        // Atomic so that a trace can be set from any thread without the event lock; handleNode and
        // setReport load it once per report, and null turns tracing off.
        std::atomic<ReportTrace> reportTrace { nullptr };
        // Starts true; read and written without the event lock, through setSayUnopenable and
        // saysUnopenable.
        std::atomic<bool> sayUnopenable { true };
    }

    void setReportTrace (ReportTrace trace)
    {
        reportTrace.store (trace);
    }

    void setSayUnopenable (bool say)
    {
        sayUnopenable.store (say);
    }

    bool saysUnopenable()
    {
        return sayUnopenable.load();
    }

    // One per device key the manager has seen; a DeviceRef is a pointer to it. The manager keeps
    // it until the manager itself is destroyed, so a ref handed out earlier still points to a live
    // object after removal, with present false.
    struct Device
    {
        Manager* manager = nullptr;
        NodeInfo info;
        // Cleared once, by removeDevice; findPresent then ignores this object, so a device that
        // comes back under the same key gets a new Device.
        bool present = true;
        // Set by announce even when no matching callback ran, because the manager was not yet
        // scheduled.
        bool announced = false;
        // Makes sure the holder hears of a removal at most once, whichever path delivers it.
        bool removalDelivered = false;

        RemovalCallback removalCallback = nullptr;
        void* removalContext = nullptr;

        // The caller's buffer from registerInputReportCallback; handleNode reads each report into
        // it, at most reportSize bytes.
        uint8_t* reportBuffer = nullptr;
        long reportSize = 0;
        ReportCallback reportCallback = nullptr;
        void* reportContext = nullptr;

        // Set by scheduleDevice even when the node could not be opened, and cleared only by
        // unscheduleDevice; handleHotplug and rebuildList treat a scheduled device as held.
        bool scheduled = false;
        // Non-null exactly while this device's node is open; its FileHandle owns the descriptor.
        std::shared_ptr<hidloop::FdWatch> nodeWatch;
        bool updateLocked = false; // this process holds the node's update lock
    };

    // Held by shared_ptr so that watch callbacks can keep only a weak reference (onManager) and
    // take a strong one for the length of a dispatch.
    struct Manager : public std::enable_shared_from_this<Manager>
    {
        std::unique_ptr<BackendSession> session;
        // Set by releaseManager; every dispatch and event loop checks it and stops, even in the
        // middle of a batch.
        bool released = false;

        std::vector<std::unique_ptr<Device>> devices; // every device seen, kept for the manager's life
        // Rebuilt by rebuildList; it can still hold devices removed since then, which
        // getFirstDevice and getNextDevice skip.
        std::vector<Device*> list;                    // the device list

        MatchingCallback matchingCallback = nullptr;
        void* matchingContext = nullptr;
        // Matching callbacks fire only once scheduleManager has set this; arrivals before that are
        // only marked announced.
        bool scheduled = false;
        // One watch per descriptor the session reports, each on a duplicate of that descriptor.
        std::vector<std::shared_ptr<hidloop::FdWatch>> sessionWatches;

        // Removals owed to holders that registered on a device already gone.
        std::shared_ptr<hidloop::FileHandle> pendingFile;
        // Watches the eventfd in pendingFile, so owed removals reach their holders later on the
        // message thread rather than inside registerRemovalCallback.
        std::shared_ptr<hidloop::FdWatch> pendingWatch;
        std::vector<Device*> pendingRemovals;

        // Linear search over every device ever seen; only present ones match, so a key reused
        // after a removal is not mistaken for the old object.
        Device* findPresent (const std::string& key) const
        {
            for (auto& d : devices)
                if (d->present && d->info.key == key)
                    return d.get();

            return nullptr;
        }

        // The unique_ptr keeps the Device at a fixed address however the vector grows, which is
        // what keeps DeviceRefs valid.
        Device* addDevice (const NodeInfo& info)
        {
            auto device = std::make_unique<Device>();
            device->manager = this;
            device->info = info;
            devices.push_back (std::move (device));
            return devices.back().get();
        }
    };

    namespace
    {
        // The process's only manager: created on demand by buildDeviceList and taken away by
        // releaseManager. Other strong references (a kept lock, a dispatch in progress) can keep
        // it alive after that.
        std::shared_ptr<Manager> sharedManager;

        /** An update lock kept across a re-creation (keepUpdateLock): the
            node stays open, and so locked, with the manager whose session
            gives it back.  Under the event lock. */
        struct KeptLock
        {
            std::shared_ptr<Manager> manager;
            NodeInfo info;
            std::shared_ptr<hidloop::FileHandle> file;
        };

        // At most one lock is kept at a time; keepUpdateLock drops any earlier one first.
        std::unique_ptr<KeptLock> keptLock;

        // giveBack false is for the case where a device has taken over the kept node: both
        // descriptors share one open file, so unlocking here would also release the lock the
        // device now holds.
        void dropKeptLock (bool giveBack)
        {
            if (keptLock == nullptr)
                return;

            if (giveBack && keptLock->manager->session != nullptr)
                keptLock->manager->session->unlockNode (keptLock->info, keptLock->file->get());

            // The node closes here unless a device has taken it over.
            keptLock.reset();
        }

        /** A duplicate of the kept node for this device, when the lock kept is
            its own and the node is still up; -1 otherwise. */
        int takeOverKeptNode (const NodeInfo& info)
        {
            // Only the same device (by key) may take the node over; any other device opens its
            // own.
            if (keptLock == nullptr || keptLock->info.key != info.key)
                return -1;

            const int keptFd = keptLock->file->get();
            // A zero-timeout poll only checks for hangup or error without waiting; a node that has
            // gone cannot serve the new device.
            pollfd p { keptFd, POLLIN, 0 };

            if (::poll (&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return -1;

            // The duplicate shares the open file and so the flock; it is close-on-exec like the
            // other descriptors here.
            const int fd = ::fcntl (keptFd, F_DUPFD_CLOEXEC, 0);

            if (fd < 0)
                return -1;

            // Like a freshly opened node, it delivers only the reports that
            // arrive from now on.
            uint8_t discard[64];

            // Drops every queued report, reading until readReport returns a negative value.
            while (hidnode::readReport (fd, discard, sizeof (discard)) >= 0)
            {
            }

            return fd;
        }

        // Bounds-checked, so an index past the end counts as absent.
        bool isPresentIn (const std::vector<Device*>& list, size_t index)
        {
            return index < list.size() && list[index]->present;
        }

        // The descriptor's lock is released only while the node is open and a session exists; the
        // flag is cleared in every case, so a later lockForUpdate tries afresh.
        void giveBackUpdateLock (Device& device)
        {
            if (device.updateLocked && device.nodeWatch != nullptr && device.manager->session != nullptr)
                device.manager->session->unlockNode (device.info, device.nodeWatch->getFd());

            device.updateLocked = false;
        }

        // The descriptor closes only when its last FileHandle holder lets go; a setReport in
        // progress or a kept lock may still hold it.
        void stopNode (Device& device)
        {
            // Given back at once, not when a send still under way lets the
            // node go.
            giveBackUpdateLock (device);

            if (device.nodeWatch != nullptr)
            {
                device.nodeWatch->stop();
                device.nodeWatch.reset();
            }
        }

        // The flag is set before the callback, so a callback that re-enters the layer cannot
        // deliver the same removal a second time.
        void deliverRemoval (Device& device)
        {
            if (device.removalDelivered || device.removalCallback == nullptr)
                return;

            device.removalDelivered = true;
            device.removalCallback (device.removalContext, success, &device);
        }

        /** The device has gone: its node is closed and its holder hears of it. */
        void removeDevice (Device& device)
        {
            if (! device.present)
                return;

            device.present = false;
            stopNode (device);
            deliverRemoval (device);
        }

        // Offers the device to the matching callback, but only once the manager is scheduled;
        // either way it is marked announced.
        void announce (Manager& manager, Device& device)
        {
            device.announced = true;

            if (manager.scheduled && manager.matchingCallback != nullptr)
                manager.matchingCallback (manager.matchingContext, success, &manager, &device);
        }

        // fd is the session's own descriptor, not the watch's duplicate, because readEvents is
        // keyed on the descriptors the session gave out. A removal of an unknown key is ignored; a
        // new key adds and announces a device; a known device that is held (announced and
        // scheduled) ignores a repeated arrival.
        void handleHotplug (Manager& manager, int fd)
        {
            std::vector<HotplugEvent> events;
            manager.session->readEvents (fd, events);

            for (auto& event : events)
            {
                // A callback in this batch may have released the manager; the rest of the batch is
                // then dropped.
                if (manager.released)
                    return;

                auto* known = manager.findPresent (event.info.key);

                if (! event.arrived)
                {
                    if (known != nullptr)
                        removeDevice (*known);
                }
                else if (known == nullptr)
                {
                    announce (manager, *manager.addDevice (event.info));
                }
                else if (! known->announced || ! known->scheduled)
                {
                    // Not held (never offered, or refused when its node could
                    // not be opened): a change, such as access granted, offers
                    // it again.
                    known->info = event.info;
                    announce (manager, *known);
                }
            }
        }

        // Reading the eventfd resets its counter; without the read, the descriptor stays readable
        // and the watch keeps firing.
        void handlePendingRemovals (Manager& manager)
        {
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read (manager.pendingFile->get(), &count, sizeof (count));

            // Taken out before the callbacks run, so a callback that registers another late holder
            // queues it in a fresh list and writes the eventfd again. clear() is there because a
            // moved-from vector is not guaranteed to be empty.
            auto pending = std::move (manager.pendingRemovals);
            manager.pendingRemovals.clear();

            for (auto* device : pending)
            {
                if (manager.released)
                    return;

                // Queued devices were gone when they were registered; deliverRemoval still skips
                // any that have already heard.
                if (! device->present)
                    deliverRemoval (*device);
            }
        }

        // Reads one report per readiness. Without a callback or buffer, the report is still read,
        // with a null buffer and length 0, so the node does not stay readable.
        void handleNode (Manager& manager, Device& device)
        {
            if (manager.released || device.nodeWatch == nullptr)
                return;

            const bool wanted = device.reportCallback != nullptr && device.reportBuffer != nullptr;
            const long length = hidnode::readReport (device.nodeWatch->getFd(),
                                                     wanted ? device.reportBuffer : nullptr,
                                                     wanted ? (size_t) std::max (0L, device.reportSize) : 0);

            if (length == hidnode::nothingToRead)
                return;

            // A vanished node must leave the event loop at once, or it keeps firing.
            if (length == hidnode::nodeGone)
            {
                removeDevice (device);
                return;
            }

            // The trace gets at most reportSize bytes, with a negative size clamped to 0.
            if (auto trace = reportTrace.load(); trace != nullptr && wanted)
                trace (ReportType::input, device.reportBuffer, std::min (length, std::max (0L, device.reportSize)), true);

            // Reported as an input report with ID 0; the length passed is the one readReport
            // returned.
            if (wanted)
                device.reportCallback (device.reportContext, success, &device, ReportType::input, 0, device.reportBuffer, length);
        }

        /** Runs f with a strong reference to the manager, if it still exists. */
        template <typename Function>
        std::function<void()> onManager (const std::shared_ptr<Manager>& manager, Function f)
        {
            // Captures only a weak reference, so a registered watch does not keep a released or
            // otherwise abandoned manager alive.
            return [weak = std::weak_ptr<Manager> (manager), f]
            {
                if (auto strong = weak.lock())
                    if (! strong->released)
                        f (*strong);
            };
        }

        // The session is opened first, so hotplug events start to collect before any listing. Null
        // (with the session closed again) when the backend or the eventfd cannot be made.
        std::shared_ptr<Manager> createManager()
        {
            auto session = openBackendSession();

            if (session == nullptr)
                return {};

            // A counter: registerRemovalCallback adds 1 per owed removal, and
            // handlePendingRemovals reads it back to zero.
            const int pendingFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

            if (pendingFd < 0)
            {
                std::fprintf (stderr, "HID: cannot make an event descriptor (%s)\n", std::strerror (errno));
                return {};
            }

            auto manager = std::make_shared<Manager>();
            manager->session = std::move (session);
            manager->pendingFile = std::make_shared<hidloop::FileHandle> (pendingFd);
            manager->pendingWatch = hidloop::FdWatch::create (manager->pendingFile,
                                                              onManager (manager, [] (Manager& m) { handlePendingRemovals (m); }));
            // Started at once rather than by scheduleManager, so owed removals are delivered even
            // when the manager was never scheduled.
            manager->pendingWatch->start();
            return manager;
        }

        // Reuses the present Device with the same key, so refs stay the same across rebuilds.
        // openError is refreshed only for unscheduled devices, because scheduleDevice sets it from
        // its own open attempt.
        void rebuildList (Manager& manager)
        {
            manager.list.clear();

            for (auto& info : manager.session->listDevices())
            {
                auto* device = manager.findPresent (info.key);

                if (device == nullptr)
                    device = manager.addDevice (info);
                else if (! device->scheduled)
                    device->info.openError = info.openError;

                manager.list.push_back (device);
            }
        }
    }

    //==============================================================================
    // Every backend lists all HID devices: a usage filter of 0 (any) is the
    // only one the device monitor uses.
    bool buildDeviceList ([[maybe_unused]] uint32_t usagePage, [[maybe_unused]] uint32_t usage)
    {
        const Lock lock (hidloop::getEventLock());

        // The manager is created on first use and kept across rebuilds.
        if (sharedManager == nullptr)
            sharedManager = createManager();

        if (sharedManager == nullptr)
            return false;

        rebuildList (*sharedManager);
        return true;
    }

    // Unlike buildDeviceList, this never creates the manager; it returns false without one.
    bool updateDeviceList ([[maybe_unused]] const uint32_t* usagePages, [[maybe_unused]] const uint32_t* usages, [[maybe_unused]] int count)
    {
        const Lock lock (hidloop::getEventLock());

        if (sharedManager == nullptr)
            return false;

        rebuildList (*sharedManager);
        return true;
    }

    // Only empties the list: the devices, their refs and the manager stay.
    void releaseDeviceList()
    {
        const Lock lock (hidloop::getEventLock());

        if (sharedManager != nullptr)
            sharedManager->list.clear();
    }

    DeviceRef getFirstDevice()
    {
        const Lock lock (hidloop::getEventLock());

        if (sharedManager == nullptr)
            return nullptr;

        const auto& list = sharedManager->list;

        for (size_t i = 0; i < list.size(); ++i)
            if (isPresentIn (list, i))
                return list[i];

        return nullptr;
    }

    // A device that is not in the current list ends the walk (nullptr); entries removed since the
    // last rebuild are skipped.
    DeviceRef getNextDevice (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());

        if (sharedManager == nullptr || device == nullptr)
            return nullptr;

        const auto& list = sharedManager->list;
        const auto it = std::find (list.begin(), list.end(), device);

        if (it == list.end())
            return nullptr;

        for (auto i = (size_t) std::distance (list.begin(), it) + 1; i < list.size(); ++i)
            if (isPresentIn (list, i))
                return list[i];

        return nullptr;
    }

    // A raw pointer; it is valid only while some strong reference keeps the manager alive.
    ManagerRef getManager()
    {
        const Lock lock (hidloop::getEventLock());
        return sharedManager.get();
    }

    void releaseManager()
    {
        // Declared before the lock, so this last reference, and with it possibly the manager, goes
        // only after the event lock is released.
        std::shared_ptr<Manager> manager;

        const Lock lock (hidloop::getEventLock());
        manager = std::move (sharedManager);
        sharedManager.reset();

        if (manager == nullptr)
            return;

        // From here on, onManager's dispatches and the handle functions skip this manager, and the
        // public calls taking it or its devices return early.
        manager->released = true;
        manager->matchingCallback = nullptr;
        manager->matchingContext = nullptr;

        for (auto& watch : manager->sessionWatches)
            watch->stop();

        manager->pendingWatch->stop();

        // The devices stay allocated, so refs remain valid while the manager lives; their
        // callbacks are cleared and nodes closed, and no removal is delivered for a release.
        for (auto& device : manager->devices)
        {
            stopNode (*device);
            device->removalCallback = nullptr;
            device->reportCallback = nullptr;
        }
    }

    //==============================================================================
    int32_t getVendorID (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        // Each getter returns 0 or an empty string for a null ref; for a removed device, it
        // returns the last known values.
        return device != nullptr ? (int32_t) device->info.vendorId : 0;
    }

    int32_t getProductID (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        return device != nullptr ? (int32_t) device->info.productId : 0;
    }

    int32_t getVersionNumber (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        return device != nullptr ? (int32_t) device->info.releaseNumber : 0;
    }

    std::string getNodeName (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        return device != nullptr ? device->info.node : std::string();
    }

    std::string getLocation (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        return device != nullptr ? device->info.location : std::string();
    }

    int getOpenError (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());
        return device != nullptr ? device->info.openError : 0;
    }

    //==============================================================================
    void registerDeviceMatchingCallback (ManagerRef manager, MatchingCallback callback, void* context)
    {
        const Lock lock (hidloop::getEventLock());

        if (manager == nullptr || manager->released)
            return;

        manager->matchingCallback = callback;
        // The context is dropped with the callback, so a null callback never leaves a stale
        // context behind.
        manager->matchingContext = callback != nullptr ? context : nullptr;
    }

    void scheduleManager (ManagerRef manager)
    {
        const Lock lock (hidloop::getEventLock());

        // Runs only once per manager; later calls do nothing.
        if (manager == nullptr || manager->released || manager->scheduled)
            return;

        manager->scheduled = true;
        auto strong = manager->shared_from_this();

        for (const int fd : manager->session->getEventFds())
        {
            // The watch owns a duplicate, so the session keeps its own descriptor.
            const int copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);

            // A descriptor that cannot be duplicated is skipped: its events are then never read.
            if (copy < 0)
                continue;

            auto watch = hidloop::FdWatch::create (std::make_shared<hidloop::FileHandle> (copy),
                                                   onManager (strong, [fd] (Manager& m) { handleHotplug (m, fd); }));
            manager->sessionWatches.push_back (watch);
            watch->start();
        }
    }

    void registerRemovalCallback (DeviceRef device, RemovalCallback callback, void* context)
    {
        const Lock lock (hidloop::getEventLock());

        if (device == nullptr || device->manager->released)
            return;

        device->removalCallback = callback;
        device->removalContext = callback != nullptr ? context : nullptr;

        // A holder that registers on a device that has already gone still hears of it.
        if (callback != nullptr && ! device->present && ! device->removalDelivered)
        {
            auto& manager = *device->manager;
            manager.pendingRemovals.push_back (device);
            const uint64_t one = 1;
            // Adds 1 to the eventfd counter, making it readable.
            [[maybe_unused]] const auto written = ::write (manager.pendingFile->get(), &one, sizeof (one));
        }
    }

    void registerInputReportCallback (DeviceRef device, uint8_t* report, long reportSize, ReportCallback callback, void* context)
    {
        const Lock lock (hidloop::getEventLock());

        if (device == nullptr || device->manager->released)
            return;

        // The buffer is written by every later report until it is replaced; reportSize bounds each
        // read.
        device->reportBuffer = report;
        device->reportSize = reportSize;
        device->reportCallback = callback;
        device->reportContext = callback != nullptr ? context : nullptr;
    }

    // Returns whether the node is open. A repeated call reports the current state without trying
    // again; a device that is gone or fails to open stays marked scheduled until unscheduleDevice.
    bool scheduleDevice (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());

        if (device == nullptr || device->manager->released)
            return false;

        if (device->scheduled)
            return device->nodeWatch != nullptr;

        device->scheduled = true;

        if (! device->present)
            return false;

        auto& manager = *device->manager;
        // Cleared so that a failure which sets no errno is recorded as EIO instead of a stale
        // value.
        errno = 0;

        // The node whose update lock was kept for this device: served by it
        // (the same open node, so the lock has never been free).
        const int keptFd = takeOverKeptNode (device->info);
        const int fd = keptFd >= 0 ? keptFd : manager.session->openNode (device->info);

        if (fd < 0)
        {
            device->info.openError = errno != 0 ? errno : EIO;
            return false;
        }

        device->info.openError = 0;

        // The lock passes to the device's duplicate; dropKeptLock(false) then lets go of the kept
        // handle without unlocking the open file both share.
        if (keptFd >= 0)
        {
            manager.session->handOverLock (device->info, keptLock->file->get(), fd);
            device->updateLocked = true;
            dropKeptLock (false);
        }

        device->nodeWatch = hidloop::FdWatch::create (std::make_shared<hidloop::FileHandle> (fd),
                                                      onManager (manager.shared_from_this(), [device] (Manager& m) { handleNode (m, *device); }));
        device->nodeWatch->start();
        return true;
    }

    // Accepted even after release; clearing scheduled lets handleHotplug offer the device again on
    // its next arrival.
    void unscheduleDevice (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());

        if (device == nullptr)
            return;

        device->scheduled = false;
        stopNode (*device);
    }

    //==============================================================================
    int BackendSession::lockNode (const NodeInfo&, int fd)
    {
        // Maps the flock result to the errno contract of lockNode: 0 when locked, EWOULDBLOCK when
        // busy, and the failure's errno (or EIO) otherwise.
        switch (filelock::tryExclusive (fd))
        {
            case filelock::Result::locked:
                return 0;
            case filelock::Result::busy:
                return EWOULDBLOCK;
            case filelock::Result::failed:
                break;
        }

        return errno != 0 ? errno : EIO;
    }

    void BackendSession::unlockNode (const NodeInfo&, int fd)
    {
        filelock::release (fd);
    }

    void BackendSession::handOverLock (const NodeInfo&, int, int)
    {
    }

    std::string BackendSession::describeLockHolder (const NodeInfo&, int fd)
    {
        return filelock::describeHolder (fd);
    }

    UpdateLock lockForUpdate (DeviceRef device, std::string& holder)
    {
        const Lock lock (hidloop::getEventLock());
        holder.clear();

        // Locking needs an open node; holder then carries the reason for the message.
        if (device == nullptr || ! device->present || device->nodeWatch == nullptr || device->manager->session == nullptr)
        {
            holder = "the controller's node is not open";
            return UpdateLock::failed;
        }

        // Already held by this process: reported as held, without locking again.
        if (device->updateLocked)
            return UpdateLock::held;

        auto& session = *device->manager->session;
        const int fd = device->nodeWatch->getFd();
        const int error = session.lockNode (device->info, fd);

        if (error == 0)
        {
            device->updateLocked = true;

            // The controller is this update's on its new node: one kept from
            // before (its old node) goes now, not earlier.
            dropKeptLock (true);
            return UpdateLock::held;
        }

        if (error == EWOULDBLOCK)
        {
            holder = session.describeLockHolder (device->info, fd);
            return UpdateLock::busy;
        }

        // Any other errno is a failure, and holder gives the node and the error text.
        holder = "cannot lock " + device->info.node + ": " + std::strerror (error);
        return UpdateLock::failed;
    }

    void unlockForUpdate (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());

        if (device != nullptr)
            giveBackUpdateLock (*device);
    }

    // The KeptLock shares the device's FileHandle, so the node stays open, and locked, after the
    // device stops it. updateLocked is cleared so stopNode does not unlock it. A later device with
    // the same key takes the node over in scheduleDevice. The KeptLock also keeps the manager
    // alive.
    void keepUpdateLock (DeviceRef device)
    {
        const Lock lock (hidloop::getEventLock());

        if (device == nullptr || ! device->updateLocked || device->nodeWatch == nullptr || device->manager->session == nullptr)
            return;

        dropKeptLock (true);
        keptLock = std::make_unique<KeptLock> (KeptLock { device->manager->shared_from_this(), device->info, device->nodeWatch->getFile() });

        // The kept node holds it now: letting the device go leaves it alone.
        device->updateLocked = false;
    }

    void releaseKeptUpdateLock()
    {
        const Lock lock (hidloop::getEventLock());
        // Unlocks through the session and closes the kept node, unless a device has taken it over.
        dropKeptLock (true);
    }

    NodeLockState probeUpdateLock (const std::string& node, std::string& holder)
    {
        // Cleared here, so holder is empty unless the backend fills it.
        holder.clear();
        return probeNodeLock (node, holder);
    }

    //==============================================================================
    int setReport (DeviceRef device, ReportType type, long reportID, const uint8_t* data, long length)
    {
        // A copy of the handle keeps the descriptor open through the write, even if stopNode or a
        // removal runs meanwhile.
        std::shared_ptr<hidloop::FileHandle> node;

        {
            const Lock lock (hidloop::getEventLock());

            // Only output reports with data; the ID must fit in the byte that writeReport takes.
            if (device == nullptr || type != ReportType::output || data == nullptr || length <= 0
                || reportID < 0 || reportID > 255 || ! device->present || device->nodeWatch == nullptr)
                return failure;

            node = device->nodeWatch->getFile();
        }

        // Written without the lock, so that events keep flowing while a slow
        // device takes its time; the node stays open until the write is over.
        // A thread asked to stop (the update's, at a quit) does not wait on.
        const bool written = hidnode::writeReport (node->get(), (uint8_t) reportID, data, (size_t) length, sendTimeoutMs, [] { return juce::Thread::currentThreadShouldExit(); });

        // Traced whether or not the write succeeded; the last argument tells which.
        if (auto trace = reportTrace.load())
            trace (ReportType::output, data, length, written);

        return written ? success : failure;
    }

    //==============================================================================
    ScopedEventLock::ScopedEventLock()
    {
        // The mutex is recursive, so while this is held, the same thread may still call any of the
        // layer's functions that take it.
        hidloop::getEventLock().lock();
    }

    ScopedEventLock::~ScopedEventLock()
    {
        hidloop::getEventLock().unlock();
    }
}
