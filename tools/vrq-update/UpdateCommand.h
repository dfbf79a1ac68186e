/*
    vrq-update: the firmware update from a terminal, a script or a machine
    without a screen.  It hosts the program's own engine (the main component,
    never put on screen) and drives it as the window's user does, so the
    status machine, the mode change, the transfer thread and every time-out
    and failure path are the window program's.

    The command's logic is callable in-process (the tests run it this way);
    runProcess is the whole program around it: the framework's message
    thread, quit by signal, and the exit status.
*/
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vrqupdate
{
    enum ExitCode
    {
        exitDone = 0,         ///< the update is complete, or there was nothing to do
        exitFailed = 1,       ///< the update failed (or was stopped)
        exitUsage = 2,        ///< bad arguments, no confirmation, a diagnostic file that cannot be written
        exitFileRefused = 3,  ///< the update file is refused
        exitNoController = 4, ///< no controller (or not the one asked for)
        exitBusy = 5,         ///< another updater of this user is running
        exitNoAccess = 6      ///< a controller is attached, but this user may not open it
    };

    /** An attached controller as a listing sees it. */
    struct ControllerInfo
    {
        std::string node;
        std::string location;
        int version = 0;
        bool access = true; ///< this user may open its node
        int openError = 0;  ///< why not (an errno value)
    };

    /** The attached controllers, in the order the engine chooses from (the
        first by location), with those this user may not open.  Message
        thread. */
    std::vector<ControllerInfo> listControllers();

    /** Takes what has arrived of the answer to a [y/N] question on fd,
        without waiting: true once its line (or the input) has ended.  At
        most 64 characters of it are kept in answer. */
    bool takeAnswer (int fd, std::string& answer);

    /** The answer says yes. */
    bool saysYes (const std::string& answer);

    /** What the command runs with; the process fills it from its own. */
    struct Environment
    {
        std::ostream* out = nullptr;
        std::ostream* err = nullptr;
        bool outIsTerminal = false; ///< live progress line instead of plain lines
        bool inIsTerminal = false;  ///< a question can be asked
        int inFd = 0;               ///< where the answer to the question is read
        std::string programName = "vrq-update";

        /** The update file used without --file. */
        std::string defaultFile;

        /** True once the user asked the command to stop (a quit signal). */
        std::function<bool()> quitRequested;

        /** How long to wait for the controller to come back after a complete
            update before its version is read again. */
        int rereadWaitMs = 8000;

        /** How many quit signals have arrived so far (--station: the first
            stops taking controllers, the second stops the running updates). */
        std::function<int()> quitCount;

        /** Keeps the quit signals handled after the first one, so that a
            second is heard instead of ending the process (--station). */
        std::function<void()> keepQuitHandlers;

        /** The program that --all and --station start once per controller
            (this one, again). */
        std::string selfPath = "/proc/self/exe";

        /** The width of the terminal on out, in columns (asked at each
            redraw, as it may change); unset: 80. */
        std::function<int()> terminalColumns;

        /** Set by the command: whether what it writes to out is what was
            asked for (a JSON outcome, a list, a checklist, the controllers'
            lines of --all), so that its loss is a failure.  The messages of
            one update in plain text are not: they only tell of the update,
            whose exit status is its outcome (vrq-update --yes | head -5). */
        bool outputIsResult = true;

        /** A progress line for every percent rather than every tenth (the
            controllers' processes of --all report to their station so). */
        bool progressEveryPercent = false;
    };

    /** Runs one command line (without the program name) on the calling
        thread, which must be the JUCE message thread.  Never throws. */
    int run (const std::vector<std::string>& args, Environment& env);

    /** The text that --help prints. */
    std::string helpText (const std::string& programName);

    /** The command's name for its messages: the last part of argv[0] as
        valid UTF-8, control characters escaped ("vrq-update" when there is
        none). */
    std::string programNameOf (const char* argv0);

    /** The whole program: sets up the message thread, the quit signals and
        the streams, then runs the command.  setUp, when given, runs first on
        the message thread (the demo build uses it). */
    int runProcess (int argc, char** argv, const std::function<void (Environment&)>& setUp = {});

    /** For the tests only: the engine's waits cut short, so that every
        time-out path ends within a few seconds (the demo's
        VRQ_DEMO_FAST_TIMEOUTS, the end-to-end tests' command). */
    void useShortWaits (Environment& env);

    /** Where the update file is looked for without --file: beside the
        executable, else in the window program's installed folder. */
    std::string defaultUpdateFile();
}
