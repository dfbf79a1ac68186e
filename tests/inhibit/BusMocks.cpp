/*
 * Runs a private dbus-daemon with two python3-dbusmock processes on it, and gives the tests small
 * sd-bus calls to steer and inspect those mocks. startPrivateBus must run first: it points both
 * bus address variables at the one daemon, so each helper's fresh system or session connection
 * lands there and is closed again when the helper returns. Spawned processes are kept in one list,
 * daemon first, which busDaemon reads and stopPrivateBus ends in reverse. Logind helpers use the
 * system connection, portal helpers the session one, and the mock-only setters call the
 * org.freedesktop.DBus.Mock interface.
 */
#include "BusMocks.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so each child gets this process's environment, including the bus addresses
// set before the mocks are spawned.
extern char** environ;

namespace bustest
{
    namespace
    {
        // Empty until startPrivateBus creates the folder; stopPrivateBus removes files only when
        // it is set.
        std::string folder;
        std::string address, sessionAddress;
        // In spawn order; the daemon is spawned before any mock, so whenever the list is not empty
        // its front is the daemon.
        std::vector<pid_t> children;

        // Runs argv[0] with no PATH search, so the first element must be a full path. The pid is
        // recorded for stopPrivateBus; -1 is returned, and nothing recorded, when posix_spawn
        // fails.
        pid_t spawn (const std::vector<std::string>& argv)
        {
            // The pointers borrow argv's strings, which outlive the call; posix_spawn needs the
            // array ended by nullptr.
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back (const_cast<char*> (a.c_str()));
            args.push_back (nullptr);

            pid_t pid = -1;

            if (posix_spawn (&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
                return -1;

            children.push_back (pid);
            return pid;
        }

        // Does not block: true only once the child has ended, and that call also reaps it.
        bool exited (pid_t pid)
        {
            int status = 0;
            return ::waitpid (pid, &status, WNOHANG) == pid;
        }

        // Polls every 10 ms until the condition holds (true) or the deadline passes (false); with
        // 10000 ms that is at most about a thousand checks.
        template <typename Condition>
        bool waitFor (Condition condition, int timeoutMs)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            return true;
        }

        /** A fresh connection to the private bus (as the system or the
            session bus: both are the one daemon). */
        struct Connection
        {
            // Both variables name the private daemon, so either opener reaches it. On failure bus
            // stays null, and each helper tests for that before using it.
            explicit Connection (bool system)
            {
                if ((system ? sd_bus_open_system (&bus) : sd_bus_open_user (&bus)) < 0)
                    bus = nullptr;
            }

            // Each helper's connection ends when the helper returns, so nothing it sent outlives
            // that call's connection.
            ~Connection() { sd_bus_flush_close_unref (bus); }

            sd_bus* bus = nullptr;
        };

        /** A call without arguments; the reply, or null on failure. */
        sd_bus_message* callMock (bool system, const char* destination, const char* path, const char* interface, const char* member)
        {
            Connection c (system);
            sd_bus_message* reply = nullptr;

            // The empty signature sends no arguments. The caller owns a non-null reply and must
            // unref it.
            if (c.bus == nullptr || sd_bus_call_method (c.bus, destination, path, interface, member, nullptr, &reply, "") < 0)
                return nullptr;

            return reply;
        }

        // Asks the bus driver whether a name is owned; any failure reads as false. startPrivateBus
        // polls it until both mocks have claimed their names.
        bool nameHasOwner (const char* name)
        {
            Connection c (false);
            sd_bus_message* reply = nullptr;
            int owned = 0;

            if (c.bus == nullptr
                || sd_bus_call_method (c.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name)
                       < 0)
                return false;

            // If the read fails, owned stays 0 and the answer is false.
            sd_bus_message_read (reply, "b", &owned);
            sd_bus_message_unref (reply);
            return owned != 0;
        }
    }

    bool startPrivateBus (std::string& error)
    {
        // mkdtemp replaces the trailing Xs in place, so pattern then names the created folder.
        char pattern[] = "/tmp/vrq-inhibit-bus-XXXXXX";

        if (::mkdtemp (pattern) == nullptr)
        {
            error = std::string ("no folder for the bus: ") + std::strerror (errno);
            return false;
        }

        // Both sockets are listen addresses of the one daemon. The environment gets only address,
        // which leaves sessionAddress as the distinct socket that secondBusAddress reports.
        folder = pattern;
        const auto socket = folder + "/bus";
        address = "unix:path=" + socket;
        sessionAddress = "unix:path=" + folder + "/session";

        {
            // The inner block closes the stream, so the config is complete on disk before the
            // daemon is spawned to read it.
            std::ofstream config (folder + "/bus.conf");
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>"
                   << address << "</listen>\n"
                                 "  <listen>"
                   << sessionAddress << "</listen>\n"
                                        "  <auth>EXTERNAL</auth>\n"
                                        "  <policy context=\"default\">\n"
                                        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                        "    <allow eavesdrop=\"true\"/>\n"
                                        "    <allow own=\"*\"/>\n"
                                        "  </policy>\n"
                                        "</busconfig>\n";
        }

        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        // Spawned first, so it is children.front() for busDaemon and is stopped after the mocks.
        const auto daemon = spawn ({ "/usr/bin/dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile" });
        struct stat st
        {
        };

        // The wait ends when the socket exists or the daemon exits, after up to 10 s. stat is
        // repeated afterwards, so an early exit or a time-out counts as failure.
        if (daemon < 0 || ! waitFor ([&] { return ::stat (socket.c_str(), &st) == 0 || exited (daemon); }, 10000) || ::stat (socket.c_str(), &st) != 0)
        {
            error = "dbus-daemon did not start (package dbus)";
            return false;
        }

        // Both mocks start at once; python3 from the system (python3-dbusmock).
        const std::string portalTemplate = std::string (VRQ_INHIBIT_TEST_DIR) + "/portal_mock.py";
        const std::string logindTemplate = std::string (VRQ_INHIBIT_TEST_DIR) + "/logind_polkit.py";
        // One mock registers as the system bus's service, the other as the session's; both
        // variables name the same address, so both end up on the one daemon.
        const auto logind = spawn ({ "/usr/bin/python3", "-m", "dbusmock", "--system", "--template", logindTemplate });
        const auto portal = spawn ({ "/usr/bin/python3", "-m", "dbusmock", "--session", "--template", portalTemplate });

        // Fails if a spawn failed, if either mock exits, or if both names are not owned within 20
        // s. The names are checked again after the wait, because the wait also ends on an exit.
        if (logind < 0 || portal < 0
            || ! waitFor ([&] { return (nameHasOwner ("org.freedesktop.login1") && nameHasOwner ("org.freedesktop.portal.Desktop")) || exited (logind) || exited (portal); }, 20000)
            || ! nameHasOwner ("org.freedesktop.login1") || ! nameHasOwner ("org.freedesktop.portal.Desktop"))
        {
            error = "the D-Bus mocks did not start (package python3-dbusmock)";
            return false;
        }

        return true;
    }

    // Sends SIGTERM to each child, newest first, and waits for each one before the next. It then
    // removes the two sockets, the config and the folder; rmdir succeeds only on an empty folder.
    void stopPrivateBus()
    {
        // Mocks first, the bus last.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
        {
            ::kill (*it, SIGTERM);
            int status = 0;
            ::waitpid (*it, &status, 0);
        }

        // Emptied so busDaemon reports -1 after a stop.
        children.clear();

        if (! folder.empty())
        {
            ::unlink ((folder + "/bus").c_str());
            ::unlink ((folder + "/session").c_str());
            ::unlink ((folder + "/bus.conf").c_str());
            ::rmdir (folder.c_str());
        }
    }

    std::string busAddress()
    {
        return address;
    }

    std::string secondBusAddress()
    {
        return sessionAddress;
    }

    pid_t busDaemon()
    {
        return children.empty() ? -1 : children.front();
    }

    // Each (ssssuu) entry is what, who, why, mode, uid, pid; uid and pid are read but dropped. The
    // strings point into the reply, so they are copied into Inhibitor before the unref. Failure
    // gives an empty list.
    std::vector<Inhibitor> logindInhibitors()
    {
        std::vector<Inhibitor> result;
        auto* reply = callMock (true, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors");
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;

        if (reply != nullptr && sd_bus_message_enter_container (reply, 'a', "(ssssuu)") >= 0)
            while (sd_bus_message_read (reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                result.push_back ({ what, who, why, mode });

        sd_bus_message_unref (reply);
        return result;
    }

    namespace
    {
        // Joined with a kind, for example "block-idle", to give the full polkit action name.
        const char* const actionPrefix = "org.freedesktop.login1.inhibit-";

        std::vector<std::string> actions (std::initializer_list<const char*> names)
        {
            std::vector<std::string> result;
            for (const auto* n : names)
                result.push_back (std::string (actionPrefix) + n);
            return result;
        }

        /** A mock method that takes a list of strings. */
        void callWithList (const char* member, const std::vector<std::string>& list)
        {
            Connection c (true);
            sd_bus_message* call = nullptr;
            // append_strv needs a nullptr-ended array; the pointers borrow the list's strings.
            std::vector<char*> strv;

            for (const auto& s : list)
                strv.push_back (const_cast<char*> (s.c_str()));

            strv.push_back (nullptr);

            // Sent only when the connection, the message and its argument all succeeded. A timeout
            // of 0 uses sd-bus's default, and the reply and any error are ignored.
            if (c.bus != nullptr
                && sd_bus_message_new_method_call (c.bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", member) >= 0
                && sd_bus_message_append_strv (call, strv.data()) >= 0)
                sd_bus_call (c.bus, call, 0, nullptr, nullptr);

            sd_bus_message_unref (call);
        }
    }

    // Five actions: block and delay for shutdown and sleep, plus block-idle, and none of the
    // handle-* kinds.
    std::vector<std::string> inactiveSessionActions()
    {
        return actions ({ "block-shutdown", "delay-shutdown", "block-sleep", "delay-sleep", "block-idle" });
    }

    // The five above plus the five handle-* kinds: ten in all.
    std::vector<std::string> everyInhibitAction()
    {
        return actions ({ "block-shutdown", "delay-shutdown", "block-sleep", "delay-sleep", "block-idle", "handle-power-key", "handle-suspend-key", "handle-hibernate-key", "handle-reboot-key", "handle-lid-switch" });
    }

    void setLogindGranted (const std::vector<std::string>& granted)
    {
        callWithList ("SetGrantedActions", granted);
    }

    void setLogindUnanswered (const std::vector<std::string>& kinds)
    {
        callWithList ("SetUnanswered", kinds);
    }

    void setLogindRefusalText (const std::string& text)
    {
        Connection c (true);

        if (c.bus != nullptr)
            sd_bus_call_method (c.bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "SetRefusalText", nullptr, nullptr, "s", text.c_str());
    }

    bool callLogindInhibit (const std::string& what, std::string& error)
    {
        Connection c (true);
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // who and why are both "test", mode is "block", and what is passed through unchanged.
        const bool granted = c.bus != nullptr
                             && sd_bus_call_method (c.bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit", &e, &reply, "ssss", what.c_str(), "test", "test", "block") >= 0;

        // e is never filled when no connection was opened, hence "no bus".
        if (! granted)
            error = std::string (e.name != nullptr ? e.name : "no bus") + ": " + (e.message != nullptr ? e.message : "");

        // The descriptor belongs to the reply: freeing it lets go.
        sd_bus_message_unref (reply);
        sd_bus_error_free (&e);
        return granted;
    }

    void setPortalRefusing (bool refusing)
    {
        Connection c (false);

        // A bool goes through the varargs as int, which is what the "b" type reads.
        if (c.bus != nullptr)
            sd_bus_call_method (c.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock", "SetRefusing", nullptr, nullptr, "b", (int) refusing);
    }

    void setPortalResponse (unsigned int code, const std::string& when)
    {
        Connection c (false);

        if (c.bus != nullptr)
            sd_bus_call_method (c.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock", "SetResponse", nullptr, nullptr, "us", code, when.c_str());
    }

    void sendResponseAsAnotherPeer (const std::string& path, unsigned int code)
    {
        Connection c (false);

        // Sent from this program's own connection, not the portal's, with code and an empty a{sv}:
        // the 0 is its entry count.
        if (c.bus != nullptr)
            sd_bus_emit_signal (c.bus, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", code, 0);
    }

    std::vector<PortalRequest> portalRequests()
    {
        std::vector<PortalRequest> result;
        auto* reply = callMock (false, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock", "ListRequests");
        const char *path = nullptr, *reason = nullptr, *state = nullptr;
        uint32_t flags = 0;

        // Each (suss) entry is path, flags, reason and state, copied into PortalRequest before the
        // reply is freed.
        if (reply != nullptr && sd_bus_message_enter_container (reply, 'a', "(suss)") >= 0)
            while (sd_bus_message_read (reply, "(suss)", &path, &flags, &reason, &state) > 0)
                result.push_back ({ path, flags, reason, state });

        sd_bus_message_unref (reply);
        return result;
    }
}
