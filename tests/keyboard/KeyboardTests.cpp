/*
    The wizard by keyboard: keys and clicks go to the panel through its
    window peer, as the window system delivers them (under Xvfb), and each
    key does on each screen what a click on the matching button does.
*/
#include <gtest/gtest.h>

#include "AlineButton.h"
#include "UiTestSupport.h"
#include "XErrors.h"

using Access = MainComponentTestAccess;

namespace
{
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

    /** The panel alone on the desktop: a window of its own, which the tests
        click and type into through its peer. */
    struct KeyboardPanel : public ::testing::Test
    {
        KeyboardPanel (bool withFile = true)
            : updateFile (withFile)
        {
        }

        void SetUp() override
        {
            uitest::ignoreXErrors();

            panel = std::make_unique<MainComponent>();
            uitest::show (*panel, STATUS_LANGUAGE, english);
            panel->addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowAppearsOnTaskbar);
            panel->setVisible (true);
            ASSERT_NE (panel->getPeer(), nullptr);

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

        /** A key pressed and let go, as the window system hands it over,
            and a pause after it (a press at once after a release is taken
            for the auto-repeat's; see AHeldReturnPressesOnceUntilItIsLetGo). */
        void type (const juce::KeyPress& key)
        {
            peer().handleKeyPress (key);
            peer().handleKeyUpOrDown (false);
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

        uitest::UpdateFileFolder updateFile;
        std::unique_ptr<MainComponent> panel;
    };

    struct KeyboardPanelWithBadFile : public KeyboardPanel
    {
        KeyboardPanelWithBadFile()
            : KeyboardPanel (false)
        {
        }
    };

    const char* nameOf (Effect e)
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

TEST_F (KeyboardPanel, EachKeyOnEachScreenDoesWhatTheButtonDoes)
{
    struct Case
    {
        UpdaterStatus_t status;
        const char* keyName;
        const juce::KeyPress* key;
        Effect effect;
    };

    // Return and keypad Enter: the right-hand button (OK, Start, or the one
    // button there is).  Escape: the left one (Cancel, Close), or the one
    // button.  Space and the arrows press nothing; no key does anything
    // while the update runs; Alt and Ctrl keys are the desktop's.
    const Case cases[] = {
        { STATUS_LANGUAGE, "Return", &returnKey, Effect::pressedOk },
        { STATUS_LANGUAGE, "keypad Enter", &keypadEnter, Effect::pressedOk },
        { STATUS_LANGUAGE, "Escape", &escapeKey, Effect::pressedCancel },
        { STATUS_LANGUAGE, "space", &spaceKey, Effect::nothing },
        { STATUS_LANGUAGE, "Alt+Return", &altReturn, Effect::nothing },
        { STATUS_LANGUAGE, "Ctrl+Escape", &ctrlEscape, Effect::nothing },
        { STATUS_LANGUAGE, "Alt+F4", &altF4, Effect::nothing },

        { STATUS_NOT_CONNECTED, "Return", &returnKey, Effect::pressedCancel },
        { STATUS_NOT_CONNECTED, "keypad Enter", &keypadEnter, Effect::pressedCancel },
        { STATUS_NOT_CONNECTED, "Escape", &escapeKey, Effect::pressedCancel },
        { STATUS_NOT_CONNECTED, "space", &spaceKey, Effect::nothing },
        { STATUS_NOT_CONNECTED, "Down", &downKey, Effect::nothing },

        { STATUS_READY, "Return", &returnKey, Effect::pressedOk },
        { STATUS_READY, "keypad Enter", &keypadEnter, Effect::pressedOk },
        { STATUS_READY, "Escape", &escapeKey, Effect::pressedCancel },
        { STATUS_READY, "space", &spaceKey, Effect::nothing },
        { STATUS_READY, "Up", &upKey, Effect::nothing },
        { STATUS_READY, "Down", &downKey, Effect::nothing },
        { STATUS_READY, "Home", &homeKey, Effect::nothing },
        { STATUS_READY, "End", &endKey, Effect::nothing },
        { STATUS_READY, "Alt+F4", &altF4, Effect::nothing },

        { STATUS_UPDATING, "Return", &returnKey, Effect::nothing },
        { STATUS_UPDATING, "keypad Enter", &keypadEnter, Effect::nothing },
        { STATUS_UPDATING, "Escape", &escapeKey, Effect::nothing },
        { STATUS_UPDATING, "space", &spaceKey, Effect::nothing },
        { STATUS_UPDATING, "Up", &upKey, Effect::nothing },
        { STATUS_UPDATING, "End", &endKey, Effect::nothing },

        { STATUS_COMPLETE, "Return", &returnKey, Effect::pressedCancel },
        { STATUS_COMPLETE, "keypad Enter", &keypadEnter, Effect::pressedCancel },
        { STATUS_COMPLETE, "Escape", &escapeKey, Effect::pressedCancel },
        { STATUS_COMPLETE, "space", &spaceKey, Effect::nothing },
        { STATUS_COMPLETE, "Home", &homeKey, Effect::nothing },

        { STATUS_ERROR, "Return", &returnKey, Effect::pressedCancel },
        { STATUS_ERROR, "keypad Enter", &keypadEnter, Effect::pressedCancel },
        { STATUS_ERROR, "Escape", &escapeKey, Effect::pressedCancel },
        { STATUS_ERROR, "space", &spaceKey, Effect::nothing },
        { STATUS_ERROR, "Up", &upKey, Effect::nothing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.keyName) + " on status " + juce::String (c.status));

        uitest::show (*panel, c.status, english);
        const int quits = Access::quitRequests (*panel);

        type (*c.key);

        EXPECT_STREQ (nameOf (effectOn (c.status, quits)), nameOf (c.effect));
        EXPECT_EQ (TxtLoader::getInstance()->getLocale(), (uint32_t) english);

        if (c.effect == Effect::pressedOk && c.status == STATUS_LANGUAGE)
        {
            // Exactly the click's step: no controller, so "not recognized".
            EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
        }
    }
}

TEST_F (KeyboardPanelWithBadFile, TheOneButtonOfTheFileErrorScreenTakesReturnAndEscape)
{
    ASSERT_EQ (Access::deviceType (*panel), 0);

    for (const auto* key : { &returnKey, &escapeKey })
    {
        uitest::show (*panel, STATUS_NOT_CONNECTED, english);
        const int quits = Access::quitRequests (*panel);
        type (*key);
        EXPECT_STREQ (nameOf (effectOn (STATUS_NOT_CONNECTED, quits)), "cancelButton");
    }

    // The first screen is the ordinary one: Return goes on (to the error screen).
    uitest::show (*panel, STATUS_LANGUAGE, english);
    type (returnKey);
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
    EXPECT_FALSE (Access::okButton (*panel)->isVisible());
}

TEST_F (KeyboardPanel, ArrowsHomeAndEndChooseTheLanguageAsTheListDoes)
{
    struct Case
    {
        int from;
        const char* keyName;
        const juce::KeyPress* key;
        int to;
    };

    const Case cases[] = {
        { english, "Down", &downKey, french },
        { french, "Up", &upKey, english },
        { english, "Up", &upKey, english }, // no wrap at the ends
        { japanese, "Down", &downKey, japanese },
        { dutch, "Home", &homeKey, english },
        { dutch, "End", &endKey, japanese },
        { japanese, "End", &endKey, japanese },
    };

    auto* txt = TxtLoader::getInstance();
    auto* box = Access::langBox (*panel);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.keyName) + " from language " + juce::String (c.from));

        uitest::show (*panel, STATUS_LANGUAGE, c.from);
        const int quits = Access::quitRequests (*panel);

        type (*c.key);

        EXPECT_EQ (txt->getLocale(), (uint32_t) c.to);
        EXPECT_EQ (box->getSelectedId(), c.to + 1);

        // The screen has switched with it: captions and title text.
        EXPECT_EQ (Access::okButton (*panel)->getButtonText(), txt->getString (4));
        EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), txt->getString (6));
        EXPECT_TRUE (uitest::textOf (Access::textArrangement (*panel)).startsWith (txt->getString (8)));

        EXPECT_EQ (Access::currentStatus (*panel), STATUS_LANGUAGE);
        EXPECT_EQ (Access::quitRequests (*panel), quits);
    }

    txt->setLocale (english);
}

TEST_F (KeyboardPanel, ALanguageChosenByKeyIsTheOneOfTheNextScreens)
{
    // Down to French, Return: the not-recognized screen in French.
    type (downKey);
    type (returnKey);

    auto* txt = TxtLoader::getInstance();
    EXPECT_EQ (txt->getLocale(), (uint32_t) french);
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
    EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), txt->getString (7));
    txt->setLocale (english);
}

TEST_F (KeyboardPanel, AHeldReturnPressesOnceUntilItIsLetGo)
{
    // The auto-repeat of a held Return arrives as further presses, mostly
    // without a release between them, sometimes as a release and a press at
    // the same moment.  Neither may run on from the first screen into the
    // next one's button.
    peer().handleKeyPress (returnKey);
    ASSERT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);

    peer().handleKeyPress (returnKey);
    peer().handleKeyPress (returnKey);
    peer().handleKeyUpOrDown (false);
    peer().handleKeyPress (returnKey);
    peer().handleKeyPress (returnKey);
    EXPECT_EQ (Access::quitRequests (*panel), 0);

    // Let go for a moment: the next press is a press again.
    peer().handleKeyUpOrDown (false);
    juce::Thread::sleep (150);
    peer().handleKeyPress (returnKey);
    EXPECT_EQ (Access::quitRequests (*panel), 1);

    // Holding Return does not hold Escape back.
    uitest::show (*panel, STATUS_READY, english);
    peer().handleKeyPress (escapeKey);
    EXPECT_EQ (Access::quitRequests (*panel), 2);
}

TEST_F (KeyboardPanel, AClickNeverLeavesTheFocusOnAButton)
{
    struct Case
    {
        UpdaterStatus_t status;
        juce::Point<float> where;
        const char* what;
    };

    // Background spots around the widgets, and the buttons themselves.
    const Case cases[] = {
        { STATUS_LANGUAGE, { 50.0f, 140.0f }, "background beside the buttons" },
        { STATUS_LANGUAGE, { 200.0f, 40.0f }, "background under the heading" },
        { STATUS_READY, { 50.0f, 140.0f }, "background beside the buttons" },
        { STATUS_READY, { 240.0f, 110.0f }, "background above Close" },
        { STATUS_READY, { 240.0f, 140.0f }, "Close" },
        { STATUS_LANGUAGE, { 240.0f, 140.0f }, "Cancel" },
        { STATUS_NOT_CONNECTED, { 350.0f, 140.0f }, "Close" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.what) + " on status " + juce::String (c.status));
        uitest::show (*panel, c.status, english);

        click (c.where);

        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        EXPECT_NE (focused, Access::okButton (*panel));
        EXPECT_NE (focused, Access::cancelButton (*panel));
        EXPECT_EQ (focused, panel.get());
    }

    EXPECT_FALSE (Access::langBox (*panel)->getWantsKeyboardFocus());
}

TEST_F (KeyboardPanel, AClickOnTheBackgroundThenReturnGoesForward)
{
    // The click used to leave the focus on the left button (Cancel, Close),
    // which Return then pressed unseen.
    click ({ 50.0f, 140.0f });
    type (returnKey);
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
    EXPECT_EQ (Access::quitRequests (*panel), 0);

    uitest::show (*panel, STATUS_READY, english);
    click ({ 50.0f, 140.0f });
    type (returnKey);
    EXPECT_STREQ (nameOf (effectOn (STATUS_READY, 0)), "okButton");
}

TEST_F (KeyboardPanel, KeysLeaveTheDrawingAsItWas)
{
    // Taking the focus and the keys changes no pixel of any screen.
    for (const auto status : { STATUS_LANGUAGE, STATUS_READY, STATUS_NOT_CONNECTED })
    {
        SCOPED_TRACE (status);
        uitest::show (*panel, status, english);
        const auto before = uitest::snapshot (*panel);

        click ({ 50.0f, 140.0f });
        type (spaceKey);
        const auto after = uitest::snapshot (*panel);

        int differing = 0;

        for (int y = 0; y < before.getHeight(); ++y)
            for (int x = 0; x < before.getWidth(); ++x)
                if (before.getPixelAt (x, y) != after.getPixelAt (x, y))
                    ++differing;

        EXPECT_EQ (differing, 0);
    }
}
