/*
 * Splits a built-in text resource into lines, sorts each line into skip, header or entry, and
 * unescapes the quoted values of the entries in the wanted section, handing each to a callback; it
 * also turns arbitrary bytes into valid UTF-8 and into a form safe to print on a terminal. parse
 * drives the rest: cutLine moves a position through the data, classify and readHeader track the
 * current section, and readValue copies each value into a stack buffer that onEntry may read only
 * during its call. Nothing is kept between calls.
 */
#include "TxtParser.h"

#include <cstring>
#include <iterator>

#include <utf8cpp/utf8.h>

namespace TxtParser
{
size_t cutLine (const char* text, size_t length, size_t pos, char* line, size_t lineSize)
{
    // With no room even for a NUL, nothing is written, and the result lies past length so that a
    // loop like parse's ends.
    if (lineSize == 0)
        return length + 1;

    // The line is emptied before any early return, so a caller always sees a terminated line,
    // which classify then skips.
    line[0] = '\0';

    // For pos == length this returns length + 1. With "ab\n", the first call returns 3, the next
    // call starts at 3 == length and returns 4, and parse stops.
    if (text == nullptr || pos >= length)
        return pos + 1;

    const auto* start = text + pos;
    const auto rest = length - pos;
    const auto* cr = static_cast<const char*> (std::memchr (start, '\r', rest));
    const auto* lf = static_cast<const char*> (std::memchr (start, '\n', rest));

    size_t contentLength;
    size_t next;

    if (cr != nullptr && lf != nullptr)
    {
        // Both found: the line ends at the later one and drops the byte before
        // it, which is the CR of an ordinary CR LF pair.
        const auto* end = cr > lf ? cr : lf;
        // For "key\r\n" at pos 0: CR at 3, LF at 4, so the line is "key" and the next one starts
        // at 5.
        contentLength = static_cast<size_t> (end - start);
        contentLength = contentLength > 0 ? contentLength - 1 : 0;
        next = pos + static_cast<size_t> (end - start) + 1;
    }
    else if (cr != nullptr || lf != nullptr)
    {
        // A lone terminator ends the line just before it. With "ab\ncd", the line is "ab" and next
        // is 3.
        const auto* end = cr != nullptr ? cr : lf;
        contentLength = static_cast<size_t> (end - start);
        next = pos + contentLength + 1;
    }
    else
    {
        // With no terminator, the rest is the last line and next = length + 1 marks the end.
        contentLength = rest;
        next = length + 1;
    }

    // An over-long line keeps its first lineSize - 1 bytes.
    const auto copied = contentLength < lineSize - 1 ? contentLength : lineSize - 1;
    // copied never exceeds lineSize - 1, so the NUL always fits.
    std::memcpy (line, start, copied);
    line[copied] = '\0';
    return next;
}

LineKind classify (const char* line)
{
    // Only the first byte decides, and the line must be NUL-terminated, which cutLine ensures.
    switch (line[0])
    {
        case '\0':
        case '\r':
        case '\n':
        case '#':
            return LineKind::skip;
        case ':':
            return LineKind::header;
        default:
            return LineKind::entry;
    }
}

Header readHeader (const char* line)
{
    // Substrings are found anywhere in the line, so order matters: a header containing "EOF" ends
    // the resource even if it also names a section.
    if (std::strstr (line, "EOF") != nullptr)
        return { FLG_NONE, true };
    if (std::strstr (line, "FONT_MAC") != nullptr)
        return { FLG_FONT_MAC, false };
    if (std::strstr (line, "LANG") != nullptr)
        return { FLG_LANG, false };
    if (std::strstr (line, "STR") != nullptr)
        return { FLG_STR, false };
    // An unknown header selects no section, so its entries are ignored until the next known
    // header.
    return { FLG_NONE, false };
}

size_t readValue (const char* line, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;

    size_t n = 0;
    // The value begins after the first double quote. With no quote, out stays empty.
    const char* p = line != nullptr ? std::strchr (line, '"') : nullptr;

    if (p != nullptr)
    {
        ++p;

        // n + 1 < outSize keeps room for the NUL, and an unclosed quote runs to the line's end.
        // Example: x = "a\"b" gives a"b, length 3.
        while (*p != '\0' && *p != '"' && n + 1 < outSize)
        {
            char c = *p++;

            if (c == '\\')
            {
                switch (*p)
                {
                    case 'r':
                        c = '\r';
                        ++p;
                        break;
                    case 'n':
                        c = '\n';
                        ++p;
                        break;
                    case 't':
                        c = '\t';
                        ++p;
                        break;
                    case '"':
                        c = '"';
                        ++p;
                        break;
                    case '\\':
                        c = '\\';
                        ++p;
                        break;
                    default:
                        break; // the backslash stays, the next character is read as usual
                }
            }

            out[n++] = c;
        }
    }

    // out is terminated even for an empty or truncated value.
    out[n] = '\0';
    return n;
}

int parse (const char* data,
           size_t length,
           FlgTable section,
           int max,
           const std::function<void (int, const char*, size_t)>& onEntry)
{
    // Entries before any header never match, because current starts as FLG_NONE and the wanted
    // section cannot be FLG_NONE.
    if (data == nullptr || length == 0 || max <= 0 || section == FLG_NONE)
        return 0;

    char line[lineBufferSize];
    char value[lineBufferSize];
    auto current = FLG_NONE;
    int count = 0;
    size_t pos = 0;

    // Ends after max entries or once cutLine returns a position past length.
    while (pos <= length && count < max)
    {
        pos = cutLine (data, length, pos, line, sizeof (line));

        switch (classify (line))
        {
            case LineKind::skip:
                break;

            case LineKind::header:
            {
                const auto header = readHeader (line);
                if (header.endOfResource)
                    return count;
                current = header.section;
                break;
            }

            case LineKind::entry:
                if (current == section)
                {
                    const auto n = readValue (line, value, sizeof (value));
                    // count is still incremented with an empty callback, so indices are always 0
                    // to count - 1 in file order.
                    if (onEntry)
                        onEntry (count, value, n);
                    ++count;
                }
                break;
        }
    }

    return count;
}

std::string toValidUtf8 (const char* text, size_t length)
{
    std::string result;

    if (text != nullptr && length > 0)
    {
        // The input size is reserved, but a replaced byte takes three bytes as U+FFFD, so the
        // result can grow.
        result.reserve (length);
        utf8::replace_invalid (text, text + length, std::back_inserter (result));
    }

    return result;
}

std::string toPrintable (const char* bytes, size_t length)
{
    // After validation, C1 controls can appear only as the pairs C2 80 to C2 9F. A C2 byte is
    // never a continuation byte, so C2 at i always starts such a pair.
    const auto text = toValidUtf8 (bytes, length);
    std::string shown;
    shown.reserve (text.size());
    static const char hex[] = "0123456789ABCDEF";

    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto c = (unsigned char) text[i];

        // Example: ESC (0x1B) is shown as \x1B.
        if (c < 0x20 || c == 0x7F)
        {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        }
        else if (c == '\\')
        {
            shown += "\\\\";
        }
        else if (c == 0xC2 && i + 1 < text.size() && (unsigned char) text[i + 1] >= 0x80 && (unsigned char) text[i + 1] <= 0x9F)
        {
            const auto next = (unsigned char) text[++i];
            shown += "\\u00";
            shown += hex[next >> 4];
            shown += hex[next & 15];
        }
        else
        {
            shown += (char) c;
        }
    }

    return shown;
}
} // namespace TxtParser
