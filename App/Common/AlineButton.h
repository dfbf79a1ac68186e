/*
    The panel's push button: a caption in a chosen typeface, style and
    alignment over the background of its own BtnLookAndFeel.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class BtnLookAndFeel;

class AlineButton : public juce::Button
{
public:
    explicit AlineButton (const juce::String& caption);
    ~AlineButton() override;

    /** Sets the caption; repaints even when the text is unchanged, so that
        a new typeface set with setFont reaches the screen. */
    void setButtonText (const juce::String& newText);

    /** Placement of the caption in its box; takes effect at the next repaint. */
    void setAline (const juce::Justification& aline);

    /** Typeface name of the caption; takes effect at the next repaint. */
    void setFont (const juce::String& fontName);

    /** Font style flags of the caption (juce::Font::bold etc.); takes effect
        at the next repaint. */
    void setStyle (const int& style);

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    BtnLookAndFeel* m_btnLookAndFeel = nullptr;
    juce::Justification m_aline;
    juce::String m_fontName;
    int m_style = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlineButton)
};
