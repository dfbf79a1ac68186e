/*
    vrq-update as the package builds it (the hidraw backend), with the
    tests' short waits: the end-to-end tests run it as a process against
    emulated nodes.  Never installed.
*/
#include "UpdateCommand.h"

int main (int argc, char* argv[])
{
    return vrqupdate::runProcess (argc, argv, [] (vrqupdate::Environment& env) {
        vrqupdate::useShortWaits (env);
        env.rereadWaitMs = 300; // the emulated controller does not restart
    });
}
