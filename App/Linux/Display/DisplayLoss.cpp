#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DisplayLoss.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdio>

namespace displayloss
{
    namespace
    {
        std::atomic<bool> lost { false };

        /** Set by watch, on the message thread, before anything is lost. */
        std::function<void()> onLost;

        /*  Called by Xlib after the I/O error handler (the framework's, which
            stops the message loop); returning tells Xlib not to exit.  The
            display is marked broken, so the framework's later calls on it
            return at once.  Called on the thread that met the error (the
            message thread) and possibly more than once. */
        void onConnectionLost (::Display*, void*)
        {
            if (lost.exchange (true))
                return;

            std::fprintf (stderr, "%s: the connection to the display was lost; stopping\n", juce::JUCEApplicationBase::getInstance() != nullptr ? juce::JUCEApplicationBase::getInstance()->getApplicationName().toRawUTF8() : "VRQUpdateProgram");
            std::fflush (stderr);

            // Whatever must stop at once (the update's transfer) stops here,
            // before the quit is asked for.
            if (onLost)
                onLost();

            if (auto* app = juce::JUCEApplicationBase::getInstance())
            {
                app->setApplicationReturnValue (exitStatus);
                app->systemRequestedQuit();
            }
        }
    }

    bool watch (std::function<void()> beforeQuit)
    {
        onLost = std::move (beforeQuit);
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();

        if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
            return false;

        XSetIOErrorExitHandler (windowSystem->getDisplay(), &onConnectionLost, nullptr);
        return true;
    }

    bool wasLost() noexcept
    {
        return lost.load();
    }
}
