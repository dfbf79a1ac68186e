/*
    The parser of the built-in text resources.

    A resource is UTF-8 text read as lines.  A line whose first byte is NUL,
    CR, LF or '#' is skipped; a line starting with ':' is a section header
    (":EOF" ends the resource); every other line is an entry of the current
    section, whose value is the text between its first double quote and the
    next unescaped one, with the escapes \r \n \t \" and \\.

    Pure C++, no framework: the parser never reads beyond the resource it is
    given or beyond its line buffer, whatever the bytes are.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

/** The section a load takes its entries from. */
enum FlgTable : int32_t
{
    FLG_NONE = 0, // outside any wanted section
    FLG_FONT_MAC = 2, // typefaces
    FLG_LANG = 3, // language names
    FLG_STR = 4 // strings
};

namespace TxtParser
{
/** Size of the line buffer: lines hold at most 2047 bytes and a NUL. */
constexpr size_t lineBufferSize = 2048;

/** Cuts the line that starts at pos of text[0..length).  Copies at most
        lineBufferSize - 1 of its bytes into line (always NUL-terminated; the
        rest of an over-long line is dropped) and returns the position right
        after the line's end, which is beyond length for the last line. */
size_t cutLine (const char* text, size_t length, size_t pos, char* line, size_t lineSize);

/** Kind of a cut line. */
enum class LineKind
{
    skip, // blank line or comment
    header, // section header
    entry // anything else
};

LineKind classify (const char* line);

/** The section a header line opens; the result's second value is true for
        ":EOF", which ends the resource. */
struct Header
{
    FlgTable section;
    bool endOfResource;
};

Header readHeader (const char* line);

/** Extracts the quoted value of an entry line into out (NUL-terminated,
        never more than outSize bytes including the NUL) and returns its length
        in bytes.  A line without a quote gives the empty value. */
size_t readValue (const char* line, char* out, size_t outSize);

/** Parses a resource and calls onEntry (index, value, valueLength) for each
        of the first max entries of the wanted section.  Returns the number of
        entries taken.  Stops at ":EOF" or at the end of the data. */
int parse (const char* data,
           size_t length,
           FlgTable section,
           int max,
           const std::function<void (int, const char*, size_t)>& onEntry);

/** Returns text[0..length) as valid UTF-8: every byte sequence that is not
        well-formed UTF-8 (truncated, overlong, surrogate, beyond U+10FFFF) is
        replaced by U+FFFD. */
std::string toValidUtf8 (const char* text, size_t length);

/** The same as toValidUtf8, for a line on a terminal: every control
        character (C0, DEL and C1, which can move the cursor, clear the screen
        or end the line) is shown as an escape (\x1B, \u009B), and so is the
        backslash (\\), so that the text shown tells the bytes apart. */
std::string toPrintable (const char* text, size_t length);
} // namespace TxtParser
