#include "HidCtrl.h"

#include "HidUtil.h"

#include <cstring>

HidCtrl::HidCtrl() = default;

HidCtrl::~HidCtrl()
{
    finalize();
}

bool HidCtrl::initialize (HidHandler* handler, int deviceType)
{
    // The layer's event lock is held until the picture is complete, so that
    // no event of the new monitor runs before initialize has returned, on
    // whichever thread it is called.
    const HidUtil::EventLock lock;

    // A second initialize without finalize would leave the first monitor
    // registered with this object as its handler.
    if (m_hidUtil != nullptr)
        finalize();

    m_handler = handler;
    m_hidUtil = new HidUtil();
    m_hidUtil->setAccessObserver (m_accessObserver);

    m_state = 0;
    m_version = 0;
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;

    if (! m_hidUtil->initialize (this, deviceType))
    {
        finalize();
        return false;
    }

    // A controller attached now is taken here, without an event.
    const bool found = deviceMatching();
    m_state = found ? 1 : 0;

    if (found)
    {
        m_version = deviceVersion();
        m_length = deviceInput (m_data, sizeof (m_data));
    }

    return true;
}

void HidCtrl::finalize()
{
    const HidUtil::EventLock lock;

    m_handler = nullptr;

    if (m_hidUtil != nullptr)
    {
        m_hidUtil->finalize();
        delete m_hidUtil;
        m_hidUtil = nullptr;
    }
}

void HidCtrl::setAccessObserver (AccessObserver observer)
{
    const HidUtil::EventLock lock;
    m_accessObserver = std::move (observer);

    if (m_hidUtil != nullptr)
        m_hidUtil->setAccessObserver (m_accessObserver);
}

bool HidCtrl::deviceMatching()
{
    return m_hidUtil != nullptr && m_hidUtil->deviceMatching();
}

int HidCtrl::deviceVersion()
{
    return m_hidUtil != nullptr ? m_hidUtil->deviceVersion() : 0;
}

unsigned int HidCtrl::deviceInput (unsigned char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0)
        return 0;

    std::memset (buffer, 0, size);
    return m_hidUtil != nullptr ? m_hidUtil->deviceInput (buffer, size) : 0;
}

void HidCtrl::update()
{
    if (m_hidUtil != nullptr)
        m_hidUtil->update();
}

bool HidCtrl::setData (unsigned char* data, unsigned int length)
{
    // 0 stays 0 (nothing is sent); otherwise the state becomes 2 before the
    // send.  One atomic step, so a removal on the message thread in between
    // is never overwritten.
    auto state = m_state.load();

    do
    {
        if (state == 0)
            return false;
    }
    while (! m_state.compare_exchange_weak (state, 2));

    return deviceOutput (data, length);
}

bool HidCtrl::deviceOutput (unsigned char* data, unsigned int length)
{
    return m_hidUtil != nullptr && m_hidUtil->deviceOutput (data, length);
}

hidlayer::UpdateLock HidCtrl::lockForUpdate (std::string& holder)
{
    const HidUtil::EventLock lock;

    if (m_hidUtil == nullptr)
    {
        holder = "no controller is held";
        return hidlayer::UpdateLock::absent;
    }

    return m_hidUtil->lockForUpdate (holder);
}

//==============================================================================
void HidCtrl::removalCallBack()
{
    m_state = 0;
    m_version = 0;
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;

    if (m_handler != nullptr)
        m_handler->removalCallBack();
}

void HidCtrl::matchingCallBack()
{
    m_state = 1;
    m_version = deviceVersion();
    m_length = deviceInput (m_data, sizeof (m_data));

    if (m_handler != nullptr)
        m_handler->matchingCallBack();
}

void HidCtrl::inputCallBack()
{
    unsigned char report[sizeof (m_data)];
    const auto count = deviceInput (report, sizeof (report));

    // The bytes after the new report keep what they held.
    std::memcpy (m_data, report, count);
    m_length = count;

    if (m_handler != nullptr)
        m_handler->inputCallBack();
}
