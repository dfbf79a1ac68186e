/*
 * Implements the self-pipe quit handling with process-wide state: the handler records the signal
 * and writes one byte into the pipe, and drain, run on the message thread by the event loop, turns
 * each byte back into a callback. writeEnd is both the pipe's write end and the mark of an active
 * object, which is why a second constructor gives up and why the destructor clears it before
 * closing. The inherited dispositions are captured once, at load, and consulted by the
 * constructor, keepHandling, the destructor and inheritedAsIgnored.
 */
#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace
{
    constexpr int handledSignals[3] = { SIGTERM, SIGHUP, SIGINT };

    /** Read before main() runs, so before the framework puts its own
        SIGINT handler in place. */
    struct InheritedDispositions
    {
        bool ignored[std::size (handledSignals)] {};

        InheritedDispositions()
        {
            for (size_t i = 0; i < std::size (handledSignals); ++i)
            {
                struct sigaction current
                {
                };

                // A failed query counts as not ignored, so that signal gets the quit handler.
                ignored[i] = ::sigaction (handledSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
            }
        }
    };

    const InheritedDispositions inherited;

    volatile sig_atomic_t writeEnd = -1;
    volatile sig_atomic_t receivedSignal = 0;
    volatile sig_atomic_t receivedCount = 0;

    extern "C" void onQuitSignal (int signalNumber);

    extern "C" void onQuitSignal (int signalNumber)
    {
        // The write below may change errno, and the interrupted code may be in the middle of
        // reading it.
        const int savedErrno = errno;
        receivedSignal = signalNumber;

        // The cap keeps the counter from overflowing sig_atomic_t however many signals arrive;
        // count() then stays at 1000.
        if (receivedCount < 1000)
            receivedCount = receivedCount + 1;

        if (writeEnd >= 0)
        {
            const auto byte = (unsigned char) signalNumber;
            // The pipe is non-blocking: when it is full the byte is lost and the handler returns
            // at once, but lastSignal and count still record the signal.
            [[maybe_unused]] const auto written = ::write (writeEnd, &byte, 1);
        }

        errno = savedErrno;
    }
}

QuitSignals::QuitSignals (std::function<void (int)> onSignal)
    : callback (std::move (onSignal))
{
    int fds[2] = { -1, -1 };

    if (writeEnd >= 0 || ::pipe2 (fds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        std::fprintf (stderr, "cannot watch for quit signals (%s)\n", writeEnd >= 0 ? "already watched" : std::strerror (errno));
        return;
    }

    readFd = fds[0];
    writeEnd = fds[1];
    receivedSignal = 0;
    receivedCount = 0;

    juce::LinuxEventLoop::registerFdCallback (readFd, [this] (int) { drain(); });

    ::signal (SIGPIPE, SIG_IGN);

    for (size_t i = 0; i < std::size (handledSignals); ++i)
    {
        struct sigaction action
        {
        };
        action.sa_handler = inherited.ignored[i] ? SIG_IGN : onQuitSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = static_cast<int> (static_cast<unsigned int> (SA_RESTART | SA_RESETHAND));
        ::sigaction (handledSignals[i], &action, &previous[i]);
    }
}

QuitSignals::~QuitSignals()
{
    if (readFd < 0)
        return;

    // A signal started as ignored stays so (the framework's SIGINT handler
    // is not put back over it).
    for (size_t i = 0; i < std::size (handledSignals); ++i)
        if (! inherited.ignored[i])
            ::sigaction (handledSignals[i], &previous[i], nullptr);

    juce::LinuxEventLoop::unregisterFdCallback (readFd);

    const int w = writeEnd;
    // Cleared before closing, so a handler that runs now finds no descriptor instead of writing
    // into a closed or reused one.
    writeEnd = -1;
    ::close (w);
    ::close (readFd);
    readFd = -1;
}

int QuitSignals::lastSignal() noexcept
{
    return receivedSignal;
}

int QuitSignals::count() noexcept
{
    return receivedCount;
}

void QuitSignals::keepHandling() noexcept
{
    if (writeEnd < 0)
        return;

    for (size_t i = 0; i < std::size (handledSignals); ++i)
    {
        if (inherited.ignored[i])
            continue;

        struct sigaction action
        {
        };
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);

        // The other quit signals wait while one is handled, so the count
        // and the pipe see each of them.
        for (const auto other : handledSignals)
            sigaddset (&action.sa_mask, other);

        // Without SA_RESETHAND, unlike the constructor's handlers, this one stays in place for
        // every later signal.
        action.sa_flags = SA_RESTART;
        ::sigaction (handledSignals[i], &action, nullptr);
    }
}

bool QuitSignals::inheritedAsIgnored (int signalNumber) noexcept
{
    for (size_t i = 0; i < std::size (handledSignals); ++i)
        if (handledSignals[i] == signalNumber)
            return inherited.ignored[i];

    return false;
}

void QuitSignals::drain()
{
    unsigned char bytes[16];

    for (;;)
    {
        const auto count = ::read (readFd, bytes, sizeof (bytes));

        // The read end is non-blocking, so an empty pipe ends the loop with -1 instead of blocking
        // the message thread.
        if (count <= 0)
            break;

        for (ssize_t i = 0; i < count; ++i)
            if (callback)
                callback ((int) bytes[i]);
    }
}
