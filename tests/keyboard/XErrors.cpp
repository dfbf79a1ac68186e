#include "XErrors.h"

#include <X11/Xlib.h>

namespace
{
    int dropError (Display*, XErrorEvent*)
    {
        return 0;
    }
}

void uitest::ignoreXErrors()
{
    XSetErrorHandler (dropError);
}
