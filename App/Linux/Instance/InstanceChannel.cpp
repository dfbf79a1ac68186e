#include "InstanceChannel.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    /** Every message starts with this line; anything else is not ours. */
    constexpr char messageMagic[] = "VRQ-INSTANCE 1\n";
    constexpr size_t magicLength = sizeof (messageMagic) - 1;

    struct Address
    {
        sockaddr_un address {};
        socklen_t length = 0;
    };

    /** An abstract-namespace address: a leading zero byte, then the name. */
    Address addressFor (const juce::String& name)
    {
        Address a;
        a.address.sun_family = AF_UNIX;
        const char* utf8 = name.toRawUTF8();
        const auto bytes = std::min (std::strlen (utf8), sizeof (a.address.sun_path) - 1);
        std::memcpy (a.address.sun_path + 1, utf8, bytes);
        a.length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + bytes);
        return a;
    }

    const sockaddr* asSockaddr (const Address& a)
    {
        return reinterpret_cast<const sockaddr*> (&a.address);
    }

    /** The peer's effective user id at connect or listen time is ours. */
    bool peerIsSameUser (int fd)
    {
        ucred credentials {};
        socklen_t length = sizeof (credentials);

        return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
            && length == sizeof (credentials)
            && credentials.uid == geteuid();
    }

    struct ScopedFd
    {
        explicit ScopedFd (int f) : fd (f) {}
        ~ScopedFd() { if (fd >= 0) ::close (fd); }
        ScopedFd (const ScopedFd&) = delete;
        ScopedFd& operator= (const ScopedFd&) = delete;

        int fd;
    };

    enum class HandOver
    {
        sent,
        notListening,   // the name is bound but nobody listens (starting up or going away)
        failed
    };

    HandOver handOver (const Address& address, const juce::String& commandLine)
    {
        ScopedFd socket (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));

        if (socket.fd < 0)
            return HandOver::failed;

        // Never wait long for a copy that does not take connections.
        timeval timeout { 2, 0 };
        setsockopt (socket.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));

        if (::connect (socket.fd, asSockaddr (address), address.length) != 0)
            return errno == ECONNREFUSED ? HandOver::notListening : HandOver::failed;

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
        return sent == (ssize_t) message.size() ? HandOver::sent : HandOver::failed;
    }
}

//==============================================================================
juce::String InstanceChannel::nameFor (const juce::String& applicationName)
{
    return "vrq-instance." + juce::String ((juce::uint64) geteuid()) + "." + applicationName;
}

InstanceChannel::InstanceChannel (const juce::String& channelName)
    : name (channelName)
{
}

InstanceChannel::~InstanceChannel()
{
    stopListening();

    if (listenFd >= 0)
        ::close (listenFd);
}

InstanceChannel::Claim InstanceChannel::claimOrHandOver (const juce::String& commandLine)
{
    if (listenFd >= 0)
        return Claim::primary;

    const auto address = addressFor (name);

    // A holder that is starting up or going away refuses connections for a
    // moment; try again rather than start a second copy.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        ScopedFd socket (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

        if (socket.fd < 0)
            return Claim::unavailable;

        if (::bind (socket.fd, asSockaddr (address), address.length) == 0)
        {
            if (::listen (socket.fd, 16) != 0)
                return Claim::unavailable;

            std::swap (listenFd, socket.fd);
            return Claim::primary;
        }

        if (errno != EADDRINUSE)
            return Claim::unavailable;

        switch (handOver (address, commandLine))
        {
            case HandOver::sent:          return Claim::handedOver;
            case HandOver::failed:        return Claim::unavailable;
            case HandOver::notListening:  break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (25));
    }

    return Claim::unavailable;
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
    if (! listening)
        return;

    juce::LinuxEventLoop::unregisterFdCallback (listenFd);

    while (! pending.empty())
        closePending (0);

    listening = false;
    deliver = nullptr;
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

    closePending ((size_t) (found - pending.begin()));

    if (got <= 0)
        return; // the peer went without a message

    const auto length = (size_t) got;

    if (length >= buffer.size() || length < magicLength
        || std::memcmp (buffer.data(), messageMagic, magicLength) != 0)
    {
        ++ignoredCount;
        return;
    }

    const char* text = buffer.data() + magicLength;
    const auto textLength = length - magicLength;

    if (std::memchr (text, 0, textLength) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (text, (int) textLength))
    {
        ++ignoredCount;
        return;
    }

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
