/*
    The update's progress on its way from the transfer thread to the panel.

    The progress bar reads a plain double on the message thread, through its
    own timer.  The transfer thread therefore never writes that double: it
    sets the fraction here (an atomic), and the message thread copies it
    into the bar's value as soon as it can.  Readers on any thread take the
    fraction from here.
*/
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>

class ProgressRelay : private juce::AsyncUpdater
{
public:
    /** shown: the value the progress bar is bound to (message thread). */
    explicit ProgressRelay (double& shown)
        : shownValue (shown)
    {
    }

    ~ProgressRelay() override { cancelPendingUpdate(); }

    /** Any thread: the fraction, 0.0 to 1.0; the bar follows shortly. */
    void set (double fraction)
    {
        value.store (fraction);
        triggerAsyncUpdate();
    }

    /** Any thread: the fraction last set. */
    double get() const { return value.load(); }

private:
    void handleAsyncUpdate() override { shownValue = value.load(); }

    double& shownValue;
    std::atomic<double> value { 0.0 };

    JUCE_DECLARE_NON_COPYABLE (ProgressRelay)
};
