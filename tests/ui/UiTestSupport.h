/*
    Helpers for the panel tests: a valid update file in a temporary folder,
    the text of a glyph arrangement, and pixel checks.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "Loader.h"
#include "MainComponent.h"
#include "MainComponentTestAccess.h"
#include "UpdWriter.h"
#include "TestFolders.h"
#include "UpdateFileLocation.h"

namespace uitest
{
    /** Points the loader at a temporary folder holding a valid update file
        (version 1.23), or at an empty one; restores the default at the end. */
    class UpdateFileFolder
    {
    public:
        explicit UpdateFileFolder (bool withFile = true)
        {
            folder.getFile().createDirectory();

            if (withFile)
            {
                updtool::FileSpec layout;
                layout.version = 123;
                updtool::BlockSpec block;
                block.id = 1;
                block.send = true;
                block.data.assign (128, 0xA5);
                layout.blocks.push_back (block);

                std::vector<uint8_t> image;
                std::string error;

                if (updtool::buildImage (layout, image, error))
                    folder.getFile().getChildFile (updateFileName).replaceWithData (image.data(), image.size());
            }

            setUpdateFileFolderOverride (folder.getFile());
        }

        ~UpdateFileFolder()
        {
            setUpdateFileFolderOverride ({});
            testsupport::removeTree (folder.getFile());
        }

    private:
        juce::TemporaryFile folder;
    };

    inline const juce::PositionedGlyph& glyphAt (const juce::GlyphArrangement& arrangement, int index)
    {
        return arrangement.begin()[index];
    }

    /** The characters of glyphs [start, start + count) as a string. */
    inline juce::String textOf (const juce::GlyphArrangement& arrangement, int start = 0, int count = -1)
    {
        juce::String text;
        const int end = count < 0 ? arrangement.getNumGlyphs() : juce::jmin (arrangement.getNumGlyphs(), start + count);

        for (int i = start; i < end; ++i)
            text += juce::String::charToString (glyphAt (arrangement, i).getCharacter());

        return text;
    }

    /** Index of the first glyph whose left edge lies at x (within half a
        pixel) at or after index from and below minTop, or -1. */
    inline int firstGlyphAtX (const juce::GlyphArrangement& arrangement, float x, int from = 0, float minTop = -1.0e6f)
    {
        for (int i = from; i < arrangement.getNumGlyphs(); ++i)
        {
            const auto& glyph = glyphAt (arrangement, i);

            if (! glyph.isWhitespace() && std::abs (glyph.getLeft() - x) < 0.5f && glyph.getTop() > minTop)
                return i;
        }

        return -1;
    }

    inline MainComponent& show (MainComponent& c, UpdaterStatus_t status, int language)
    {
        TxtLoader::getInstance()->setLocale ((uint32_t) language);
        MainComponentTestAccess::showStatus (c, status);
        return c;
    }

    inline juce::Image snapshot (juce::Component& c)
    {
        return c.createComponentSnapshot (c.getLocalBounds(), false);
    }

    /** Number of pixels of the warning icon's yellow in the icon's rectangle. */
    inline int iconYellow (const juce::Image& image)
    {
        int yellow = 0;

        for (int y = 15; y < 79; ++y)
            for (int x = 20; x < 84; ++x)
                if (const auto p = image.getPixelAt (x, y); p.getRed() > 180 && p.getGreen() > 160 && p.getBlue() < 120)
                    ++yellow;

        return yellow;
    }

    /** Number of pixels in the area that differ from the colour by more than a little. */
    inline int pixelsDifferentFrom (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto p = image.getPixelAt (x, y);

                if (std::abs (p.getRed() - colour.getRed()) + std::abs (p.getGreen() - colour.getGreen()) + std::abs (p.getBlue() - colour.getBlue()) > 12)
                    ++count;
            }
        }

        return count;
    }
}
