/*
    The simulated bus and, since linking it makes it the program's HID layer,
    the layer's backend for it.
*/
#include "SimHidBus.h"

#include "HidBackend.h"
#include "HidReportNode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// External C linkage gives this definition an unmangled symbol that code outside this file can
// refer to.
extern "C" const int vrqHidBackendAnchor = 2;

namespace
{
    class SubscriptionImpl;
}

struct SimHidBus::Impl
{
    // One plugged device; id is unique for the bus's life and never 0, and lockedBy is -1 while no
    // descriptor holds the update lock.
    struct Entry
    {
        int id = 0;
        DeviceInfo info;
        int hostFd = -1;
        int lockedBy = -1; // the descriptor that holds the update lock
    };

    // Guards nextId, attached and the subscriber list; every public bus method takes it, and
    // notify and sortedAttached expect it held.
    mutable std::mutex lock;
    int nextId = 1;
    std::vector<Entry> attached;
    std::vector<SubscriptionImpl*> subscribers;

    void notify (bool arrived, const Entry& entry);

    // Orders by location, then by id, so devices at one location keep their plugging order: a
    // location 2 device with id 5 comes before a location 3 device with id 1.
    std::vector<Attached> sortedAttached() const
    {
        std::vector<Attached> result;

        for (auto& entry : attached)
            result.push_back ({ entry.id, entry.info });

        std::stable_sort (result.begin(), result.end(), [] (const Attached& a, const Attached& b)
                          { return a.info.location != b.info.location ? a.info.location < b.info.location : a.id < b.id; });
        return result;
    }
};

namespace
{
    class SubscriptionImpl : public SimHidBus::Subscription
    {
    public:
        SubscriptionImpl (SimHidBus::Impl& busToUse, int eventFd) : bus (busToUse), fd (eventFd) {}

        // Removing itself under the bus lock means notify, which runs under that lock, never
        // pushes into a subscription being destroyed.
        ~SubscriptionImpl() override
        {
            {
                const std::lock_guard<std::mutex> busLock (bus.lock);
                auto& subs = bus.subscribers;
                subs.erase (std::remove (subs.begin(), subs.end(), this), subs.end());
            }

            ::close (fd);
        }

        int getFd() const override { return fd; }

        // Reading the eventfd resets its counter, so the descriptor stops being readable; with
        // nothing counted the non-blocking read just fails. Since push also holds the queue lock,
        // an event pushed meanwhile is either taken here or left queued with the counter raised.
        std::vector<SimHidBus::Event> takeEvents() override
        {
            const std::lock_guard<std::mutex> queueLock (lock);
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read (fd, &count, sizeof (count));
            std::vector<SimHidBus::Event> result (queue.begin(), queue.end());
            queue.clear();
            return result;
        }

        // Called with the bus lock held.
        void push (const SimHidBus::Event& event)
        {
            // Locks are always taken bus first, then queue; takeEvents takes only the queue lock,
            // so the two cannot wait on each other.
            const std::lock_guard<std::mutex> queueLock (lock);
            queue.push_back (event);
            const uint64_t one = 1;
            // Each event adds one to the eventfd counter, which makes getFd readable for whoever
            // polls it.
            [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
        }

    private:
        SimHidBus::Impl& bus;
        const int fd;
        std::mutex lock;
        std::deque<SimHidBus::Event> queue;
    };
}

// Runs under the bus lock, so every subscriber sees arrivals and removals in the order the
// attached list changes.
void SimHidBus::Impl::notify (bool arrived, const Entry& entry)
{
    SimHidBus::Event event;
    event.arrived = arrived;
    event.device = { entry.id, entry.info };

    for (auto* subscriber : subscribers)
        subscriber->push (event);
}

//==============================================================================
SimHidBus& SimHidBus::getInstance()
{
    // Never destroyed: subscriptions and devices may outlive static destruction.
    static auto* bus = new SimHidBus();
    return *bus;
}

SimHidBus::SimHidBus() : impl (std::make_unique<Impl>()) {}
SimHidBus::~SimHidBus() = default;

// Returns the new device's id and its end of the socket pair, or 0 with deviceFd at -1 when the
// pair cannot be made; SOCK_SEQPACKET keeps each report a separate record.
int SimHidBus::plug (const DeviceInfo& info, int& deviceFd)
{
    deviceFd = -1;
    int fds[2] = { -1, -1 };

    if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    {
        std::fprintf (stderr, "simulated HID bus: cannot make a report node (%s)\n", std::strerror (errno));
        return 0;
    }

    // The id, the list and the arrival event change under one lock, so a concurrent subscribe sees
    // the device either in its snapshot or as an event, never both or neither.
    const std::lock_guard<std::mutex> lock (impl->lock);
    Impl::Entry entry;
    entry.id = impl->nextId++;
    entry.info = info;
    entry.hostFd = fds[0];
    impl->attached.push_back (entry);
    impl->notify (true, entry);

    deviceFd = fds[1];
    return entry.id;
}

bool SimHidBus::unplug (int id)
{
    const std::lock_guard<std::mutex> lock (impl->lock);
    auto& attached = impl->attached;
    const auto it = std::find_if (attached.begin(), attached.end(), [id] (const Impl::Entry& e) { return e.id == id; });

    if (it == attached.end())
        return false;

    // Copied because the erase invalidates the iterator while the close and the removal event
    // still need the entry; only the bus's own descriptor is closed, and duplicates from
    // openHostEnd stay open until their owners close them.
    const auto entry = *it;
    attached.erase (it);
    ::close (entry.hostFd);
    impl->notify (false, entry);
    return true;
}

bool SimHidBus::isPlugged (int id) const
{
    const std::lock_guard<std::mutex> lock (impl->lock);
    return std::any_of (impl->attached.begin(), impl->attached.end(), [id] (const Impl::Entry& e) { return e.id == id; });
}

int SimHidBus::lockNode (int id, int hostFd)
{
    const std::lock_guard<std::mutex> lock (impl->lock);

    for (auto& entry : impl->attached)
    {
        if (entry.id != id)
            continue;

        // Locking again through the holding descriptor succeeds; the result is 0 or an errno
        // value: EWOULDBLOCK when another descriptor holds it, ENODEV for an unknown id.
        if (entry.lockedBy >= 0 && entry.lockedBy != hostFd)
            return EWOULDBLOCK;

        entry.lockedBy = hostFd;
        return 0;
    }

    return ENODEV;
}

void SimHidBus::unlockNode (int id, int hostFd)
{
    const std::lock_guard<std::mutex> lock (impl->lock);

    // Only the holding descriptor can release; a call from another descriptor or for an unknown id
    // changes nothing.
    for (auto& entry : impl->attached)
        if (entry.id == id && entry.lockedBy == hostFd)
            entry.lockedBy = -1;
}

void SimHidBus::handOverLock (int id, int heldFd, int newFd)
{
    const std::lock_guard<std::mutex> lock (impl->lock);

    // Moves the lock to newFd only while heldFd holds it, with no moment in which the node is
    // free.
    for (auto& entry : impl->attached)
        if (entry.id == id && entry.lockedBy == heldFd)
            entry.lockedBy = newFd;
}

int SimHidBus::getLockHolder (int id) const
{
    const std::lock_guard<std::mutex> lock (impl->lock);

    for (auto& entry : impl->attached)
        if (entry.id == id)
            return entry.lockedBy;

    return -1;
}

int SimHidBus::openHostEnd (int id) const
{
    const std::lock_guard<std::mutex> lock (impl->lock);

    for (auto& entry : impl->attached)
    {
        if (entry.id != id)
            continue;

        // A duplicate of the host end, closed on exec; -1 when the id is unknown or the duplicate
        // fails.
        const int fd = ::fcntl (entry.hostFd, F_DUPFD_CLOEXEC, 0);

        // Like a freshly opened hidraw node, an opened host end delivers only
        // the reports that arrive from now on.
        if (fd >= 0)
        {
            uint8_t discard[8];

            // A record longer than the buffer is cut and its rest dropped, so each recv removes
            // one whole report, and the loop ends when the queue is empty. All duplicates share
            // one receive queue, so this also empties it for host ends already open.
            while (::recv (fd, discard, sizeof (discard), MSG_DONTWAIT) >= 0)
            {
            }
        }

        return fd;
    }

    return -1;
}

std::vector<SimHidBus::Attached> SimHidBus::getAttached() const
{
    const std::lock_guard<std::mutex> lock (impl->lock);
    return impl->sortedAttached();
}

std::unique_ptr<SimHidBus::Subscription> SimHidBus::subscribe (std::vector<Attached>& attachedNow)
{
    const int fd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (fd < 0)
        return {};

    const std::lock_guard<std::mutex> lock (impl->lock);
    auto subscription = std::make_unique<SubscriptionImpl> (*impl, fd);
    impl->subscribers.push_back (subscription.get());
    attachedNow = impl->sortedAttached();
    return subscription;
}

//==============================================================================
SimHidDevice::SimHidDevice (const SimHidBus::DeviceInfo& infoToUse, bool plugNow)
    : info (infoToUse)
{
    if (plugNow)
        plug();
}

SimHidDevice::~SimHidDevice()
{
    unplug();
}

bool SimHidDevice::plug()
{
    // Plugging a plugged device succeeds without a second entry; id 0 always means unplugged.
    if (id != 0)
        return true;

    id = SimHidBus::getInstance().plug (info, deviceFd);
    return id != 0;
}

void SimHidDevice::unplug()
{
    if (id == 0)
        return;

    SimHidBus::getInstance().unplug (id);
    ::close (deviceFd);
    deviceFd = -1;
    id = 0;
}

bool SimHidDevice::isPlugged() const
{
    return id != 0;
}

int SimHidDevice::getId() const
{
    return id;
}

bool SimHidDevice::sendReport (const std::vector<uint8_t>& report)
{
    if (deviceFd < 0)
        return false;

    // MSG_DONTWAIT returns at once when the socket cannot take the report, and MSG_NOSIGNAL turns
    // a closed peer into an error instead of SIGPIPE; only a complete send counts as success.
    const auto sent = ::send (deviceFd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent >= 0 && (size_t) sent == report.size();
}

bool SimHidDevice::receiveReport (std::vector<uint8_t>& written, int timeoutMs)
{
    written.clear();

    if (deviceFd < 0)
        return false;

    std::vector<uint8_t> buffer (hidnode::maxReportSize);
    const long length = hidnode::readReportWait (deviceFd, buffer.data(), buffer.size(), timeoutMs);

    if (length < 0)
        return false;

    // The clamp keeps a reported length from growing the buffer past maxReportSize.
    buffer.resize (std::min ((size_t) length, buffer.size()));
    written = std::move (buffer);
    return true;
}

//==============================================================================
namespace hidlayer
{
    namespace
    {
        // Keys and node names are this prefix followed by the bus id, so device 7 is "sim:7".
        constexpr const char* keyPrefix = "sim:";

        NodeInfo toNodeInfo (const SimHidBus::Attached& device)
        {
            NodeInfo info;
            info.key = keyPrefix + std::to_string (device.id);
            info.node = info.key;
            info.vendorId = device.info.vendorId;
            info.productId = device.info.productId;
            info.releaseNumber = device.info.releaseNumber;
            info.openError = device.info.openError;

            char location[16];
            // Eight hex digits of the location: 26 gives "sim-0000001a", 13 characters with the
            // terminator.
            std::snprintf (location, sizeof (location), "sim-%08x", (unsigned int) device.info.location);
            info.location = location;
            return info;
        }

        // 0 for a key without the prefix or with no number after it; 0 is never an id, so the bus
        // then treats the device as unknown.
        int idFromKey (const std::string& key)
        {
            const std::string prefix (keyPrefix);

            if (key.compare (0, prefix.size(), prefix) != 0)
                return 0;

            return std::atoi (key.c_str() + prefix.size());
        }

        class SimSession : public BackendSession
        {
        public:
            explicit SimSession (std::unique_ptr<SimHidBus::Subscription> s) : subscription (std::move (s)) {}

            // Asks the bus each time, so the list is current rather than fixed when the session
            // opened.
            std::vector<NodeInfo> listDevices() override
            {
                std::vector<NodeInfo> result;

                for (auto& device : SimHidBus::getInstance().getAttached())
                    result.push_back (toNodeInfo (device));

                return result;
            }

            std::vector<int> getEventFds() const override
            {
                return { subscription->getFd() };
            }

            // The descriptor argument is not needed: the session watches only its one subscription
            // descriptor.
            void readEvents (int, std::vector<HotplugEvent>& events) override
            {
                for (auto& event : subscription->takeEvents())
                    events.push_back ({ event.arrived, toNodeInfo (event.device) });
            }

            int openNode (const NodeInfo& info) override
            {
                if (info.openError != 0)
                {
                    errno = info.openError;
                    return -1;
                }

                return SimHidBus::getInstance().openHostEnd (idFromKey (info.key));
            }

            int lockNode (const NodeInfo& info, int fd) override
            {
                return SimHidBus::getInstance().lockNode (idFromKey (info.key), fd);
            }

            void unlockNode (const NodeInfo& info, int fd) override
            {
                SimHidBus::getInstance().unlockNode (idFromKey (info.key), fd);
            }

            void handOverLock (const NodeInfo& info, int heldFd, int newFd) override
            {
                SimHidBus::getInstance().handOverLock (idFromKey (info.key), heldFd, newFd);
            }

            std::string describeLockHolder (const NodeInfo&, int) override
            {
                return "another updater of this process";
            }

        private:
            std::unique_ptr<SimHidBus::Subscription> subscription;
        };
    }

    NodeLockState probeNodeLock (const std::string& node, std::string& holder)
    {
        const int id = idFromKey (node);

        // Keys of other backends and unplugged devices give unknown; holder is written only when a
        // descriptor holds the lock.
        if (id <= 0 || ! SimHidBus::getInstance().isPlugged (id))
            return NodeLockState::unknown;

        if (SimHidBus::getInstance().getLockHolder (id) < 0)
            return NodeLockState::free;

        holder = "another updater of this process";
        return NodeLockState::heldByAnother;
    }

    std::unique_ptr<BackendSession> openBackendSession()
    {
        std::vector<SimHidBus::Attached> attachedNow;
        // subscribe returns nothing when the eventfd cannot be made, leaving errno from that
        // failure for the message below.
        auto subscription = SimHidBus::getInstance().subscribe (attachedNow);

        if (subscription == nullptr)
        {
            std::fprintf (stderr, "simulated HID bus: cannot subscribe to hotplug events (%s)\n", std::strerror (errno));
            return {};
        }

        return std::make_unique<SimSession> (std::move (subscription));
    }
}
