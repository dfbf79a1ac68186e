/*
    The wizard by keyboard, in a window: clicks and keys go to the panel
    through its window peer, as the window system delivers them (under
    Xvfb), and no click leaves the keyboard focus on a button.
*/
#include "KeyboardTestSupport.h"
#include "MessageLoop.h"

namespace keytest
{
    /** Xlib's errors dropped, as in the program (XErrors.cpp). */
    void ignoreXErrors();

    /** The keypad's Enter key sent to a window through the X server (XKeys.cpp). */
    bool sendKeypadEnter (unsigned long window);
}

using namespace keytest;

namespace
{
    struct KeyboardWindow : public KeyboardPanel
    {
        KeyboardWindow()
            : KeyboardPanel (true, true)
        {
            ignoreXErrors();
        }
    };
}

TEST_F (KeyboardWindow, AClickNeverLeavesTheFocusOnAButton)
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

TEST_F (KeyboardWindow, AClickOnTheBackgroundThenReturnGoesForward)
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

TEST_F (KeyboardWindow, KeysLeaveTheDrawingAsItWas)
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

TEST_F (KeyboardWindow, KeypadEnterFromTheWindowSystemGoesForwardAsReturnDoes)
{
    // The keypad's own key (KP_Enter) through the X server, not Return:
    // the window system's mapping of it is part of what is tested.
    click ({ 50.0f, 140.0f });
    ASSERT_TRUE (sendKeypadEnter ((unsigned long) (juce::pointer_sized_uint) peer().getNativeHandle()));
    ASSERT_TRUE (testsupport::runUntil ([this] { return Access::currentStatus (*panel) != STATUS_LANGUAGE; }, 5000));
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
    EXPECT_EQ (Access::quitRequests (*panel), 0);

    // And on the ready screen, Start.
    uitest::show (*panel, STATUS_READY, english);
    click ({ 50.0f, 140.0f });
    Access::letKeysRest (*panel);
    ASSERT_TRUE (sendKeypadEnter ((unsigned long) (juce::pointer_sized_uint) peer().getNativeHandle()));
    // Start shows the updating screen at once; the transfer thread's error
    // comes after it, on a later turn of the loop.
    const auto updateEnded = [this] {
        const auto s = Access::currentStatus (*panel);
        return s != STATUS_READY && s != STATUS_UPDATING;
    };
    ASSERT_TRUE (testsupport::runUntil (updateEnded, 10000)) << "status " << Access::currentStatus (*panel);
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_ERROR) << "the transfer ran (the file's blocks are left out, so it fails at once)";
    EXPECT_EQ (Access::quitRequests (*panel), 0);
}
