/*
    The built-in texts and images.

    TxtLoader parses the built-in text resources: the twelve language names and
    typefaces once, and the 24 strings of the current language whenever the
    language changes.  It also chooses the starting language from the user's
    preferred languages.

    ImageLoader decodes the built-in images once and hands them out by index.

    Both are singletons that live from createInstance() (or the first
    getInstance()) to releaseInstance().  They are used on the message thread;
    the transfer thread only reads strings 1 and 2, which never change while
    it runs.  Nothing here throws: an index out of range gives the empty string
    or a null image.
*/
#pragma once

#include <cstddef>
#include <cstdint>

#include <juce_graphics/juce_graphics.h>

#include "PreferredLanguages.h"
#include "TxtParser.h" // FlgTable: FLG_NONE, FLG_FONT_MAC, FLG_LANG, FLG_STR

//==============================================================================
class TxtLoader
{
public:
    static constexpr int numLanguages = 12;
    static constexpr int numStrings = 24;

    virtual ~TxtLoader();

    /** Creates the instance (which loads the typefaces and language names) and
        selects the starting language.  Does nothing when it exists already. */
    static void createInstance();

    /** The instance, created first when there is none. */
    static TxtLoader* getInstance();

    /** Destroys the instance, if any. */
    static void releaseInstance();

    //==============================================================================
    /** Marks all twelve languages offered and returns the index of the starting
        language, taken from the process's locale environment (LANGUAGE, then
        LC_ALL / LC_MESSAGES / LANG).  English (0) when nothing matches. */
    uint32_t chkLocale();

    /** The same, for a given locale environment. */
    uint32_t chkLocale (const LocaleEnvironment& environment);

    /** Makes index (0-11) the current language and loads its strings; does
        nothing when index is already current.  Other indices are ignored. */
    void setLocale (uint32_t index);

    /** The current language index; 0xFFFFFFFF before the first setLocale. */
    uint32_t getLocale() const;

    /** True when language index (0-11) is offered in the language box. */
    bool isLocale (int index) const;

    /** Typeface of the current language, or the empty string before a language is set. */
    const juce::String& getFont() const;

    /** Typeface of language index (0-11), else the empty string. */
    const juce::String& getFont (int index) const;

    /** Own name of language index (0-11), else the empty string. */
    const juce::String& getLang (int index) const;

    /** String index (0-23) of the current language, else the empty string. */
    const juce::String& getString (int index) const;

    //==============================================================================
    /** Parses a text resource (the address of its data pointer and of its length
        in bytes) and assigns the entries of the wanted section to out[0], out[1],
        ... up to max entries.  Entries the resource lacks leave out unchanged;
        a null or negative-length resource loads nothing. */
    static void Load (const char* const* resource, const int32_t* length, FlgTable section, juce::String* out, int max);

    /** The same for the string resource of language index (0-11). */
    static void Load (uint32_t index, FlgTable section, juce::String* out, int max);

    /** Extracts the quoted value of one entry line (NUL-terminated) into out,
        ending it with a NUL; never writes more than outSize bytes.  The value
        is never longer than the line, so a buffer of the line's size suffices. */
    static void Read (const char* line, char* out, size_t outSize = TxtParser::lineBufferSize);

    /** The language index whose code the identifier starts with (case-insensitive,
        table order), for the first identifier of the list that has one; 0
        (English) when none has.  Identifiers longer than 15 characters, and a
        code followed by more letters (e.g. "kok" is not "ko"), match nothing. */
    static uint32_t matchLanguage (const std::vector<std::string>& identifiers);

private:
    TxtLoader();

    static TxtLoader* m_pinstance;

    uint32_t m_locale = 0xFFFFFFFF;
    juce::String m_empty;
    bool m_isLocale[numLanguages] {};
    juce::String m_font[numLanguages];
    juce::String m_lang[numLanguages];
    juce::String m_string[numStrings];

    JUCE_DECLARE_NON_COPYABLE (TxtLoader)
};

//==============================================================================
class ImageLoader
{
public:
    static constexpr int numImages = 1;

    virtual ~ImageLoader();

    /** Creates the instance, which decodes every built-in image.  Does nothing
        when it exists already. */
    static void createInstance();

    /** The instance, created first when there is none. */
    static ImageLoader* getInstance();

    /** Destroys the instance, if any. */
    static void releaseInstance();

    /** Image index (0: the warning icon), or nullptr for any other index or when
        the image could not be decoded.  The loader keeps ownership. */
    juce::Image* getImage (uint32_t index) const;

    /** Decodes built-in image index into a new image stored in *out, or stores
        nullptr when index is out of range or the bytes cannot be decoded. */
    static void Load (uint32_t index, juce::Image** out);

private:
    ImageLoader();

    static ImageLoader* m_pinstance;

    juce::Image* m_image[numImages] {};

    JUCE_DECLARE_NON_COPYABLE (ImageLoader)
};
