#include "UpdateInhibitor.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{
    std::atomic<bool> askDesktop { false };
    std::atomic<UpdateInhibitor::NoteSink> noteSink { nullptr };
    std::atomic<unsigned int> requestCounter { 0 };
    std::atomic<UpdateInhibitor::ThreadStart> threadStart { nullptr };

    // How long a call may take before the update goes on without it.  The
    // update never waits for it either way.
    constexpr uint64_t logindCallUsec = 5 * 1000 * 1000;
    constexpr uint64_t portalCallUsec = 10 * 1000 * 1000;

    void note (const std::string& line)
    {
        if (auto sink = noteSink.load())
            sink ("inhibitor: " + line);
    }

    std::string errorText (int negativeErrno)
    {
        return std::strerror (-negativeErrno);
    }

    std::string errorOfReply (sd_bus_message* reply)
    {
        const auto* error = sd_bus_message_get_error (reply);

        if (error == nullptr)
            return "refused";

        std::string text = error->name != nullptr ? error->name : "refused";

        if (error->message != nullptr && *error->message != 0)
            text += std::string (": ") + error->message;

        return text;
    }

    uint64_t monotonicUsec()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (uint64_t) now.tv_sec * 1000000u + (uint64_t) now.tv_nsec / 1000u;
    }
}

//==============================================================================
/*  Everything below runs on the helper thread, which owns both bus
    connections; the owner only starts it and, to end it, writes to stopFd
    and joins it. */
struct UpdateInhibitor::Helper
{
    Helper()
        : desktop (askDesktop.load())
    {
        stopFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (stopFd < 0)
        {
            note ("not taken: " + errorText (-errno));
            return;
        }

        try
        {
            const auto start = threadStart.load();
            thread = start != nullptr ? start ([this] { run(); }) : std::thread ([this] { run(); });
        }
        catch (const std::exception& e)
        {
            note ("not taken: its helper thread cannot be started (" + std::string (e.what()) + ")");
        }
    }

    ~Helper()
    {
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
        askSystem();

        if (desktop)
            askTheDesktop();

        while (serve())
        {
        }

        release();
    }

    void askSystem()
    {
        const char* who = program_invocation_short_name;
        int r = sd_bus_open_system (&system);

        if (r >= 0)
            r = sd_bus_call_method_async (system, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit", &Helper::onLogindReply, this, "ssss", what, who, why, "block");

        if (r < 0)
        {
            note ("shutdown and sleep are not blocked during the update: no system bus (" + errorText (r) + ")");
            system = sd_bus_close_unref (system);
        }
    }

    void askTheDesktop()
    {
        int r = sd_bus_open_user (&session);
        sd_bus_message* call = nullptr;

        if (r >= 0)
            r = sd_bus_message_new_method_call (session, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit");

        const auto token = "vrq" + std::to_string (::getpid()) + "_" + std::to_string (++requestCounter);

        if (r >= 0)
            r = sd_bus_message_append (call, "su", "", desktopFlags);

        if (r >= 0)
            r = sd_bus_message_append (call, "a{sv}", 2, "handle_token", "s", token.c_str(), "reason", "s", why);

        if (r >= 0)
            r = sd_bus_call_async (session, nullptr, call, &Helper::onPortalReply, this, portalCallUsec);

        sd_bus_message_unref (call);

        if (r < 0)
        {
            note ("the desktop was not asked to hold logout during the update: no session bus (" + errorText (r) + ")");
            session = sd_bus_close_unref (session);
        }
    }

    static int onLogindReply (sd_bus_message* reply, void* userData, sd_bus_error*)
    {
        auto& self = *static_cast<Helper*> (userData);
        int fd = -1;

        if (sd_bus_message_is_method_error (reply, nullptr))
        {
            note ("shutdown and sleep are not blocked during the update: logind " + errorOfReply (reply));
            return 0;
        }

        const int r = sd_bus_message_read (reply, "h", &fd);

        // The descriptor belongs to the message; the inhibitor is a copy.
        if (r < 0 || (self.inhibitFd = ::fcntl (fd, F_DUPFD_CLOEXEC, 3)) < 0)
        {
            note ("shutdown and sleep are not blocked during the update: no descriptor from logind");
            return 0;
        }

        note ("logind blocks shutdown and sleep until the update ends");
        return 0;
    }

    static int onPortalReply (sd_bus_message* reply, void* userData, sd_bus_error*)
    {
        auto& self = *static_cast<Helper*> (userData);
        const char* path = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr))
        {
            note ("the desktop was not asked to hold logout during the update: portal " + errorOfReply (reply));
            return 0;
        }

        if (sd_bus_message_read (reply, "o", &path) < 0 || path == nullptr)
        {
            note ("the desktop was not asked to hold logout during the update: no request from the portal");
            return 0;
        }

        self.requestPath = path;
        note ("the desktop holds logout, user switch, suspend and idle until the update ends");
        return 0;
    }

    /** Processes what the buses have and waits for more; false once the
        owner asks to stop. */
    bool serve()
    {
        pollfd fds[3] {};
        nfds_t count = 0;
        uint64_t deadline = UINT64_MAX;

        fds[count++] = { stopFd, POLLIN, 0 };

        for (auto* bus : { &system, &session })
        {
            if (*bus == nullptr)
                continue;

            int r = 0;

            while ((r = sd_bus_process (*bus, nullptr)) > 0)
            {
            }

            // A connection that broke takes nothing with it: logind's
            // descriptor is held apart from it, and the portal ends its
            // request with the connection anyway.
            if (r < 0)
            {
                *bus = sd_bus_close_unref (*bus);
                continue;
            }

            uint64_t until = UINT64_MAX;

            if (sd_bus_get_timeout (*bus, &until) >= 0 && until < deadline)
                deadline = until;

            fds[count++] = { sd_bus_get_fd (*bus), (short) sd_bus_get_events (*bus), 0 };
        }

        int timeoutMs = -1;

        if (deadline != UINT64_MAX)
        {
            const auto now = monotonicUsec();
            timeoutMs = deadline <= now ? 0 : (int) std::min<uint64_t> ((deadline - now + 999) / 1000, 60000);
        }

        if (::poll (fds, count, timeoutMs) < 0 && errno != EINTR)
            return false;

        return (fds[0].revents & POLLIN) == 0;
    }

    void release()
    {
        const bool held = inhibitFd >= 0 || ! requestPath.empty();

        if (inhibitFd >= 0)
        {
            ::close (inhibitFd);
            inhibitFd = -1;
        }

        // The portal also ends the request when the connection closes; it is
        // told first, on a connection that is up (it answered).
        if (session != nullptr && ! requestPath.empty())
        {
            sd_bus_call_method_async (session, nullptr, "org.freedesktop.portal.Desktop", requestPath.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr, "");
            flushBriefly (session);
        }

        session = sd_bus_close_unref (session);
        system = sd_bus_close_unref (system);

        if (held)
            note ("released");
    }

    /** Writes what is queued, for half a second at most: the end of an
        update never waits on a bus that does not read. */
    static void flushBriefly (sd_bus* bus)
    {
        const auto end = monotonicUsec() + 500000;

        while ((sd_bus_get_events (bus) & POLLOUT) != 0 && monotonicUsec() < end)
        {
            if (sd_bus_process (bus, nullptr) < 0)
                return;

            pollfd out { sd_bus_get_fd (bus), POLLOUT, 0 };
            ::poll (&out, 1, 50);
        }
    }

    const bool desktop;
    int stopFd = -1;
    std::thread thread;

    // Helper thread only.
    sd_bus* system = nullptr;
    sd_bus* session = nullptr;
    int inhibitFd = -1;
    std::string requestPath;
};

//==============================================================================
UpdateInhibitor::UpdateInhibitor()
    : helper (std::make_unique<Helper>())
{
}

UpdateInhibitor::~UpdateInhibitor() = default;

void UpdateInhibitor::setAskDesktop (bool shouldAsk) noexcept
{
    askDesktop = shouldAsk;
}

void UpdateInhibitor::setNoteSink (NoteSink sink) noexcept
{
    noteSink = sink;
}

void UpdateInhibitor::setThreadStart (ThreadStart start) noexcept
{
    threadStart = start;
}
