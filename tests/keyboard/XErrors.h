/*
    Windows of the panel tests' own under a bare Xvfb.
*/
#pragma once

namespace uitest
{
    /** Sets Xlib's error handler to one that drops the errors, as the
        framework does in an application (as in the program) but not in a
        test program.  A bare Xvfb lacks the window manager's atoms that the
        framework names when it makes a window, and Xlib's default handler
        would end the test program. */
    void ignoreXErrors();
}
