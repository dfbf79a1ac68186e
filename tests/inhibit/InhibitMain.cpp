/*
    main() of the inhibitor tests: the private bus with its mocks is started
    once for the whole program, before the test thread becomes the message
    thread.
*/
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "NoDefaultDisplay.h"

#include <cstdio>

#include "BusMocks.h"

int main (int argc, char** argv)
{
    testsupport::keepOffOtherDisplays();

    ::testing::InitGoogleTest (&argc, argv);

    std::string error;

    if (! bustest::startPrivateBus (error))
    {
        std::fprintf (stderr, "cannot run the inhibitor tests: %s\n", error.c_str());
        bustest::stopPrivateBus();
        return 1;
    }

    int result = 1;

    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        result = RUN_ALL_TESTS();
        juce::DeletedAtShutdown::deleteAll();
    }

    bustest::stopPrivateBus();
    return result;
}
