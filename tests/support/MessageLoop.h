/*
    Helpers for tests that run on the message thread.
*/
#pragma once

#include <functional>
#include <juce_events/juce_events.h>

namespace testsupport
{
    /** Runs the message loop until the predicate holds or the time runs out;
        returns the predicate's final value. */
    bool runUntil (const std::function<bool()>& predicate, int timeoutMs);

    /** Runs the message loop for the given time. */
    void runFor (int milliseconds);
}
