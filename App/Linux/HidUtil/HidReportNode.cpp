#include "HidReportNode.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hidnode
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        int msLeft (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            return left > 0 ? (int) left : 0;
        }

        /** poll() on one descriptor, retried on EINTR; returns its revents, 0
            on time-out, -1 on failure. */
        int pollOne (int fd, short events, int timeoutMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

            for (;;)
            {
                pollfd p { fd, events, 0 };
                const int result = ::poll (&p, 1, timeoutMs <= 0 ? 0 : msLeft (deadline));

                if (result > 0)
                    return p.revents;

                if (result == 0)
                    return 0;

                if (errno != EINTR)
                    return -1;
            }
        }
    }

    namespace
    {
        long deliver (const uint8_t* scratch, ssize_t length, uint8_t* buffer, size_t size)
        {
            const size_t available = std::min ((size_t) length, maxReportSize);
            const size_t toCopy = std::min (available, size);

            if (buffer != nullptr && toCopy > 0)
                std::memcpy (buffer, scratch, toCopy);

            return (long) length;
        }
    }

    long readReport (int fd, uint8_t* buffer, size_t size)
    {
        if (fd < 0)
            return nodeGone;

        // The common case first: a report waits on a socket node.  A recv
        // with MSG_DONTWAIT never blocks, so it needs no poll before it; this
        // saves a system call on every report.  Anything else (no report, an
        // empty report, which may be the node's end, a hidraw node, an error)
        // goes the careful way below.
        uint8_t scratch[maxReportSize];
        bool isSocket = true;

        {
            const ssize_t length = ::recv (fd, scratch, sizeof (scratch), MSG_DONTWAIT | MSG_TRUNC);

            if (length > 0)
                return deliver (scratch, length, buffer, size);

            if (length == 0)
            {
                // A socket node that has hung up reads as empty.
                const int revents = pollOne (fd, POLLIN, 0);
                if (revents < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                    return nodeGone;

                return 0;
            }

            if (errno != ENOTSOCK && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return nodeGone;

            isSocket = errno != ENOTSOCK;
        }

        const int revents = pollOne (fd, POLLIN, 0);

        if (revents < 0 || (revents & POLLNVAL) != 0)
            return nodeGone;

        const bool hungUp = (revents & (POLLHUP | POLLERR)) != 0;

        if ((revents & POLLIN) == 0)
            return hungUp ? nodeGone : nothingToRead;

        // A socket node tells the full length of a longer report (MSG_TRUNC);
        // a hidraw node hands over at most what fits.
        ssize_t length = -1;

        if (isSocket)
            length = ::recv (fd, scratch, sizeof (scratch), MSG_DONTWAIT | MSG_TRUNC);
        else
            errno = ENOTSOCK;

        if (length < 0 && errno == ENOTSOCK)
        {
            do
                length = ::read (fd, scratch, sizeof (scratch));
            while (length < 0 && errno == EINTR);
        }

        if (length < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? nothingToRead : nodeGone;

        // Nothing read from a node that has hung up is its end, not an empty report.
        if (length == 0 && hungUp)
            return nodeGone;

        return deliver (scratch, length, buffer, size);
    }

    long readReportWait (int fd, uint8_t* buffer, size_t size, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            const int revents = pollOne (fd, POLLIN, msLeft (deadline));

            if (revents < 0)
                return nodeGone;

            if (revents == 0)
                return nothingToRead;

            const long result = readReport (fd, buffer, size);

            if (result != nothingToRead || msLeft (deadline) == 0)
                return result;
        }
    }

    bool writeReport (int fd, uint8_t reportId, const uint8_t* data, size_t length, int timeoutMs, bool (*giveUp)())
    {
        if (fd < 0 || (data == nullptr && length > 0) || length >= maxReportSize)
            return false;

        // On the stack: reports are small, and this runs for every report.
        uint8_t frameBytes[maxReportSize];
        const size_t frameSize = length + 1;
        frameBytes[0] = reportId;

        if (length > 0)
            std::memcpy (frameBytes + 1, data, length);

        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            ssize_t written = ::send (fd, frameBytes, frameSize, MSG_DONTWAIT | MSG_NOSIGNAL);

            if (written < 0 && errno == ENOTSOCK)
                written = ::write (fd, frameBytes, frameSize);

            if (written >= 0)
                return (size_t) written == frameSize;

            if (errno == EINTR)
                continue;

            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;

            // No room: wait for it, in short slices when the caller may give
            // up meanwhile.
            for (;;)
            {
                if (giveUp != nullptr && giveUp())
                    return false;

                const int left = msLeft (deadline);

                if (left == 0)
                    return false;

                const int revents = pollOne (fd, POLLOUT, giveUp != nullptr ? std::min (left, giveUpCheckMs) : left);

                if (revents < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                    return false;

                if (revents != 0)
                    break;
            }
        }
    }
}
