/*
    The framework sets Xlib's error handler to one that drops the errors only
    in an application (as in the program), not in a test program.  A bare
    Xvfb lacks the window manager's atoms that the framework names when it
    makes a window, and Xlib's default handler would end the test program.
*/
#include <X11/Xlib.h>

namespace keytest
{
    void ignoreXErrors();
}

namespace
{
    int dropError (Display*, XErrorEvent*)
    {
        return 0;
    }
}

void keytest::ignoreXErrors()
{
    XSetErrorHandler (dropError);
}
