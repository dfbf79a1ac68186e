/*
    Entry point, application object and the one main window.
*/
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <memory>
#include <string>

#include "DiagnosticFiles.h"
#include "DisplayLoss.h"
#include "InstanceChannel.h"
#include "MainComponent.h"
#include "QuitSignals.h"
#include "UpdateInhibitor.h"
#include "UpdaterLock.h"

namespace
{
    const char* const applicationName = "VRQUpdateProgram";

    /** The channel a second start reaches us through; owned by main(), set
        while the application runs. */
    InstanceChannel* instanceChannel = nullptr;

    /** The per-user updater lock, owned by main(); set while the application
        runs and holds it. */
    UpdaterLock* updaterLock = nullptr;

    /** Who holds the updater lock when this copy could not take it; the
        application says so and ends. */
    juce::String lockHolder;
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
        quitSignals = std::make_unique<QuitSignals> ([] (int)
                                                     {
                                                         if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                             app->systemRequestedQuit();
                                                     });

        if (lockHolder.isNotEmpty())
        {
            tellUpdaterRunning();
            return;
        }

        if (updaterLock != nullptr)
            updaterLock->startAnswering();

        mainWindow = new MainWindow();

        // A lost X server (a logout) quits as above, with a failure status;
        // during an update the desktop is asked to hold a logout first.
        displayloss::watch();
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
    bool moreThanOneInstanceAllowed() override { return false; }

    void anotherInstanceStarted (const juce::String&) override
    {
        if (mainWindow != nullptr && mainWindow->isVisible())
            mainWindow->toFront (true);
    }

private:
    /** Another updater holds the lock: said on standard error and in a
        message box for the desktop user; the program ends when it is closed
        (or by a quit signal). */
    void tellUpdaterRunning()
    {
        const auto message = "Another updater is running: " + lockHolder
                           + ". Only one updater may update a controller at a time; wait until it has finished and start this program again.";
        std::fprintf (stderr, "%s\n", message.toRawUTF8());
        std::fflush (stderr);
        setApplicationReturnValue (1);

        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle (applicationName)
                                          .withMessage (message)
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
        const juce::String word (juce::CharPointer_UTF8 (argv[i]));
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
    // window exists; while that copy is closing, the start waits for it to
    // end and then runs.  Without a channel the framework's own lock still
    // keeps a second copy from opening a window.
    InstanceChannel channel (InstanceChannel::nameFor (applicationName),
                             InstanceChannel::frameworkLockNameFor (applicationName));

    switch (channel.claimOrHandOver (commandLineOf (argc, argv)))
    {
        case InstanceChannel::Claim::handedOver:
            return 0;

        case InstanceChannel::Claim::noAnswer:
            std::fprintf (stderr, "vrq-update-program: a running copy neither answered nor ended within %d seconds; "
                                  "not starting a second one\n",
                          InstanceChannel::defaultWaitMs / 1000);
            return 1;

        case InstanceChannel::Claim::primary:
        case InstanceChannel::Claim::unavailable:
            break;
    }

    // Never two updaters on one controller: the command-line updater takes
    // the same per-user lock.  When it holds the lock, the application says
    // so and ends (see initialise).
    UpdaterLock lock ("the updater window " + juce::String (juce::CharPointer_UTF8 (argv[0])).fromLastOccurrenceOf ("/", false, false));

    if (lock.acquire() == UpdaterLock::Result::acquired)
        updaterLock = &lock;
    else
        lockHolder = lock.getHolder();

    if (lockHolder.isEmpty())
        openDiagnostics (argc, argv);

    instanceChannel = &channel;
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const auto result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    instanceChannel = nullptr;
    updaterLock = nullptr;
    diagnostics::closeAll();
    return result;
}
