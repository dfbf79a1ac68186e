/*
    The built-in resources: their files, the bytes compiled into the program,
    the tables that find them, and their content as the loader parses it.
*/
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Binary.h"
#include "Loader.h"
#include "Table.h"

namespace
{
// The source tree's App/Resources, found from tests/data (which need not exist).
const std::string resourceDir = []
{
    // VRQ_TEST_DATA_DIR names the test data folder, and the resources sit beside its parent:
    // "/src/tests/data" becomes "/src/App/Resources/", while a path without that suffix has
    // "/App/Resources/" appended unchanged.
    std::string dir (VRQ_TEST_DATA_DIR);
    const std::string suffix = "/tests/data";
    // The size check comes first because std::string::compare throws std::out_of_range when its
    // start position passes the end; for "/src/tests/data" (15 characters) the comparison starts
    // at 4.
    if (dir.size() >= suffix.size() && dir.compare (dir.size() - suffix.size(), suffix.size(), suffix) == 0)
        dir.resize (dir.size() - suffix.size());
    return dir + "/App/Resources/";
}();

// Reads the whole file in binary mode so the byte-order mark and the CR LF pairs reach the tests
// untouched; a file that cannot be opened records a failure and yields an empty string, which then
// fails the later size and content checks.
std::string readFile (const std::string& name)
{
    std::ifstream in (resourceDir + name, std::ios::binary);
    EXPECT_TRUE (in.good()) << "cannot open " << resourceDir + name;
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Pairs a resource file with the address of the program's pointer to its compiled bytes and the
// length the program records for it.
struct TextResource
{
    const char* file;
    // A pointer to the pointer, so that the tests can compare it with the address stored in
    // ptextList and also dereference it to read the bytes.
    const char* const* pointer;
    int32_t length; // the fixed length of the table
};

// In language order; the language resource last.
const std::vector<TextResource> textResources = {
    { "english.txt", &english_txt_pointer, 789 },
    { "french.txt", &french_txt_pointer, 923 },
    { "german.txt", &german_txt_pointer, 880 },
    { "spanish.txt", &spanish_txt_pointer, 855 },
    { "italian.txt", &italian_txt_pointer, 899 },
    { "dutch.txt", &dutch_txt_pointer, 789 },
    { "russian.txt", &russian_txt_pointer, 1483 },
    { "portuguese.txt", &portuguese_txt_pointer, 765 },
    { "simplified_chinese.txt", &simplified_chinese_txt_pointer, 622 },
    { "traditional_chinese.txt", &traditional_chinese_txt_pointer, 615 },
    { "korean.txt", &korean_txt_pointer, 837 },
    { "japanese.txt", &japanese_txt_pointer, 1069 },
    { "language.txt", &language_txt_pointer, 517 },
};

// Loads one language's string section into numStrings + 1 slots; the extra slot catches an entry
// beyond the expected count, which the tests require to stay empty.
std::vector<std::string> loadStrings (uint32_t language)
{
    juce::String out[TxtLoader::numStrings + 1];
    TxtLoader::Load (language, FLG_STR, out, TxtLoader::numStrings + 1);

    std::vector<std::string> strings;
    for (const auto& s : out)
        strings.push_back (s.toStdString());
    return strings;
}

// Reads a section of the language resource straight from its pointer and length rather than
// through a language index, again with one spare slot past numLanguages.
std::vector<std::string> loadLanguageSection (FlgTable section)
{
    juce::String out[TxtLoader::numLanguages + 1];
    // This must stay equal to the language.txt length in textResources, or the loader would be
    // given a different length than the file has.
    const int32_t length = 517;
    TxtLoader::Load (&language_txt_pointer, &length, section, out, TxtLoader::numLanguages + 1);

    std::vector<std::string> values;
    for (const auto& s : out)
        values.push_back (s.toStdString());
    return values;
}

// Indices match TxtLoader::getString; the comparison drops the spare slot first, so this list must
// hold exactly numStrings entries.
const std::vector<std::string> englishStrings = {
    "",
    "VRQ",
    "VRQ-4700PZW",
    "Updater Program",
    "OK",
    "Start",
    "Cancel",
    "Close",
    "Language Selections",
    "Please select a language.",
    "There is an error in the update file.",
    "Your %s is not connected.",
    "Updates the version of your %s firmware.",
    "Current Version: Ver. %d.%02d",
    "Update Version: Ver. %d.%02d",
    "Updating your %s firmware.",
    "Please wait for a few moments until the update process is complete.",
    "The update of your version of the %s firmware is now complete.",
    "An error has occurred.",
    "It was not possible to update the program.",
    "Your %s is not recognized.",
    "1. Connect the USB-A terminal on your %s and your computer using a USB cable.",
    "2. Restart this program.",
    "Connect the USB-A terminal on your %s and your computer using a USB cable.",
};

// Compared byte for byte as UTF-8, so accents must be in the same composed form as in french.txt.
const std::vector<std::string> frenchStrings = {
    "",
    "VRQ",
    "VRQ-4700PZW",
    "Programme de mise à jour",
    "OK",
    "Démarrer",
    "Annuler",
    "Fermer",
    "Sélection de langue",
    "Veuillez sélectionner une langue.",
    "Il y a une erreur dans le fichier de mise à jour.",
    "Votre %s n'est pas connecté.",
    "Met à jour la version du microprogramme de %s.",
    "Version actuelle: Ver. %d.%02d",
    "Version de mise à jour: Ver. %d.%02d",
    "Mise à jour du microprogramme de %s.",
    "Veuillez patienter un instant jusqu'à ce que le processus de mise à jour se termine.",
    "La mise à jour du microprogramme de %s est maintenant terminée.",
    "Une erreur s'est produite.",
    "La mise à jour du programme s'est révélé impossible.",
    "Votre %s n'est pas reconnu.",
    "1. Connectez la prise USB-A de votre %s et votre ordinateur à l'aide d'un câble USB.",
    "2. Redémarrez ce programme.",
    "Connectez la prise USB-A de votre %s et votre ordinateur à l'aide d'un câble USB.",
};

// As parsed: the escaped line break of entry 21 is a real one.
const std::vector<std::string> japaneseStrings = {
    "",
    "VRQ",
    "VRQ-4700PZW",
    "アップデートプログラム",
    "OK",
    "開始",
    "キャンセル",
    "終了",
    "言語の選択",
    "ご使用になる言語を選択してください。",
    "更新ファイルにエラーがあります。",
    "%sは接続されていません。",
    "%sファームウェアのバージョンアップを行います。",
    "現在のバージョン\u3000：\u3000Ver%d.%02d",
    "更新バージョン\u3000：\u3000Ver%d.%02d",
    "%sファームウェアのアップデートを実行中です。",
    "アップデートが完了するまでしばらくお待ちください。",
    "%sファームウェアのアップデートが完了しました。",
    "エラーが発生しました。",
    "アップデートは行われませんでした。",
    "%sが認識されていません。",
    "1. コンピュータと%sのUSB-A端子を\nUSBケーブルで接続してください。",
    "2. アップデートプログラムを再起動してください。",
    "コンピュータと%sのUSB-A端子をUSBケーブルで接続してください。",
};
} // namespace

//==============================================================================
TEST (BuiltInResources, FilesHaveTheFixedLengthsAndTheTablesAgree)
{
    // Every file must have its fixed length, but only indices below textListSize are also checked
    // against ptextList, so the order here must follow that table.
    for (size_t i = 0; i < textResources.size(); ++i)
    {
        const auto& r = textResources[i];
        EXPECT_EQ (readFile (r.file).size(), static_cast<size_t> (r.length)) << r.file;

        if (i < static_cast<size_t> (textListSize))
        {
            EXPECT_EQ (ptextList[i].pointer, r.pointer) << r.file;
            EXPECT_EQ (*ptextList[i].length, r.length) << r.file;
        }
    }

    // The first image entry must be the warning icon, and its recorded length the size of
    // warning.png.
    EXPECT_EQ (pimageList[0].pointer, &warning_png_pointer);
    EXPECT_EQ (static_cast<size_t> (*pimageList[0].length), readFile ("warning.png").size());
}

TEST (BuiltInResources, TheProgramCarriesTheBytesOfAllFourteenFiles)
{
    for (const auto& r : textResources)
    {
        // Fourteen files in all: the thirteen text resources plus warning.png.
        const auto file = readFile (r.file);
        ASSERT_NE (*r.pointer, nullptr) << r.file;
        // Takes exactly the file's byte count from the compiled data, so the program must carry
        // the file unchanged, BOM and CR LF included.
        EXPECT_EQ (std::string (*r.pointer, file.size()), file) << r.file;
    }

    const auto png = readFile ("warning.png");
    ASSERT_NE (warning_png_pointer, nullptr);
    // Uses the table's recorded length rather than the file size, so a wrong length in pimageList
    // fails here as well.
    EXPECT_EQ (std::string (warning_png_pointer, static_cast<size_t> (*pimageList[0].length)), png);
}

TEST (BuiltInResources, TextFilesAreUtf8WithBomAndCrLfLines)
{
    for (const auto& r : textResources)
    {
        const auto text = readFile (r.file);
        SCOPED_TRACE (r.file);

        // The byte-order mark on its own line, then a comment line.
        EXPECT_EQ (text.substr (0, 8), "\xEF\xBB\xBF\r\n#\r\n");
        // The last nine bytes are a comment line followed by the ":EOF" line, each ended by CR LF.
        EXPECT_EQ (text.substr (text.size() - 9), "#\r\n:EOF\r\n");

        // Counts LF bytes while requiring a CR before each LF and an LF after each CR, so the
        // count equals the number of CR LF line ends.
        size_t lines = 0;
        for (size_t k = 0; k < text.size(); ++k)
        {
            if (text[k] == '\n')
            {
                ++lines;
                EXPECT_TRUE (k > 0 && text[k - 1] == '\r') << "bare LF at byte " << k;
            }
            if (text[k] == '\r')
            {
                EXPECT_TRUE (k + 1 < text.size() && text[k + 1] == '\n') << "bare CR at byte " << k;
            }
        }

        // The test treats an unchanged result from TxtParser::toValidUtf8 as proof that the file
        // is already valid UTF-8.
        EXPECT_EQ (TxtParser::toValidUtf8 (text.data(), text.size()), text) << "not valid UTF-8";

        // A string file has 29 line ends (BOM, two comment lines, two headers, 24 entries);
        // language.txt has 45.
        const bool isLanguage = std::string (r.file) == "language.txt";
        // BOM line, comment lines, headers and entries.
        EXPECT_EQ (lines, isLanguage ? 1 + 4 + 4 + 36u : 1 + 2 + 2 + 24u);
    }
}

TEST (BuiltInResources, EveryLanguageHasExactly24StringsBeginningLikeEnglish)
{
    // Runs over every language in ptextList, in index order.
    for (uint32_t language = 0; language < static_cast<uint32_t> (textListSize); ++language)
    {
        SCOPED_TRACE (language);
        const auto strings = loadStrings (language);

        // One slot more than needed stays empty: there are no more than 24.
        for (int i = 3; i < TxtLoader::numStrings; ++i)
            EXPECT_FALSE (strings[static_cast<size_t> (i)].empty()) << "string " << i;
        // The spare slot past numStrings must be empty, which proves a resource holds no more
        // entries than expected.
        EXPECT_TRUE (strings[TxtLoader::numStrings].empty());

        EXPECT_EQ (strings[0], "");
        EXPECT_EQ (strings[1], "VRQ");
        EXPECT_EQ (strings[2], "VRQ-4700PZW");
    }
}

TEST (BuiltInResources, LanguageResourceGivesTwelveNamesAndTheMacTypefaces)
{
    // Both sections end with the spare slot, which the expected lists give as an empty string.
    const auto names = loadLanguageSection (FLG_LANG);
    const auto fonts = loadLanguageSection (FLG_FONT_MAC);

    const std::vector<std::string> expectedNames = {
        "English", "Français", "Deutsch", "Español", "Italiano", "Nederlands", "Русский", "Português", "简体中文", "繁體中文", "한국어", "日本語", ""
    };
    const std::vector<std::string> expectedFonts = {
        "Arial", "Arial", "Arial", "Arial", "Arial", "Arial", "Helvetica Neue", "Arial", "Heiti SC", "Heiti TC", "AppleGothic Regular", "Hiragino Maru Gothic Pro W4", ""
    };

    EXPECT_EQ (names, expectedNames);
    EXPECT_EQ (fonts, expectedFonts);
}

TEST (BuiltInResources, EnglishFrenchAndJapaneseStringsAreExact)
{
    // Takes the vector by value and drops the spare slot, leaving exactly numStrings entries to
    // compare.
    auto withoutSpare = [] (std::vector<std::string> v)
    {
        v.pop_back();
        return v;
    };

    EXPECT_EQ (withoutSpare (loadStrings (0)), englishStrings);
    EXPECT_EQ (withoutSpare (loadStrings (1)), frenchStrings);
    // Index 11 is Japanese, the same index as the japanese constant in the keyboard tests.
    EXPECT_EQ (withoutSpare (loadStrings (11)), japaneseStrings);
}

TEST (BuiltInResources, TranslationsSpotChecks)
{
    struct Case
    {
        uint32_t language;
        int index;
        std::string text;
    };

    // Each case pins one entry exactly as the resource spells it, spacing and punctuation
    // included, so any change to a translation must be made here too.
    const std::vector<Case> cases = {
        { 2, 7, "Schließen" },
        { 2, 15, "Ihre %s-Firmware wird aktualisiert." },
        { 3, 4, "Aceptar" },
        { 3, 20, "No se reconoce su %s." },
        { 4, 13, "Versione attualmente installata: %d.%02d" },
        { 4, 21, "1. Collegare il terminale USB-A tra l’unità %s e il computer utilizzando un cavo USB." },
        { 5, 15, "De firmware van uw %swordt bijgewerkt." },
        { 5, 18, "Er is en fout opgetreden." },
        { 6, 3, "Программа обновления" },
        { 6, 16, "Пожалуйста, немного подождите завершения процесса обновления. " },
        { 7, 15, "Atualizando o firmware do seu% s." },
        { 7, 17, "A versão foi actualizada." },
        { 8, 13, "当前版本：Ver. %d.%02d" },
        { 8, 21, "1. 使用USB电缆连接%s上的USB-A端子和计算机。" },
        { 9, 11, "未連接 %s。" },
        { 9, 14, "更新版本： %d.%02d版" },
        { 10, 9, "언어를 선택하십시오" },
        { 10, 17, "버전 업데이트 되었습니다." },
        { 10, 14, "업데이트 버전 : Ver. %d.%02d" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (loadStrings (c.language)[static_cast<size_t> (c.index)], c.text) << "language " << c.language << ", string " << c.index;
}

TEST (BuiltInResources, PlaceholdersMatchEnglishExceptTheKnownOnes)
{
    // The known exceptions: Portuguese 15 ("% s"), Portuguese and Korean 17 (none).
    auto placeholders = [] (const std::string& s)
    {
        // Collects each '%' with the next character, or four characters when the next is '0':
        // "Ver. %d.%02d" gives "%d%02d", and "% s" gives "% ". A '%' in the last position is
        // skipped.
        std::string found;
        for (size_t k = 0; k + 1 < s.size(); ++k)
            if (s[k] == '%')
                found += s.substr (k, s[k + 1] == '0' ? 4 : 2);
        return found;
    };

    const auto english = loadStrings (0);

    // Starts at 1, since English is the reference every other language is compared with.
    for (uint32_t language = 1; language < static_cast<uint32_t> (textListSize); ++language)
    {
        const auto strings = loadStrings (language);

        for (size_t i = 0; i < static_cast<size_t> (TxtLoader::numStrings); ++i)
        {
            // Portuguese is index 7 and Korean index 10; only these cases are excused from
            // matching English.
            const bool portuguese15 = language == 7 && i == 15;
            const bool noName17 = (language == 7 || language == 10) && i == 17;

            if (portuguese15)
                EXPECT_EQ (placeholders (strings[i]), "% ");
            else if (noName17)
                EXPECT_EQ (placeholders (strings[i]), "");
            else
                EXPECT_EQ (placeholders (strings[i]), placeholders (english[i])) << "language " << language << ", string " << i;
        }
    }
}
