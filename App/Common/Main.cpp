/*
    Entry point, application object and the one main window.
*/
#include <juce_gui_basics/juce_gui_basics.h>

#include "MainComponent.h"

//==============================================================================
class MainWindow : public juce::ResizableWindow
{
public:
    MainWindow()
        : juce::ResizableWindow ("VRQUpdateProgram", true)
    {
        mainComponent = new MainComponent();
        setContentComponent (mainComponent, true, true);
        centreWithSize (getWidth(), getHeight());
        setAlwaysOnTop (true);
        setVisible (true);
        setUsingNativeTitleBar (true);
    }

    ~MainWindow() override {}

private:
    MainComponent* mainComponent = nullptr;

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
    }

    void shutdown() override
    {
        if (mainWindow != nullptr)
        {
            delete mainWindow;
            mainWindow = nullptr;
        }
    }

    const juce::String getApplicationName() override { return "VRQUpdateProgram"; }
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

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
