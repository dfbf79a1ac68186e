/*
    The resource parser on hand-made resources: line cutting, sections,
    quoting and escapes, and input that the built-in resources never hold.
*/
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Loader.h"
#include "TxtParser.h"

namespace
{
// Parses a resource held in a std::string (which may contain NULs).
std::vector<std::string> parse (const std::string& resource, FlgTable section, int max = 24)
{
    std::vector<std::string> entries;
    // Each parsed entry arrives through the callback as a pointer and length, so copying with that
    // length keeps bytes past any NUL.
    TxtParser::parse (resource.data(), resource.size(), section, max, [&entries] (int index, const char* value, size_t length)
                      {
                              // The callback's index must be consecutive from 0, so a skipped or
                              // repeated entry number fails the test as well as the content
                              // comparison.
                              EXPECT_EQ (index, static_cast<int> (entries.size()));
                              entries.emplace_back (value, length); });
    return entries;
}

// Reads one line the way the loader does, into a buffer of the parser's line size, and stops at
// the first NUL in it.
std::string value (const std::string& line)
{
    char out[TxtParser::lineBufferSize];
    TxtLoader::Read (line.c_str(), out);
    return out;
}

// The UTF-8 byte order mark that opens every resource built by these tests.
const std::string bom = "\xEF\xBB\xBF";
} // namespace

TEST (TxtParser, CutsLinesAtCrLfCrOrLf)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> lines;
    };

    const std::vector<Case> cases = {
        { "ab\r\ncd\r\n", { "ab", "cd", "" } },
        { "ab\ncd\n", { "ab", "cd", "" } },
        { "ab\rcd\r", { "ab", "cd", "" } },
        { "ab\r\ncd", { "ab", "cd" } },
        { "ab", { "ab" } },
        { "", { "" } },
        // Both a CR and an LF ahead: the line runs to the later one and drops
        // the byte before it.
        { "ab\rcd\nef", { "ab\rc", "ef" } },
        { "ab\ncd\ref", { "ab\nc", "ef" } },
        { "\r\n\r\n", { "", "", "" } },
    };

    for (const auto& c : cases)
    {
        std::vector<std::string> lines;
        char line[TxtParser::lineBufferSize];
        size_t pos = 0;

        // Runs while pos is at most the size, so a text ending in a terminator gives one more,
        // empty, line. Text without a final terminator ends after its last line, so cutLine must
        // return a position past the size there.
        while (pos <= c.text.size())
        {
            pos = TxtParser::cutLine (c.text.data(), c.text.size(), pos, line, sizeof (line));
            lines.emplace_back (line);
        }

        EXPECT_EQ (lines, c.lines) << "text: " << testing::PrintToString (c.text);
    }
}

TEST (TxtParser, OverLongLinesAreCutToTheLineBuffer)
{
    const std::string longLine = "\"" + std::string (5000, 'x') + "\"";
    // The second entry shows that the rest of the over-long line is dropped, not read as a line of
    // its own.
    const auto entries = parse (bom + "\r\n:STR\r\n" + longLine + "\r\n\"next\"\r\n:EOF\r\n", FLG_STR);

    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0], std::string (TxtParser::lineBufferSize - 2, 'x')); // 2047 bytes less the opening quote
    EXPECT_EQ (entries[1], "next");

    // A tiny line buffer still ends with a NUL.
    char small[4];
    // Four bytes hold three characters and the NUL. The returned position 8 is past the whole line
    // and its CR LF even though the copy was cut short.
    const auto next = TxtParser::cutLine ("abcdef\r\n", 8, 0, small, sizeof (small));
    EXPECT_STREQ (small, "abc");
    EXPECT_EQ (next, 8u);
}

TEST (TxtParser, ReadsQuotedValuesAndEscapes)
{
    struct Case
    {
        const char* line;
        std::string expected;
    };

    // Only the first quoted value on a line counts. An unknown escape keeps its backslash, and a
    // missing closing quote takes the rest of the line.
    const std::vector<Case> cases = {
        { "\"plain\"", "plain" },
        { "  \"A\\\"B\" and more text", "A\"B" },
        { "before \"x\" after \"y\"", "x" },
        { "\"\\r\\n\\t\\\\\"", "\r\n\t\\" },
        { "\"keep \\x and \\q\"", "keep \\x and \\q" },
        { "\"unterminated", "unterminated" },
        { "\"ends with a backslash\\", "ends with a backslash\\" },
        { "\"\"", "" },
        { "no quote at all", "" },
        { "\"%d.%02d and %s\"", "%d.%02d and %s" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (value (c.line), c.expected) << "line: " << c.line;
}

TEST (TxtParser, ReadNeverWritesBeyondItsBuffer)
{
    // The 'z' in the fifth byte checks that a capacity of 4 means at most 3 bytes plus the NUL.
    char out[5] = { 'z', 'z', 'z', 'z', 'z' };
    EXPECT_EQ (TxtParser::readValue ("\"abcdefgh\"", out, 4), 3u);
    EXPECT_STREQ (out, "abc");
    EXPECT_EQ (out[4], 'z');

    // With capacity 0, out still holds "abc" afterwards. A null line, by contrast, writes an empty
    // string.
    EXPECT_EQ (TxtParser::readValue ("\"abc\"", out, 0), 0u); // nothing written
    EXPECT_EQ (TxtParser::readValue (nullptr, out, sizeof (out)), 0u);
    EXPECT_STREQ (out, "");
}

TEST (TxtParser, TakesOnlyTheWantedSectionUpToMax)
{
    // Blank lines, "#" lines and headers take no entry number. For example, lang1 is index 1
    // although a comment and a blank line come before it.
    const std::string resource = bom + "\r\n"
                                 + "#\r\n"
                                 + ":FONT_WIN\r\n\"win0\"\r\n\"win1\"\r\n"
                                 + "#\r\n"
                                 + ":FONT_MAC\r\n\"mac0\"\r\n\"mac1\"\r\n"
                                 + ":LANG\r\n\"lang0\"\r\n# a comment takes no number\r\n\r\n\"lang1\"\r\n\"lang2\"\r\n"
                                 + ":EOF\r\n"
                                 + ":STR\r\n\"after the end\"\r\n";

    EXPECT_EQ (parse (resource, FLG_FONT_MAC), (std::vector<std::string> { "mac0", "mac1" }));
    EXPECT_EQ (parse (resource, FLG_LANG), (std::vector<std::string> { "lang0", "lang1", "lang2" }));
    EXPECT_EQ (parse (resource, FLG_LANG, 2), (std::vector<std::string> { "lang0", "lang1" }));
    EXPECT_TRUE (parse (resource, FLG_STR).empty()); // beyond :EOF
    // FLG_NONE matches nothing here, so lines outside any known section, such as the BOM line,
    // never become entries.
    EXPECT_TRUE (parse (resource, FLG_NONE).empty()); // the BOM line and the like are never entries
    EXPECT_TRUE (parse (resource, FLG_LANG, 0).empty());
}

TEST (TxtParser, HeadersAreRecognisedAnywhereInTheLineInAFixedOrder)
{
    struct Case
    {
        const char* header;
        FlgTable section;
        bool end;
    };

    const std::vector<Case> cases = {
        { ":STR", FLG_STR, false },
        { ":LANG", FLG_LANG, false },
        { ":FONT_MAC", FLG_FONT_MAC, false },
        { ":FONT_WIN", FLG_NONE, false },
        { ":something else", FLG_NONE, false },
        { ":EOF", FLG_NONE, true },
        { ": the STR section", FLG_STR, false },
        { ":STR_LANG", FLG_LANG, false }, // LANG is looked for before STR
        { ":LANG or EOF", FLG_NONE, true }, // and EOF before everything
    };

    for (const auto& c : cases)
    {
        const auto header = TxtParser::readHeader (c.header);
        EXPECT_EQ (header.section, c.section) << c.header;
        EXPECT_EQ (header.endOfResource, c.end) << c.header;
    }
}

TEST (TxtParser, SurvivesMalformedResources)
{
    // No :EOF, NUL bytes inside and at the start of lines, a line without a
    // quote, a truncated UTF-8 sequence at the very end.
    std::string resource = ":STR\r\n\"a\"\r\n";
    // The explicit length of 12 keeps the embedded NUL. The entry is then cut at it, giving "b".
    resource += std::string ("\"b\0hidden\"\r\n", 12);
    resource += std::string ("\0\"skipped\"\r\n", 12);
    resource += "no quote\r\n";
    resource += "\"\xE6\x97";

    const auto entries = parse (resource, FLG_STR);
    // Of the NUL-led line and the unquoted line, one empty entry results. The last line has
    // neither terminator nor closing quote, but it still yields its raw bytes, since parse does no
    // UTF-8 repair.
    ASSERT_EQ (entries.size(), 4u);
    EXPECT_EQ (entries[0], "a");
    EXPECT_EQ (entries[1], "b");
    EXPECT_EQ (entries[2], "");
    EXPECT_EQ (entries[3], "\xE6\x97");

    EXPECT_TRUE (parse ("", FLG_STR).empty());
    // A null data pointer gives 0 entries even with a non-zero length, and the null callback is
    // never reached.
    EXPECT_EQ (TxtParser::parse (nullptr, 10, FLG_STR, 24, nullptr), 0);
}

TEST (TxtParser, ReplacesMalformedUtf8)
{
    struct Case
    {
        std::string in;
        std::string out;
    };

    // U+FFFD, the Unicode replacement character, encoded as UTF-8. Each malformed sequence below
    // becomes one of these.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        { "plain", "plain" },
        { "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC" }, // valid CJK is kept
        { "a\xE6\x97", "a" + fffd }, // truncated at the end
        { "\xC0\xAF", fffd }, // overlong
        { "\xED\xA0\x80", fffd }, // surrogate
        { "\xFF"
          "A",
          fffd + "A" }, // never a lead byte
        { "\xE6"
          "A",
          fffd + "A" }, // lead byte without its trail
    };

    for (const auto& c : cases)
        EXPECT_EQ (TxtParser::toValidUtf8 (c.in.data(), c.in.size()), c.out) << testing::PrintToString (c.in);
}

TEST (TxtLoaderLoad, FillsStringsAndLeavesMissingOnesAlone)
{
    // The first entry's "\\x" escape is unknown, so its backslash stays. The \xFF in the third
    // entry is invalid UTF-8, so Load replaces it.
    const std::string text = bom + "\r\n:STR\r\n\"\\xE4\"\r\n\"\xC3\xA4 \\\"q\\\"\"\r\n\"bad \xFF byte\"\r\n:EOF\r\n";
    const char* const data = text.data();
    const auto length = static_cast<int32_t> (text.size());

    // The preset strings show which slots Load overwrote. With max 4, slot 4 is out of reach, and
    // slot 3 has no entry to fill it.
    juce::String out[5] = { "0", "1", "2", "3", "4" };
    TxtLoader::Load (&data, &length, FLG_STR, out, 4);

    EXPECT_EQ (out[0], "\\xE4");
    EXPECT_EQ (out[1], juce::String::fromUTF8 ("\xC3\xA4 \"q\""));
    EXPECT_EQ (out[2], juce::String::fromUTF8 ("bad \xEF\xBF\xBD byte"));
    EXPECT_EQ (out[3], "3"); // the resource has only three entries
    EXPECT_EQ (out[4], "4"); // beyond max

    // Nothing to read: nothing changes.
    const int32_t negative = -1;
    const char* const nothing = nullptr;
    // Each of the following calls has nothing to read, whether from a negative length, a null data
    // pointer, or a null pointer to it. So the earlier results must survive unchanged.
    TxtLoader::Load (&data, &negative, FLG_STR, out, 4);
    TxtLoader::Load (&nothing, &length, FLG_STR, out, 4);
    TxtLoader::Load (nullptr, &length, FLG_STR, out, 4);
    TxtLoader::Load (99u, FLG_STR, out, 4);
    EXPECT_EQ (out[0], "\\xE4");
    EXPECT_EQ (out[3], "3");
}
