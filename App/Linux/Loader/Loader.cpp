/*
 * Holds the built-in texts and images as two lazily made singletons. TxtLoader's constructor
 * parses the language resource twice, once for typefaces and once for language names.
 * createInstance then picks the starting language through chkLocale and matchLanguage, and
 * setLocale parses that language's string resource from ptextList. ImageLoader decodes every entry
 * of pimageList once through the framework's image cache. Getters check their index and return the
 * shared empty string or nullptr when it is out of range.
 */
#include "Loader.h"

#include "Binary.h"
#include "OutsideText.h"
#include "Table.h"

// Length of the language resource (typefaces and language names).
static const int32_t language_txt_length = 517;

//==============================================================================
TxtLoader* TxtLoader::m_pinstance = nullptr;

TxtLoader::TxtLoader()
{
    // Both calls read the same resource; only the section flag differs, so the typefaces and the
    // names land in parallel arrays indexed by language.
    Load (&language_txt_pointer, &language_txt_length, FLG_FONT_MAC, m_font, numLanguages);
    Load (&language_txt_pointer, &language_txt_length, FLG_LANG, m_lang, numLanguages);
}

TxtLoader::~TxtLoader() = default;

void TxtLoader::createInstance()
{
    // A second call returns at once, so it cannot reset a language the user has since chosen.
    if (m_pinstance != nullptr)
        return;

    m_pinstance = new TxtLoader();
    // m_locale starts at 0xFFFFFFFF, so even a result of 0 differs from it and makes setLocale
    // load the strings.
    m_pinstance->setLocale (m_pinstance->chkLocale());
}

TxtLoader* TxtLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();

    return m_pinstance;
}

void TxtLoader::releaseInstance()
{
    // After release, the next getInstance builds a fresh instance and picks the language again.
    delete m_pinstance;
    m_pinstance = nullptr;
}

//==============================================================================
uint32_t TxtLoader::chkLocale()
{
    return chkLocale (LocaleEnvironment::fromProcess());
}

uint32_t TxtLoader::chkLocale (const LocaleEnvironment& environment)
{
    // Every language is marked offered before matching; the matching below does not depend on
    // these flags.
    for (auto& offered : m_isLocale)
        offered = true;

    return matchLanguage (preferredLanguages (environment));
}

uint32_t TxtLoader::matchLanguage (const std::vector<std::string>& identifiers)
{
    static constexpr size_t maxIdentifierLength = 15;

    auto lower = [] (char c)
    { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; };
    auto isLetter = [] (char c)
    { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };

    for (const auto& identifier : identifiers)
    {
        // Empty or overlong identifiers are skipped, and the next preference is tried.
        if (identifier.empty() || identifier.size() > maxIdentifierLength)
            continue;

        for (uint32_t i = 0; i < static_cast<uint32_t> (langListSize); ++i)
        {
            const auto code = plangList[i].code.toStdString();

            // An identifier shorter than the code cannot start with it.
            if (identifier.size() < code.size())
                continue;

            bool matches = true;
            // The code is compared as a prefix, ignoring case: with a code "pt", "PT_br" matches
            // and '_' then passes the letter check below.
            for (size_t k = 0; matches && k < code.size(); ++k)
                matches = lower (identifier[k]) == lower (code[k]);

            // The code must be the whole language part: "kok" is not "ko".
            if (matches && identifier.size() > code.size() && isLetter (identifier[code.size()]))
                matches = false;

            if (matches)
                return i;
        }
    }

    // The first preference with a match wins, and table order decides within one identifier.
    return 0;
}

void TxtLoader::setLocale (uint32_t index)
{
    // Repeating the current index does not parse again; an out-of-range index keeps the previous
    // language and strings.
    if (index == m_locale || index >= static_cast<uint32_t> (numLanguages))
        return;

    m_locale = index;
    // The string array is not cleared first, so a string the new resource lacks keeps the previous
    // language's text.
    Load (index, FLG_STR, m_string, numStrings);
}

uint32_t TxtLoader::getLocale() const
{
    return m_locale;
}

bool TxtLoader::isLocale (int index) const
{
    return index >= 0 && index < numLanguages && m_isLocale[index];
}

const juce::String& TxtLoader::getFont() const
{
    // Before the first setLocale, m_locale is 0xFFFFFFFF, which fails this test and gives the
    // empty string.
    return m_locale < static_cast<uint32_t> (numLanguages) ? m_font[m_locale] : m_empty;
}

const juce::String& TxtLoader::getFont (int index) const
{
    return index >= 0 && index < numLanguages ? m_font[index] : m_empty;
}

const juce::String& TxtLoader::getLang (int index) const
{
    return index >= 0 && index < numLanguages ? m_lang[index] : m_empty;
}

const juce::String& TxtLoader::getString (int index) const
{
    return index >= 0 && index < numStrings ? m_string[index] : m_empty;
}

//==============================================================================
void TxtLoader::Load (const char* const* resource, const int32_t* length, FlgTable section, juce::String* out, int max)
{
    // Any missing pointer or a non-positive length leaves out untouched.
    if (resource == nullptr || *resource == nullptr || length == nullptr || *length <= 0 || out == nullptr)
        return;

    TxtParser::parse (*resource,
                      static_cast<size_t> (*length),
                      section,
                      max,
                      [out] (int index, const char* value, size_t valueLength)
                      {
        out[index] = OutsideText::toString (value, valueLength);
    });
}

void TxtLoader::Load (uint32_t index, FlgTable section, juce::String* out, int max)
{
    // A language with no entry in the text table loads nothing, leaving the strings as they were.
    if (index >= static_cast<uint32_t> (textListSize))
        return;

    Load (ptextList[index].pointer, ptextList[index].length, section, out, max);
}

void TxtLoader::Read (const char* line, char* out, size_t outSize)
{
    TxtParser::readValue (line, out, outSize);
}

//==============================================================================
ImageLoader* ImageLoader::m_pinstance = nullptr;

ImageLoader::ImageLoader()
{
    // Each slot is filled, with nullptr when decoding fails.
    for (uint32_t i = 0; i < static_cast<uint32_t> (numImages); ++i)
        Load (i, &m_image[i]);
}

ImageLoader::~ImageLoader()
{
    // Dropping our reference hands the image back to the framework's image
    // cache, which frees it once nobody else uses it.
    for (auto*& image : m_image)
    {
        delete image;
        image = nullptr;
    }
}

void ImageLoader::createInstance()
{
    if (m_pinstance == nullptr)
        m_pinstance = new ImageLoader();
}

ImageLoader* ImageLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();

    return m_pinstance;
}

void ImageLoader::releaseInstance()
{
    delete m_pinstance;
    m_pinstance = nullptr;
}

juce::Image* ImageLoader::getImage (uint32_t index) const
{
    return index < static_cast<uint32_t> (numImages) ? m_image[index] : nullptr;
}

void ImageLoader::Load (uint32_t index, juce::Image** out)
{
    if (out == nullptr)
        return;

    *out = nullptr;

    if (index >= static_cast<uint32_t> (imageListSize))
        return;

    const auto& entry = pimageList[index];

    if (entry.pointer == nullptr || *entry.pointer == nullptr || entry.length == nullptr || *entry.length <= 0)
        return;

    // The cached image is shared; the new Image below references the same pixel data rather than
    // copying it.
    auto image = juce::ImageCache::getFromMemory (*entry.pointer, *entry.length);

    // An invalid image leaves the slot null, which getImage passes on.
    if (image.isValid())
        *out = new juce::Image (image);
}
