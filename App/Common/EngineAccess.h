/*
    The engine's other hosts: the command-line updater, which runs the main
    component without ever putting it on screen, and the diagnostic files.
    They drive the engine as the panel's user does (through its button
    handler) and observe it without changing its state.  The main component
    names this struct its friend.
*/
#pragma once

#include "AlineButton.h"
#include "HidCtrl.h"
#include "MainComponent.h"

struct EngineAccess
{
    //============================================================================== observing (message thread)
    static UpdaterStatus_t currentStatus (const MainComponent& c) { return c.currentStatus; }
    static int32_t deviceType (const MainComponent& c) { return c.deviceType; }
    static int32_t fileVersion (const MainComponent& c) { return c.updInfo.version; }

    /** The update's progress, 0 to 1, as the transfer thread last set it
        (the panel's bar follows it on the message thread). */
    static double progress (const MainComponent& c) { return c.transferProgress.get(); }

    /** The controller as the device controller sees it now: 0 when none is
        held, else its firmware version (hundredths). */
    static int heldControllerVersion (MainComponent& c)
    {
        const juce::ScopedLock sl (c.hidCtrlLock);

        if (c.hidCtrl == nullptr || c.hidCtrl->getState() == 0)
            return 0;

        return c.hidCtrl->getVersion();
    }

    static bool controllerHeld (MainComponent& c)
    {
        const juce::ScopedLock sl (c.hidCtrlLock);
        return c.hidCtrl != nullptr && c.hidCtrl->getState() != 0;
    }

    /** A controller attached but not openable by this user: its node (empty
        when there is none) and the cause (an errno value). */
    static std::string unopenableNode (const MainComponent& c) { return c.unopenableNode; }
    static int unopenableError (const MainComponent& c) { return c.unopenableError; }

    //============================================================================== driving (message thread)
    /** The panel's OK/Start button: leaves the first screen, and on the ready
        screen starts the update. */
    static void pressOk (MainComponent& c) { c.buttonClicked (c.okButton); }

    /** Locks the held controller for the update, as Start does first; false
        (and the busy sink hears why) when another updater holds it. */
    static bool lockController (MainComponent& c) { return c.lockControllerForUpdate(); }

    /** The quit that a window-system close takes: stops the transfer thread
        (it sends nothing more) and waits for it to end, within a second. */
    static void stopTransfer (MainComponent& c) { c.stopTransferForShutdown(); }

    /** The first step of that quit, where the quit is received: the transfer
        is told to stop and sends nothing more from the return on; nothing is
        waited for. */
    static void requestStop (MainComponent& c) { c.requestTransferStop(); }

    //============================================================================== hooks (set before a component exists)
    using EngineTimeouts = MainComponent::EngineTimeouts;
    using LogSink = MainComponent::LogSink;
    using StatusSink = MainComponent::StatusSink;
    using LineSink = MainComponent::LineSink;
    using BusySink = MainComponent::BusySink;

    static EngineTimeouts& engineTimeouts() { return MainComponent::engineTimeouts; }
    static void setLogSink (LogSink sink) { MainComponent::logSink = sink; }
    static LogSink getLogSink() { return MainComponent::logSink; }
    static void setStatusSink (StatusSink sink) { MainComponent::statusSink = sink; }
    static StatusSink getStatusSink() { return MainComponent::statusSink; }
    static void setLineSink (LineSink sink) { MainComponent::lineSink = sink; }
    static void setBusySink (BusySink sink) { MainComponent::busySink = sink; }
};
