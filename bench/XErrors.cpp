/*
    The program, a JUCE application, runs with JUCE's X error handlers, which
    drop the errors that a bare X server without a window manager reports
    (e.g. a window-manager atom that does not exist).  The benchmark is no
    JUCE application, so it installs a handler of the same kind itself;
    Xlib's default one would end the process.
*/
#include <X11/Xlib.h>

namespace bench
{
    void ignoreXErrors()
    {
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        XSetIOErrorHandler ([] (Display*) { return 0; });
    }
}
