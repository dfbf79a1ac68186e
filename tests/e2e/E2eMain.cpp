/*
    main() of the end-to-end tests: before anything else (no thread may run
    yet) the process moves into its own emulated system, then the test
    thread becomes the message thread.  ctest runs each test in a process of
    its own, so every test starts with a fresh namespace, a fresh device
    layer and no node yet.
*/
#include "EmulatedHidraw.h"

#include <cstring>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "NoDefaultDisplay.h"

int main (int argc, char** argv)
{
    testsupport::keepOffOtherDisplays();

    bool listing = false;

    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp (argv[i], "--gtest_list_tests") == 0;

    // Listing the tests must not need root.
    if (! listing)
        e2e::systemError = e2e::enterEmulatedSystem();

    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInit;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
