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
      absent   no controller is attached
      late     the controller is attached two seconds after the start (in
               the process the user started; vrq-update --station's
               process for a controller finds it attached)
      deaf     the controller reports on its own every 5 ms and never
               answers the mode change (nor anything after it)
      unsigned the update file has no signature (the folder "unsigned"
               beside the program): it is refused as damaged
      forged   an update file whose checks pass, beside the signature of
               another file (the folder "forged"): refused as damaged

    VRQ_DEMO_CONTROLLERS (1 to 8, default 1) attaches that many, each on a
    USB port of its own, for vrq-update --all.  Every process of the demo
    has its own simulated bus: the controllers that vrq-update --all starts
    for each port find the same set, and each updates its own.

    After a complete update the controller restarts with its new firmware,
    like a real one: it goes away and comes back a moment later reporting
    the version it was sent.

    It starts with firmware 1.00.  With VRQ_DEMO_STATE=FILE it remembers:
    it starts with the version kept in FILE (1.00 while there is none) and
    keeps the version of each complete update there (DemoState.h), so that
    a second run finds the controller updated.
*/
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemoState.h"
#include "OutsideText.h"
#include "UpdateFileLocation.h"
#include "VirtualController.h"

namespace
{
    VirtualController::Behaviour demoBehaviour (const char* scenario)
    {
        VirtualController::Behaviour b;
        b.initialMode = VirtualController::Mode::normal;
        b.ownReportIntervalMs = 1000;    // a controller in normal mode talks now and then
        b.answerDelayMs = 1;             // about a millisecond per answer, like a real one
        b.progressReportsPerPiece = 1;   // and a progress report before each answer
        b.completionProgressReports = 8; // "still working" for a moment at the end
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
        else if (std::strcmp (scenario, "deaf") == 0)
        {
            b.ownReportIntervalMs = 5;

            Fault f;
            f.kind = Fault::Kind::ignoreCommands;
            f.command = VirtualController::comModeChange;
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

    uint16_t releaseNumberOf (int version)
    {
        return (uint16_t) (((version / 1000) % 10) << 12 | ((version / 100) % 10) << 8
                           | ((version / 10) % 10) << 4 | (version % 10));
    }

    struct DemoController
    {
        DemoController()
        {
            const char* scenario = std::getenv ("VRQ_DEMO_SCENARIO");
            if (scenario == nullptr || *scenario == 0)
                scenario = "normal";

            const bool known = std::strcmp (scenario, "normal") == 0 || std::strcmp (scenario, "unplug") == 0
                               || std::strcmp (scenario, "silent") == 0 || std::strcmp (scenario, "wrong") == 0
                               || std::strcmp (scenario, "absent") == 0 || std::strcmp (scenario, "late") == 0
                               || std::strcmp (scenario, "deaf") == 0 || std::strcmp (scenario, "unsigned") == 0
                               || std::strcmp (scenario, "forged") == 0;

            if (! known)
            {
                std::fprintf (stderr, "VRQ_DEMO_SCENARIO: unknown scenario '%s' (normal, unplug, silent, wrong, absent, late, deaf, unsigned, forged); using normal\n", scenario);
                scenario = "normal";
            }

            // The demo trusts its own key only; these files lack a good
            // signature by it, so both programs refuse them.
            if (std::strcmp (scenario, "unsigned") == 0 || std::strcmp (scenario, "forged") == 0)
            {
                const auto exe = getRunningExecutablePath();
                const auto slash = exe.rfind ('/');

                if (slash != std::string::npos)
                    setUpdateFileFolderOverride (juce::File (OutsideText::toString (exe.substr (0, slash + 1) + scenario)));

                std::fprintf (stderr, "demo: the update file is %s (scenario '%s')\n", std::strcmp (scenario, "unsigned") == 0 ? "not signed" : "forged", scenario);
            }

            if (std::strcmp (scenario, "absent") == 0)
            {
                std::fprintf (stderr, "demo: no virtual VRQ-4700PZW attached (scenario 'absent')\n");
                return;
            }

            // A controller's own process of vrq-update --all/--station is
            // started once the station has seen its controller arrive (in
            // the station's own simulation): in its simulation the
            // controllers are there from the start.
            const bool stationChild = std::getenv ("VRQ_UPDATE_STATION_CHILD") != nullptr;
            const bool late = std::strcmp (scenario, "late") == 0 && ! stationChild;
            int count = 1;

            int version = 100; // firmware 1.00

            if (const char* path = std::getenv ("VRQ_DEMO_STATE"); path != nullptr && *path != 0)
            {
                stateFile = path;
                std::string error;

                if (const auto kept = demostate::load (stateFile, error); kept >= 0)
                    version = kept;
                else if (! error.empty())
                    std::fprintf (stderr, "demo: the state file (VRQ_DEMO_STATE) is not used: %s; starting from firmware 1.00\n", error.c_str());
            }

            if (const char* wanted = std::getenv ("VRQ_DEMO_CONTROLLERS"); wanted != nullptr && *wanted != 0)
            {
                char* end = nullptr;
                const long n = std::strtol (wanted, &end, 10);

                if (end != nullptr && *end == 0 && n >= 1 && n <= 8)
                    count = (int) n;
                else
                    std::fprintf (stderr, "VRQ_DEMO_CONTROLLERS: a number from 1 to 8 is wanted; using 1\n");
            }

            for (int i = 0; i < count; ++i)
            {
                VirtualController::Identity identity;
                identity.releaseNumber = releaseNumberOf (version);
                identity.location = 0x00100000u * (uint32_t) (i + 1); // a port each
                controllers.push_back (std::make_unique<VirtualController> (demoBehaviour (scenario), identity, ! late));
            }

            // Said once, by the process the user started (not by each
            // controller's process of vrq-update --all).
            if (! stationChild)
            {
                if (count == 1)
                    std::fprintf (stderr, "demo: virtual VRQ-4700PZW %s (firmware %d.%02d, scenario '%s')\n", late ? "attached in two seconds" : "attached", version / 100, version % 100, scenario);
                else
                    std::fprintf (stderr, "demo: %d virtual VRQ-4700PZW %s (firmware %d.%02d, scenario '%s')\n", count, late ? "attached in two seconds" : "attached", version / 100, version % 100, scenario);
            }

            watcher = std::thread ([this, late] { watch (late); });
        }

        ~DemoController()
        {
            {
                const std::lock_guard<std::mutex> l (lock);
                stopping = true;
            }

            wake.notify_all();

            if (watcher.joinable())
                watcher.join();
        }

        /** Plugs a late controller in, and restarts the controller with its
            new firmware once an update has completed. */
        void watch (bool late)
        {
            auto pause = [this] (int ms) {
                std::unique_lock<std::mutex> l (lock);
                return ! wake.wait_for (l, std::chrono::milliseconds (ms), [this] { return stopping; });
            };

            if (late)
            {
                if (! pause (2000))
                    return;

                for (auto& controller : controllers)
                    controller->plug();
            }

            while (pause (50))
            {
                for (auto& controller : controllers)
                    restartIfUpdated (*controller);
            }
        }

        void restartIfUpdated (VirtualController& controller)
        {
            if (controller.countSent (VirtualController::ansComplete) == 0)
                return;

            const auto version = controller.getStartInfo().version;
            auto identity = controller.getIdentity();
            identity.releaseNumber = releaseNumberOf (version);
            controller.setIdentity (identity);

            auto behaviour = controller.getBehaviour();
            behaviour.faults.clear();
            controller.setBehaviour (behaviour);
            controller.clearLog();
            controller.setMode (VirtualController::Mode::normal);
            controller.replug (1000);

            // Kept while it is away: the file is synced to disk, which on a
            // busy disk can take seconds, and the controller's return (on
            // its own thread) must not wait for it.  The watcher is joined
            // before the program ends, so the next run finds it kept.
            if (std::string error; ! stateFile.empty() && ! demostate::save (stateFile, version, error))
                std::fprintf (stderr, "demo: firmware %d.%02d cannot be kept in the state file (VRQ_DEMO_STATE): %s\n", version / 100, version % 100, error.c_str());
        }

        std::string stateFile; ///< VRQ_DEMO_STATE; empty: nothing is kept
        std::vector<std::unique_ptr<VirtualController>> controllers;
        std::mutex lock;
        std::condition_variable wake;
        bool stopping = false;
        std::thread watcher;
    };

    // Attached before main() runs, so the program finds it at start-up.
    DemoController demoController;
}
