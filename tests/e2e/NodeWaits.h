/*
    The waits of a test whose controller answers through an emulated node.

    What the program writes to the node reaches the controller only once a
    kernel worker has carried it across the pty.  On a loaded machine that
    worker waits its turn: beside the stress script's load it has been seen
    ready to run for 130 ms while the test's own threads ran on time, and a
    report written to a pty took up to 2.6 s to come out at the other end.
    Nothing in the program or the controller is slow then; the answer comes
    back late only because its question did.  So every wait that an answer
    through the node must meet gets more room than the answering waits of
    the simulated bus, where no such worker sits between program and
    controller: 5 s for the mode change's answer and 7 s for the others,
    against the program's 10 s.  The mode change's wait is still run out
    whole by a controller that leaves to re-enumerate and is not back in
    time, so it stays below the answer wait.

    Still in the program's order, and unlike every other test wait, so that
    a recorded run-out still tells which wait it was.
*/
#pragma once

#include "EngineFixture.h"

namespace e2e
{
    inline enginetest::Access::EngineTimeouts answeringTimeoutsOnTheNode()
    {
        auto t = enginetest::answeringTimeouts();
        t.modeChangeAnswerMs = 5000; // program: 10000
        t.answerMs = 7000;           // program: 10000
        return t;
    }
}
