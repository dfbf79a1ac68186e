#include "InstanceChannel.h"
#include "FileLocks.h"
#include "LocalSocket.h"
#include "OutsideText.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
        notListening, // a socket is there but the copy does not take it (starting up or going away)
        gone,         // no socket: the copy has stopped listening (or has not begun yet)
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
            if (errno == ENOENT)
                return HandOver::gone;

            if (errno == ECONNREFUSED)
                return HandOver::notListening;

            // A full backlog: the copy is not taking connections right now.
            return errno == EAGAIN || errno == EINTR ? HandOver::noAnswer : HandOver::failed;
        }

        // Only our own user's copy gets the command line.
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
InstanceChannel::InstanceChannel (PrivateFolder f, const juce::String& applicationName)
    : folder (std::move (f)), socketName (applicationName.toStdString() + ".sock"), lockName (applicationName.toStdString() + ".lock"), socketPath (folder.socketPathFor (socketName))
{
}

InstanceChannel::~InstanceChannel()
{
    stopListening();

    if (lockFd >= 0)
        ::close (lockFd);
}

bool InstanceChannel::openLock()
{
    if (lockFd >= 0)
        return true;

    if (! folder.isOpen())
    {
        problem = OutsideText::toString (folder.getError());
        return false;
    }

    if (socketPath.empty())
    {
        problem = "the folder's name is too long for a socket: " + OutsideText::toString (folder.getPath());
        return false;
    }

    // Never a link or another user's file: the folder is ours alone, but
    // the checks cost nothing.
    const int fd = ::openat (folder.getFd(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);

    if (fd < 0)
    {
        problem = "cannot open " + OutsideText::toString (folder.getPath() + "/" + lockName) + ": " + juce::String (std::strerror (errno));
        return false;
    }

    struct stat info
    {
    };

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::geteuid())
    {
        problem = OutsideText::toString (folder.getPath() + "/" + lockName) + " is not a file of this user";
        ::close (fd);
        return false;
    }

    lockFd = fd;
    return true;
}

bool InstanceChannel::listenOnSocket()
{
    ScopedFd socket (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

    if (socket.fd < 0)
    {
        problem = "cannot make a socket: " + juce::String (std::strerror (errno));
        return false;
    }

    // Only the holder of the lock gets here: whatever is left under the
    // name is an ended copy's.
    (void) ::unlinkat (folder.getFd(), socketName.c_str(), 0);

    const auto address = addressFor (socketPath);

    if (::bind (socket.fd, asSockaddr (address), address.length) != 0 || ::listen (socket.fd, 16) != 0)
    {
        problem = "cannot listen on " + OutsideText::toString (socketPath) + ": " + juce::String (std::strerror (errno));
        return false;
    }

    std::swap (listenFd, socket.fd);
    return true;
}

InstanceChannel::Claim InstanceChannel::claimOrHandOver (const juce::String& commandLine, int waitMs, int endingWaitMs)
{
    if (listenFd >= 0)
        return Claim::primary;

    if (! openLock())
        return Claim::unavailable;

    const auto address = addressFor (socketPath);
    const auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::milliseconds (juce::jmax (0, waitMs));
    const auto endingDeadline = started + std::chrono::milliseconds (juce::jmax (0, endingWaitMs));

    // A copy that is starting up has no socket for a moment, and one that is
    // going away has removed it: try again until it has ended rather than
    // start a second copy or lose this start.
    for (;;)
    {
        switch (filelock::tryExclusive (lockFd))
        {
            case filelock::Result::locked:
                if (listenOnSocket())
                    return Claim::primary;

                filelock::release (lockFd);
                return Claim::unavailable;

            case filelock::Result::failed:
                problem = "cannot lock " + OutsideText::toString (folder.getPath() + "/" + lockName) + ": " + juce::String (std::strerror (errno));
                return Claim::unavailable;

            case filelock::Result::busy:
                break;
        }

        switch (handOver (address, commandLine, deadline))
        {
            case HandOver::taken:
                return Claim::handedOver;

            case HandOver::failed:
                problem = "the running copy's socket " + OutsideText::toString (socketPath) + " cannot be used";
                return Claim::unavailable;

            case HandOver::gone:
                // Shutting down (a copy that starts up makes its socket at
                // once): it is given the time to end that it needs.
                deadline = std::max (deadline, endingDeadline);
                break;

            case HandOver::noAnswer:
            case HandOver::notListening:
                break;
        }

        if (msUntil (deadline) == 0)
        {
            problem = filelock::describeHolder (lockFd);
            return Claim::noAnswer;
        }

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

    // Give up the socket: connections still queued are refused with it, and
    // the next start makes it anew as soon as this copy has ended.  This
    // copy still holds the lock, so the name is still its own.
    if (listenFd >= 0)
    {
        ::close (listenFd);
        listenFd = -1;
        (void) ::unlinkat (folder.getFd(), socketName.c_str(), 0);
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
        callback (OutsideText::toString (text, textLength));
}

void InstanceChannel::closePending (size_t index)
{
    const auto fd = pending[index];
    pending.erase (pending.begin() + (std::ptrdiff_t) index);
    juce::LinuxEventLoop::unregisterFdCallback (fd);
    ::close (fd);
}
