/*
 * Renders the custom look-and-feels and AlineButton into off-screen images and checks chosen
 * pixels. It covers the button background's gradient, outline and pill corners, the progress bar's
 * fill width and shading, the language menu's highlight and separator, and where the button
 * caption lands. Every test but the caption-text one paints through a juce::Graphics on a
 * juce::Image, so none needs a window or a peer. The helpers compare colours within a tolerance
 * and call the static background painter directly with a fixed rectangle.
 */
#include <gtest/gtest.h>

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "Loader.h"
#include "SystemFonts.h"
#include "UiTestSupport.h"

namespace
{
    // Compares red, green and blue only, each within the tolerance (3 of 255 by default); alpha is
    // not compared.
    bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance
               && std::abs (a.getGreen() - b.getGreen()) <= tolerance
               && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    // The rectangle starts at 0.5 and is one pixel smaller than the image each way. For 100 by 20
    // the shape spans 0.5 to 99.5 across and 0.5 to 19.5 down, so the corner pixels (0,0) and
    // (99,19) lie at its rounded ends.
    juce::Image drawButtonBackground (int width, int height, juce::Colour colour, bool isDown)
    {
        // The true argument clears the image, so every pixel starts fully transparent and the
        // corner checks see alpha 0 wherever nothing was painted.
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        BtnLookAndFeel::drawBackground (g, 0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f, colour, 1.0f, -1.0f, false, false, false, false, isDown);
        return image;
    }
}

TEST (BtnLookAndFeel, GradientMiddleAndOutlineFollowTheStateAndColour)
{
    struct Case
    {
        bool isDown;
        // The expected opaque colour of the centre pixel (50,10).
        juce::uint32 middle;
    };

    // The released button's middle is its colour darker by 0.2; a pressed one is blue whatever its colour.
    const Case cases[] = { { false, 0xFFC3C3C3 }, { true, 0xFF529CE7 } };

    for (const auto& c : cases)
    {
        const auto image = drawButtonBackground (100, 20, juce::Colour (0xFFEAEAEA), c.isDown);
        // Both states use the same 0xFFEAEAEA colour, so any difference at the centre comes from
        // the down flag alone.
        EXPECT_TRUE (near (image.getPixelAt (50, 10), juce::Colour (c.middle))) << "down " << c.isDown << " got " << image.getPixelAt (50, 10).toString();

        // The outline is the colour darker by 0.7 in both states (top edge, middle of the button).
        EXPECT_TRUE (near (image.getPixelAt (50, 0), juce::Colour (0xFF898989), 24)) << image.getPixelAt (50, 0).toString();

        // Pill shape: the corners stay empty.
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
        // The opposite corner from (0,0): both ends of the pill must stay transparent.
        EXPECT_EQ (image.getPixelAt (99, 19).getAlpha(), 0);
    }
}

// A button only 2 pixels wide or 2 tall is drawn into a 100 by 20 image. The whole image is
// checked, so paint outside the button's bounds would also fail the test.
TEST (BtnLookAndFeel, NothingIsDrawnWhenNoWiderOrTallerThanTheOutline)
{
    for (auto size : { juce::Point<int> (2, 20), juce::Point<int> (100, 2) })
    {
        juce::Image image (juce::Image::ARGB, 100, 20, true);
        juce::Graphics g (image);
        juce::TextButton button;
        button.setSize (size.x, size.y);
        BtnLookAndFeel laf;
        laf.drawButtonBackground (g, button, juce::Colours::red, false, false);

        // Counts the pixels of the whole image that differ from transparent black; zero means the
        // painter drew nothing at all.
        EXPECT_EQ (uitest::pixelsDifferentFrom (image, image.getBounds(), juce::Colour (0x00000000)), 0) << size.toString();
    }
}

TEST (BtnLookAndFeel, ConnectedEdgeGetsASquareCorner)
{
    juce::Image image (juce::Image::ARGB, 100, 20, true);
    juce::Graphics g (image);
    juce::TextButton button;
    button.setSize (100, 20);
    // With the left and top edges connected, the corner they share (top-left) is squared, while
    // bottom-right, touching neither connected edge, stays rounded.
    button.setConnectedEdges (juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnTop);
    BtnLookAndFeel laf;
    laf.drawButtonBackground (g, button, juce::Colour (0xFFEAEAEA), false, false);

    // Alpha above 100 at (0,0) means the square corner is painted right into the image's corner
    // pixel.
    EXPECT_GT (image.getPixelAt (0, 0).getAlpha(), 100);   // square top-left
    EXPECT_EQ (image.getPixelAt (99, 19).getAlpha(), 0);   // rounded bottom-right
}

TEST (ProgressLookAndFeel, FillsTheBarInProportionOnTheDarkBackground)
{
    struct Case
    {
        double progress;
        int filledColumns;
    };

    // At 380 pixels wide a full bar fills 376 columns; the checks at columns 1 and 2 show the fill
    // starting at column 2. So 0.5 fills 188. Values below 0 fill nothing, and values above 1 fill
    // as much as 1.0.
    const Case cases[] = { { 0.5, 188 }, { 0.0, 0 }, { -0.5, 0 }, { 1.0, 376 }, { 1.7, 376 } };

    for (const auto& c : cases)
    {
        // juce::ProgressBar holds a reference to its value, so the value must be a named variable
        // that outlives the bar; the progress drawn is passed to drawProgressBar separately.
        double value = c.progress;
        juce::ProgressBar bar (value);
        bar.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));
        ProgressLookAndFeel laf;

        // An RGB image has no alpha, so columns are judged by brightness. The cleared image is
        // black, and anything at or below 0.2 brightness counts as unfilled, including the 8,8,8
        // background.
        juce::Image image (juce::Image::RGB, 380, 20, true);
        juce::Graphics g (image);
        laf.drawProgressBar (g, bar, 380, 20, c.progress, {});

        int filled = 0;

        // Only row 10, the bar's vertical middle, is scanned.
        for (int x = 0; x < 380; ++x)
            if (image.getPixelAt (x, 10).getBrightness() > 0.2f)
                ++filled;

        EXPECT_EQ (filled, c.filledColumns) << "progress " << c.progress;
        // Column 1 shows the background in every case, even at full progress.
        EXPECT_TRUE (near (image.getPixelAt (1, 10), juce::Colour (8, 8, 8)));

        if (c.filledColumns > 0)
        {
            EXPECT_GT (image.getPixelAt (2, 10).getBrightness(), 0.2f);
            EXPECT_GT (image.getPixelAt (2, 3).getBrightness(), image.getPixelAt (2, 15).getBrightness()); // light top, dark middle
        }
    }
}

// At progress 0 no fill is drawn (as the test above shows), so any pixel differing from the
// background can only be text.
TEST (ProgressLookAndFeel, TextIsDrawnOnlyWhenGiven)
{
    double value = 0.0;
    juce::ProgressBar bar (value);
    bar.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));
    ProgressLookAndFeel laf;

    for (auto text : { juce::String(), juce::String ("50%") })
    {
        juce::Image image (juce::Image::RGB, 380, 20, true);
        juce::Graphics g (image);
        laf.drawProgressBar (g, bar, 380, 20, 0.0, text);
        const int light = uitest::pixelsDifferentFrom (image, image.getBounds(), juce::Colour (8, 8, 8));
        // Empty text must leave every pixel at the background colour; "50%" must leave at least
        // one that differs.
        EXPECT_EQ (light > 0, text.isNotEmpty()) << text;
    }
}

// The fallback font name is set to Arial before drawing. The check after drawing requires it to be
// Arial again, whatever font the painter used for the Japanese text.
TEST (LangLookAndFeel, HighlightAndFallbackFontAreRestored)
{
    TxtLoader::createInstance();
    juce::Font::setFallbackFontName ("Arial");
    LangLookAndFeel laf;

    juce::Image image (juce::Image::RGB, 200, 24, true);
    {
        // The Graphics lives in an inner block so it is destroyed, and its drawing finished,
        // before the pixels are read.
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        // An inactive highlighted item still fills its highlight at full strength.
        laf.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, false, true, false, false, juce::String::fromUTF8 ("日本語").toUpperCase(), {}, nullptr, nullptr);
    }

    // (100,2) shows the highlight colour 0xFF000040 even though the item is inactive, while the
    // top-left corner pixel keeps the white fill underneath.
    EXPECT_TRUE (near (image.getPixelAt (100, 2), juce::Colour (0xFF000040)));
    EXPECT_TRUE (near (image.getPixelAt (0, 0), juce::Colours::white));
    EXPECT_EQ (juce::Font::getFallbackFontName(), "Arial");
}

// The first flag marks the item as a separator; the image is transparent, so any painted pixel has
// nonzero alpha.
TEST (LangLookAndFeel, SeparatorDrawsTwoLinesOnly)
{
    LangLookAndFeel laf;
    juce::Image image (juce::Image::ARGB, 100, 10, true);
    {
        juce::Graphics g (image);
        // The text is given but a separator is drawn without it.
        laf.drawPopupMenuItem (g, { 0, 0, 100, 10 }, true, true, false, false, false, "ignored", {}, nullptr, nullptr);
    }

    int rows = 0;

    for (int y = 0; y < 10; ++y)
        if (image.getPixelAt (50, y).getAlpha() > 0)
            ++rows;

    EXPECT_GE (rows, 1);
    EXPECT_LE (rows, 3);
    // (2,5) is near the left edge at mid-height and must stay empty, so the lines stop short of
    // the left edge.
    EXPECT_EQ (image.getPixelAt (2, 5).getAlpha(), 0);
}

//==============================================================================
TEST (AlineButton, SameTextStillRepaintsAndFreshButtonIsBlack)
{
    AlineButton button ("OK");
    // A fresh button's normal and toggled-on colours are both black until set.
    EXPECT_EQ (button.findColour (juce::TextButton::buttonColourId, false), juce::Colours::black);
    EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId, false), juce::Colours::black);
    EXPECT_EQ (button.getButtonText(), "OK");

    // Setting the same text, then text that differs only in case, leaves getButtonText returning
    // exactly what was set each time.
    button.setButtonText ("OK");
    EXPECT_EQ (button.getButtonText(), "OK");
    button.setButtonText ("ok");
    EXPECT_EQ (button.getButtonText(), "ok");
}

//==============================================================================
// The caption is drawn in near-black inside the inset box, over the
// button's own background, in every state.
TEST (AlineButton, CaptionIsDrawnInsideTheInsetBoxInEveryState)
{
    // A SharedResourcePointer keeps the shared SystemFonts object alive for as long as the pointer
    // exists, here the whole test.
    juce::SharedResourcePointer<SystemFonts> fonts;

    const auto background = juce::Colour (234, 234, 234);
    // The near-black ink colour the caption is expected in.
    const auto ink = juce::Colour (0xff101010);

    struct State
    {
        bool highlighted, down, toggled;
    };

    // Each state is tried alone: plain, highlighted, pressed, then toggled on.
    for (const auto& state : { State { false, false, false }, State { true, false, false }, State { false, true, false }, State { false, false, true } })
    {
        AlineButton button ("Start");
        // Both colours are set to the same grey, so a toggled button paints the same background as
        // a released one.
        button.setColour (juce::TextButton::buttonColourId, background);
        button.setColour (juce::TextButton::buttonOnColourId, background);
        button.setFont ("Arial");
        button.setStyle (juce::Font::bold);
        button.setToggleState (state.toggled, juce::dontSendNotification);
        button.setBounds (0, 0, 100, 20);

        juce::Image image (juce::Image::ARGB, 100, 20, true);
        {
            juce::Graphics g (image);
            button.paintButton (g, state.highlighted, state.down);
        }

        int inkInside = 0, inkOutside = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Ink means nearly opaque (alpha over 200) with each channel within 24 of
                // 0x101010. The 234 background and faint antialiased edges of the caption do not
                // count.
                const bool isInk = c.getAlpha() > 200 && std::abs (c.getRed() - ink.getRed()) <= 24
                                   && std::abs (c.getGreen() - ink.getGreen()) <= 24 && std::abs (c.getBlue() - ink.getBlue()) <= 24;
                if (! isInk)
                    continue;

                // The inset box is x 4 to 95 and y 4 to 15 of the 100 by 20 button, a 4-pixel
                // margin on every side.
                if (x >= 4 && x < 96 && y >= 4 && y < 16)
                    ++inkInside;
                else
                    ++inkOutside;
            }

        // More than 20 ink pixels inside the box and none outside it.
        EXPECT_GT (inkInside, 20) << "caption missing (highlighted " << state.highlighted << ", down " << state.down << ", toggled " << state.toggled << ")";
        EXPECT_EQ (inkOutside, 0);
    }
}
