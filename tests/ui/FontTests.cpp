/*
 * Checks that the installed fonts turn the family names the program asks for into faces that
 * really hold the glyphs. It covers three things: each named family resolves to its language's
 * face, a character missing from a font comes from the fallback name, and a kanji is drawn as its
 * outline rather than the box glyph. It also checks that bold leaves more ink than plain, and that
 * every text of every language has a glyph in both styles.
 */
#include <gtest/gtest.h>

#include "Loader.h"
#include "SystemFonts.h"
#include "UiTestSupport.h"

namespace
{
    // Keeps one shared SystemFonts instance alive for the whole of each test.
    struct FontsInstalled : public ::testing::Test
    {
        juce::SharedResourcePointer<SystemFonts> fonts;
    };

    // Gives an empty path unless the character maps to exactly one glyph, so an empty result marks
    // a character that was not drawn as a single glyph.
    juce::Path outlineOf (const juce::Typeface::Ptr& typeface, juce::juce_wchar c)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

        juce::Path path;

        if (glyphs.size() == 1)
            typeface->getOutlineForGlyph (glyphs[0], path);

        return path;
    }

    // Each startNewSubPath element starts one contour, so a glyph with holes counts more than one.
    int countSubPaths (const juce::Path& path)
    {
        int count = 0;

        for (juce::Path::Iterator i (path); i.next();)
            if (i.elementType == juce::Path::Iterator::startNewSubPath)
                ++count;

        return count;
    }
}

TEST_F (FontsInstalled, DesignedFamiliesResolveToTheirLanguagesFaces)
{
    struct Case
    {
        const char* family;
        juce::juce_wchar character;
        const char* expectedFamily;
    };

    // Each family is paired with a character of its own script and the face expected to draw it;
    // Arial is checked with a Latin letter.
    const Case cases[] = {
        { "Arial", 'A', "Liberation Sans" },
        { "Heiti SC", 0x8BED, "Noto Sans CJK SC" },             // 语
        { "Heiti TC", 0x8A9E, "Noto Sans CJK TC" },             // 語
        { "AppleGothic Regular", 0xC5B8, "Noto Sans CJK KR" },  // 언
        { "Hiragino Maru Gothic Pro W4", 0x8A9E, "Noto Sans CJK JP" },
    };

    for (const auto& c : cases)
    {
        const auto source = SystemFonts::describeGlyph (juce::Font (c.family, 13.0f, juce::Font::plain), c.character);
        EXPECT_TRUE (source.found) << c.family;
        EXPECT_EQ (source.family, juce::String (c.expectedFamily)) << c.family;
    }
}

TEST_F (FontsInstalled, MissingCharactersComeFromTheFallbackTypeface)
{
    // The fallback name is global, so it is saved here and put back at the end, and later tests
    // see it unchanged.
    const auto previous = juce::Font::getFallbackFontName();

    // Latin text with a Japanese name: the Latin face lacks the kanji.
    juce::Font::setFallbackFontName ("Hiragino Maru Gothic Pro W4");
    EXPECT_EQ (SystemFonts::describeGlyph (juce::Font ("Arial", 17.0f, juce::Font::plain), 0x65E5).family, "Noto Sans CJK JP");

    juce::Font::setFallbackFontName ("Heiti SC");
    EXPECT_EQ (SystemFonts::describeGlyph (juce::Font ("Arial", 17.0f, juce::Font::plain), 0x65E5).family, "Noto Sans CJK SC");

    // Without a fallback that has it, the system's own choice still draws it.
    juce::Font::setFallbackFontName ("Arial");
    EXPECT_TRUE (SystemFonts::describeGlyph (juce::Font ("Arial", 17.0f, juce::Font::plain), 0x65E5).found);

    juce::Font::setFallbackFontName (previous);
}

TEST_F (FontsInstalled, CjkTextIsNotDrawnAsTheMissingGlyphBox)
{
    // The framework's own lookup of a Latin face draws a kanji as its box glyph.
    const auto stock = juce::Font::getDefaultTypefaceForFont (juce::Font ("Liberation Sans", 20.0f, juce::Font::plain));
    ASSERT_NE (stock, nullptr);
    const auto box = outlineOf (stock, 0x65E5);

    const auto ours = juce::Font ("Hiragino Maru Gothic Pro W4", 20.0f, juce::Font::plain).getTypefacePtr();
    const auto kanji = outlineOf (ours, 0x65E5);  // 日

    ASSERT_FALSE (kanji.isEmpty());
    // Differing bounds show the glyph is not the box; the contour count below rules out another
    // shape with a single outline.
    EXPECT_NE (kanji.getBounds(), box.getBounds());
    // 日 has an outer and two inner contours.
    EXPECT_GE (countSubPaths (kanji), 3);
}

TEST_F (FontsInstalled, BoldIsHeavierThanPlain)
{
    auto ink = [] (int style)
    {
        juce::Image image (juce::Image::RGB, 120, 30, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        g.setColour (juce::Colours::black);
        g.setFont (juce::Font ("Heiti SC", 20.0f, style));
        g.drawText (juce::String::fromUTF8 ("语言选择"), image.getBounds(), juce::Justification::centred);
        return uitest::pixelsDifferentFrom (image, image.getBounds(), juce::Colours::white);
    };

    // Ink is the count of non-white pixels, and bold must exceed plain by more than a tenth: with
    // plain at 400, bold must pass 400 * 11 / 10 = 440.
    EXPECT_GT (ink (juce::Font::bold), ink (juce::Font::plain) * 11 / 10);
}

TEST_F (FontsInstalled, EveryTextOfEveryLanguageHasRealGlyphs)
{
    // createInstance comes before getInstance so that the loader exists; the locale is saved here
    // and restored after the loop.
    TxtLoader::createInstance();
    auto* txt = TxtLoader::getInstance();
    const auto previousLocale = txt->getLocale();

    for (int language = 0; language < TxtLoader::numLanguages; ++language)
    {
        txt->setLocale ((uint32_t) language);
        const auto typefaceName = txt->getFont();
        // The language's own font becomes the fallback, as it would when that language is chosen,
        // so characters missing from the face are looked up there.
        juce::Font::setFallbackFontName (typefaceName);

        juce::StringArray texts;

        for (int i = 0; i < TxtLoader::numStrings; ++i)
            texts.add (txt->getString (i));

        // Every language's name is checked in each locale's font as well.
        for (int i = 0; i < TxtLoader::numLanguages; ++i)
            texts.add (txt->getLang (i));

        for (const auto& text : texts)
        {
            for (auto style : { juce::Font::plain, juce::Font::bold })
            {
                const juce::Font font (typefaceName, 13.0f, style);

                for (auto t = text.getCharPointer(); ! t.isEmpty();)
                {
                    const auto c = t.getAndAdvance();

                    // Characters below U+0020, such as a line break, have no glyph to draw and are
                    // skipped.
                    if (c >= 0x20)
                    {
                        EXPECT_TRUE (SystemFonts::describeGlyph (font, c).found)
                            << "language " << language << " U+" << juce::String::toHexString ((int) c) << " in " << text;
                    }
                }
            }
        }
    }

    txt->setLocale (previousLocale);
}
