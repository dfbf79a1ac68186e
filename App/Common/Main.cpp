/*
    Entry point, application object and the one main window.
*/
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "InstanceChannel.h"
#include "MainComponent.h"

namespace
{
    const char* const applicationName = "VRQUpdateProgram";

    /** The channel a second start reaches us through; owned by main(), set
        while the application runs. */
    InstanceChannel* instanceChannel = nullptr;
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
        mainWindow = new MainWindow();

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
    MainWindow* mainWindow = nullptr;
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

    instanceChannel = &channel;
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const auto result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    instanceChannel = nullptr;
    return result;
}
