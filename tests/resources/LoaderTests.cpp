/*
    The text and image loaders as the panel uses them: singletons, getters,
    language changes and the starting language from the locale environment.
*/
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Loader.h"
#include "Table.h"

namespace
{
// Sets the four locale variables for one scope (unset when not given) and
// restores what was there before.
class ScopedLocaleEnvironment
{
public:
    // Saves the current values of all four variables before overwriting any of them, so the
    // destructor can restore them. An empty field in LocaleEnvironment means the variable is
    // unset.
    explicit ScopedLocaleEnvironment (const LocaleEnvironment& environment)
    {
        for (size_t i = 0; i < names.size(); ++i)
        {
            // getenv gives null for an unset variable; its slot stays empty, and the destructor
            // then unsets the variable rather than setting it to an empty value.
            if (const char* old = std::getenv (names[i]))
                saved[i] = std::string (old);
        }

        apply (names[0], environment.language);
        apply (names[1], environment.lcAll);
        apply (names[2], environment.lcMessages);
        apply (names[3], environment.lang);
    }

    // Puts each variable back as it was, either reset to its saved value or removed, so one test's
    // locale never reaches the next.
    ~ScopedLocaleEnvironment()
    {
        for (size_t i = 0; i < names.size(); ++i)
        {
            if (saved[i].has_value())
                setenv (names[i], saved[i]->c_str(), 1);
            else
                unsetenv (names[i]);
        }
    }

private:
    // Unsets instead of setting an empty string, because the tests use an empty field to stand for
    // an absent variable.
    static void apply (const char* name, const std::string& value)
    {
        if (value.empty())
            unsetenv (name);
        else
            setenv (name, value.c_str(), 1);
    }

    // The order must follow the fields applied in the constructor: LANGUAGE, LC_ALL, LC_MESSAGES,
    // LANG.
    const std::array<const char*, 4> names { { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" } };
    std::array<std::optional<std::string>, 4> saved;
};

// Releases both singletons before and after each test, so the next getInstance or createInstance
// builds a fresh loader that picks its language from that test's environment.
class Loaders : public testing::Test
{
protected:
    void SetUp() override
    {
        TxtLoader::releaseInstance();
        ImageLoader::releaseInstance();
    }

    void TearDown() override
    {
        ImageLoader::releaseInstance();
        TxtLoader::releaseInstance();
    }
};
} // namespace

//==============================================================================
TEST_F (Loaders, CreateInstanceTwiceKeepsOneInstance)
{
    TxtLoader::createInstance();
    auto* text = TxtLoader::getInstance();
    TxtLoader::createInstance();
    EXPECT_EQ (TxtLoader::getInstance(), text);

    ImageLoader::createInstance();
    auto* image = ImageLoader::getInstance();
    ImageLoader::createInstance();
    EXPECT_EQ (ImageLoader::getInstance(), image);

    TxtLoader::releaseInstance();
    TxtLoader::releaseInstance(); // harmless when there is none
    ImageLoader::releaseInstance();
    ImageLoader::releaseInstance();
}

TEST_F (Loaders, GetInstanceCreatesAndChoosesALanguage)
{
    // With "de" first in LANGUAGE, the loader starts at index 2 and string 3 is German.
    const ScopedLocaleEnvironment environment ({ "de", "", "", "" });

    auto* loader = TxtLoader::getInstance();
    ASSERT_NE (loader, nullptr);
    EXPECT_EQ (loader->getLocale(), 2u);
    EXPECT_EQ (loader->getString (3), "Aktualisierungsprogramm");

    auto* images = ImageLoader::getInstance();
    ASSERT_NE (images, nullptr);
    EXPECT_NE (images->getImage (0), nullptr);
}

TEST_F (Loaders, StartsInEnglishWithoutPreferences)
{
    // All four variables are unset, so no language is preferred and the loader falls back to index
    // 0.
    const ScopedLocaleEnvironment environment ({});

    TxtLoader::createInstance();
    auto* loader = TxtLoader::getInstance();

    EXPECT_EQ (loader->getLocale(), 0u);
    EXPECT_EQ (loader->getFont(), "Arial");
    EXPECT_EQ (loader->getString (3), "Updater Program");

    // Together with the two checks below, this bounds the valid indices to 0 through numLanguages
    // - 1, which is 0 through 11.
    for (int i = 0; i < TxtLoader::numLanguages; ++i)
        EXPECT_TRUE (loader->isLocale (i)) << i;
    EXPECT_FALSE (loader->isLocale (12));
    EXPECT_FALSE (loader->isLocale (-1));
}

TEST_F (Loaders, StartsInJapaneseWhenPreferredBeforeEnglish)
{
    // LANGUAGE is a preference list checked in order, so "ja" wins over both its own "en" and the
    // English LANG.
    const ScopedLocaleEnvironment environment ({ "ja:en", "", "", "en_US.UTF-8" });

    TxtLoader::createInstance();
    auto* loader = TxtLoader::getInstance();

    EXPECT_EQ (loader->getLocale(), 11u);
    EXPECT_EQ (loader->getFont(), "Hiragino Maru Gothic Pro W4");
    EXPECT_EQ (loader->getString (10).toStdString(), "更新ファイルにエラーがあります。");
    EXPECT_EQ (loader->getLang (11).toStdString(), "日本語");
}

TEST_F (Loaders, OutOfRangeIndicesGiveTheEmptyString)
{
    auto* loader = TxtLoader::getInstance();

    // 24 is one past the last string and 12 is one past the last language; both give an empty
    // string instead of failing.
    EXPECT_TRUE (loader->getString (24).isEmpty());
    EXPECT_TRUE (loader->getString (-1).isEmpty());
    EXPECT_TRUE (loader->getLang (12).isEmpty());
    EXPECT_TRUE (loader->getLang (-1).isEmpty());
    EXPECT_TRUE (loader->getFont (12).isEmpty());
    EXPECT_TRUE (loader->getFont (-1).isEmpty());

    // The Windows typefaces never reach the table.
    EXPECT_EQ (loader->getFont (8), "Heiti SC");
    EXPECT_EQ (loader->getFont (10), "AppleGothic Regular");
}

TEST_F (Loaders, SetLocaleLoadsTheNewLanguageOnly)
{
    const ScopedLocaleEnvironment environment ({ "en", "", "", "" });
    auto* loader = TxtLoader::getInstance();
    ASSERT_EQ (loader->getLocale(), 0u);

    loader->setLocale (6);
    EXPECT_EQ (loader->getLocale(), 6u);
    EXPECT_EQ (loader->getString (3).toStdString(), "Программа обновления");
    EXPECT_EQ (loader->getString (1), "VRQ");
    EXPECT_EQ (loader->getString (2), "VRQ-4700PZW");
    EXPECT_EQ (loader->getFont(), "Helvetica Neue");

    // The same index again reloads nothing: the stored strings keep their
    // very buffers, which a reload would replace.
    std::vector<const char*> buffers;
    for (int i = 0; i < TxtLoader::numStrings; ++i)
        buffers.push_back (loader->getString (i).toRawUTF8());

    loader->setLocale (6);
    for (int i = 0; i < TxtLoader::numStrings; ++i)
        EXPECT_EQ (loader->getString (i).toRawUTF8(), buffers[static_cast<size_t> (i)]) << i;

    // ... whereas a change does replace them.
    loader->setLocale (7);
    EXPECT_NE (loader->getString (3).toRawUTF8(), buffers[3]);
    EXPECT_EQ (loader->getString (3).toStdString(), "Programa de Atualização");

    // Indices beyond the table are ignored.
    loader->setLocale (12);
    // 0xFFFFFFFF is far beyond the table and is ignored like 12, so the language stays at 7.
    loader->setLocale (0xFFFFFFFF);
    EXPECT_EQ (loader->getLocale(), 7u);
}

TEST_F (Loaders, StartingLanguageFromTheLocaleEnvironment)
{
    struct Case
    {
        LocaleEnvironment environment; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
        uint32_t expected;
    };

    // Traced rules: LANGUAGE entries are tried in order, then the locale from LC_ALL, LC_MESSAGES,
    // then LANG, whichever is set first. C and POSIX name no language and give 0. Chinese with TW,
    // HK, MO or Hant gives 9, any other Chinese 8, ignoring case. Example: "sv:de:en" skips "sv",
    // which is not offered, and stops at "de", index 2.
    const std::vector<Case> cases = {
        { {}, 0 },
        { { "sv:de:en", "", "", "" }, 2 },
        { { "", "", "", "pt_BR.UTF-8" }, 7 },
        { { "zh_TW", "", "", "" }, 9 },
        { { "", "C", "", "" }, 0 },
        { { "", "C.UTF-8", "", "de_DE.UTF-8" }, 0 }, // LC_ALL decides, and names no language
        { { "", "POSIX", "", "" }, 0 },
        { { "", "", "", "nl_BE.UTF-8" }, 5 },
        { { "ja:en", "", "", "" }, 11 },
        { { "en_GB:de", "", "", "" }, 0 },
        { { "", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8" }, 1 },
        { { "", "", "ru_RU.UTF-8", "de_DE.UTF-8" }, 6 },
        { { "sv", "", "", "it_IT.UTF-8" }, 4 }, // LANGUAGE has nothing we offer; the locale has
        { { ":::", "", "", "es_ES" }, 3 },
        { { "", "", "", "ko_KR.eucKR" }, 10 },
        { { "", "", "", "de_DE@euro" }, 2 },
        { { "zh_CN.UTF-8", "", "", "" }, 8 },
        { { "zh", "", "", "" }, 8 },
        { { "zh_SG", "", "", "" }, 8 },
        { { "zh_HK.UTF-8", "", "", "" }, 9 },
        { { "zh_MO", "", "", "" }, 9 },
        { { "zh_Hant_TW", "", "", "" }, 9 },
        { { "zh-Hant", "", "", "" }, 9 },
        { { "zh_Hans_HK", "", "", "" }, 8 },
        { { "ZH_tw", "", "", "" }, 9 },
        { { "kok_IN:ja", "", "", "" }, 11 }, // "kok" is not Korean
        { { "pt_BR_verylongvariant", "", "", "de" }, 2 }, // over 15 characters: no match
        { { "", "", "", "/etc/passwd" }, 0 },
    };

    // chkLocale works on the LocaleEnvironment it is given, not on the process environment, so no
    // ScopedLocaleEnvironment is needed here.
    auto* loader = TxtLoader::getInstance();

    for (const auto& c : cases)
    {
        const auto& e = c.environment;
        EXPECT_EQ (loader->chkLocale (e), c.expected)
            << "LANGUAGE=" << e.language << " LC_ALL=" << e.lcAll << " LC_MESSAGES=" << e.lcMessages << " LANG=" << e.lang;
    }
}

TEST (PreferredLanguages, CanonicalIdentifiers)
{
    struct Case
    {
        const char* posix;
        const char* canonical;
    };

    // Codeset and modifier are stripped and the language is lowercased. Chinese gains a script:
    // Hant for TW, Hans otherwise or when the script is named. C, POSIX, the empty string and
    // entries that are not a language code give "".
    const std::vector<Case> cases = {
        { "ja_JP.UTF-8", "ja_JP" },
        { "de_DE@euro", "de_DE" },
        { "sr_RS.UTF-8@latin", "sr_RS" },
        { "EN_us", "en_us" },
        { "en", "en" },
        { "zh_TW.Big5", "zh-Hant_TW" },
        { "zh_CN", "zh-Hans_CN" },
        { "zh", "zh-Hans" },
        { "zh_Hant", "zh-Hant" },
        { "zh_Hans_SG", "zh-Hans_SG" },
        { "C", "" },
        { "C.UTF-8", "" },
        { "POSIX", "" },
        { "", "" },
        { "1234", "" },
        { "x", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (canonicalLocale (c.posix), c.canonical) << c.posix;

    // LANGUAGE entries come first in order, with "C" dropped. LC_MESSAGES then adds "it_IT", and
    // because it is set, LANG ("es_ES") is not consulted.
    EXPECT_EQ (preferredLanguages ({ "fr:C:de_AT", "", "it_IT.UTF-8", "es_ES" }),
               (std::vector<std::string> { "fr", "de_AT", "it_IT" }));
}

TEST (TextTables, LanguageCodesAndResourcesAreInLanguageOrder)
{
    // The index of each code is the language index used throughout, and it must line up with
    // ptextList.
    const std::vector<std::string> codes = { "en", "fr", "de", "es", "it", "nl", "ru", "pt", "zh-Hans", "zh-Hant", "ko", "ja" };

    ASSERT_EQ (static_cast<size_t> (langListSize), codes.size());
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ (plangList[i].code.toStdString(), codes[i]);

    // Index 6 is Russian, with the same length that textResources records for russian.txt.
    EXPECT_EQ (*ptextList[6].length, 1483);
    EXPECT_EQ (plangList[6].code, "ru");
}

//==============================================================================
TEST_F (Loaders, TheWarningIconIsDecoded)
{
    ImageLoader::createInstance();
    auto* loader = ImageLoader::getInstance();

    auto* icon = loader->getImage (0);
    ASSERT_NE (icon, nullptr);
    EXPECT_EQ (icon->getWidth(), 56);
    EXPECT_EQ (icon->getHeight(), 55);
    EXPECT_TRUE (icon->hasAlphaChannel());

    EXPECT_EQ (loader->getImage (1), nullptr);
    EXPECT_EQ (loader->getImage (0xFFFFFFFF), nullptr);

    // Transparent corners, a yellow face, a black mark, soft edges.
    EXPECT_EQ (icon->getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (icon->getPixelAt (55, 54).getAlpha(), 0);
    EXPECT_EQ (icon->getPixelAt (0, 54).getAlpha(), 0);
    EXPECT_EQ (icon->getPixelAt (16, 46), juce::Colour (0xE1, 0xD0, 0x40));
    EXPECT_EQ (icon->getPixelAt (28, 27), juce::Colours::black);
    EXPECT_EQ (icon->getPixelAt (28, 43), juce::Colours::black);

    // Counts pixels with partial alpha; finding at least one shows the decoded image keeps the
    // icon's soft edges rather than hard on-off alpha.
    int partlyCovered = 0;
    for (int y = 0; y < icon->getHeight(); ++y)
        for (int x = 0; x < icon->getWidth(); ++x)
            if (auto alpha = icon->getPixelAt (x, y).getAlpha(); alpha > 0 && alpha < 255)
                ++partlyCovered;
    EXPECT_GT (partlyCovered, 0);
}

TEST (ImageLoaderLoad, GivesNullForIndicesBeyondTheTable)
{
    // A non-null value beforehand proves Load writes nullptr for an index beyond the table, rather
    // than leaving the output untouched.
    auto* image = reinterpret_cast<juce::Image*> (1); // must be overwritten
    ImageLoader::Load (1, &image);
    EXPECT_EQ (image, nullptr);

    ImageLoader::Load (0, nullptr); // no crash

    ImageLoader::Load (0, &image);
    ASSERT_NE (image, nullptr);
    EXPECT_EQ (image->getWidth(), 56);
    // The image that Load hands back belongs to the caller, who must delete it.
    delete image;
}
