/*
    Entry point, application object and the one main window.
*/
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include "DiagnosticFiles.h"
#include "DisplayLoss.h"
#include "InstanceChannel.h"
#include "MainComponent.h"
#include "OutsideText.h"
#include "PrivateFolder.h"
#include "QuitSignals.h"
#include "UpdateInhibitor.h"

namespace
{
    const char* const applicationName = "VRQUpdateProgram";

    /** The channel a second start reaches us through; owned by main(), set
        while the application runs. */
    InstanceChannel* instanceChannel = nullptr;

    /** Why this copy may not run (a running copy that neither answered nor
        ended); the application says so and ends. */
    juce::String startRefusal;
}

//==============================================================================
class MainWindow : public juce::ResizableWindow
{
public:
    MainWindow()
        : juce::ResizableWindow ("VRQUpdateProgram", true)
    {
        mainComponent = new MainComponent();
        setContentOwned (mainComponent, true);   // the window owns and deletes it; it sizes the window
        centreWithSize (getWidth(), getHeight());
        setAlwaysOnTop (true);
        setVisible (true);
        setUsingNativeTitleBar (true);

        // The panel takes the keys.  Whenever the window gets the keyboard
        // focus (now, from the window manager, or brought to the front for
        // a second start) it passes it on to the panel, so the keys work at
        // once without a click.
        setWantsKeyboardFocus (false);
        mainComponent->grabKeyboardFocus();
    }

    ~MainWindow() override {}

    /** A quit received outside the panel (a signal, the display lost) stops
        a running transfer first, where it is received. */
    void stopTransferNow() { mainComponent->requestTransferStop(); }

    /** A close request from the window manager is ignored: the window is
        left through its buttons or a quit (the framework's default would
        only assert). */
    void userTriedToCloseWindow() override {}

    /** Start-up measurement: with VRQ_REPORT_FIRST_PAINT set in the
        environment, the moment the first frame has been painted in full goes
        to standard error once, as CLOCK_MONOTONIC nanoseconds.  Nothing else
        changes. */
    void paintOverChildren (juce::Graphics&) override
    {
        if (! reportFirstPaint)
            return;

        reportFirstPaint = false;
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        std::fprintf (stderr, "vrq-first-paint-ns %lld\n", (long long) now.tv_sec * 1000000000LL + (long long) now.tv_nsec);
        std::fflush (stderr);
    }

private:
    MainComponent* mainComponent = nullptr;
    bool reportFirstPaint = std::getenv ("VRQ_REPORT_FIRST_PAINT") != nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};

//==============================================================================
class Application : public juce::JUCEApplication
{
public:
    Application() {}

    void initialise (const juce::String&) override
    {
        // SIGTERM, SIGHUP and SIGINT end the program as the window system's
        // quit does: systemRequestedQuit, then shutdown, whose tear-down of
        // the main component wakes and joins a running transfer thread.
        // A start that arrives from now on waits for this copy to end
        // instead of being handed to a copy that is leaving.
        // The transfer is stopped here, before anything else: from the
        // moment the signal is handled, the controller gets nothing more.
        quitSignals = std::make_unique<QuitSignals> ([this] (int signalNumber) {
            stopTransferNow();
            diagnostics::note ("quit by signal " + std::to_string (signalNumber) + ": the transfer is stopped; quitting");

            if (instanceChannel != nullptr)
                instanceChannel->stopListening();

            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });

        if (startRefusal.isNotEmpty())
        {
            tellStartRefused();
            return;
        }

        mainWindow = new MainWindow();

        // A lost X server (a logout) quits as above, with a failure status;
        // during an update the desktop is asked to hold a logout first.
        displayloss::watch ([] {
            // Xlib may still call this while the application object goes.
            if (auto* app = dynamic_cast<Application*> (juce::JUCEApplicationBase::getInstance()))
                app->stopTransferNow();

            diagnostics::note ("the display was lost: the transfer is stopped; quitting");
        });
        UpdateInhibitor::setAskDesktop (true);

        // A later start hands its command line over and ends; bring the
        // window to the front for it.
        if (instanceChannel != nullptr)
            instanceChannel->startListening ([this] (const juce::String& commandLine)
                                             {
                                                 anotherInstanceStarted (commandLine);
                                             });
    }

    // Also runs when initialise never did (a copy refused at start-up).
    void shutdown() override
    {
        if (instanceChannel != nullptr)
            instanceChannel->stopListening();

        if (mainWindow != nullptr)
        {
            delete mainWindow;
            mainWindow = nullptr;
        }

        quitSignals.reset();
    }

    const juce::String getApplicationName() override { return applicationName; }
    const juce::String getApplicationVersion() override { return "0.0.0.1"; }
    // One copy runs at a time, but main() sees to that (the instance
    // channel in the user's private folder): the framework's own check
    // would take a lock file that all users share in /var/tmp.
    bool moreThanOneInstanceAllowed() override { return true; }

    void anotherInstanceStarted (const juce::String&) override
    {
        if (mainWindow != nullptr && mainWindow->isVisible())
            mainWindow->toFront (true);
    }

private:
    void stopTransferNow()
    {
        if (mainWindow != nullptr)
            mainWindow->stopTransferNow();
    }

    /** A running copy neither took this start nor ended: said on standard
        error and in a message box for the desktop user; the program ends
        when it is closed (or by a quit signal). */
    void tellStartRefused()
    {
        std::fprintf (stderr, "vrq-update-program: %s\n", startRefusal.toRawUTF8());
        std::fflush (stderr);
        setApplicationReturnValue (1);

        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle (applicationName)
                                          .withMessage (startRefusal)
                                          .withButton ("OK"),
                                      [] (int) { juce::JUCEApplicationBase::quit(); });
    }

    MainWindow* mainWindow = nullptr;
    std::unique_ptr<QuitSignals> quitSignals;
};

//==============================================================================
static juce::JUCEApplicationBase* createApplication()
{
    return new Application();
}

/** The arguments as one line, quoted the way the framework quotes them. */
static juce::String commandLineOf (int argc, char* argv[])
{
    juce::StringArray words;

    for (int i = 1; i < argc; ++i)
    {
        const auto word = OutsideText::fromCString (argv[i]);
        words.add (word.containsChar (' ') && ! word.isQuotedString() ? word.quoted() : word);
    }

    return words.joinIntoString (" ");
}

/** Diagnostics on demand: --log FILE / --trace FILE (or --log=FILE), else
    the environment variables VRQ_LOG_FILE and VRQ_TRACE_FILE (for a start
    from a desktop launcher).  A file that cannot be written is said on
    standard error and the program runs without it. */
static void openDiagnostics (int argc, char* argv[])
{
    auto pathFor = [argc, argv] (const std::string& option, const char* variable) -> std::string
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg (argv[i]);

            if (arg == option && i + 1 < argc)
                return argv[i + 1];

            if (arg.rfind (option + "=", 0) == 0)
                return arg.substr (option.size() + 1);
        }

        const char* value = std::getenv (variable);
        return value != nullptr ? value : "";
    };

    std::string error;
    const auto logPath = pathFor ("--log", "VRQ_LOG_FILE");
    const auto tracePath = pathFor ("--trace", "VRQ_TRACE_FILE");

    if (! logPath.empty() && ! diagnostics::openLog (logPath, true, error))
        std::fprintf (stderr, "%s: no log is kept: %s\n", applicationName, error.c_str());

    if (! tracePath.empty() && ! diagnostics::openTrace (tracePath, error))
        std::fprintf (stderr, "%s: no trace is kept: %s\n", applicationName, error.c_str());
}

int main (int argc, char* argv[])
{
    // One running copy per user.  A second start hands its command line to
    // the running copy (which comes to the front) and ends here, before any
    // window exists; while that copy is closing, the start waits for its
    // process to end and then runs.  Without a private folder there is no
    // channel: this copy runs without the check (one controller still never
    // has two updaters: that lock is the controller's own).
    auto folder = PrivateFolder::forProgram ("vrq-update-program");

    if (! folder.getNote().empty())
        std::fprintf (stderr, "vrq-update-program: %s\n", folder.getNote().c_str());

    InstanceChannel channel (std::move (folder), applicationName);

    switch (channel.claimOrHandOver (commandLineOf (argc, argv)))
    {
        case InstanceChannel::Claim::handedOver:
            return 0;

        case InstanceChannel::Claim::noAnswer:
        {
            const auto holder = channel.getProblem();
            startRefusal = "A running copy of this program" + (holder.isNotEmpty() ? " (" + holder + ")" : juce::String())
                           + " neither took this start nor ended in time, so a second one is not started."
                             " Close it (or end it), then start the program again.";
            break;
        }

        case InstanceChannel::Claim::unavailable:
            std::fprintf (stderr, "vrq-update-program: cannot check for another running copy: %s\n", channel.getProblem().toRawUTF8());
            break;

        case InstanceChannel::Claim::primary:
            break;
    }

    if (startRefusal.isEmpty())
        openDiagnostics (argc, argv);

    // The framework makes text of the arguments without checking them, so
    // it is given their checked copies (the arguments are read above, as
    // they are, only for the diagnostic files' paths).
    std::vector<std::string> checkedArgs;
    std::vector<const char*> checkedArgv;

    for (int i = 0; i < argc; ++i)
        checkedArgs.push_back (OutsideText::toUtf8 (argv[i] != nullptr ? argv[i] : ""));

    for (const auto& arg : checkedArgs)
        checkedArgv.push_back (arg.c_str());

    checkedArgv.push_back (nullptr);

    instanceChannel = &channel;
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const auto result = juce::JUCEApplicationBase::main ((int) checkedArgs.size(), checkedArgv.data());
    instanceChannel = nullptr;
    diagnostics::closeAll();

    // The channel's lock goes last, with everything this copy held already
    // let go: a start waiting for this copy then finds nothing of it left.
    return result;
}
