/*
    The virtual controller's usual transport: a device on the simulated bus,
    whose report node is a SOCK_SEQPACKET socket pair.
*/
#include "HidReportNode.h"
#include "SimHidBus.h"
#include "VirtualController.h"

#include <algorithm>
#include <sys/socket.h>

namespace
{
    // Adapts the Transport interface to the process-wide SimHidBus. It keeps no state of its own:
    // every call goes through SimHidBus::getInstance() or works on the descriptor the controller
    // passes in.
    class SimBusTransport : public VirtualController::Transport
    {
    public:
        int plug (const VirtualController::Identity& identity, uint16_t productId, int& deviceFd) override
        {
            // Vendor, release, location and open error come from the identity, but the product ID
            // comes from the argument. A replug under another product ID therefore keeps
            // everything else the same.
            SimHidBus::DeviceInfo info;
            info.vendorId = identity.vendorId;
            info.productId = productId;
            info.releaseNumber = identity.releaseNumber;
            info.location = identity.location;
            info.openError = identity.openError;
            info.name = "VRQ-4700PZW (virtual)";
            return SimHidBus::getInstance().plug (info, deviceFd);
        }

        void unplug (int plugId, int deviceFd) override
        {
            // The device leaves the bus first, then the socket is shut down both ways so that the
            // host end sees a hang-up. The descriptor stays open for the controller to close.
            SimHidBus::getInstance().unplug (plugId);
            ::shutdown (deviceFd, SHUT_RDWR);
        }

        bool send (int deviceFd, const std::vector<uint8_t>& report) override
        {
            // MSG_DONTWAIT keeps the controller's thread from blocking when the host does not
            // read. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
            const auto sent = ::send (deviceFd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // A seqpacket send moves the report as one record, so anything but the full size
            // counts as a failure.
            return sent >= 0 && (size_t) sent == report.size();
        }

        void receive (int deviceFd, std::vector<std::vector<uint8_t>>& written) override
        {
            uint8_t buffer[hidnode::maxReportSize];
            // Takes at most one report per call. A negative length adds nothing, and the copy
            // never exceeds the buffer.
            const long length = hidnode::readReport (deviceFd, buffer, sizeof (buffer));

            if (length >= 0)
                written.emplace_back (buffer, buffer + std::min (length, (long) sizeof (buffer)));
        }

        int openHostEnd (int plugId) const override
        {
            return SimHidBus::getInstance().openHostEnd (plugId);
        }
    };
}

VirtualController::VirtualController()
    : VirtualController (Behaviour(), Identity(), true) {}

VirtualController::VirtualController (const Behaviour& behaviour)
    : VirtualController (behaviour, Identity(), true) {}

// Picks the simulated bus as the transport and leaves all other work to the constructor that takes
// a transport.
VirtualController::VirtualController (const Behaviour& behaviour, const Identity& identity, bool plugNow)
    : VirtualController (std::make_unique<SimBusTransport>(), behaviour, identity, plugNow)
{
}
