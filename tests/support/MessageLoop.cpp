/*
 * Pumps the message loop on the calling thread, either for a fixed time or until a predicate
 * holds.
 */
#include "MessageLoop.h"

namespace testsupport
{
    bool runUntil (const std::function<bool()>& predicate, int timeoutMs)
    {
        auto* mm = juce::MessageManager::getInstance();
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! predicate())
        {
            const auto left = end - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0)
                return predicate();

            // Slices of at most 5 ms keep the predicate checked often, and the +1 stops a slice
            // from being zero: with 0.4 ms left, (int) 0.4 + 1 gives 1.
            mm->runDispatchLoopUntil (juce::jmin (5, (int) left + 1));
        }

        return true;
    }

    void runFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
}
