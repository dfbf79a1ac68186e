/*
    A private D-Bus for the inhibitor tests: one dbus-daemon that serves as
    both the system and the session bus of this test program (pointed to by
    DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS), with
    python3-dbusmock's logind template and a desktop portal mock on it.  It
    is started once, in main(), for all the tests; no system bus of the
    machine is needed or touched.
*/
#pragma once

#include <string>
#include <vector>

namespace bustest
{
    /** Starts the bus and both mocks and points this process at them.
        False with a message when they cannot be started. */
    bool startPrivateBus (std::string& error);

    /** Ends the mocks and the bus (the processes started above). */
    void stopPrivateBus();

    /** The private bus's address. */
    std::string busAddress();

    struct Inhibitor
    {
        std::string what, who, why, mode;
    };

    /** logind's ListInhibitors. */
    std::vector<Inhibitor> logindInhibitors();

    /** Makes the mock logind refuse Inhibit, or answer it again. */
    void setLogindRefusing (bool refusing);

    struct PortalRequest
    {
        std::string path;
        unsigned int flags = 0;
        std::string reason;
        std::string state; ///< "active" or "closed"
    };

    /** Makes the portal mock refuse Inhibit, or answer it again. */
    void setPortalRefusing (bool refusing);

    /** Every Inhibit request the portal mock received. */
    std::vector<PortalRequest> portalRequests();
}
