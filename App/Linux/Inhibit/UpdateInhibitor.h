/*
    Keeps the system up while a firmware update runs.  A flash cut short by a
    shutdown, a suspend, a closed lid or an idle suspend can leave the
    controller without working firmware, so for the length of an update:

      - systemd-logind is asked for a "block" inhibitor on the system bus
        (org.freedesktop.login1.Manager.Inhibit) for shutdown, sleep, idle,
        the power, suspend and hibernate keys and the lid switch; the
        descriptor it returns is the inhibitor and is closed at the end;
      - the desktop is asked through the XDG desktop portal on the session bus
        (org.freedesktop.portal.Inhibit: logout, user switch, suspend, idle),
        so that a logout asks the user first; only the window program asks.

    Both are best effort: without a bus, logind or a portal, or when the call
    is refused, the update runs as it would without them, and one line says
    so in the diagnostic log.

    The calls run on a small thread of the inhibitor's own, so taking the
    inhibitors never holds up the update or a quit: an object is made when
    the transfer starts and destroyed when it ends (completed, failed or
    stopped).  Destroying it releases whatever was taken (also a call still
    under way) and returns at once.
*/
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class UpdateInhibitor
{
public:
    /** Starts taking the inhibitors; returns at once. */
    UpdateInhibitor();

    /** Releases the inhibitors and ends the helper thread. */
    ~UpdateInhibitor();

    /** What logind is asked to hold off, and the reason given. */
    static constexpr const char* what = "shutdown:sleep:idle:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch";
    static constexpr const char* why = "Firmware update in progress";

    /** The portal's flags: logout, user switch, suspend, idle. */
    static constexpr unsigned int desktopFlags = 1u | 2u | 4u | 8u;

    /** The window program also asks the desktop (set before an update). */
    static void setAskDesktop (bool shouldAsk) noexcept;

    /** Where the lines about the inhibitors go (the diagnostic log); null
        drops them.  Called from the helper thread. */
    using NoteSink = void (*) (const std::string& line);
    static void setNoteSink (NoteSink sink) noexcept;

    /** Starts the helper thread (null: std::thread).  A helper that cannot
        be started (std::system_error, as from std::thread when the system
        has no thread to spare) is said in the log, and the update runs
        without the inhibitors.  For tests. */
    using ThreadStart = std::thread (*) (std::function<void()> body);
    static void setThreadStart (ThreadStart start) noexcept;

private:
    struct Helper;
    std::unique_ptr<Helper> helper;

    UpdateInhibitor (const UpdateInhibitor&) = delete;
    UpdateInhibitor& operator= (const UpdateInhibitor&) = delete;
};
