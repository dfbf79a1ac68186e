/*
    A private D-Bus for the inhibitor tests: one dbus-daemon that serves as
    both the system and the session bus of this test program (pointed to by
    DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS), with
    python3-dbusmock's logind template, with polkit's judgement of Inhibit
    added (logind_polkit.py), and a desktop portal mock on it.  It
    is started once, in main(), for all the tests; no system bus of the
    machine is needed or touched.
*/
#pragma once

#include <string>
#include <sys/types.h>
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

    /** Another address of the same bus (its own socket), so that a
        connection through it can be told from the others. */
    std::string secondBusAddress();

    /** The process id of the bus's dbus-daemon, -1 when it is not running. */
    pid_t busDaemon();

    struct Inhibitor
    {
        std::string what, who, why, mode;
    };

    /** logind's ListInhibitors. */
    std::vector<Inhibitor> logindInhibitors();

    /** The polkit actions the mock logind grants; it starts with those that
        polkit grants by default to a session that is not the active one at
        a seat (SSH, cron, a service). */
    void setLogindGranted (const std::vector<std::string>& actions);

    /** polkit's default for a session that is not the active one: block
        shutdown, sleep and idle, none of the handle-* kinds. */
    std::vector<std::string> inactiveSessionActions();

    /** Every action an Inhibit call can be judged by. */
    std::vector<std::string> everyInhibitAction();

    /** Inhibit calls for these kinds (exactly as named) get no answer. */
    void setLogindUnanswered (const std::vector<std::string>& kinds);

    /** The text of the mock logind's refusals ("Permission denied"). */
    void setLogindRefusalText (const std::string& text);

    /** Calls logind's Inhibit as a client: true when it is granted (the
        descriptor is closed at once), else false with the error. */
    bool callLogindInhibit (const std::string& what, std::string& error);

    struct PortalRequest
    {
        std::string path;
        unsigned int flags = 0;
        std::string reason;
        std::string state; ///< "active", "closed", or "caller gone" (its connection ended without a Close)
    };

    /** Makes the portal mock refuse Inhibit, or answer it again. */
    void setPortalRefusing (bool refusing);

    /** The Response of the portal's next requests: its code (0 granted) and
        when it comes: "after" the call's reply, "before" it, or "never". */
    void setPortalResponse (unsigned int code, const std::string& when);

    /** A Response signal with code on path, sent by the test program's own
        connection (not the portal). */
    void sendResponseAsAnotherPeer (const std::string& path, unsigned int code);

    /** Every Inhibit request the portal mock received. */
    std::vector<PortalRequest> portalRequests();
}
