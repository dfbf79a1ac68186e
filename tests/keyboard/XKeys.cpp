/*
    Keys as the X server delivers them, apart from the JUCE sources (Xlib's
    names clash with the framework's).
*/
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace keytest
{
    /** Sends the keypad's own Enter key (KP_Enter, not Return), pressed and
        let go, to a window, as the X server would for a real key; false
        when there is no display or the server has no key for it. */
    bool sendKeypadEnter (unsigned long window)
    {
        Display* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        const KeyCode code = XKeysymToKeycode (display, XK_KP_Enter);
        bool sent = code != 0;

        for (const int type : { KeyPress, KeyRelease })
        {
            if (! sent)
                break;

            XEvent event {};
            event.xkey.type = type;
            event.xkey.display = display;
            event.xkey.window = (Window) window;
            event.xkey.root = DefaultRootWindow (display);
            event.xkey.subwindow = 0;
            event.xkey.time = CurrentTime;
            event.xkey.same_screen = True;
            event.xkey.keycode = code;
            event.xkey.state = 0;
            sent = XSendEvent (display, (Window) window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event) != 0;
        }

        XSync (display, False);
        XCloseDisplay (display);
        return sent;
    }
}
