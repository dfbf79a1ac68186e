#include "InstanceChannel.h"
#include "LocalSocket.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using namespace localsocket;

namespace
{
    /** Every message starts with this line; anything else is not ours. */
    constexpr char messageMagic[] = "VRQ-INSTANCE 1\n";
    constexpr size_t magicLength = sizeof (messageMagic) - 1;

    /** The running copy's answer to a message it has taken. */
    constexpr char acknowledgement[] = "VRQ-INSTANCE-TAKEN 1\n";
    constexpr size_t acknowledgementLength = sizeof (acknowledgement) - 1;

    /** How often a start looks again whether a copy that is going away has ended. */
    constexpr int retryMs = 25;

    enum class HandOver
    {
        taken,        // the running copy acknowledged the command line
        notListening, // the name is bound but the copy does not take it (starting up or going away)
        noAnswer,     // the copy neither acknowledged nor went away before the deadline
        failed
    };

    using Deadline = std::chrono::steady_clock::time_point;

    int msUntil (Deadline deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? (int) std::min<decltype (left)> (left, 1 << 30) : 0;
    }

    HandOver handOver (const Address& address, const juce::String& commandLine, Deadline deadline)
    {
        ScopedFd socket (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));

        if (socket.fd < 0)
            return HandOver::failed;

        // Never wait long for a copy that does not take connections.
        timeval timeout { 2, 0 };
        setsockopt (socket.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));

        if (::connect (socket.fd, asSockaddr (address), address.length) != 0)
        {
            if (errno == ECONNREFUSED)
                return HandOver::notListening;

            // A full backlog: the copy is not taking connections right now.
            return errno == EAGAIN || errno == EINTR ? HandOver::noAnswer : HandOver::failed;
        }

        // Anyone can bind an abstract name: only talk to our own user.
        if (! peerIsSameUser (socket.fd))
            return HandOver::failed;

        const char* utf8 = commandLine.toRawUTF8();
        auto length = std::strlen (utf8);

        if (length > InstanceChannel::maxCommandLineBytes)
        {
            length = InstanceChannel::maxCommandLineBytes;

            while (length > 0 && (static_cast<unsigned char> (utf8[length]) & 0xC0) == 0x80)
                --length;
        }

        std::string message (messageMagic, magicLength);
        message.append (utf8, length);

        const auto sent = ::send (socket.fd, message.data(), message.size(), MSG_NOSIGNAL);

        if (sent < 0 && (errno == ECONNRESET || errno == EPIPE))
            return HandOver::notListening;

        if (sent != (ssize_t) message.size())
            return HandOver::failed;

        // The copy acknowledges what it takes.  A copy that closes the
        // connection instead has stopped listening and is going away.
        for (;;)
        {
            pollfd ready { socket.fd, POLLIN, 0 };
            const auto polled = ::poll (&ready, 1, msUntil (deadline));

            if (polled < 0 && errno == EINTR)
                continue;

            if (polled <= 0)
                return HandOver::noAnswer;

            char answer[sizeof (acknowledgement)] {};
            const auto got = ::recv (socket.fd, answer, sizeof (answer), MSG_DONTWAIT);

            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;

            if (got == (ssize_t) acknowledgementLength && std::memcmp (answer, acknowledgement, acknowledgementLength) == 0)
                return HandOver::taken;

            return HandOver::notListening;
        }
    }
}

//==============================================================================
juce::String InstanceChannel::nameFor (const juce::String& applicationName)
{
    return "vrq-instance." + juce::String ((juce::uint64) geteuid()) + "." + applicationName;
}

juce::String InstanceChannel::frameworkLockNameFor (const juce::String& applicationName)
{
    return "juceAppLock_" + applicationName;
}

InstanceChannel::InstanceChannel (const juce::String& channelName, const juce::String& frameworkLockName)
    : name (channelName), frameworkLock (frameworkLockName)
{
}

InstanceChannel::~InstanceChannel()
{
    stopListening();

    if (listenFd >= 0)
        ::close (listenFd);
}

InstanceChannel::Claim InstanceChannel::claimOrHandOver (const juce::String& commandLine, int waitMs)
{
    if (listenFd >= 0)
        return Claim::primary;

    const auto address = addressFor (name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, waitMs));

    // A holder that is starting up refuses connections for a moment, and
    // one that is going away stops answering: try again until it has ended
    // rather than start a second copy or lose this start.
    for (;;)
    {
        ScopedFd socket (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

        if (socket.fd < 0)
            return Claim::unavailable;

        if (::bind (socket.fd, asSockaddr (address), address.length) == 0)
        {
            if (::listen (socket.fd, 16) != 0)
                return Claim::unavailable;

            std::swap (listenFd, socket.fd);

            // The name is ours; an old copy may still hold the framework's
            // lock while it ends.
            if (! waitForFrameworkLock (deadline))
            {
                ::close (listenFd);
                listenFd = -1;
                return Claim::noAnswer;
            }

            return Claim::primary;
        }

        if (errno != EADDRINUSE)
            return Claim::unavailable;

        switch (handOver (address, commandLine, deadline))
        {
            case HandOver::taken:
                return Claim::handedOver;

            case HandOver::failed:
                return Claim::unavailable;

            case HandOver::noAnswer:
            case HandOver::notListening:
                break;
        }

        if (msUntil (deadline) == 0)
            return Claim::noAnswer;

        std::this_thread::sleep_for (std::chrono::milliseconds (juce::jmin (retryMs, msUntil (deadline))));
    }
}

bool InstanceChannel::waitForFrameworkLock (std::chrono::steady_clock::time_point deadline) const
{
    if (frameworkLock.isEmpty())
        return true;

    // Taken and given back at once: the framework takes it for itself
    // moments later, and no other start can come between, since this
    // process holds the channel's name.
    for (;;)
    {
        juce::InterProcessLock lock (frameworkLock);

        if (lock.enter (0))
        {
            lock.exit();
            return true;
        }

        if (msUntil (deadline) == 0)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (juce::jmin (retryMs, msUntil (deadline))));
    }
}

bool InstanceChannel::startListening (std::function<void (const juce::String&)> onMessage)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (listenFd < 0)
        return false;

    deliver = std::move (onMessage);

    if (! listening)
    {
        buffer.assign (magicLength + maxCommandLineBytes + 1, 0);
        juce::LinuxEventLoop::registerFdCallback (listenFd, [this] (int) { acceptConnections(); });
        listening = true;
    }

    return true;
}

void InstanceChannel::stopListening()
{
    if (listening)
    {
        juce::LinuxEventLoop::unregisterFdCallback (listenFd);

        // Closed unanswered: their senders wait for this copy to end.
        while (! pending.empty())
            closePending (0);

        listening = false;
        deliver = nullptr;
    }

    // Give up the name: connections still queued are refused with it, and
    // the next start binds it as soon as this copy has ended.
    if (listenFd >= 0)
    {
        ::close (listenFd);
        listenFd = -1;
    }
}

void InstanceChannel::acceptConnections()
{
    if (! listening)
        return;

    for (;;)
    {
        const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;

            return; // none left (or out of descriptors: try again on the next wake-up)
        }

        if (! peerIsSameUser (fd))
        {
            ::close (fd);
            ++ignoredCount;
            continue;
        }

        if (pending.size() >= maxPendingConnections)
        {
            closePending (0);
            ++ignoredCount;
        }

        pending.push_back (fd);
        juce::LinuxEventLoop::registerFdCallback (fd, [this] (int readyFd) { receiveFrom (readyFd); });
    }
}

void InstanceChannel::receiveFrom (int fd)
{
    const auto found = std::find (pending.begin(), pending.end(), fd);

    if (! listening || found == pending.end())
        return; // closed earlier in this round of callbacks

    // One packet per connection; MSG_TRUNC gives its full length even when
    // it does not fit, so an oversized message is recognised, not cut.
    const auto got = ::recv (fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);

    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;

    const auto index = (size_t) (found - pending.begin());

    if (got <= 0)
    {
        closePending (index);
        return; // the peer went without a message
    }

    const auto length = (size_t) got;

    if (length >= buffer.size() || length < magicLength
        || std::memcmp (buffer.data(), messageMagic, magicLength) != 0)
    {
        closePending (index);
        ++ignoredCount;
        return;
    }

    const char* text = buffer.data() + magicLength;
    const auto textLength = length - magicLength;

    if (std::memchr (text, 0, textLength) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (text, (int) textLength))
    {
        closePending (index);
        ++ignoredCount;
        return;
    }

    // Taken: tell the sender, which may end now.  A sender that has gone
    // meanwhile does not matter.
    (void) ::send (fd, acknowledgement, acknowledgementLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    closePending (index);

    // A copy: the receiver may stop listening, which clears deliver.
    if (auto callback = deliver)
        callback (juce::String::fromUTF8 (text, (int) textLength));
}

void InstanceChannel::closePending (size_t index)
{
    const auto fd = pending[index];
    pending.erase (pending.begin() + (std::ptrdiff_t) index);
    juce::LinuxEventLoop::unregisterFdCallback (fd);
    ::close (fd);
}
