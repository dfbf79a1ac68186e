/*
    The custom look of the panel's three drawn widgets: the pill-shaped
    buttons, the language list that shows every language's name in that
    language's typeface, and the grey gradient progress bar.  Each class
    replaces one drawing operation and leaves everything else to the
    framework's classic look.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** Background of an AlineButton: a gradient pill with an outline, blue while pressed. */
class BtnLookAndFeel : public juce::LookAndFeel_V2
{
public:
    BtnLookAndFeel() {}
    ~BtnLookAndFeel() override {}

    void drawButtonBackground (juce::Graphics& g,
                               juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;

    /** Fills a rounded shape with the button gradient and strokes its outline.
        A negative cornerSize rounds the short sides into half circles. */
    static void drawBackground (juce::Graphics& g,
                                float x,
                                float y,
                                float width,
                                float height,
                                const juce::Colour& colour,
                                float outlineThickness,
                                float cornerSize,
                                bool flatOnLeft,
                                bool flatOnRight,
                                bool flatOnTop,
                                bool flatOnBottom,
                                bool isDown);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BtnLookAndFeel)
};

//==============================================================================
/** The language box and its pop-up list: each language name is drawn with
    its own language's typeface as the fallback for characters the pop-up
    font lacks. */
class LangLookAndFeel : public juce::LookAndFeel_V2
{
public:
    LangLookAndFeel() {}
    ~LangLookAndFeel() override {}

    void drawPopupMenuItem (juce::Graphics& g,
                            const juce::Rectangle<int>& area,
                            bool isSeparator,
                            bool isActive,
                            bool isHighlighted,
                            bool isTicked,
                            bool hasSubMenu,
                            const juce::String& text,
                            const juce::String& shortcutKeyText,
                            const juce::Drawable* icon,
                            const juce::Colour* textColourToUse) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LangLookAndFeel)
};

//==============================================================================
/** The progress bar: a grey gradient on the bar's own dark background. */
class ProgressLookAndFeel : public juce::LookAndFeel_V2
{
public:
    ProgressLookAndFeel() {}
    ~ProgressLookAndFeel() override {}

    void drawProgressBar (juce::Graphics& g,
                          juce::ProgressBar& progressBar,
                          int width,
                          int height,
                          double progress,
                          const juce::String& textToShow) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressLookAndFeel)
};
