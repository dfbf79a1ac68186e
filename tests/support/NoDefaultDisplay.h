/*
    Test programs without a display of their own.
*/
#pragma once

#include <cstdlib>

namespace testsupport
{
    /** Called first in main(): without DISPLAY the framework connects to
        ":0.0" as soon as a component exists, and so to any X server that
        another test started there (Xvfb takes the first free display).
        When that server ends, Xlib ends this process with a broken
        connection, in the middle of an unrelated test.  A display name
        without a colon is refused by Xlib before it connects to anything.
        A DISPLAY that is set (xvfb-run) is left as it is. */
    inline void keepOffOtherDisplays()
    {
        const char* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == '\0')
            ::setenv ("DISPLAY", "no-display", 1);
    }
}
