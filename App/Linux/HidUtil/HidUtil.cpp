#include "HidUtil.h"

#include <cstdio>
#include <cstring>
#include <iterator>

const int32_t HidDeviceType[2] = { 0, VRQ_USB_PRODUCT_ID };

HidUtil* HidUtil::m_pinstance = nullptr;

namespace
{
    using Lock = hidlayer::ScopedEventLock;

    /** See setRequiredNode; under the event lock. */
    std::string requiredNode;

    /** See setRequiredLocation; under the event lock. */
    std::string requiredLocation;

    /** See setUpdateLockWanted; under the event lock. */
    bool updateLockWanted = false;

    /** The USB port of the controller the running update started with (or
        took first): while the update runs, only a controller on this port
        is taken.  Empty when unknown; under the event lock. */
    std::string updatePort;

    /** Whether a controller on this port may be taken now. */
    bool portAllows (hidlayer::DeviceRef device)
    {
        if (updateLockWanted && ! updatePort.empty())
            return hidlayer::getLocation (device) == updatePort;

        if (! requiredLocation.empty() && hidlayer::getLocation (device) != requiredLocation)
            return false;

        return requiredNode.empty() || hidlayer::getNodeName (device) == requiredNode;
    }
}

void HidUtil::setUpdateLockWanted (bool wanted)
{
    const Lock lock;

    if (wanted && ! updateLockWanted)
    {
        // The update stays on the port of the controller it starts with.
        updatePort = m_pinstance != nullptr && m_pinstance->m_device != nullptr ? hidlayer::getLocation (m_pinstance->m_device) : std::string();
    }

    updateLockWanted = wanted;

    if (wanted)
        return;

    updatePort.clear();

    if (m_pinstance != nullptr && m_pinstance->m_device != nullptr)
        hidlayer::unlockForUpdate (m_pinstance->m_device);

    hidlayer::releaseKeptUpdateLock();
}

hidlayer::UpdateLock HidUtil::lockForUpdate (std::string& holder)
{
    const Lock lock;

    if (m_device == nullptr)
    {
        holder = "no controller is held";
        return hidlayer::UpdateLock::absent;
    }

    return hidlayer::lockForUpdate (m_device, holder);
}

void HidUtil::setRequiredNode (const std::string& node)
{
    const Lock lock;
    requiredNode = node;
}

void HidUtil::setRequiredLocation (const std::string& location)
{
    const Lock lock;
    requiredLocation = location;
}

std::string HidUtil::updateLocation()
{
    const Lock lock;
    return updateLockWanted ? updatePort : std::string();
}

HidUtil::HidUtil()
    : m_report (new uint8_t[reportBufferSize]())
{
}

HidUtil::~HidUtil()
{
    const Lock lock;

    finalize();
    delete[] m_report;
    m_report = nullptr;

    // The shared manager is closed and released with the monitor that used
    // it; a monitor that never became the process's monitor leaves it alone,
    // and so does one whose successor is already initialised.
    if (m_wasInitialized && m_pinstance == nullptr && hidlayer::getManager() != nullptr)
        hidlayer::releaseManager();
}

bool HidUtil::initialize (HidHandler* handler, int deviceType)
{
    const Lock lock;

    if (m_pinstance != nullptr)
        return false;

    m_pinstance = this;
    m_handler = handler;
    m_deviceType = deviceType;
    m_usagePage = 0;
    m_usage = 0;
    m_wasInitialized = true;

    hidlayer::buildDeviceList (m_usagePage, m_usage);
    return true;
}

void HidUtil::finalize()
{
    const Lock lock;

    // During an update the controller stays locked through its object's
    // re-creation: its node's lock is kept until the next monitor has
    // locked the controller again (on the same node, or a new one).
    if (updateLockWanted && m_device != nullptr && m_pinstance == this)
        hidlayer::keepUpdateLock (m_device);

    deviceRemoval();

    if (m_unopenable != nullptr)
    {
        hidlayer::registerRemovalCallback (m_unopenable, nullptr, nullptr);
        m_unopenable = nullptr;
        m_unopenableError = 0;
    }

    m_accessObserver = nullptr;

    // Only the process's monitor may touch what is shared: a monitor whose
    // initialize failed must not stop the arrivals of the one that is running.
    if (m_pinstance == this)
    {
        hidlayer::releaseDeviceList();

        if (auto* manager = hidlayer::getManager())
            hidlayer::registerDeviceMatchingCallback (manager, nullptr, nullptr);

        m_pinstance = nullptr;
    }

    m_handler = nullptr;
}

bool HidUtil::deviceMatching()
{
    const Lock lock;

    if (m_device != nullptr)
        return true;

    for (auto device = hidlayer::getFirstDevice(); device != nullptr; device = hidlayer::getNextDevice (device))
        if (checkID (device))
            break;

    if (m_device == nullptr)
        deviceRemoval();

    registerDeviceMatching();
    return m_device != nullptr;
}

bool HidUtil::checkID (hidlayer::DeviceRef device)
{
    const Lock lock;

    if (m_device != nullptr || device == nullptr)
        return false;

    if (hidlayer::getVendorID (device) != HidVendorID)
        return false;

    // Device type 0 (no usable update file) and a type outside the table
    // match nothing, not even a device whose product ID is 0.
    if (m_deviceType <= 0 || m_deviceType >= (int) std::size (HidDeviceType) || hidlayer::getProductID (device) != HidDeviceType[m_deviceType])
        return false;

    // A controller of another port is never taken during an update, even
    // with the same IDs: it is not the one being updated.
    if (! portAllows (device))
        return false;

    m_device = device;
    std::memset (m_report, 0, reportBufferSize);
    m_reportLength = 0;

    hidlayer::registerRemovalCallback (device, Handle_IOHIDDeviceRemovalCallback, this);
    hidlayer::registerInputReportCallback (device, m_report, (long) reportBufferSize, Handle_IOHIDDeviceIOHIDReportCallback, nullptr);

    // A controller whose node cannot be opened is of no use: it is not taken,
    // but kept in mind, so that the user can be told why.
    if (! hidlayer::scheduleDevice (device))
    {
        deviceRemoval();
        setUnopenable (device, hidlayer::getOpenError (device));
        return false;
    }

    // During an update, nor is one that another updater holds.
    if (updateLockWanted)
    {
        std::string holder;

        if (hidlayer::lockForUpdate (device, holder) != hidlayer::UpdateLock::held)
        {
            std::fprintf (stderr, "HID: %s is not taken: another updater is updating this controller%s\n", hidlayer::getNodeName (device).c_str(), holder.empty() ? "" : (" (" + holder + ")").c_str());
            deviceRemoval();
            return false;
        }
    }

    if (m_unopenable == device)
        setUnopenable (nullptr, 0);

    // An update that began with no controller held stays with the port of
    // the first one it takes.
    if (updateLockWanted && updatePort.empty())
        updatePort = hidlayer::getLocation (device);

    return true;
}

void HidUtil::setUnopenable (hidlayer::DeviceRef device, int error)
{
    const Lock lock;
    const bool same = device == m_unopenable && error == m_unopenableError;

    if (m_unopenable != nullptr && m_unopenable != device && m_unopenable != m_device)
        hidlayer::registerRemovalCallback (m_unopenable, nullptr, nullptr);

    m_unopenable = device;
    m_unopenableError = device != nullptr ? error : 0;

    // Its removal is heard, so the user is not told about a controller that
    // has gone.
    if (device != nullptr)
        hidlayer::registerRemovalCallback (device, Handle_UnopenableRemovalCallback, this);

    if (! same && m_accessObserver)
        m_accessObserver (device != nullptr ? hidlayer::getNodeName (device) : std::string(), m_unopenableError);
}

std::string HidUtil::unopenableNode() const
{
    const Lock lock;
    return m_unopenable != nullptr ? hidlayer::getNodeName (m_unopenable) : std::string();
}

int HidUtil::unopenableError() const
{
    const Lock lock;
    return m_unopenableError;
}

void HidUtil::setAccessObserver (AccessObserver observer)
{
    const Lock lock;
    m_accessObserver = std::move (observer);
}

void HidUtil::registerDeviceMatching()
{
    const Lock lock;

    if (m_matchingRegistered)
        return;

    m_matchingRegistered = true;

    if (auto* manager = hidlayer::getManager())
    {
        hidlayer::registerDeviceMatchingCallback (manager, Handle_DeviceMatchingCallback, m_pinstance);
        hidlayer::scheduleManager (manager);
    }
}

bool HidUtil::deviceRemoval()
{
    const Lock lock;

    if (m_device == nullptr)
        return false;

    hidlayer::registerRemovalCallback (m_device, nullptr, nullptr);
    hidlayer::registerInputReportCallback (m_device, m_report, (long) reportBufferSize, nullptr, nullptr);
    hidlayer::unscheduleDevice (m_device);

    m_device = nullptr;
    std::memset (m_report, 0, reportBufferSize);
    m_reportLength = 0;
    return true;
}

int HidUtil::deviceVersion()
{
    const Lock lock;

    if (m_device == nullptr)
        return 0;

    return versionFromRelease (hidlayer::getVersionNumber (m_device));
}

int HidUtil::versionFromRelease (int32_t v)
{
    return (v / 4096) * 1000 + ((v % 4096) / 256) * 100 + ((v % 256) / 16) * 10 + (v % 16);
}

unsigned int HidUtil::deviceInput (unsigned char* buffer, unsigned int size)
{
    const Lock lock;

    if (buffer == nullptr || size == 0 || m_device == nullptr)
        return 0;

    const auto count = m_reportLength < size ? m_reportLength : size;
    std::memcpy (buffer, m_report, count);
    return count;
}

bool HidUtil::deviceOutput (unsigned char* data, unsigned int length)
{
    hidlayer::DeviceRef device = nullptr;

    {
        const Lock lock;
        device = m_device;
    }

    if (data == nullptr || length == 0 || device == nullptr)
        return false;

    // The send itself runs without the lock, so events keep flowing meanwhile.
    return hidlayer::setReport (device, hidlayer::ReportType::output, 0, data, (long) length) == hidlayer::success;
}

void HidUtil::update()
{
    const Lock lock;
    hidlayer::updateDeviceList (&m_usagePage, &m_usage, 1);
}

//==============================================================================
void HidUtil::Handle_DeviceMatchingCallback (void* context, int, void*, hidlayer::DeviceRef device)
{
    auto* monitor = static_cast<HidUtil*> (context);

    if (monitor != nullptr && monitor->checkID (device) && monitor->m_handler != nullptr)
        monitor->m_handler->matchingCallBack();
}

void HidUtil::Handle_IOHIDDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* monitor = static_cast<HidUtil*> (context);

    if (monitor == nullptr || sender == nullptr || monitor->m_device == nullptr)
        return;

    // The device is let go before the handler hears of it.
    monitor->deviceRemoval();

    if (monitor->m_handler != nullptr)
        monitor->m_handler->removalCallBack();
}

void HidUtil::Handle_UnopenableRemovalCallback (void* context, int, void* sender)
{
    auto* monitor = static_cast<HidUtil*> (context);

    if (monitor != nullptr && sender != nullptr && sender == monitor->m_unopenable)
        monitor->setUnopenable (nullptr, 0);
}

void HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (void*, int, void*, hidlayer::ReportType, uint32_t, uint8_t*, long reportLength)
{
    auto* monitor = m_pinstance;

    if (monitor == nullptr)
        return;

    const auto length = (uint32_t) reportLength;
    monitor->m_reportLength = length > reportBufferSize ? reportBufferSize : length;

    if (monitor->m_handler != nullptr)
        monitor->m_handler->inputCallBack();
}
