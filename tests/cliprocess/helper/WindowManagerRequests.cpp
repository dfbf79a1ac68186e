/*
    vrq_test_wm: what a window manager would do to the window, for the
    process tests under a bare Xvfb (which has no window manager).

      vrq_test_wm hold          makes the atoms of the window-manager protocol
                                (as a desktop has them before any program
                                starts), prints "ready" and keeps them until
                                its standard input closes (a bare X server
                                forgets them when its last client leaves)
      vrq_test_wm close WINDOW  the close request of a title bar's close
                                button or Alt-F4: WM_DELETE_WINDOW, sent only
                                to a window that takes it
      vrq_test_wm unfocus       takes the keyboard focus from every window

    Exit status 0 when done, 1 on failure (said on standard error).
*/
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    int fail (const char* message)
    {
        std::fprintf (stderr, "vrq_test_wm: %s\n", message);
        return 1;
    }

    bool takesDeleteWindow (Display* display, Window window, Atom deleteWindow)
    {
        Atom* list = nullptr;
        int count = 0;

        if (XGetWMProtocols (display, window, &list, &count) == 0)
            return false;

        bool found = false;

        for (int i = 0; i < count; ++i)
            found = found || list[i] == deleteWindow;

        XFree (list);
        return found;
    }

    int sendClose (Display* display, Window window)
    {
        const Atom protocols = XInternAtom (display, "WM_PROTOCOLS", False);
        const Atom deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);

        if (! takesDeleteWindow (display, window, deleteWindow))
            return fail ("the window does not take WM_DELETE_WINDOW (was 'hold' running before it was made?)");

        XEvent event;
        std::memset (&event, 0, sizeof (event));
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) deleteWindow;
        event.xclient.data.l[1] = CurrentTime;

        if (XSendEvent (display, window, False, NoEventMask, &event) == 0)
            return fail ("the close request could not be sent");

        XSync (display, False);
        return 0;
    }

    int hold (Display* display)
    {
        const char* names[] = { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE", "WM_CHANGE_STATE" };

        for (const auto* name : names)
            XInternAtom (display, name, False);

        XSync (display, False);
        std::printf ("ready\n");
        std::fflush (stdout);

        while (std::getchar() != EOF)
        {
        }

        return 0;
    }
}

int main (int argc, char** argv)
{
    if (argc < 2)
        return fail ("usage: vrq_test_wm hold | close WINDOW | unfocus");

    Display* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return fail ("cannot open the display");

    const std::string command (argv[1]);
    int result = 1;

    if (command == "hold")
        result = hold (display);
    else if (command == "close" && argc == 3)
        result = sendClose (display, (Window) std::strtoul (argv[2], nullptr, 0));
    else if (command == "unfocus")
    {
        XSetInputFocus (display, None, RevertToNone, CurrentTime);
        XSync (display, False);
        result = 0;
    }
    else
        result = fail ("usage: vrq_test_wm hold | close WINDOW | unfocus");

    XCloseDisplay (display);
    return result;
}
