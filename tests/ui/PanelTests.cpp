/*
 * Checks MainComponent's screens without a window: the widgets each status shows and where, the
 * captions per status and language, the warning icon, and the text layout of the ready and
 * numbered-step screens. It also checks version formatting and how the panel rebuilds after a
 * language change or a resize. Each fixture builds a fresh panel beside an update-file folder.
 * uitest::show puts the panel on a status in a language; the tests then read widgets, the glyph
 * arrangement or a snapshot through MainComponentTestAccess. TxtLoader's locale is shared between
 * tests, so tests that change it set English again at the end.
 */
#include <gtest/gtest.h>

#include "AlineButton.h"
#include "UiTestSupport.h"

using Access = MainComponentTestAccess;

namespace
{
    // Language indices as TxtLoader takes them. The language box's item id is the index plus one,
    // as the construction and language-change tests show.
    constexpr int english = 0, russian = 6, zhHans = 8, zhHant = 9, korean = 10, japanese = 11;

    struct Panel : public ::testing::Test
    {
        // Declared before panel, so the folder exists while the panel is constructed and is
        // destroyed only after the panel.
        uitest::UpdateFileFolder updateFile;
        std::unique_ptr<MainComponent> panel = std::make_unique<MainComponent>();

        void SetUp() override
        {
            // Every Panel test relies on deviceType 1; the bad-file fixture expects 0 instead.
            ASSERT_EQ (Access::deviceType (*panel), 1);
        }

        const juce::GlyphArrangement& text() const { return Access::textArrangement (*panel); }
    };

    struct PanelWithBadFile : public ::testing::Test
    {
        // With false, the folder leads to deviceType 0 and the update-file error screen checked
        // below.
        uitest::UpdateFileFolder updateFile { false };
        std::unique_ptr<MainComponent> panel = std::make_unique<MainComponent>();
    };

    // The layout of the 420 by 170 panel. Buttons are 100 by 20 on the row at y 130, the right one
    // ending at x 400 and the left one 10 pixels to its left. The language box and progress bar
    // share the 380-wide strip at y 75, 20 pixels in from each side.
    const juce::Rectangle<int> rightSlot (300, 130, 100, 20), leftSlot (190, 130, 100, 20), middle (20, 75, 380, 20);
}

TEST_F (Panel, WidgetsPerStatus)
{
    struct Case
    {
        UpdaterStatus_t status;
        bool langBox, progressBar, ok, cancel;
        juce::Rectangle<int> cancelBounds;
    };

    // A lone Cancel moves into the right slot; with OK showing it sits in the left one. The
    // updating screen hides both buttons, so its cancelBounds is never checked.
    const Case cases[] = {
        { STATUS_LANGUAGE, true, false, true, true, leftSlot },
        { STATUS_NOT_CONNECTED, false, false, false, true, rightSlot },
        { STATUS_READY, false, false, true, true, leftSlot },
        { STATUS_UPDATING, false, true, false, false, leftSlot },
        { STATUS_COMPLETE, false, false, false, true, rightSlot },
        { STATUS_ERROR, false, false, false, true, rightSlot },
    };

    for (const auto& c : cases)
    {
        uitest::show (*panel, c.status, english);
        SCOPED_TRACE (c.status);

        EXPECT_EQ (Access::langBox (*panel)->isVisible(), c.langBox);
        EXPECT_EQ (Access::progressBar (*panel)->isVisible(), c.progressBar);
        EXPECT_EQ (Access::okButton (*panel)->isVisible(), c.ok);
        EXPECT_EQ (Access::cancelButton (*panel)->isVisible(), c.cancel);

        // The box and the bar keep the middle strip's bounds whether shown or hidden.
        EXPECT_EQ (Access::langBox (*panel)->getBounds(), middle);
        EXPECT_EQ (Access::progressBar (*panel)->getBounds(), middle);

        if (c.ok)
        {
            EXPECT_EQ (Access::okButton (*panel)->getBounds(), rightSlot);
        }

        if (c.cancel)
        {
            EXPECT_EQ (Access::cancelButton (*panel)->getBounds(), c.cancelBounds);
        }
    }
}

TEST_F (Panel, FirstScreenIsBuiltAtConstruction)
{
    // The constructor sizes the panel to 420 by 170.
    EXPECT_EQ (panel->getWidth(), 420);
    EXPECT_EQ (panel->getHeight(), 170);
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_LANGUAGE);
    EXPECT_FALSE (Access::progressBar (*panel)->isVisible());
    EXPECT_TRUE (Access::langBox (*panel)->isVisible());
    // Twelve items, one for each language index 0 to 11; the selected id is the current locale
    // plus one.
    EXPECT_EQ (Access::langBox (*panel)->getNumItems(), 12);
    EXPECT_EQ (Access::langBox (*panel)->getSelectedId(), (int) TxtLoader::getInstance()->getLocale() + 1);
    EXPECT_EQ (Access::okButton (*panel)->getBounds(), rightSlot);
    EXPECT_EQ (Access::cancelButton (*panel)->getBounds(), leftSlot);
}

TEST_F (Panel, CaptionsPerStatusAndLanguage)
{
    struct Case
    {
        UpdaterStatus_t status;
        int okString, cancelString;  // -1: hidden
    };

    // On the not-recognised screen Cancel takes string 7, the ready screen's Close. The complete
    // and error screens give their lone button string 4, the OK caption of the first screen.
    const Case cases[] = {
        { STATUS_LANGUAGE, 4, 6 },
        { STATUS_NOT_CONNECTED, -1, 7 },
        { STATUS_READY, 5, 7 },
        { STATUS_UPDATING, -1, -1 },
        { STATUS_COMPLETE, -1, 4 },
        { STATUS_ERROR, -1, 4 },
    };

    auto* txt = TxtLoader::getInstance();

    for (int language = 0; language < TxtLoader::numLanguages; ++language)
    {
        for (const auto& c : cases)
        {
            uitest::show (*panel, c.status, language);
            SCOPED_TRACE (juce::String (language) + " / " + juce::String (c.status));

            if (c.okString >= 0)
            {
                EXPECT_EQ (Access::okButton (*panel)->getButtonText(), txt->getString (c.okString));
            }

            if (c.cancelString >= 0)
            {
                EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), txt->getString (c.cancelString));
            }
        }
    }

    // The loop compares against the same table the panel reads, so only these checks pin the
    // actual English words.
    uitest::show (*panel, STATUS_LANGUAGE, english);
    EXPECT_EQ (Access::okButton (*panel)->getButtonText(), "OK");
    EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), "Cancel");
    uitest::show (*panel, STATUS_READY, english);
    EXPECT_EQ (Access::okButton (*panel)->getButtonText(), "Start");
    EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), "Close");
}

TEST_F (Panel, IconOnlyOnTheScreensThatWarn)
{
    const juce::Colour background (234, 234, 234);
    const juce::Rectangle<int> iconArea (20, 15, 64, 64);
    const juce::Rectangle<int> outsideIcon (0, 0, 19, 100);

    // Only the not-recognised and error screens should carry the icon.
    for (auto [status, icon] : { std::pair<UpdaterStatus_t, bool> (STATUS_LANGUAGE, false),
                                 { STATUS_NOT_CONNECTED, true },
                                 { STATUS_READY, false },
                                 { STATUS_UPDATING, false },
                                 { STATUS_COMPLETE, false },
                                 { STATUS_ERROR, true } })
    {
        uitest::show (*panel, status, english);
        const auto image = uitest::snapshot (*panel);

        // The icon's yellow lies within its rectangle; text never starts left of x 20.
        int yellow = 0;

        for (int y = iconArea.getY(); y < iconArea.getBottom(); ++y)
            for (int x = iconArea.getX(); x < iconArea.getRight(); ++x)
                if (const auto p = image.getPixelAt (x, y); p.getRed() > 180 && p.getGreen() > 160 && p.getBlue() < 120)
                    ++yellow;

        // More than 200 such pixels in the 64 by 64 area (4096 pixels) counts as the icon being
        // shown.
        EXPECT_EQ (yellow > 200, icon) << "status " << status << ", yellow pixels " << yellow;
        // Columns 0 to 18 down to y 99 must be plain background on every screen.
        EXPECT_EQ (uitest::pixelsDifferentFrom (image, outsideIcon, background), 0) << "status " << status;
    }
}

TEST_F (PanelWithBadFile, ErrorScreenAfterTheFirstAndIconOnlyThen)
{
    ASSERT_EQ (Access::deviceType (*panel), 0);

    // The first screen is the ordinary language screen.
    uitest::show (*panel, STATUS_LANGUAGE, english);
    EXPECT_TRUE (uitest::textOf (Access::textArrangement (*panel)).startsWith ("Language Selections"));
    // iconYellow of 0 means the first screen has no icon even with the bad file.
    EXPECT_EQ (uitest::iconYellow (uitest::snapshot (*panel)), 0);

    for (auto status : { STATUS_NOT_CONNECTED, STATUS_READY, STATUS_COMPLETE, STATUS_ERROR })
    {
        uitest::show (*panel, status, english);
        // Every later screen becomes the single error sentence; the ready and complete screens are
        // replaced as well.
        EXPECT_EQ (uitest::textOf (Access::textArrangement (*panel)), "There is an error in the update file.");
        EXPECT_FALSE (Access::okButton (*panel)->isVisible());
        // The one button there is, captioned OK, is the Cancel button in the right slot.
        EXPECT_EQ (Access::cancelButton (*panel)->getButtonText(), "OK");
        EXPECT_EQ (Access::cancelButton (*panel)->getBounds(), rightSlot);
        EXPECT_GT (uitest::iconYellow (uitest::snapshot (*panel)), 200);
    }
}

TEST_F (Panel, ReadyScreenInstructionAndVersionLines)
{
    struct Case
    {
        int language;
        float instructionY;
        float versionHeight;
    };

    // Russian's instruction starts 15 pixels lower (51 rather than 36). The Chinese and Japanese
    // version lines use 10-pixel glyphs, the others 13.
    const Case cases[] = {
        { english, 36.0f, 13.0f },
        { russian, 51.0f, 13.0f },
        { zhHans, 36.0f, 10.0f },
        { zhHant, 36.0f, 10.0f },
        { korean, 36.0f, 13.0f },
        { japanese, 36.0f, 10.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.language);
        // Set before show so the rebuilt ready screen shows this version.
        Access::setDeviceVersion (*panel, 100);
        uitest::show (*panel, STATUS_READY, c.language);

        // The instruction starts at x 40, the version lines at x 60.
        const int instruction = uitest::firstGlyphAtX (text(), 40.0f);
        // A negative index means no glyph starts at x 40.
        ASSERT_GE (instruction, 0);
        EXPECT_FLOAT_EQ (text().getBoundingBox (instruction, 1, true).getY(), c.instructionY);

        const int versions = uitest::firstGlyphAtX (text(), 60.0f, instruction, c.instructionY + 1.0f);
        ASSERT_GE (versions, 0);
        const int last = text().getNumGlyphs() - 1;
        // Both the first and the last version glyph have the expected height, so both version
        // lines use the smaller size.
        EXPECT_FLOAT_EQ (uitest::glyphAt (text(), versions).getBounds().getHeight(), c.versionHeight);
        EXPECT_FLOAT_EQ (uitest::glyphAt (text(), last).getBounds().getHeight(), c.versionHeight);

        // 5 pixels below the instruction's last glyph.
        EXPECT_NEAR (text().getBoundingBox (versions, 1, true).getY(),
                     text().getBoundingBox (versions - 1, 1, true).getBottom() + 5.0f,
                     0.01f);
    }
}

TEST_F (Panel, VersionNumbersAreShownAsHundredths)
{
    struct Case
    {
        int device, update;
        const char* deviceText;
        const char* updateText;
    };

    // Each value is shown divided by 100 with two decimals, so 7 reads 0.07, 1999 reads 19.99 and
    // 5 reads 0.05; the update line ends the text.
    const Case cases[] = { { 7, 1999, "Current Version: Ver. 0.07", "Update Version: Ver. 19.99" },
                           { 0, 100, "Current Version: Ver. 0.00", "Update Version: Ver. 1.00" },
                           { 123, 5, "Current Version: Ver. 1.23", "Update Version: Ver. 0.05" } };

    for (const auto& c : cases)
    {
        Access::setDeviceVersion (*panel, c.device);
        Access::setUpdateVersion (*panel, c.update);
        uitest::show (*panel, STATUS_READY, english);

        const auto all = uitest::textOf (text());
        EXPECT_TRUE (all.contains (c.deviceText)) << all;
        EXPECT_TRUE (all.endsWith (c.updateText)) << all;
    }
}

TEST_F (Panel, NumberedStepsPerLanguage)
{
    struct Case
    {
        int language;
        float step2Y;
        int step1Lines;
    };

    // step2Y is the top of the last line; step1Lines is how many lines step 1 wraps to in that
    // language.
    const Case cases[] = { { english, 65.0f, 2 }, { japanese, 59.0f, 2 }, { korean, 52.0f, 1 }, { zhHans, 49.0f, 1 }, { zhHant, 49.0f, 1 } };

    for (auto status : { STATUS_NOT_CONNECTED, STATUS_ERROR })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (status) + " / " + juce::String (c.language));
            uitest::show (*panel, status, c.language);

            // Glyph lines that start at x 105: heading or error text at 20, then
            // step 1 at 36 (on one or two lines), then step 2.
            juce::Array<float> lineTops;

            for (int i = 0; i < text().getNumGlyphs(); ++i)
            {
                const auto& glyph = uitest::glyphAt (text(), i);
                // A new baseline starts a line; its top is recorded only if that line's first
                // glyph is visible.
                const bool startsLine = i == 0 || uitest::glyphAt (text(), i - 1).getBaselineY() != glyph.getBaselineY();

                if (startsLine && ! glyph.isWhitespace())
                    lineTops.add (glyph.getTop());
            }

            // Heading, step 1's lines and step 2; English, with two lines for step 1, gives four
            // tops.
            ASSERT_EQ (lineTops.size(), 2 + c.step1Lines);
            EXPECT_FLOAT_EQ (lineTops[0], 20.0f);
            EXPECT_FLOAT_EQ (lineTops[1], 36.0f);  // also on the error screen, given y 20 and no heading
            EXPECT_FLOAT_EQ (lineTops.getLast(), c.step2Y);
        }
    }
}

TEST_F (Panel, LanguageChangeRebuildsEverythingAndTitlesTheWindow)
{
    // The window's name is its title; it need not be on the screen for that.
    juce::ResizableWindow window ("VRQUpdateProgram", false);
    // setContentOwned takes ownership, so the unique_ptr must release the panel first or it would
    // be deleted twice.
    auto* component = panel.release();
    window.setContentOwned (component, true);

    // The rebuild of the constructor ran without a parent; the first one in the window sets the title.
    uitest::show (*component, STATUS_LANGUAGE, english);
    // The window title is string 3, in English "Updater Program".
    EXPECT_EQ (window.getName(), "Updater Program");

    // Choosing Russian in the box: new title, texts and captions at once.
    Access::langBox (*component)->setSelectedId (russian + 1, juce::sendNotificationSync);
    EXPECT_EQ (TxtLoader::getInstance()->getLocale(), (uint32_t) russian);
    EXPECT_EQ (window.getName(), TxtLoader::getInstance()->getString (3));
    EXPECT_NE (window.getName(), "Updater Program");
    EXPECT_EQ (Access::cancelButton (*component)->getButtonText(), TxtLoader::getInstance()->getString (6));
    EXPECT_TRUE (uitest::textOf (Access::textArrangement (*component)).startsWith (TxtLoader::getInstance()->getString (8)));

    // Choosing the same language again rebuilds the same screen.
    const auto before = uitest::textOf (Access::textArrangement (*component));
    // Calling comboBoxChanged directly with the selection unchanged.
    component->comboBoxChanged (Access::langBox (*component));
    EXPECT_EQ (uitest::textOf (Access::textArrangement (*component)), before);

    // The locale is shared through the TxtLoader singleton, so later tests would otherwise start
    // in Russian.
    TxtLoader::getInstance()->setLocale (english);
}

TEST_F (Panel, ResizingRebuildsTheScreenForTheNewSize)
{
    uitest::show (*panel, STATUS_READY, english);
    const auto before = uitest::textOf (text());

    // At 520 by 200 the button row moves to y 160 (40 above the bottom, as 130 is for 170) and the
    // right button ends 20 from the right edge. The strip stays vertically centred: (200 − 20) / 2
    // = 90, as (170 − 20) / 2 = 75.
    panel->setSize (520, 200);
    EXPECT_EQ (Access::okButton (*panel)->getBounds(), juce::Rectangle<int> (400, 160, 100, 20));
    EXPECT_EQ (Access::cancelButton (*panel)->getBounds(), juce::Rectangle<int> (290, 160, 100, 20));
    EXPECT_EQ (Access::langBox (*panel)->getBounds(), juce::Rectangle<int> (20, 90, 480, 20));
    // The same words after the resize; only the positions change.
    EXPECT_EQ (uitest::textOf (text()), before);
}

TEST_F (Panel, PanelTextIsDrawnInRealGlyphsInEveryLanguage)
{
    // Each screen's text leaves ink in the text area in every language (a
    // missing family would draw nothing at all).
    for (int language = 0; language < TxtLoader::numLanguages; ++language)
    {
        uitest::show (*panel, STATUS_LANGUAGE, language);
        const auto image = uitest::snapshot (*panel);
        // More than 150 pixels in the text area at the top must differ from the 234 background.
        EXPECT_GT (uitest::pixelsDifferentFrom (image, { 20, 20, 380, 40 }, juce::Colour (234, 234, 234)), 150) << language;
        // (304,134,92,12) is the right slot inset by 4 on each side, the caption box of an
        // AlineButton. It is compared against 0xFFC3C3C3, the middle of a released button in the
        // look-and-feel test.
        EXPECT_GT (uitest::pixelsDifferentFrom (image, { 304, 134, 92, 12 }, juce::Colour (0xFFC3C3C3)), 20) << language;
    }
}
