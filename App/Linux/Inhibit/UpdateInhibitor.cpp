/*
 * Blocks shutdown and sleep through logind, and optionally logout through the desktop portal,
 * while an update runs, using sd-bus. Constructing an UpdateInhibitor builds a Helper whose own
 * thread opens both bus connections. On the system bus it sends one Inhibit call per kind in block
 * mode; on the session bus it makes one portal Inhibit request. It then loops in serve, polling
 * the buses, a stop eventfd and the earliest deadline. The owner's destructor writes to the
 * eventfd, after which release reports, closes every held descriptor and tells the portal to close
 * its request. Settings live in file-level atomics that a Helper copies when built, so they must
 * be set before construction.
 */
#include "UpdateInhibitor.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "OutsideText.h"

namespace
{
    // Read when a Helper is built or when probeShutdownAndSleep runs. A later change does not
    // reach a helper already running.
    std::atomic<bool> askDesktop { false };
    std::atomic<UpdateInhibitor::NoteSink> noteSink { nullptr };
    std::atomic<unsigned int> requestCounter { 0 };
    std::atomic<int> logindLimitMs { 0 };
    std::atomic<int> portalLimitMs { 0 };
    std::atomic<UpdateInhibitor::ThreadStart> threadStart { nullptr };

    // A limit of 0 falls back to the class default. 250 ms gives 250000 microseconds.
    uint64_t logindLimitUsec()
    {
        const int ms = logindLimitMs.load();
        return (uint64_t) (ms > 0 ? ms : UpdateInhibitor::logindCallMs) * 1000u;
    }

    uint64_t portalLimitUsec()
    {
        const int ms = portalLimitMs.load();
        return (uint64_t) (ms > 0 ? ms : UpdateInhibitor::portalRequestMs) * 1000u;
    }

    void note (const std::string& line)
    {
        if (auto sink = noteSink.load())
            sink ("inhibitor: " + line);
    }

    /** Bytes from outside (a bus's error text, the program's name) as one
        line of valid UTF-8. */
    std::string lineText (const char* bytes)
    {
        // A null pointer gives empty text. After conversion, every control byte and DEL becomes a
        // space, so text from a bus cannot break a log line.
        auto text = OutsideText::toUtf8 (bytes == nullptr ? std::string_view() : std::string_view (bytes));

        for (auto& c : text)
            if ((unsigned char) c < 0x20 || c == 0x7f)
                c = ' ';

        return text;
    }

    std::string errorText (int negativeErrno)
    {
        return std::strerror (-negativeErrno);
    }

    // %g keeps the text short: 2500000 microseconds prints "2.5 s".
    std::string secondsText (uint64_t usec)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%g s", (double) usec / 1.0e6);
        return text;
    }

    // Timeout and no-reply errors are reported as a missing answer rather than as a refusal.
    bool isNoAnswer (const sd_bus_error* error)
    {
        return sd_bus_error_has_name (error, SD_BUS_ERROR_TIMEOUT) || sd_bus_error_has_name (error, SD_BUS_ERROR_NO_REPLY);
    }

    std::string errorOfReply (sd_bus_message* reply)
    {
        const auto* error = sd_bus_message_get_error (reply);

        // An error reply without a name is reported simply as "refused".
        if (error == nullptr || error->name == nullptr)
            return "refused";

        auto text = lineText (error->name);

        if (error->message != nullptr && *error->message != 0)
            text += ": " + lineText (error->message);

        return text;
    }

    uint64_t monotonicUsec()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        // The clock is monotonic, so deadlines built from it ignore changes to the wall clock.
        // sd-bus timeouts are on the same clock.
        return (uint64_t) now.tv_sec * 1000000u + (uint64_t) now.tv_nsec / 1000u;
    }

    /** Milliseconds from now to deadline for poll(): -1 for none. */
    int pollTimeoutMs (uint64_t deadline)
    {
        if (deadline == UINT64_MAX)
            return -1;

        const auto now = monotonicUsec();
        // Rounded up, so poll never wakes just before the deadline and spins: 1500 microseconds
        // left gives 2 ms. The cap of 60 s only means a later deadline is checked again after that
        // wake.
        return deadline <= now ? 0 : (int) std::min<uint64_t> ((deadline - now + 999) / 1000, 60000);
    }

    // Joins words with commas and puts last before the final one: {"a", "b", "c"} with " and "
    // gives "a, b and c".
    std::string listed (const std::vector<std::string>& words, const char* last)
    {
        std::string text;

        for (size_t i = 0; i < words.size(); ++i)
            text += (i == 0 ? "" : (i + 1 == words.size() ? last : ", ")) + words[i];

        return text;
    }

    //==============================================================================
    /** One logind Inhibit call per kind on the system bus, in block mode,
        and what came of each: a descriptor held, a refusal, or no answer
        within the limit. */
    class LogindCalls
    {
    public:
        LogindCalls() = default;
        ~LogindCalls() { closeAll(); }

        /** Sends the calls; a negative errno when not one could be sent. */
        int send (sd_bus* bus, const std::vector<const char*>& kinds, uint64_t limitUsec)
        {
            // One deadline covers every call, counted from the moment of sending, and sd-bus also
            // gets the same limit for each call.
            limit = limitUsec;
            deadline = monotonicUsec() + limitUsec;
            // The "who" argument logind records is this program's short name, made into one line
            // of UTF-8.
            const auto who = lineText (program_invocation_short_name);
            int firstError = 0;
            bool anySent = false;

            for (const auto* kind : kinds)
            {
                // Each Call lives on the heap, so the address passed as reply user data stays
                // valid while the vector grows.
                calls.push_back (std::make_unique<Call>());
                auto& call = *calls.back();
                call.answer.kind = kind;
                call.limit = limitUsec;

                sd_bus_message* message = nullptr;
                int r = sd_bus_message_new_method_call (bus, &message, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");

                // Arguments follow logind's Inhibit order: what, who, why and mode.
                if (r >= 0)
                    r = sd_bus_message_append (message, "ssss", kind, who.c_str(), UpdateInhibitor::why, "block");

                if (r >= 0)
                    r = sd_bus_call_async (bus, &call.slot, message, &LogindCalls::onReply, &call, limitUsec);

                // Released on every path, whether or not the call was sent.
                sd_bus_message_unref (message);

                // A call that could not be sent counts as answered at once, so it never holds up
                // allAnswered.
                if (r < 0)
                {
                    firstError = firstError != 0 ? firstError : r;
                    call.answer.answered = true;
                    call.answer.error = "not asked: " + errorText (r);
                }

                anySent = anySent || r >= 0;
            }

            // Returns 0 when at least one call went out. Otherwise it returns the first error, or
            // -EINVAL when kinds was empty.
            return anySent ? 0 : (firstError != 0 ? firstError : -EINVAL);
        }

        bool allAnswered() const
        {
            return std::all_of (calls.begin(), calls.end(), [] (const auto& c) { return c->answer.answered; });
        }

        bool anyHeld() const
        {
            return std::any_of (calls.begin(), calls.end(), [] (const auto& c) { return c->fd >= 0; });
        }

        /** When the calls still waiting must end: never once all answered. */
        uint64_t nextDeadline() const
        {
            return allAnswered() ? UINT64_MAX : deadline;
        }

        /** Ends the calls still waiting once the limit has passed (also a
            bus that never finished connecting, whose calls sd-bus would
            only time out with the connection). */
        void expire (uint64_t now)
        {
            // Nothing expires by itself; the caller's loop must call this on each pass.
            if (now >= deadline)
                endWaiting ("no answer within " + secondsText (limit));
        }

        /** Ends the calls still waiting, with why. */
        void endWaiting (const std::string& why)
        {
            for (auto& c : calls)
            {
                if (! c->answer.answered)
                {
                    c->answer.answered = true;
                    c->answer.error = why;
                    // Unreffing the slot drops the pending call, so a late reply cannot overwrite
                    // the outcome recorded here.
                    c->slot = sd_bus_slot_unref (c->slot);
                }
            }
        }

        std::vector<UpdateInhibitor::KindAnswer> answers() const
        {
            std::vector<UpdateInhibitor::KindAnswer> result;

            for (const auto& c : calls)
                result.push_back (c->answer);

            return result;
        }

        /** Lets every held kind go and drops the calls still under way. */
        void closeAll()
        {
            for (auto& c : calls)
            {
                // Also cancels calls still waiting, so no reply can reach a Call after this.
                c->slot = sd_bus_slot_unref (c->slot);

                if (c->fd >= 0)
                {
                    ::close (c->fd);
                    c->fd = -1;
                }
            }
        }

    private:
        struct Call
        {
            UpdateInhibitor::KindAnswer answer;
            uint64_t limit = 0;
            int fd = -1;
            sd_bus_slot* slot = nullptr;
        };

        // Marks the call answered in every case. A timeout or no-reply error is worded as the
        // limit passing, and any other error shows its name and message.
        static int onReply (sd_bus_message* reply, void* userData, sd_bus_error*)
        {
            auto& call = *static_cast<Call*> (userData);
            call.answer.answered = true;

            if (sd_bus_message_is_method_error (reply, nullptr))
            {
                call.answer.error = isNoAnswer (sd_bus_message_get_error (reply)) ? "no answer within " + secondsText (call.limit) : errorOfReply (reply);
                return 0;
            }

            // The copy is taken at descriptor 3 or above and is close-on-exec. It never lands on a
            // standard stream, and a started child does not inherit the block.
            int fd = -1;

            // The descriptor belongs to the message; the inhibitor is a copy.
            if (sd_bus_message_read (reply, "h", &fd) < 0 || (call.fd = ::fcntl (fd, F_DUPFD_CLOEXEC, 3)) < 0)
            {
                // Reached also when the read succeeded but the copy failed. fd stays -1, so
                // anyHeld and closeAll skip this call.
                call.fd = -1;
                call.answer.error = "no descriptor in logind's answer";
                return 0;
            }

            // The block lasts as long as this copy stays open, which is until closeAll.
            call.answer.held = true;
            return 0;
        }

        // Each call's address is its reply's user data: they never move.
        std::vector<std::unique_ptr<Call>> calls;
        uint64_t limit = 0;
        // UINT64_MAX until send sets a real deadline.
        uint64_t deadline = UINT64_MAX;

        LogindCalls (const LogindCalls&) = delete;
        LogindCalls& operator= (const LogindCalls&) = delete;
    };

    /** Processes what bus has; false when the connection has ended. */
    bool processAll (sd_bus* bus)
    {
        // sd_bus_process returns a positive value while it did work, so looping until 0 drains
        // everything queued. A negative result means the connection has ended.
        int r = 0;

        while ((r = sd_bus_process (bus, nullptr)) > 0)
        {
        }

        return r >= 0;
    }

    uint64_t busDeadline (sd_bus* bus)
    {
        uint64_t until = UINT64_MAX;
        // sd-bus gives an absolute monotonic time, comparable with monotonicUsec. When it has no
        // timeout or cannot say, UINT64_MAX means none.
        return sd_bus_get_timeout (bus, &until) >= 0 ? until : UINT64_MAX;
    }
}

//==============================================================================
/*  Everything below runs on the helper thread, which owns both bus
    connections; the owner only starts it and, to end it, writes to stopFd
    and joins it. */
struct UpdateInhibitor::Helper
{
    // Settings are copied here, so the helper thread reads only its own fields.
    Helper()
        : desktop (askDesktop.load()), logindLimit (logindLimitUsec()), portalLimit (portalLimitUsec())
    {
        // Non-blocking, so the destructor's write never waits, and one write leaves it readable
        // for poll.
        stopFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        // Without the eventfd no thread is started, so nothing is held and the destructor has
        // nothing to join.
        if (stopFd < 0)
        {
            note ("not taken: " + errorText (-errno));
            return;
        }

        try
        {
            const auto start = threadStart.load();
            // When threadStart is set it starts the thread instead of std::thread. The thread uses
            // this, and the Helper stays put because it is created by make_unique.
            thread = start != nullptr ? start ([this] { run(); }) : std::thread ([this] { run(); });
        }
        catch (const std::exception& e)
        {
            // A failed start is only noted. thread stays unjoinable, so the destructor skips the
            // stop write and the join.
            note ("not taken: its helper thread cannot be started (" + std::string (e.what()) + ")");
        }
    }

    ~Helper()
    {
        // Writing 1 makes stopFd readable, so serve returns false and run calls release before
        // join returns.
        if (thread.joinable())
        {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (stopFd, &one, sizeof (one));
            thread.join();
        }

        if (stopFd >= 0)
            ::close (stopFd);
    }

    void run()
    {
        // logind first, then the portal. Serving and release run on this same thread, so every bus
        // object is touched by one thread only.
        askSystem();

        if (desktop)
            askTheDesktop();

        while (serve())
        {
        }

        release();
    }

    //==============================================================================
    void askSystem()
    {
        // Both groups go out in one batch and share one deadline.
        std::vector<const char*> kinds (neededKinds.begin(), neededKinds.end());
        kinds.insert (kinds.end(), keyKinds.begin(), keyKinds.end());

        int r = sd_bus_open_system (&system);

        if (r >= 0)
            r = logind.send (system, kinds, logindLimit);

        // With no system bus the outcome is noted here. Setting logindSaid keeps serve and release
        // from giving the logind report again.
        if (r < 0)
        {
            note ("shutdown and sleep are not blocked during the update: no system bus (" + errorText (r) + ")");
            // sd_bus_close_unref returns null, which marks the bus as absent for serve and
            // release.
            system = sd_bus_close_unref (system);
            logindSaid = true;
        }
    }

    /** Once every call has its outcome: what is held, and a line for the
        kinds not held with why (kinds refused alike share their line). */
    void sayWhatLogindHolds()
    {
        // Kinds with the same error text share one line: if two kinds both get "no answer within
        // 25 s", one line names both kinds.
        std::vector<std::string> held, notBlocked;
        std::vector<std::pair<std::string, std::vector<std::string>>> refusals; // why, kinds

        for (const auto& a : logind.answers())
        {
            if (a.held)
            {
                held.push_back (a.kind);
                continue;
            }

            auto same = std::find_if (refusals.begin(), refusals.end(), [&a] (const auto& r) { return r.first == a.error; });

            if (same == refusals.end())
                refusals.push_back ({ a.error, { a.kind } });
            else
                same->second.push_back (a.kind);
        }

        // Only shutdown and sleep are reported as not blocked. Other kinds appear only in the held
        // and refusal lines.
        for (const auto* needed : { "shutdown", "sleep" })
            if (std::find (held.begin(), held.end(), needed) == held.end())
                notBlocked.push_back (needed);

        note (held.empty() ? std::string ("logind holds nothing during the update") : "logind holds " + listed (held, " and ") + " until the update ends");

        for (const auto& [reason, kinds] : refusals)
            note ("logind did not grant " + listed (kinds, " and ") + ": " + reason);

        if (! notBlocked.empty())
            note (listed (notBlocked, " and ") + (notBlocked.size() > 1 ? " are" : " is") + " not blocked during the update");
    }

    //==============================================================================
    void askTheDesktop()
    {
        int r = sd_bus_open_user (&session);
        sd_bus_message* call = nullptr;
        // Unique per process and request, for example "vrq1234_1" for the first request of process
        // 1234. The portal builds the request object's path from it.
        token = "vrq" + std::to_string (::getpid()) + "_" + std::to_string (++requestCounter);

        // The Response may come before the call's reply: listen first (the
        // bus handles this connection's messages in order).
        if (r >= 0)
            r = sd_bus_add_match_async (session, &responseSlot, "type='signal',interface='org.freedesktop.portal.Request',member='Response',path_namespace='/org/freedesktop/portal/desktop/request'", &Helper::onResponse, nullptr, this);

        if (r >= 0)
            r = sd_bus_message_new_method_call (session, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit");

        // Empty parent window and the flags, as the portal's Inhibit signature takes them.
        if (r >= 0)
            r = sd_bus_message_append (call, "su", "", desktopFlags);

        // Two options: handle_token, which lets the request path be known before the reply, and
        // reason.
        if (r >= 0)
            r = sd_bus_message_append (call, "a{sv}", 2, "handle_token", "s", token.c_str(), "reason", "s", why);

        if (r >= 0)
            r = sd_bus_call_async (session, &portalSlot, call, &Helper::onPortalReply, this, portalLimit);

        sd_bus_message_unref (call);

        // Any failed step ends here. endPortalRequest drops the match and call slots before the
        // connection is closed.
        if (r < 0)
        {
            note ("the desktop was not asked to hold logout during the update: no session bus (" + errorText (r) + ")");
            endPortalRequest();
            session = sd_bus_close_unref (session);
            return;
        }

        // The state is set only once every step succeeded. One deadline covers both the reply and
        // the later Response.
        portal = Portal::waitingForReply;
        portalDeadline = monotonicUsec() + portalLimit;
    }

    static int onPortalReply (sd_bus_message* reply, void* userData, sd_bus_error*)
    {
        auto& self = *static_cast<Helper*> (userData);
        const char* path = nullptr;

        // A reply arriving after the request ended, through the deadline or a closed connection,
        // is ignored.
        if (self.portal != Portal::waitingForReply)
            return 0;

        if (sd_bus_message_is_method_error (reply, nullptr))
        {
            self.portalNotHeld (isNoAnswer (sd_bus_message_get_error (reply)) ? "no answer from the portal within " + secondsText (self.portalLimit)
                                                                              : "portal " + errorOfReply (reply));
            return 0;
        }

        // The sender is required because later Responses are accepted only from this same bus
        // name.
        if (sd_bus_message_read (reply, "o", &path) < 0 || path == nullptr || sd_bus_message_get_sender (reply) == nullptr)
        {
            self.portalNotHeld ("no request from the portal");
            return 0;
        }

        self.requestPath = path;
        self.portalPeer = sd_bus_message_get_sender (reply);
        self.portal = Portal::waitingForResponse;

        // A Response that came before this reply is applied if its path and sender match what the
        // reply gave. All other early ones are dropped.
        for (const auto& early : self.earlyResponses)
        {
            if (early.path == self.requestPath && early.sender == self.portalPeer)
            {
                self.portalAnswered (early.code);
                break;
            }
        }

        self.earlyResponses.clear();
        return 0;
    }

    /** The request's Response: only the portal that made the request, on
        the path it returned, is heard. */
    static int onResponse (sd_bus_message* signal, void* userData, sd_bus_error*)
    {
        auto& self = *static_cast<Helper*> (userData);
        const char* path = sd_bus_message_get_path (signal);
        const char* sender = sd_bus_message_get_sender (signal);
        uint32_t code = 0;

        // Signals missing a path, a sender or a uint32 code are ignored.
        if (path == nullptr || sender == nullptr || sd_bus_message_read (signal, "u", &code) < 0)
            return 0;

        // At most 8 early Responses are kept, so signals on the expected path cannot grow the list
        // without bound before the reply.
        if (self.portal == Portal::waitingForReply)
        {
            // Before the reply: kept if it is on the path this request gets.
            if (path == self.expectedRequestPath() && self.earlyResponses.size() < 8)
                self.earlyResponses.push_back ({ path, sender, code });
        }
        else if (self.portal == Portal::waitingForResponse && path == self.requestPath && sender == self.portalPeer)
        {
            self.portalAnswered (code);
        }

        return 0;
    }

    /** The path of this request's object, as the portal names it from the
        caller's unique name and the handle token. */
    std::string expectedRequestPath() const
    {
        const char* unique = nullptr;

        // The unique name ":1.42" with the token "vrq1234_1" gives ".../request/1_42/vrq1234_1".
        // When the name is not available, the empty string matches no signal path.
        if (sd_bus_get_unique_name (session, &unique) < 0 || unique == nullptr || *unique != ':')
            return {};

        std::string sender (unique + 1);
        std::replace (sender.begin(), sender.end(), '.', '_');
        return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    }

    void portalAnswered (uint32_t code)
    {
        // Response 0 grants the request. The match is no longer needed, but requestPath stays so
        // release can close the request.
        if (code == 0)
        {
            portal = Portal::held;
            responseSlot = sd_bus_slot_unref (responseSlot);
            note ("the desktop holds logout, user switch, suspend and idle until the update ends");
            return;
        }

        // Any other answer ends the request on the portal's side too.
        requestPath.clear();
        // 1 is the user's refusal, and other codes are reported by number. requestPath was cleared
        // just before, so endPortalRequest sends no Close for a request that has already ended.
        portalNotHeld (code == 1 ? "the portal answered that the user declined it" : "the portal answered that it cannot (response " + std::to_string (code) + ")");
    }

    void portalNotHeld (const std::string& reason)
    {
        note ("the desktop was not asked to hold logout during the update: " + reason);
        endPortalRequest();
    }

    /** Drops the request's calls; one the portal may still grant is closed. */
    void endPortalRequest()
    {
        // Close is sent without waiting for a reply, and only when the path is known, which means
        // the portal has replied.
        if (session != nullptr && ! requestPath.empty())
            sd_bus_call_method_async (session, nullptr, "org.freedesktop.portal.Desktop", requestPath.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr, "");

        requestPath.clear();
        // ended also makes any later reply or Response fail its state check.
        portal = Portal::ended;
        portalSlot = sd_bus_slot_unref (portalSlot);
        responseSlot = sd_bus_slot_unref (responseSlot);
        earlyResponses.clear();
    }

    bool portalWaiting() const
    {
        return portal == Portal::waitingForReply || portal == Portal::waitingForResponse;
    }

    //==============================================================================
    /** Processes what the buses have, ends what ran out of time, and waits
        for more; false once the owner asks to stop. */
    bool serve()
    {
        // A connection that broke takes nothing held with it: logind's
        // descriptors are held apart from it, and the portal ends its
        // request with the connection anyway.
        if (system != nullptr && ! processAll (system))
        {
            // Only calls still waiting get this reason. Answers already recorded keep theirs.
            logind.endWaiting ("the system bus connection ended");
            system = sd_bus_close_unref (system);
        }

        if (session != nullptr && ! processAll (session))
        {
            if (portalWaiting())
                portalNotHeld ("the session bus connection ended");

            session = sd_bus_close_unref (session);
        }

        const auto now = monotonicUsec();
        // Timeouts are checked after processing, so answers that arrived in time are counted
        // first.
        logind.expire (now);

        if (portalWaiting() && now >= portalDeadline)
            portalNotHeld ("no answer from the portal within " + secondsText (portalLimit));

        // The logind report is given once, as soon as every call has an outcome.
        if (! logindSaid && logind.allAnswered())
        {
            logindSaid = true;
            sayWhatLogindHolds();
        }

        // At most three entries: stopFd, always at index 0, then each open bus.
        pollfd fds[3] {};
        nfds_t count = 0;
        // The timeout is the earliest of the logind deadline, the portal deadline while waiting,
        // and each bus's own timeout.
        uint64_t deadline = logind.nextDeadline();

        if (portalWaiting())
            deadline = std::min (deadline, portalDeadline);

        fds[count++] = { stopFd, POLLIN, 0 };

        for (auto* bus : { system, session })
        {
            if (bus == nullptr)
                continue;

            deadline = std::min (deadline, busDeadline (bus));
            // sd_bus_get_events says whether the bus wants to read, write or both.
            fds[count++] = { sd_bus_get_fd (bus), (short) sd_bus_get_events (bus), 0 };
        }

        // An interrupted poll just starts another pass. Any other poll failure ends serving as if
        // stop had been asked.
        if (::poll (fds, count, pollTimeoutMs (deadline)) < 0 && errno != EINTR)
            return false;

        // The eventfd is never read, so once written it stays readable and every later check stops
        // too.
        return (fds[0].revents & POLLIN) == 0;
    }

    void release()
    {
        // Taken before anything is closed, so "released" is noted only when something was held.
        const bool held = logind.anyHeld() || portal == Portal::held;

        // If logind never finished answering, the waiting calls end now and the report is still
        // given.
        if (! logindSaid)
        {
            logind.endWaiting ("the update ended first");
            logindSaid = true;
            sayWhatLogindHolds();
        }

        logind.closeAll();

        // The portal also ends the request when the connection closes; it is
        // told first, on a connection that is up (it answered).
        if (session != nullptr && ! requestPath.empty())
        {
            sd_bus_call_method_async (session, nullptr, "org.freedesktop.portal.Desktop", requestPath.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr, "");
            // Pushes the queued Close out before the connection is closed below.
            flushBriefly (session);
        }

        requestPath.clear();
        portalSlot = sd_bus_slot_unref (portalSlot);
        responseSlot = sd_bus_slot_unref (responseSlot);
        session = sd_bus_close_unref (session);
        system = sd_bus_close_unref (system);

        if (held)
            note ("released");
    }

    /** Writes what is queued, for half a second at most: the end of an
        update never waits on a bus that does not read. */
    static void flushBriefly (sd_bus* bus)
    {
        // A half-second cap. Each poll waits at most 50 ms, so the cap is checked often, and the
        // loop ends as soon as nothing is left to write.
        const auto end = monotonicUsec() + 500000;

        while ((sd_bus_get_events (bus) & POLLOUT) != 0 && monotonicUsec() < end)
        {
            if (sd_bus_process (bus, nullptr) < 0)
                return;

            pollfd out { sd_bus_get_fd (bus), POLLOUT, 0 };
            ::poll (&out, 1, 50);
        }
    }

    // notAsked until askTheDesktop succeeds; waitingForReply until the Inhibit call returns a
    // request path; waitingForResponse until the matching Response; held after response 0; ended
    // after any failure.
    enum class Portal
    {
        notAsked,
        waitingForReply,
        waitingForResponse,
        held,
        ended
    };

    // A Response seen before the reply, kept until the reply says which path and sender are the
    // real ones.
    struct EarlyResponse
    {
        std::string path, sender;
        uint32_t code = 0;
    };

    const bool desktop;
    const uint64_t logindLimit, portalLimit;
    // Written by the owner's thread and polled by the helper thread.
    int stopFd = -1;
    std::thread thread;

    // Helper thread only.
    sd_bus* system = nullptr;
    sd_bus* session = nullptr;
    LogindCalls logind;
    // True once the logind outcome has been reported, or when there was nothing to report.
    bool logindSaid = false;

    Portal portal = Portal::notAsked;
    uint64_t portalDeadline = UINT64_MAX;
    // requestPath is empty until the reply gives it and empty again once the request ends. It
    // decides whether Close is sent.
    std::string token, requestPath, portalPeer;
    std::vector<EarlyResponse> earlyResponses;
    // portalSlot is the pending Inhibit call and responseSlot the match for Response signals.
    // Unreffing either stops its callback.
    sd_bus_slot* portalSlot = nullptr;
    sd_bus_slot* responseSlot = nullptr;
};

//==============================================================================
UpdateInhibitor::UpdateInhibitor()
    : helper (std::make_unique<Helper>())
{
}

// Destroying helper runs ~Helper, which stops and joins the thread, so this waits until release
// has finished.
UpdateInhibitor::~UpdateInhibitor() = default;

void UpdateInhibitor::setAskDesktop (bool shouldAsk) noexcept
{
    askDesktop = shouldAsk;
}

void UpdateInhibitor::setNoteSink (NoteSink sink) noexcept
{
    noteSink = sink;
}

void UpdateInhibitor::setTimeLimitsMs (int logindMs, int portalMs) noexcept
{
    // Negative limits become 0, which selects the defaults.
    logindLimitMs = std::max (0, logindMs);
    portalLimitMs = std::max (0, portalMs);
}

// Uses its own system bus connection and waits on the calling thread, without the helper, until
// each call has an outcome or the logind limit has passed.
UpdateInhibitor::Probe UpdateInhibitor::probeShutdownAndSleep()
{
    Probe result;
    sd_bus* bus = nullptr;
    LogindCalls calls;
    int r = sd_bus_open_system (&bus);

    if (r >= 0)
        r = calls.send (bus, { "shutdown", "sleep" }, logindLimitUsec());

    if (r < 0)
    {
        result.busError = errorText (r);
        sd_bus_close_unref (bus);
        return result;
    }

    while (! calls.allAnswered())
    {
        // A broken connection ends every waiting call, so the loop stops.
        if (! processAll (bus))
        {
            calls.endWaiting ("the system bus connection ended");
            break;
        }

        calls.expire (monotonicUsec());

        if (calls.allAnswered())
            break;

        pollfd fd { sd_bus_get_fd (bus), (short) sd_bus_get_events (bus), 0 };

        // An interrupted poll just loops again. Any other failure ends every waiting call, which
        // ends the loop.
        if (::poll (&fd, 1, pollTimeoutMs (std::min (calls.nextDeadline(), busDeadline (bus)))) < 0 && errno != EINTR)
            calls.endWaiting (std::string ("poll failed: ") + std::strerror (errno));
    }

    // Held for no longer than it took to learn that it can be.
    result.kinds = calls.answers();
    calls.closeAll();
    sd_bus_close_unref (bus);
    return result;
}

void UpdateInhibitor::setThreadStart (ThreadStart start) noexcept
{
    // Only Helpers built after this call use it.
    threadStart = start;
}
