/*
    Typefaces from the system's font configuration.

    The built-in resources name the typefaces of the platform the panel was
    designed on ("Arial", "Heiti SC", "Hiragino Maru Gothic Pro W4", ...).
    While a SystemFonts object exists, the process's default look and feel
    resolves every font through the system's font matching instead: family
    aliases (Arial is served by a metric-compatible face), a preferred
    language for the designed CJK families, font collections, and a fallback
    per character that tries, in this order, the matched face, the
    framework's fallback typeface (Font::setFallbackFontName) and then the
    faces the system offers for the request.

    The first SystemFonts object installs the look and feel once per
    process; it stays installed until the framework shuts down (its
    DeletedAtShutdown objects are deleted), so that the typefaces and the
    glyphs the renderer has cached from them stay valid.  Hold one e.g.
    through juce::SharedResourcePointer<SystemFonts>.  Message thread only.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class SystemFonts
{
public:
    /** Installs the look and feel, unless it is installed already. */
    SystemFonts();
    ~SystemFonts();

    /** A typeface for the font's name and style, or nullptr when the system
        offers no scalable face at all. */
    static juce::Typeface::Ptr createTypeface (const juce::Font& font);

    /** Where a character of a font is drawn from. */
    struct GlyphSource
    {
        bool found = false;    // false: no face has it (the missing-glyph box is drawn)
        juce::String family;   // family name of the face that draws it
        juce::String file;     // font file of that face
        int faceIndex = 0;     // face index within the file (collections)
    };

    /** Tells which face draws character c in font, taking the current
        fallback font name into account.  For tests and diagnostics. */
    static GlyphSource describeGlyph (const juce::Font& font, juce::juce_wchar c);

private:
    JUCE_DECLARE_NON_COPYABLE (SystemFonts)
};
