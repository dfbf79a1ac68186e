/*
    vrq-update-demo: the command-line updater on the simulated bus, with the
    demo's virtual VRQ-4700PZW (DemoController.cpp, VRQ_DEMO_SCENARIO) and the
    demo update file beside it.  It can never reach a real device.

    For the tests only: VRQ_DEMO_FAST_TIMEOUTS=1 shortens the engine's waits
    so that every time-out path ends within a few seconds.
*/
#include <cstdlib>

#include "EngineAccess.h"
#include "UpdateCommand.h"

int main (int argc, char* argv[])
{
    return vrqupdate::runProcess (argc, argv, [] (vrqupdate::Environment& env) {
        if (std::getenv ("VRQ_DEMO_FAST_TIMEOUTS") == nullptr)
            return;

        auto& t = EngineAccess::engineTimeouts();
        t.probeMs = 1500; // the demo controller talks once a second
        t.modeChangeAnswerMs = 1000;
        t.answerMs = 1000;
        t.firstDataAnswerMs = 1500;
        t.progressReportMs = 1000;
        t.pollPauseMs = 10;
        env.rereadWaitMs = 4000;
    });
}
