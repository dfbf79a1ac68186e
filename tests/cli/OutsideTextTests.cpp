/*
    The one way outside bytes become text, and the one JSON writer: any bytes
    give valid UTF-8, the length is the one given, and the JSON is strict.
*/
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "JsonWriter.h"
#include "OutsideText.h"

namespace
{
    const std::string replacement = "\xef\xbf\xbd"; // U+FFFD

    /** Strict RFC 8259, UTF-8 included. */
    bool isStrictJson (const std::string& text)
    {
        // accept checks the text without throwing and returns false for anything that is not
        // strict JSON, invalid UTF-8 included.
        return nlohmann::json::accept (text);
    }
}

TEST (OutsideText, AnyBytesBecomeValidTextOfTheGivenLength)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        std::string text; // as UTF-8
    };

    const std::string longRun (4000, 'a');

    // Each bad sequence gives one replacement. For example, the truncated "\xe2\x82" at the end
    // becomes one U+FFFD, while "\xfe\xff" becomes two, one per byte.
    const Row rows[] {
        { "plain ASCII", "/tmp/update.upd", "/tmp/update.upd" },
        { "valid UTF-8 kept", "Firmware 5\xe2\x82\xac.upd", "Firmware 5\xe2\x82\xac.upd" },
        // The name of a Windows-1252 file: the euro sign is the byte 0x80.
        { "lone continuation byte", "Firmware 5\x80.upd", "Firmware 5" + replacement + ".upd" },
        { "continuation byte before a long run", "\x80" + longRun, replacement + longRun },
        { "truncated sequence at the end", "ab\xe2\x82", "ab" + replacement },
        { "overlong encoding", "\xc0\xaf.", replacement + "." },
        { "surrogate", "\xed\xa0\x80.", replacement + "." },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80.", replacement + "." },
        { "bytes that are never UTF-8", "\xfe\xff", replacement + replacement },
        { "control characters kept", "a\x01\x07\x1b[0mb", "a\x01\x07\x1b[0mb" },
    };

    // All four entry points must give the same text for each row.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto text = OutsideText::toString (row.bytes);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
        EXPECT_EQ (std::string (text.toRawUTF8(), text.getNumBytesAsUTF8()), row.text);
        EXPECT_EQ (OutsideText::toUtf8 (row.bytes), row.text);
        // No row contains a NUL byte, so c_str() holds the same bytes as the string.
        EXPECT_EQ (OutsideText::fromCString (row.bytes.c_str()), text);
    }

    // The length given is the end: bytes beyond it are never read, and a
    // sequence cut by it is replaced.
    const char cut[] = { 'o', 'k', '\xe2', '\x82', '\xac' };
    // A length of 2 ends the text before the lead byte. A length of 4 cuts the three-byte euro
    // sign after two of its bytes, which gives "ok" and one replacement.
    EXPECT_EQ (OutsideText::toString (cut, 2), "ok");
    EXPECT_EQ (OutsideText::toUtf8 (std::string_view (cut, 4)), "ok" + replacement);

    // A null pointer gives an empty string, even when a nonzero length is passed with it.
    EXPECT_EQ (OutsideText::fromCString (nullptr), juce::String());
    EXPECT_EQ (OutsideText::toString (nullptr, 5), juce::String());
}

TEST (OutsideText, ALineForATerminalShowsEveryControlCharacterEscaped)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        std::string shown;
    };

    const Row rows[] {
        { "plain text kept", "usb:1-1.2 /dev/hidraw3", "usb:1-1.2 /dev/hidraw3" },
        { "valid UTF-8 kept", "5\xe2\x82\xac \xc2\xa0", "5\xe2\x82\xac \xc2\xa0" },
        { "C0, escape sequence and DEL", std::string ("a\x01\n\r\x1b[2Jb\x7f\0c", 12), "a\\x01\\x0A\\x0D\\x1B[2Jb\\x7F\\x00c" },
        { "C1 (a CSI of its own)", "a\xc2\x9b"
                                   "31mb\xc2\x85",
          "a\\u009B31mb\\u0085" },
        { "the backslash, so that the bytes can be told apart", "\\x1B", "\\\\x1B" },
        { "invalid UTF-8 as U+FFFD first", "\x9b\xc2", replacement + replacement },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (OutsideText::toPrintable (row.bytes), row.shown);
    }
}

TEST (JsonWriter, StringsOfAnyBytesAreStrictJsonWithTheEscapesOfTheStandardOnly)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        std::string json;
    };

    const Row rows[] {
        { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "the short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"" },
        // A bell is no escape of its own: \a would not be JSON.
        { "bell and escape", "/tmp/a\ab\x1b", "\"/tmp/a\\u0007b\\u001b\"" },
        { "NUL inside", std::string ("a\0b", 3), "\"a\\u0000b\"" },
        { "DEL and slash as they are", "\x7f/", "\"\x7f/\"" },
        { "valid UTF-8 as it is", "\xe2\x82\xac \xe6\x97\xa5", "\"\xe2\x82\xac \xe6\x97\xa5\"" },
        { "invalid UTF-8 replaced", "5\x80\xff", "\"5" + replacement + replacement + "\"" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto json = JsonWriter::quoted (row.bytes);
        EXPECT_EQ (json, row.json);
        EXPECT_TRUE (isStrictJson (json)) << json;
    }

    // Every byte value, alone and after a lead byte.
    for (int b = 0; b < 256; ++b)
    {
        // Each byte is tried alone, after a three-byte lead, and after the first two bytes of a
        // four-byte sequence, so cut sequences at the end of the string are covered too.
        for (const auto& bytes : { std::string (1, (char) b), std::string ("\xe2") + (char) b, std::string ("\xf0\x9f") + (char) b })
        {
            const auto json = JsonWriter::quoted (bytes);
            // ASSERT stops at the first byte that fails, so one fault does not print hundreds of
            // failures.
            ASSERT_TRUE (isStrictJson (json)) << "byte " << b << ": " << json;
        }
    }
}

TEST (JsonWriter, NestedValuesAreSeparatedAndNamedAsTheCommandPrintsThem)
{
    // Every call returns the writer, so values are chained. The writer puts ", " between items and
    // ": " after each key, nested arrays and objects included.
    JsonWriter json;
    json.beginObject()
        .key ("result")
        .string ("complete")
        .key ("exitStatus")
        .number (0)
        .key ("file")
        .beginObject()
        .key ("path")
        .string ("/x\x80")
        .key ("version")
        .null()
        .endObject()
        .key ("list")
        .beginArray()
        .beginObject()
        .key ("ok")
        .boolean (true)
        .endObject()
        .number (-5)
        .beginArray()
        .endArray()
        .endArray()
        .key ("bad\nkey")
        .boolean (false)
        .endObject();

    // The invalid byte in the path is replaced, and the newline in the key is escaped the same way
    // as in a value.
    EXPECT_EQ (json.text(),
               "{\"result\": \"complete\", \"exitStatus\": 0, \"file\": {\"path\": \"/x" + replacement + "\", \"version\": null}, "
                                                                                                         "\"list\": [{\"ok\": true}, -5, []], \"bad\\nkey\": false}");
    EXPECT_TRUE (isStrictJson (json.text()));
}
