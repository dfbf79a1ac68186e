/*
 * Draws a push button whose caption has its own typeface, style flags and justification, over a
 * background painted by a BtnLookAndFeel that the button creates and owns. The setters only store
 * values, and paintButton reads them on each repaint. setButtonText repaints even when the text is
 * the same, which makes a new font, style or alignment visible.
 */
#include "AlineButton.h"

#include "CustomLookAndFeel.h"

AlineButton::AlineButton (const juce::String& caption)
    : juce::Button (caption),
      m_aline (juce::Justification::centred),
      m_fontName (juce::Font::getDefaultSansSerifFontName()),
      m_style (0)
{
    // This look and feel belongs to this button alone. It is freed in the destructor.
    m_btnLookAndFeel = new BtnLookAndFeel();
    setLookAndFeel (m_btnLookAndFeel);

    // Both colour ids are set to black, so a toggled button and an untoggled one start from the
    // same base colour. The background then darkens that colour for the gradient's middle stop.
    setColour (juce::TextButton::buttonColourId, juce::Colours::black);
    setColour (juce::TextButton::buttonOnColourId, juce::Colours::black);
}

AlineButton::~AlineButton()
{
    // The button lets go of its look and feel before deleting it.
    setLookAndFeel (nullptr);
    // The component stops pointing at the look and feel first, so it never holds a pointer to the
    // deleted object.
    delete m_btnLookAndFeel;
    m_btnLookAndFeel = nullptr;
}

void AlineButton::setButtonText (const juce::String& newText)
{
    // The base class repaints only when the text changes, so an unchanged caption is repainted
    // here by hand. This method hides rather than overrides the base one, so a call through a
    // juce::Button reference skips it.
    if (newText == getButtonText())
        repaint();
    else
        juce::Button::setButtonText (newText);
}

void AlineButton::setAline (const juce::Justification& aline)
{
    m_aline = aline;
}

void AlineButton::setFont (const juce::String& fontName)
{
    m_fontName = fontName;
}

void AlineButton::setStyle (const int& style)
{
    m_style = style;
}

void AlineButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto colourId = getToggleState() ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId;
    const auto background = findColour (colourId, false);

    getLookAndFeel().drawButtonBackground (g, *this, background, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    // The font height is 80% of the button height, capped at 13. For example, a 12 px high button
    // gives 9.6 and a 30 px high one gives 13.
    g.setFont (juce::Font (m_fontName, juce::jmin (13.0f, (float) getHeight() * 0.8f), m_style));
    g.setColour (juce::Colour (0xFF101010));
    // The caption is inset 4 px on every side and kept to one line. It may be squashed
    // horizontally down to 70% before it is cut short.
    g.drawFittedText (getButtonText(), 4, 4, getWidth() - 8, getHeight() - 8, m_aline, 1, 0.7f);
}
