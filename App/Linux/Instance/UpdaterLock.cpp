#include "UpdaterLock.h"
#include "LocalSocket.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace localsocket;

namespace
{
    /** Longest description that travels; more is cut. */
    constexpr size_t maxDescriptionBytes = 200;

    /** How long a later updater waits for the holder's answer. */
    constexpr int answerWaitMs = 1000;

    /** Printable ASCII only: what another process sends us is shown to the user. */
    juce::String printable (const char* data, size_t length)
    {
        juce::String out;

        for (size_t i = 0; i < length && i < maxDescriptionBytes; ++i)
        {
            const auto c = (unsigned char) data[i];

            if (c >= 0x20 && c < 0x7F)
                out += (juce::juce_wchar) c;
        }

        return out.trim();
    }

    juce::String processName (pid_t pid)
    {
        const auto comm = juce::File ("/proc/" + juce::String ((int) pid) + "/comm").loadFileAsString();
        return printable (comm.toRawUTF8(), comm.getNumBytesAsUTF8());
    }
}

UpdaterLock::UpdaterLock (const juce::String& r)
    : role (r)
{
}

UpdaterLock::~UpdaterLock()
{
    if (answering)
        juce::LinuxEventLoop::unregisterFdCallback (listenFd);

    if (listenFd >= 0)
        ::close (listenFd);
}

juce::String UpdaterLock::nameForCurrentUser()
{
    return "vrq-updater-lock." + juce::String ((juce::uint64) geteuid());
}

UpdaterLock::Result UpdaterLock::acquire()
{
    if (listenFd >= 0)
        return Result::acquired;

    const auto address = addressFor (nameForCurrentUser());

    // A holder that is going away lets go of the name a moment before its
    // socket stops answering; try a few times.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        ScopedFd socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

        if (socket.fd < 0)
        {
            holder = "cannot make the updater lock: " + juce::String (std::strerror (errno));
            return Result::unavailable;
        }

        if (::bind (socket.fd, asSockaddr (address), address.length) == 0)
        {
            if (::listen (socket.fd, 8) != 0)
            {
                holder = "cannot make the updater lock: " + juce::String (std::strerror (errno));
                return Result::unavailable;
            }

            std::swap (listenFd, socket.fd);
            return Result::acquired;
        }

        if (errno != EADDRINUSE)
        {
            holder = "cannot make the updater lock: " + juce::String (std::strerror (errno));
            return Result::unavailable;
        }

        ScopedFd client (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

        // A holder whose queue is full must not keep us waiting long.
        timeval timeout { 1, 0 };

        if (client.fd >= 0)
            setsockopt (client.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));

        if (client.fd < 0 || ::connect (client.fd, asSockaddr (address), address.length) != 0)
        {
            ::usleep (25 * 1000);
            continue;
        }

        ucred credentials {};
        socklen_t length = sizeof (credentials);

        if (getsockopt (client.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        {
            holder = "cannot check the updater lock's holder: " + juce::String (std::strerror (errno));
            return Result::unavailable;
        }

        // Anyone can bind an abstract name; only our own user's holder counts
        // as an updater, and another user's squatting is said as such.
        if (credentials.uid != geteuid())
        {
            holder = "the updater lock " + nameForCurrentUser().quoted() + " is held by another user (uid "
                     + juce::String ((juce::uint64) credentials.uid) + ")";
            return Result::unavailable;
        }

        char buffer[maxDescriptionBytes + 1] {};
        size_t got = 0;
        pollfd p { client.fd, POLLIN, 0 };

        while (got<maxDescriptionBytes&& ::poll (&p, 1, answerWaitMs)> 0)
        {
            const auto n = ::read (client.fd, buffer + got, maxDescriptionBytes - got);

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        auto description = printable (buffer, got);

        if (description.isEmpty())
            description = processName (credentials.pid);

        if (description.isEmpty())
            description = "another updater";

        holder = description + " (process " + juce::String ((int) credentials.pid) + ")";
        return Result::heldByOther;
    }

    holder = "the updater lock is held by a process that does not answer";
    return Result::heldByOther;
}

void UpdaterLock::startAnswering()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (listenFd < 0 || answering)
        return;

    juce::LinuxEventLoop::registerFdCallback (listenFd, [this] (int) { answerConnections(); });
    answering = true;
}

void UpdaterLock::answerConnections()
{
    for (;;)
    {
        ScopedFd peer (::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));

        if (peer.fd < 0)
            return;

        // Tell our own user only; anyone else just sees the connection close.
        if (! peerIsSameUser (peer.fd))
            continue;

        const auto* text = role.toRawUTF8();
        [[maybe_unused]] const auto sent = ::send (peer.fd, text, juce::jmin (std::strlen (text), maxDescriptionBytes), MSG_NOSIGNAL);
    }
}
