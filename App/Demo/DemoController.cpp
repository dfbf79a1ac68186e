/*
    The demo build's controller: a virtual VRQ-4700PZW on the simulated bus,
    attached before the program starts, so the whole wizard can be walked
    through without hardware.  The demo program links the simulated bus
    only; it can never reach a real device.

    VRQ_DEMO_SCENARIO chooses what the controller does:
      normal   (default) the update completes
      unplug   the controller goes away in the middle of the data
      silent   the controller stops answering once the update has started
      wrong    the controller answers a data piece with an error code
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VirtualController.h"

namespace
{
    VirtualController::Behaviour demoBehaviour (const char* scenario)
    {
        VirtualController::Behaviour b;
        b.initialMode = VirtualController::Mode::normal;
        b.ownReportIntervalMs = 1000;        // a controller in normal mode talks now and then
        b.answerDelayMs = 1;                 // about a millisecond per answer, like a real one
        b.progressReportsPerPiece = 1;       // and a progress report before each answer
        b.completionProgressReports = 8;     // "still working" for a moment at the end
        b.lastPieceAnswer = VirtualController::ansDownloadOk;

        using Fault = VirtualController::Fault;

        if (std::strcmp (scenario, "unplug") == 0)
        {
            Fault f;
            f.kind = Fault::Kind::unplugBeforeAnswer;
            f.command = VirtualController::comDataSend;
            f.nth = 600;
            f.replugAfterMs = 4000;
            b.faults.push_back (f);
        }
        else if (std::strcmp (scenario, "silent") == 0)
        {
            Fault f;
            f.kind = Fault::Kind::silence;
            f.command = VirtualController::comStart;
            f.nth = 1;
            b.faults.push_back (f);
        }
        else if (std::strcmp (scenario, "wrong") == 0)
        {
            Fault f;
            f.kind = Fault::Kind::wrongAnswer;
            f.command = VirtualController::comDataSend;
            f.nth = 300;
            f.answerCode = VirtualController::ansError;
            b.faults.push_back (f);
        }

        return b;
    }

    struct DemoController
    {
        DemoController()
        {
            const char* scenario = std::getenv ("VRQ_DEMO_SCENARIO");
            if (scenario == nullptr || *scenario == 0)
                scenario = "normal";

            if (std::strcmp (scenario, "normal") != 0 && std::strcmp (scenario, "unplug") != 0
                && std::strcmp (scenario, "silent") != 0 && std::strcmp (scenario, "wrong") != 0)
            {
                std::fprintf (stderr, "VRQ_DEMO_SCENARIO: unknown scenario '%s' (normal, unplug, silent, wrong); using normal\n", scenario);
                scenario = "normal";
            }

            VirtualController::Identity identity;
            identity.releaseNumber = 0x0100; // firmware 1.00

            controller = std::make_unique<VirtualController> (demoBehaviour (scenario), identity, true);
            std::fprintf (stderr, "demo: virtual VRQ-4700PZW attached (firmware 1.00, scenario '%s')\n", scenario);
        }

        std::unique_ptr<VirtualController> controller;
    };

    // Attached before main() runs, so the program finds it at start-up.
    DemoController demoController;
}
