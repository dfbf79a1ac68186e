/*
    Keeps the system up while a firmware update runs.  A flash cut short by a
    shutdown, a suspend, a closed lid or an idle suspend can leave the
    controller without working firmware, so for the length of an update:

      - systemd-logind is asked for "block" inhibitors on the system bus
        (org.freedesktop.login1.Manager.Inhibit), one call per kind:
        shutdown, sleep and idle, and, best effort, the power, suspend and
        hibernate keys and the lid switch.  logind asks polkit about one
        action per call, and a call that names several kinds is judged as the
        lid switch, which remote sessions, cron and services are not granted:
        asked together, nothing at all would be held there.  Asked one by
        one, a refused key or lid switch costs nothing else.  Each descriptor
        that logind returns is an inhibitor and is closed at the end;
      - the desktop is asked through the XDG desktop portal on the session bus
        (org.freedesktop.portal.Inhibit: logout, user switch, suspend, idle),
        so that a logout asks the user first; only the window program asks.
        The request counts as granted only once the portal's Response says
        so.

    All of it is best effort: without a bus, logind or a portal, or when a
    call is refused, the update runs as it would without it, and the
    diagnostic log says which kinds are held and which are not, and why.
    Each call has a time limit; a bus that does not answer is given up.

    The calls run on a small thread of the inhibitor's own, so taking the
    inhibitors never holds up the update or a quit: an object is made when
    the transfer starts and destroyed when it ends (completed, failed or
    stopped).  Destroying it releases whatever was taken (also a call still
    under way) and returns at once.
*/
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class UpdateInhibitor
{
public:
    /** Starts taking the inhibitors; returns at once. */
    UpdateInhibitor();

    /** Releases the inhibitors and ends the helper thread. */
    ~UpdateInhibitor();

    /** What logind is asked to hold off, each kind in a call of its own, in
        block mode: what an update needs ... */
    static constexpr std::array<const char*, 3> neededKinds { "shutdown", "sleep", "idle" };

    /** ... and the keys and the lid switch, which polkit grants only to the
        active session at a seat (by default). */
    static constexpr std::array<const char*, 4> keyKinds { "handle-power-key", "handle-suspend-key", "handle-hibernate-key", "handle-lid-switch" };

    /** The reason given to logind and the portal. */
    static constexpr const char* why = "Firmware update in progress";

    /** The portal's flags: logout, user switch, suspend, idle. */
    static constexpr unsigned int desktopFlags = 1u | 2u | 4u | 8u;

    /** How long each logind call may take, and the portal's request up to
        its Response, before the update goes on without them (it never waits
        for them either way). */
    static constexpr int logindCallMs = 5000;
    static constexpr int portalRequestMs = 10000;

    /** The window program also asks the desktop (set before an update). */
    static void setAskDesktop (bool shouldAsk) noexcept;

    /** Where the lines about the inhibitors go (the diagnostic log); null
        drops them.  Called from the helper thread. */
    using NoteSink = void (*) (const std::string& line);
    static void setNoteSink (NoteSink sink) noexcept;

    /** Shorter limits than the two above, for tests; 0 restores each. */
    static void setTimeLimitsMs (int logindMs, int portalMs) noexcept;

    //==============================================================================
    /** What logind says now to one kind: held (and let go at once), refused
        with its error, or no answer within the limit. */
    struct KindAnswer
    {
        std::string kind;
        bool held = false;
        bool answered = false;
        std::string error; ///< logind's error name and text (valid UTF-8)
    };

    struct Probe
    {
        std::string busError; ///< non-empty when the system bus could not be reached
        std::vector<KindAnswer> kinds;
    };

    /** Asks logind, in this thread, for a block inhibitor of shutdown and
        one of sleep (each in a call of its own, as an update asks) and lets
        each go as soon as it is held.  Returns within the logind limit
        above, also when the bus or logind hang. */
    static Probe probeShutdownAndSleep();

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
