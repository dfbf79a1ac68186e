/*
    Quit by signal: SIGTERM, SIGHUP and SIGINT are turned into a call on the
    JUCE message thread, so that a program ends through its ordinary quit
    path (the window program as if the window system asked it to quit, the
    command-line updater by stopping its update) instead of dying wherever
    the signal found it.

    The handler only writes the signal's number into a pipe (self-pipe); the
    pipe's read end is watched by the message thread's event loop
    (LinuxEventLoop::registerFdCallback).  Each handler is installed with
    SA_RESETHAND: a second signal of the same kind takes the system's default
    action, so a user who insists (a second Ctrl-C) is never kept waiting;
    a program that handles the second one itself says so (keepHandling).

    A quit signal that the program was started with ignored stays ignored:
    that is how nohup, or a shell starting a job in the background, asks a
    program to run on (the framework's own SIGINT handler is taken back too).
    The dispositions are read when the program is loaded, before the
    framework installs anything.

    SIGPIPE is ignored from the first object on, for the rest of the process:
    a write to a closed pipe (a reader of standard output that went away)
    fails with EPIPE instead of ending the program in the middle of an
    update.
*/
#pragma once

#include <csignal>
#include <functional>

class QuitSignals
{
public:
    /** Message thread, with the MessageManager running.  Installs the
        handlers (replacing the framework's own SIGINT handler) and calls
        onSignal with the signal's number on the message thread for each
        signal that arrives.  Only one object may exist at a time. */
    explicit QuitSignals (std::function<void (int)> onSignal);

    /** Message thread: puts the previous handlers back and stops watching. */
    ~QuitSignals();

    /** The number of the last signal received (0: none), readable from any
        thread, also while the message thread is busy. */
    static int lastSignal() noexcept;

    /** How many quit signals have arrived (any thread). */
    static int count() noexcept;

    /** From now on every quit signal is handled, not only the first: a
        program that gives the second one a meaning of its own (stop what
        still runs) is never ended by the default action of a signal that
        follows quickly.  Does nothing without an active object. */
    static void keepHandling() noexcept;

    /** True when the program was started with this quit signal ignored
        (it is then left ignored). */
    static bool inheritedAsIgnored (int signalNumber) noexcept;

    bool isActive() const noexcept { return readFd >= 0; }

private:
    void drain();

    std::function<void (int)> callback;
    int readFd = -1;
    struct sigaction previous[3] {};

    QuitSignals (const QuitSignals&) = delete;
    QuitSignals& operator= (const QuitSignals&) = delete;
};
