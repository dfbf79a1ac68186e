/*
    The wizard by keyboard: each key does on each screen what a click on the
    matching button does, and nothing else (the panel typed into directly;
    the focus and the window's peer are tests/keyboard).
*/
#include "KeyboardTestSupport.h"

using namespace keytest;

namespace
{
    struct KeyboardPanelWithBadFile : public KeyboardPanel
    {
        KeyboardPanelWithBadFile()
            : KeyboardPanel (false)
        {
        }
    };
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
    press (returnKey);
    ASSERT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);

    press (returnKey);
    press (returnKey);
    letGo();
    press (returnKey);
    press (returnKey);
    EXPECT_EQ (Access::quitRequests (*panel), 0);

    // Let go for a moment: the next press is a press again.
    letGo();
    juce::Thread::sleep (150);
    press (returnKey);
    EXPECT_EQ (Access::quitRequests (*panel), 1);

    // Holding Return does not hold Escape back.
    uitest::show (*panel, STATUS_READY, english);
    press (escapeKey);
    EXPECT_EQ (Access::quitRequests (*panel), 2);
}
