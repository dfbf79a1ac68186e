/*
    Start-up: from the start of a process to its first painted frame, for
    the program (with its update file beside it) and, for scale, for a bare
    window with one component made by this benchmark.
*/
#pragma once

#include <string>

namespace bench
{
    /** The line a process prints on standard error at its first painted
        frame, followed by CLOCK_MONOTONIC in nanoseconds. */
    constexpr const char* firstPaintPrefix = "vrq-first-paint-ns ";

    /** Milliseconds from spawning the program to its first painted frame, or
        a negative value when it could not be measured.  folder holds a copy
        of the program with an update file beside it. */
    double measureProgramStartup (const std::string& programInFolder);

    /** The same for this benchmark's bare window (--bare-window). */
    double measureBareWindowStartup();

    /** The body of --bare-window: a window with one component that reports
        its first frame, running until it is ended. */
    int runBareWindow();
}
