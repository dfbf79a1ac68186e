/*
    Helpers for the keyboard tests: the keys, what a key did, and the panel
    that they type into, either directly (headless) or as a window of its
    own through its peer, as the window system delivers keys and clicks
    (needs an X server).
*/
#pragma once

#include <gtest/gtest.h>

#include "AlineButton.h"
#include "UiTestSupport.h"

namespace keytest
{
    using Access = MainComponentTestAccess;

    constexpr int english = 0, french = 1, dutch = 5, japanese = 11;

    const juce::KeyPress returnKey (juce::KeyPress::returnKey, juce::ModifierKeys(), '\r');

    // The window system delivers keypad Enter as Return (the X layer maps
    // KP_Enter to it); the process test presses the real keypad key.
    const juce::KeyPress keypadEnter (juce::KeyPress::returnKey, juce::ModifierKeys(), '\r');

    const juce::KeyPress escapeKey (juce::KeyPress::escapeKey, juce::ModifierKeys(), 27);
    const juce::KeyPress spaceKey (juce::KeyPress::spaceKey, juce::ModifierKeys(), ' ');
    const juce::KeyPress upKey (juce::KeyPress::upKey);
    const juce::KeyPress downKey (juce::KeyPress::downKey);
    const juce::KeyPress homeKey (juce::KeyPress::homeKey);
    const juce::KeyPress endKey (juce::KeyPress::endKey);
    const juce::KeyPress altReturn (juce::KeyPress::returnKey, juce::ModifierKeys::altModifier, 0);
    const juce::KeyPress ctrlEscape (juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0);
    const juce::KeyPress altF4 (juce::KeyPress::F4Key, juce::ModifierKeys::altModifier, 0);

    /** What a key did. */
    enum class Effect
    {
        nothing,
        pressedOk,     // the okButton's click: forward on the first screen, Start on the ready screen
        pressedCancel, // the cancelButton's click: the quit
    };

    /** The panel, typed into directly; or, onDesktop, alone on the desktop,
        a window of its own which the tests click and type into through its
        peer. */
    struct KeyboardPanel : public ::testing::Test
    {
        explicit KeyboardPanel (bool withFile = true, bool onDesktopToo = false)
            : onDesktop (onDesktopToo), updateFile (withFile)
        {
        }

        void SetUp() override
        {
            panel = std::make_unique<MainComponent>();
            uitest::show (*panel, STATUS_LANGUAGE, english);

            if (onDesktop)
            {
                panel->addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowAppearsOnTaskbar);
                panel->setVisible (true);
                ASSERT_NE (panel->getPeer(), nullptr);
            }

            // Start without the blocks, so that a Start ends its transfer
            // thread at once (with a posted failure) and the test can tell
            // that the thread ran.
            Access::setTotalLength (*panel, 0);
        }

        void TearDown() override
        {
            panel->waitForThreadToExit (-1);
            panel.reset();
        }

        juce::ComponentPeer& peer() { return *panel->getPeer(); }

        void press (const juce::KeyPress& key)
        {
            if (onDesktop)
                peer().handleKeyPress (key);
            else
                panel->keyPressed (key);
        }

        void letGo()
        {
            if (onDesktop)
                peer().handleKeyUpOrDown (false);
            else
                panel->keyStateChanged (false);
        }

        /** A key pressed and let go, and a pause after it (a press at once
            after a release is taken for the auto-repeat's; see
            AHeldReturnPressesOnceUntilItIsLetGo). */
        void type (const juce::KeyPress& key)
        {
            press (key);
            letGo();
            Access::letKeysRest (*panel);
        }

        void click (juce::Point<float> where)
        {
            using Source = juce::MouseInputSource;
            const auto time = juce::Time::currentTimeMillis();
            peer().handleMouseEvent (Source::InputSourceType::mouse, where, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), Source::defaultPressure, Source::defaultOrientation, time);
            peer().handleMouseEvent (Source::InputSourceType::mouse, where, juce::ModifierKeys(), Source::defaultPressure, Source::defaultOrientation, time + 10);
        }

        /** What happened since the screen was shown: a quit, a transfer
            started, a forward step, or nothing. */
        Effect effectOn (UpdaterStatus_t shown, int quitsBefore)
        {
            panel->waitForThreadToExit (-1);

            // A transfer thread that ran has posted its failure; applying it
            // leaves nothing pending for the next screen.
            const bool started = Access::pendingStatus (*panel) != -1;
            panel->handleUpdateNowIfNeeded();

            if (Access::quitRequests (*panel) != quitsBefore)
                return Effect::pressedCancel;

            if (started || Access::currentStatus (*panel) != shown)
                return Effect::pressedOk;

            return Effect::nothing;
        }

        const bool onDesktop;
        uitest::UpdateFileFolder updateFile;
        std::unique_ptr<MainComponent> panel;
    };

    inline const char* nameOf (Effect e)
    {
        switch (e)
        {
            case Effect::nothing:
                return "nothing";
            case Effect::pressedOk:
                return "okButton";
            case Effect::pressedCancel:
                return "cancelButton";
        }

        return "?";
    }
}
