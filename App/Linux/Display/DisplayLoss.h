/*
    Losing the X server: at a logout, or when the server dies, the
    connection to it breaks.  Xlib's answer is to end the process from
    inside its I/O error path (exit), without the program's quit path: the
    transfer thread may still be talking to the controller while static
    objects are destroyed under it.

    Once watched, a broken connection is instead turned into the window
    system's ordinary quit: the framework's own handler stops the message
    loop, this asks the application to quit with a failure status, and Xlib
    is told not to end the process.  The framework then shuts down as it
    does on any quit (the main component stops the transfer thread and
    waits for it before anything it uses is released), and main() returns
    a non-zero status.
*/
#pragma once

#include <functional>

namespace displayloss
{
    /** Message thread, once the framework holds its display connection (a
        window exists).  When the connection is lost, beforeQuit (if given)
        runs first, on the message thread, and then the application is asked
        to quit.  False when there is no X display to watch. */
    bool watch (std::function<void()> beforeQuit = {});

    /** True once the connection to the X server was lost. */
    bool wasLost() noexcept;

    /** The exit status of a program that lost its display. */
    constexpr int exitStatus = 1;
}
