/*
    vrq-update-demo: the command-line updater on the simulated bus, with the
    demo's virtual VRQ-4700PZW (DemoController.cpp, VRQ_DEMO_SCENARIO) and the
    demo update file beside it.  It can never reach a real device.
    VRQ_DEMO_STATE=FILE makes the virtual controller keep its firmware
    version in FILE between runs (DemoController.cpp).

    For the tests only: VRQ_DEMO_FAST_TIMEOUTS=1 shortens the engine's waits
    so that every time-out path ends within a few seconds.
*/
#include <cstdlib>

#include "UpdateCommand.h"

int main (int argc, char* argv[])
{
    return vrqupdate::runProcess (argc, argv, [] (vrqupdate::Environment& env) {
        if (std::getenv ("VRQ_DEMO_FAST_TIMEOUTS") != nullptr)
            vrqupdate::useShortWaits (env);
    });
}
