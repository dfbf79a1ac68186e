/*
 * Supplies the framework with typefaces built from the system's fonts through fontconfig and
 * FreeType. createTypeface sorts the system's matches for a font: the first scalable face that
 * opens becomes the primary face, and the rest with a character set become fallbacks, each opened
 * on first need. Each FontconfigTypeface caches outlines in one vector whose indices are the glyph
 * numbers it hands out. It fills that vector from the primary face, then the framework's fallback
 * typeface, then the fallback faces, and last the missing-glyph box. One FontLibrary is shared
 * while anything holds it, and its recursive lock guards every FreeType and fontconfig call.
 * Constructing SystemFonts on the message thread installs a look and feel that hands out one
 * typeface per name and style.
 */
#include "SystemFonts.h"
#include "OutsideText.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
    //==============================================================================
    /** The FreeType library and the font configuration, shared by every face
        and typeface; it lives as long as any of them.  FreeType and
        fontconfig calls are made with its lock held. */
    class FontLibrary
    {
    public:
        FontLibrary()
        {
            // A failed FreeType start leaves library null, and config may also come back null;
            // isUsable then reports false, and createTypeface makes no typeface.
            if (FT_Init_FreeType (&library) != 0)
                library = nullptr;

            config = FcInitLoadConfigAndFonts();
        }

        ~FontLibrary()
        {
            if (config != nullptr)
                FcConfigDestroy (config);

            if (library != nullptr)
                FT_Done_FreeType (library);
        }

        static std::shared_ptr<FontLibrary> get()
        {
            // Deliberately never destroyed: typefaces may outlive static destruction.
            static auto* instanceLock = new std::mutex();
            // Only a weak pointer is kept, so the library and configuration are freed when the
            // last face or typeface lets go, and made again on the next request.
            static auto* instance = new std::weak_ptr<FontLibrary>();

            const std::lock_guard<std::mutex> sl (*instanceLock);
            auto library = instance->lock();

            if (library == nullptr)
            {
                library = std::make_shared<FontLibrary>();
                *instance = library;
            }

            return library;
        }

        bool isUsable() const noexcept { return library != nullptr && config != nullptr; }

        // Recursive because createTypeface holds it while calling Face::open, which takes it
        // again.
        std::recursive_mutex lock;
        FT_Library library = nullptr;
        FcConfig* config = nullptr;

    private:
        JUCE_DECLARE_NON_COPYABLE (FontLibrary)
    };

    using LibraryLock = std::lock_guard<std::recursive_mutex>;

    //==============================================================================
    /** One opened face of a font file, with the unit its outlines are scaled by. */
    struct Face
    {
        Face (std::shared_ptr<FontLibrary> lib, FT_Face f, const juce::String& familyName, const juce::String& fileName, int faceIndex)
            : library (std::move (lib)), face (f), family (familyName), file (fileName), index (faceIndex)
        {
            // Outlines are normalised so that ascent + descent is 1, as the
            // framework does.  Faces whose line metrics carry a large built-in
            // line gap (the CJK faces) are measured by their design box
            // instead, so that their characters keep the size of the em.
            auto lineHeight = (float) (face->ascender - face->descender);
            // Example: ascender 800 and descender -200 give a line height of 1000, a scale of
            // 0.001 and an ascent of 0.8.
            auto ascender = (float) face->ascender;

            if (auto* os2 = static_cast<TT_OS2*> (FT_Get_Sfnt_Table (face, FT_SFNT_OS2)))
            {
                const auto typoHeight = (float) (os2->sTypoAscender - os2->sTypoDescender);

                // Example: ascender 1160 and descender -288 give 1448, while typo values of 880
                // and -120 give 1000; 1448 exceeds 1250, so the typo box is used, giving a scale
                // of 0.001 and an ascent of 0.88.
                if (os2->sTypoAscender > 0 && typoHeight > 0.0f && lineHeight > typoHeight * 1.25f)
                {
                    lineHeight = typoHeight;
                    ascender = (float) os2->sTypoAscender;
                }
            }

            // A face with no positive height falls back to its em size, or to 1 unit, with the
            // ascent at 0.8 of that.
            if (lineHeight <= 0.0f)
            {
                lineHeight = face->units_per_EM > 0 ? (float) face->units_per_EM : 1.0f;
                ascender = lineHeight * 0.8f;
            }

            // scale turns font units into heights where ascent plus descent is 1; getDescent takes
            // whatever the ascent leaves.
            scale = 1.0f / lineHeight;
            ascent = ascender * scale;
        }

        ~Face()
        {
            // Freed under the shared lock like every FreeType call; the library stays alive at
            // least as long as this face, which holds a pointer to it.
            const LibraryLock sl (library->lock);
            FT_Done_Face (face);
        }

        static std::shared_ptr<Face> open (const std::shared_ptr<FontLibrary>& library, const juce::String& file, int index, const juce::String& family)
        {
            const LibraryLock sl (library->lock);
            FT_Face face = nullptr;

            if (FT_New_Face (library->library, file.toRawUTF8(), (FT_Long) index, &face) != 0 || face == nullptr)
                return {};

            // Faces that only have bitmaps are refused, because glyphs are always taken as
            // outlines.
            if ((face->face_flags & FT_FACE_FLAG_SCALABLE) == 0)
            {
                FT_Done_Face (face);
                return {};
            }

            FT_Select_Charmap (face, FT_ENCODING_UNICODE);
            return std::make_shared<Face> (library, face, family, file, index);
        }

        std::shared_ptr<FontLibrary> library;
        FT_Face face = nullptr;
        juce::String family, file;
        int index = 0;
        float scale = 1.0f;
        float ascent = 0.8f;

        JUCE_DECLARE_NON_COPYABLE (Face)
    };

    //==============================================================================
    /** Converts a FreeType outline into a path, y pointing down. */
    struct OutlineSink
    {
        juce::Path& path;
        float scale;
        bool open = false;

        juce::Point<float> point (const FT_Vector* v) const noexcept
        {
            // FreeType's y axis points up and the path's points down, so y is negated; scale
            // brings font units to the normalised height.
            return { (float) v->x * scale, -(float) v->y * scale };
        }

        static int moveTo (const FT_Vector* to, void* user)
        {
            auto& s = *static_cast<OutlineSink*> (user);

            // Starting a new contour first closes the previous one, so every contour ends closed;
            // loadGlyph closes the last one.
            if (s.open)
                s.path.closeSubPath();

            s.path.startNewSubPath (s.point (to));
            s.open = true;
            // Returning 0 lets FT_Outline_Decompose carry on; a non-zero value would stop it.
            return 0;
        }

        static int lineTo (const FT_Vector* to, void* user)
        {
            auto& s = *static_cast<OutlineSink*> (user);
            s.path.lineTo (s.point (to));
            return 0;
        }

        static int conicTo (const FT_Vector* control, const FT_Vector* to, void* user)
        {
            auto& s = *static_cast<OutlineSink*> (user);
            s.path.quadraticTo (s.point (control), s.point (to));
            return 0;
        }

        static int cubicTo (const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
        {
            auto& s = *static_cast<OutlineSink*> (user);
            s.path.cubicTo (s.point (c1), s.point (c2), s.point (to));
            return 0;
        }
    };

    //==============================================================================
    /** A face as one typeface uses it: with synthetic bold or slant when the
        request asks for a style the face does not have. */
    struct FaceUse
    {
        std::shared_ptr<Face> face;
        bool embolden = false;
        bool oblique = false;

        /** Loads the outline and advance of a glyph, normalised to a font height of 1. */
        bool loadGlyph (FT_UInt glyphIndex, juce::Path& path, float& advance) const
        {
            if (face == nullptr)
                return false;

            const LibraryLock sl (face->library->lock);
            auto* f = face->face;

            // FT_LOAD_NO_SCALE keeps coordinates and the advance in font units, which face->scale
            // then normalises; glyphs that are not outlines count as failed.
            if (FT_Load_Glyph (f, glyphIndex, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM | FT_LOAD_NO_HINTING) != 0
                || f->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
                return false;

            auto& outline = f->glyph->outline;
            auto horizontalAdvance = f->glyph->metrics.horiAdvance;

            if (embolden)
            {
                // Example: units_per_EM 2048 gives a strength of 85 units and 1000 gives 41
                // (integer division), while a tiny em still gets 1. The advance grows by the same
                // amount, so the thicker glyph keeps its spacing.
                const FT_Pos strength = juce::jmax ((FT_Pos) 1, (FT_Pos) f->units_per_EM / 24);
                FT_Outline_EmboldenXY (&outline, strength, strength);
                horizontalAdvance += strength;
            }

            if (oblique)
            {
                // FT_Matrix holds xx, xy, yx, yy in 16.16 fixed point; the xy term shifts x in
                // proportion to y, so the glyph leans while its height stays the same.
                FT_Matrix shear { 0x10000, 0x0366A, 0, 0x10000 };
                FT_Outline_Transform (&outline, &shear);
            }

            path.clear();
            OutlineSink sink { path, face->scale };
            FT_Outline_Funcs funcs {};
            funcs.move_to = &OutlineSink::moveTo;
            funcs.line_to = &OutlineSink::lineTo;
            funcs.conic_to = &OutlineSink::conicTo;
            funcs.cubic_to = &OutlineSink::cubicTo;

            // If decomposition fails, the path is left empty, but the glyph still counts as loaded
            // with its advance.
            if (FT_Outline_Decompose (&outline, &funcs, &sink) != 0)
                path.clear();
            else if (sink.open)
                path.closeSubPath();

            advance = (float) horizontalAdvance * face->scale;
            return true;
        }

        FT_UInt charIndex (juce::juce_wchar c) const
        {
            if (face == nullptr)
                return 0;

            const LibraryLock sl (face->library->lock);
            // 0 means the face has no glyph for c; a null face gives 0 as well.
            return FT_Get_Char_Index (face->face, (FT_ULong) c);
        }
    };

    //==============================================================================
    /** One face of the system's fallback list for a request, opened on first use. */
    struct FallbackEntry
    {
        juce::String file, family;
        int index = 0;
        // An owned copy, freed by the typeface, or by createTypeface when no typeface is made.
        FcCharSet* charset = nullptr;
        bool embolden = false;
        bool oblique = false;
        // Set on the first attempt whether or not the open works, so a failing file is not tried
        // again; use.face then stays null, and charIndex returns 0 for it.
        bool opened = false;
        FaceUse use;
    };

    //==============================================================================
    /** The system's names for the typefaces the resources name, and the
        language to match them for. */
    struct FamilyHint
    {
        const char* name;
        const char* alias;     // a second family to try, or nullptr
        const char* language;  // a language to match for, or nullptr
    };

    // A name not listed here is matched under its own name alone.
    const FamilyHint familyHints[] = {
        { "<Sans-Serif>", "sans-serif", nullptr },
        { "<Serif>", "serif", nullptr },
        { "<Monospaced>", "monospace", nullptr },
        { "Helvetica Neue", "Helvetica", nullptr },
        { "Heiti SC", nullptr, "zh-cn" },
        { "Heiti TC", nullptr, "zh-tw" },
        { "Microsoft YaHei", nullptr, "zh-cn" },
        { "AppleGothic Regular", nullptr, "ko" },
        { "AppleGothic", nullptr, "ko" },
        { "Malgun Gothic", nullptr, "ko" },
        { "Hiragino Maru Gothic Pro W4", nullptr, "ja" },
        { "Hiragino Maru Gothic Pro", nullptr, "ja" },
        { "MS UI Gothic", nullptr, "ja" },
    };

    const FamilyHint* findHint (const juce::String& name)
    {
        // Case is ignored, and the first entry that matches wins.
        for (auto& hint : familyHints)
            if (name.equalsIgnoreCase (hint.name))
                return &hint;

        return nullptr;
    }

    const FcChar8* fcString (const char* s) noexcept
    {
        return reinterpret_cast<const FcChar8*> (s);
    }

    juce::String patternString (FcPattern* pattern, const char* object)
    {
        FcChar8* value = nullptr;

        // Only the first value of the object is read.
        if (FcPatternGetString (pattern, object, 0, &value) == FcResultMatch && value != nullptr)
            return OutsideText::fromCString (reinterpret_cast<const char*> (value));

        return {};
    }

    int patternInt (FcPattern* pattern, const char* object, int fallback)
    {
        int value = 0;
        return FcPatternGetInteger (pattern, object, 0, &value) == FcResultMatch ? value : fallback;
    }

    // Starts at 1 because serial 0 keys the control-character blanks in borrowedIds, so no glyph
    // borrowed from a typeface can share their key.
    std::atomic<juce::uint64> nextTypefaceSerial { 1 };

    //==============================================================================
    class FontconfigTypeface : public juce::Typeface
    {
    public:
        FontconfigTypeface (const juce::String& typefaceName,
                            const juce::String& typefaceStyle,
                            bool isBold,
                            bool isItalic,
                            std::shared_ptr<FontLibrary> lib,
                            FaceUse primaryFace,
                            std::vector<FallbackEntry> fallbackFaces)
            : juce::Typeface (typefaceName, typefaceStyle),
              library (std::move (lib)),
              primary (std::move (primaryFace)),
              fallbacks (std::move (fallbackFaces)),
              bold (isBold),
              italic (isItalic)
        {
        }

        ~FontconfigTypeface() override
        {
            const LibraryLock sl (library->lock);

            for (auto& entry : fallbacks)
                if (entry.charset != nullptr)
                    FcCharSetDestroy (entry.charset);
        }

        //==============================================================================
        float getAscent() const override { return primary.face->ascent; }
        float getDescent() const override { return 1.0f - primary.face->ascent; }
        float getHeightToPointsFactor() const override { return primary.face->ascent; }

        float getStringWidth (const juce::String& text) override
        {
            juce::Array<int> glyphNumbers;
            juce::Array<float> offsets;
            getGlyphPositions (text, glyphNumbers, offsets);
            // xOffsets always holds the starting 0, so an empty text has a width of 0.
            return offsets.getLast();
        }

        void getGlyphPositions (const juce::String& text, juce::Array<int>& glyphNumbers, juce::Array<float>& xOffsets) override
        {
            // Looked up once per call, not once per character.
            const auto fallback = currentFallback();

            xOffsets.add (0.0f);
            float x = 0.0f;
            int previous = -1;

            for (auto t = text.getCharPointer(); ! t.isEmpty();)
            {
                const auto c = t.getAndAdvance();
                const int id = resolve (c, fallback.get());

                x += kerning (previous, id);
                // The start offset this glyph got from the previous step is moved by the kerning.
                // Example: the previous glyph ends at 10 and the kerning is -0.5, so this glyph
                // starts at 9.5 and the next at 9.5 plus this advance.
                xOffsets.getReference (xOffsets.size() - 1) = x;

                x += advanceOf (id);
                glyphNumbers.add (id);
                xOffsets.add (x);
                previous = id;
            }
        }

        bool getOutlineForGlyph (int glyphNumber, juce::Path& path) override
        {
            const juce::ScopedLock sl (lock);

            // Glyph numbers index only this typeface's own vector; a number never handed out here
            // draws nothing.
            if (! juce::isPositiveAndBelow (glyphNumber, (int) glyphs.size()))
                return false;

            path = glyphs[(size_t) glyphNumber].path;
            return true;
        }

        //==============================================================================
        /** The outline and advance of c from the matched face alone, for
            typefaces that use this one as their fallback. */
        bool getOwnGlyph (juce::juce_wchar c, juce::Path& path, float& advance, SystemFonts::GlyphSource& source)
        {
            const juce::ScopedLock sl (lock);
            // Only the matched face is asked, never this typeface's own fallbacks, so a typeface
            // that borrows from this one cannot be led back into borrowing.
            const int id = primaryGlyph (c);

            if (id < 0)
                return false;

            path = glyphs[(size_t) id].path;
            advance = glyphs[(size_t) id].advance;
            source = glyphs[(size_t) id].source;
            return true;
        }

        SystemFonts::GlyphSource describe (juce::juce_wchar c)
        {
            const auto fallback = currentFallback();
            const int id = resolve (c, fallback.get());

            const juce::ScopedLock sl (lock);
            // resolve always returns a number in range, ending at the missing-glyph box; a
            // character not seen before is added to the cache first.
            return glyphs[(size_t) id].source;
        }

    private:
        struct Glyph
        {
            juce::Path path;
            float advance = 0.0f;
            const Face* face = nullptr;  // for kerning; null for borrowed glyphs
            FT_UInt index = 0;
            SystemFonts::GlyphSource source;
        };

        std::shared_ptr<FontLibrary> library;
        FaceUse primary;
        std::vector<FallbackEntry> fallbacks;
        const bool bold, italic;
        // Each instance gets its own serial, which keys the glyphs it lends out.
        const juce::uint64 serial = nextTypefaceSerial++;

        juce::CriticalSection lock;
        // Only ever grows and entries are never replaced, so a glyph number keeps its outline for
        // the typeface's lifetime.
        std::vector<Glyph> glyphs;
        // Both maps also store -1 for characters their source lacks, so a miss is not looked up a
        // second time.
        std::map<juce::juce_wchar, int> primaryIds, systemIds;
        // Keyed by the lender's serial and the character, so the same character from different
        // fallback typefaces stays apart.
        std::map<std::pair<juce::uint64, juce::juce_wchar>, int> borrowedIds;
        int missingId = -1;

        //==============================================================================
        /** The framework's fallback typeface in this typeface's style, unless
            it is this one or none is set. */
        juce::ReferenceCountedObjectPtr<FontconfigTypeface> currentFallback()
        {
            const auto& fallbackName = juce::Font::getFallbackFontName();

            if (fallbackName.isEmpty())
                return {};

            int styleFlags = juce::Font::plain;

            if (bold)
                styleFlags |= juce::Font::bold;

            if (italic)
                styleFlags |= juce::Font::italic;

            auto typeface = juce::Font (fallbackName, 10.0f, styleFlags).getTypefacePtr();
            // Only a typeface of this kind can lend glyphs; a framework typeface of another kind,
            // or this one itself, yields none.
            auto* ours = dynamic_cast<FontconfigTypeface*> (typeface.get());

            if (ours == nullptr || ours == this)
                return {};

            return ours;
        }

        int addGlyph (Glyph glyph)
        {
            glyphs.push_back (std::move (glyph));
            // The vector index of the new glyph becomes its glyph number.
            return (int) glyphs.size() - 1;
        }

        Glyph makeGlyph (const FaceUse& use, FT_UInt index, bool& ok)
        {
            Glyph glyph;
            // ok is passed back rather than used here, so each caller decides whether to keep a
            // glyph that failed to load: missingGlyph keeps it, and the others drop it.
            ok = use.loadGlyph (index, glyph.path, glyph.advance);
            glyph.face = use.face.get();
            glyph.index = index;
            // Index 0 is the face's missing-glyph box, which is the only glyph that reports found
            // as false.
            glyph.source.found = index != 0;
            glyph.source.family = use.face->family;
            glyph.source.file = use.face->file;
            glyph.source.faceIndex = use.face->index;
            return glyph;
        }

        /** Lock held. The glyph of c in the matched face, or -1. */
        int primaryGlyph (juce::juce_wchar c)
        {
            const auto known = primaryIds.find (c);

            if (known != primaryIds.end())
                return known->second;

            int id = -1;

            // Index 0 means the face lacks the character; a failed load is cached as -1 just like
            // a miss.
            if (const auto index = primary.charIndex (c); index != 0)
            {
                bool ok = false;
                auto glyph = makeGlyph (primary, index, ok);

                if (ok)
                    id = addGlyph (std::move (glyph));
            }

            primaryIds[c] = id;
            return id;
        }

        /** Lock held. The glyph of c in the system's fallback faces, or -1. */
        int systemGlyph (juce::juce_wchar c)
        {
            const auto known = systemIds.find (c);

            if (known != systemIds.end())
                return known->second;

            int id = -1;

            for (auto& entry : fallbacks)
            {
                {
                    const LibraryLock sl (library->lock);

                    // Only the library lock is held for the character-set test, so a face file is
                    // opened only when its set claims c; Face::open takes the lock itself.
                    if (entry.charset == nullptr || ! FcCharSetHasChar (entry.charset, (FcChar32) c))
                        continue;
                }

                if (! entry.opened)
                {
                    entry.opened = true;
                    entry.use.face = Face::open (library, entry.file, entry.index, entry.family);
                    entry.use.embolden = entry.embolden;
                    entry.use.oblique = entry.oblique;
                }

                if (const auto index = entry.use.charIndex (c); index != 0)
                {
                    bool ok = false;
                    auto glyph = makeGlyph (entry.use, index, ok);

                    if (ok)
                    {
                        id = addGlyph (std::move (glyph));
                        // The first face in fontconfig's order that both maps c and loads it wins.
                        break;
                    }
                }
            }

            systemIds[c] = id;
            return id;
        }

        /** Lock held. A glyph borrowed from the fallback typeface. */
        int borrowedGlyph (const FontconfigTypeface& from, juce::juce_wchar c, Glyph glyph)
        {
            const auto key = std::make_pair (from.serial, c);
            const auto known = borrowedIds.find (key);

            if (known != borrowedIds.end())
                return known->second;

            // Borrowing the same character from the same lender again returns the cached number,
            // and the new copy is dropped.
            const int id = addGlyph (std::move (glyph));
            borrowedIds[key] = id;
            return id;
        }

        /** Lock held. The missing-glyph box of the matched face. */
        int missingGlyph()
        {
            if (missingId < 0)
            {
                bool ok = false;
                // The box is kept even if it fails to load, so a missing character always gets a
                // valid number.
                auto glyph = makeGlyph (primary, 0, ok);
                missingId = addGlyph (std::move (glyph));
            }

            return missingId;
        }

        /** Glyph number of c: from the matched face, else from the framework's
            fallback typeface, else from the system's fallback faces, else the
            missing-glyph box.  Control characters are blanks. */
        int resolve (juce::juce_wchar c, FontconfigTypeface* fallback)
        {
            {
                const juce::ScopedLock sl (lock);

                // Tab, line feed and the other codes below space take this path, even when the
                // face has glyphs for them.
                if (c < 0x20)
                {
                    // Serial 0 is never given to a typeface, so this key cannot clash with a
                    // borrowed glyph.
                    const auto key = std::make_pair (juce::uint64 { 0 }, c);
                    const auto known = borrowedIds.find (key);

                    if (known != borrowedIds.end())
                        return known->second;

                    // Line breaks and other control characters draw nothing,
                    // but take the room of a space, so that a line that ends
                    // in one still has a measurable extent.
                    Glyph blank;
                    // This may add the space glyph first; a face without a space leaves the blank
                    // with zero width.
                    const int space = primaryGlyph (' ');

                    if (space >= 0)
                        blank.advance = glyphs[(size_t) space].advance;

                    blank.source.found = true;
                    blank.source.family = primary.face->family;
                    blank.source.file = primary.face->file;
                    blank.source.faceIndex = primary.face->index;
                    const int id = addGlyph (std::move (blank));
                    borrowedIds[key] = id;
                    return id;
                }

                const int id = primaryGlyph (c);

                if (id >= 0)
                    return id;
            }

            // The fallback typeface locks itself; this one's lock is not held meanwhile.
            if (fallback != nullptr)
            {
                Glyph glyph;

                // getOwnGlyph takes the lender's lock, and this typeface's lock is taken again
                // only to store the copy, so no thread holds two typefaces' locks at once.
                if (fallback->getOwnGlyph (c, glyph.path, glyph.advance, glyph.source))
                {
                    const juce::ScopedLock sl (lock);
                    return borrowedGlyph (*fallback, c, std::move (glyph));
                }
            }

            const juce::ScopedLock sl (lock);
            const int id = systemGlyph (c);
            return id >= 0 ? id : missingGlyph();
        }

        float advanceOf (int id)
        {
            const juce::ScopedLock sl (lock);
            return glyphs[(size_t) id].advance;
        }

        float kerning (int left, int right)
        {
            // previous is -1 for the first character, which therefore gets no kerning.
            if (left < 0 || right < 0)
                return 0.0f;

            const juce::ScopedLock sl (lock);
            const auto& a = glyphs[(size_t) left];
            const auto& b = glyphs[(size_t) right];

            // Kerning is asked only between two glyphs of the same face; borrowed glyphs and
            // blanks have no face, so they never kern.
            if (a.face == nullptr || a.face != b.face || ! FT_HAS_KERNING (a.face->face))
                return 0.0f;

            // The typeface lock is taken before the library lock, the same order as in loadGlyph
            // under primaryGlyph and systemGlyph.
            const LibraryLock fl (library->lock);
            FT_Vector delta {};

            // Unscaled kerning is in font units and is normalised by the face's scale, like the
            // advances.
            if (FT_Get_Kerning (a.face->face, a.index, b.index, FT_KERNING_UNSCALED, &delta) != 0)
                return 0.0f;

            return (float) delta.x * a.face->scale;
        }

        JUCE_DECLARE_NON_COPYABLE (FontconfigTypeface)
    };

    //==============================================================================
    /** The default look and feel while SystemFonts is installed: typefaces
        come from the system's font configuration.  Each name and style gets
        one typeface for the whole time, so that glyph numbers stay valid. */
    class SystemFontLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override
        {
            // Example: a bold, non-italic "Serif" gives the key "Serif\n10".
            const auto key = font.getTypefaceName()
                             + (font.isBold() ? "\n1" : "\n0")
                             + (font.isItalic() ? "1" : "0");

            const juce::ScopedLock sl (lock);
            const auto known = typefaces.find (key);

            if (known != typefaces.end())
                return known->second;

            auto typeface = SystemFonts::createTypeface (font);

            // A font the system cannot supply is not cached, so it is tried again on the next
            // request; the base look and feel answers in the meantime.
            if (typeface == nullptr)
                return juce::LookAndFeel_V4::getTypefaceForFont (font);

            // Kept for the look and feel's whole life, so every glyph number handed out with a
            // typeface keeps meaning the same outline.
            typefaces[key] = typeface;
            return typeface;
        }

    private:
        juce::CriticalSection lock;
        std::map<juce::String, juce::Typeface::Ptr> typefaces;
    };
}

//==============================================================================
namespace
{
    /** The installed look and feel.  It stays for the rest of the process
        and is removed when the framework shuts down. */
    class Installation : private juce::DeletedAtShutdown
    {
    public:
        Installation()
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            // Typefaces cached before the install are dropped, so the next lookups go through this
            // look and feel.
            juce::Typeface::clearTypefaceCache();
        }

        ~Installation() override
        {
            // The default is reset only if it is still this one, leaving any look and feel set
            // later in place.
            if (&juce::LookAndFeel::getDefaultLookAndFeel() == &lookAndFeel)
                juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

            juce::Typeface::clearTypefaceCache();
            // Cleared so that a later ensure can install again.
            instance = nullptr;
        }

        static void ensure()
        {
            // A second SystemFonts does not install a second look and feel.
            if (instance == nullptr)
            {
                // The desktop and the typeface and glyph caches must outlive
                // the installation, which uses them when it is removed at
                // shutdown: made first, they are deleted after it.
                juce::Desktop::getInstance();
                juce::Typeface::clearTypefaceCache();
                instance = new Installation();
            }
        }

    private:
        SystemFontLookAndFeel lookAndFeel;
        static Installation* instance;
    };

    Installation* Installation::instance = nullptr;
}

SystemFonts::SystemFonts()
{
    // Installing changes framework-wide defaults, which the assertion limits to the message
    // thread.
    JUCE_ASSERT_MESSAGE_THREAD
    Installation::ensure();
}

SystemFonts::~SystemFonts() = default;

juce::Typeface::Ptr SystemFonts::createTypeface (const juce::Font& font)
{
    auto library = FontLibrary::get();

    if (! library->isUsable())
        return {};

    auto name = font.getTypefaceName().trim();

    // A blank name asks for the framework's default sans-serif name.
    if (name.isEmpty())
        name = juce::Font::getDefaultSansSerifFontName();

    const bool isBold = font.isBold();
    const bool isItalic = font.isItalic();
    const auto* hint = findHint (name);

    // Held until the function returns, including across Face::open, which takes the recursive lock
    // again.
    const LibraryLock sl (library->lock);

    auto* pattern = FcPatternCreate();

    if (pattern == nullptr)
        return {};

    // The name itself comes first, so that a system that has the named
    // family uses it; the hint only steers the choice among the others.
    if (hint == nullptr || hint->alias == nullptr || ! name.startsWithChar ('<'))
        FcPatternAddString (pattern, FC_FAMILY, fcString (name.toRawUTF8()));

    // Example: "Helvetica Neue" adds itself and then "Helvetica"; "<Serif>" adds only "serif",
    // because a bracketed name is not a family; "Heiti SC" adds itself and the language zh-cn.
    if (hint != nullptr && hint->alias != nullptr)
        FcPatternAddString (pattern, FC_FAMILY, fcString (hint->alias));

    if (hint != nullptr && hint->language != nullptr)
        FcPatternAddString (pattern, FC_LANG, fcString (hint->language));

    FcPatternAddInteger (pattern, FC_WEIGHT, isBold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger (pattern, FC_SLANT, isItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool (pattern, FC_SCALABLE, FcTrue);

    // Configuration substitution and then default substitution complete the pattern before
    // sorting.
    FcConfigSubstitute (library->config, pattern, FcMatchPattern);
    FcDefaultSubstitute (pattern);

    FcResult result = FcResultNoMatch;
    // With trim set, fontconfig leaves out fonts that add no characters to those ranked before
    // them.
    auto* sorted = FcFontSort (library->config, pattern, FcTrue, nullptr, &result);
    FcPatternDestroy (pattern);

    if (sorted == nullptr)
        return {};

    FaceUse primary;
    std::vector<FallbackEntry> fallbacks;

    for (int i = 0; i < sorted->nfont; ++i)
    {
        auto* candidate = sorted->fonts[i];
        FcBool outline = FcFalse;

        // A candidate that states it has no outlines is skipped; one that does not say is tried.
        if (FcPatternGetBool (candidate, FC_OUTLINE, 0, &outline) == FcResultMatch && outline == FcFalse)
            continue;

        FallbackEntry entry;
        entry.file = patternString (candidate, FC_FILE);
        entry.family = patternString (candidate, FC_FAMILY);
        entry.index = patternInt (candidate, FC_INDEX, 0);
        // Synthetic bold is used when bold is asked for and the candidate is lighter than
        // demibold, and a synthetic slant when italic is asked for and the candidate is upright; a
        // candidate that does not state its weight or slant counts as regular and upright.
        entry.embolden = isBold && patternInt (candidate, FC_WEIGHT, FC_WEIGHT_REGULAR) < FC_WEIGHT_DEMIBOLD;
        entry.oblique = isItalic && patternInt (candidate, FC_SLANT, FC_SLANT_ROMAN) == FC_SLANT_ROMAN;

        if (entry.file.isEmpty())
            continue;

        // The first candidate that opens becomes primary and is not kept as a fallback. One that
        // fails to open is still considered as a fallback, and the next candidate is tried as
        // primary.
        if (primary.face == nullptr)
        {
            primary.face = Face::open (library, entry.file, entry.index, entry.family);
            primary.embolden = entry.embolden;
            primary.oblique = entry.oblique;

            if (primary.face != nullptr)
                continue;
        }

        FcCharSet* charset = nullptr;

        if (FcPatternGetCharSet (candidate, FC_CHARSET, 0, &charset) == FcResultMatch && charset != nullptr)
        {
            // Copied because the sorted set, which owns the original, is destroyed below.
            entry.charset = FcCharSetCopy (charset);
            fallbacks.push_back (std::move (entry));
        }
    }

    FcFontSetDestroy (sorted);

    if (primary.face == nullptr)
    {
        for (auto& entry : fallbacks)
            if (entry.charset != nullptr)
                FcCharSetDestroy (entry.charset);

        return {};
    }

    // The typeface keeps the name exactly as asked, untrimmed.
    return new FontconfigTypeface (font.getTypefaceName(),
                                   font.getTypefaceStyle(),
                                   isBold,
                                   isItalic,
                                   library,
                                   std::move (primary),
                                   std::move (fallbacks));
}

SystemFonts::GlyphSource SystemFonts::describeGlyph (const juce::Font& font, juce::juce_wchar c)
{
    auto typeface = font.getTypefacePtr();

    // Typefaces of any other kind give a default GlyphSource.
    if (auto* ours = dynamic_cast<FontconfigTypeface*> (typeface.get()))
        return ours->describe (c);

    return {};
}
