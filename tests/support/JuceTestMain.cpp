/*
    main() for test programs that need JUCE: the test thread is the message
    thread, so tests can create components and pump the message loop.
*/
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "NoDefaultDisplay.h"

int main (int argc, char** argv)
{
    testsupport::keepOffOtherDisplays();

    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInit;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
