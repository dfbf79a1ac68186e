/*
 * Builds one line of JSON text by appending to a single string, with fluent calls that each write
 * one token. A stack of flags, one per open object or array, records whether that container
 * already holds an item. beforeValue reads the stack and an after-key flag to decide whether a
 * comma goes first. Every string passes through quoted, which makes the bytes valid UTF-8 before
 * escaping them.
 */
#include "JsonWriter.h"
#include "TxtParser.h"

#include <cmath>
#include <cstdio>

std::string JsonWriter::quoted (std::string_view bytes)
{
    // The checked conversion first (OutsideText::toUtf8 is this one): from
    // here on every byte of 0x80 and above belongs to a well-formed sequence
    // and is copied as it is.
    const auto text = TxtParser::toValidUtf8 (bytes.data(), bytes.size());

    std::string result;
    result.reserve (text.size() + 2);
    result += '"';

    for (const char ch : text)
    {
        const auto c = (unsigned char) ch;

        switch (c)
        {
            case '"':
                result += "\\\"";
                break;
            case '\\':
                result += "\\\\";
                break;
            case '\b':
                result += "\\b";
                break;
            case '\f':
                result += "\\f";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;

            default:
                if (c < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", (unsigned) c);
                    result += escaped;
                }
                else
                {
                    result += ch;
                }
        }
    }

    result += '"';
    return result;
}

// A value right after a key clears the flag and writes no separator. Otherwise the second and
// later items in the innermost open container are preceded by ", ". With nothing open, nothing is
// written. Trace: beginObject, key a, number 1, key b gives {"a": 1, "b": .
void JsonWriter::beforeValue()
{
    if (afterKey)
    {
        afterKey = false;
        return;
    }

    if (! hasMembers.empty())
    {
        if (hasMembers.back())
            out += ", ";

        hasMembers.back() = true;
    }
}

JsonWriter& JsonWriter::open (char bracket)
{
    beforeValue();
    out += bracket;
    hasMembers.push_back (false);
    return *this;
}

// Only this container's flag is popped. The parent's flag was already set when open called
// beforeValue, so the parent's next item gets a separator.
JsonWriter& JsonWriter::close (char bracket)
{
    if (! hasMembers.empty())
        hasMembers.pop_back();

    out += bracket;
    return *this;
}

JsonWriter& JsonWriter::beginObject() { return open ('{'); }
JsonWriter& JsonWriter::endObject() { return close ('}'); }
JsonWriter& JsonWriter::beginArray() { return open ('['); }
JsonWriter& JsonWriter::endArray() { return close (']'); }

JsonWriter& JsonWriter::key (std::string_view name)
{
    beforeValue();
    out += quoted (name);
    out += ": ";
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::string (std::string_view bytes)
{
    beforeValue();
    out += quoted (bytes);
    return *this;
}

JsonWriter& JsonWriter::number (int64_t value)
{
    beforeValue();
    out += std::to_string (value);
    return *this;
}

JsonWriter& JsonWriter::fixed (double value, int decimals)
{
    // A non-finite value takes the null path, which calls beforeValue itself, so the separator is
    // written only once.
    if (! std::isfinite (value))
        return null();

    beforeValue();
    char text[512];
    // Decimals are clamped to the range 0 to 6. For example, 1.5 with decimals 9 is written as
    // 1.500000.
    std::snprintf (text, sizeof (text), "%.*f", decimals < 0 ? 0 : (decimals > 6 ? 6 : decimals), value);
    out += text;
    return *this;
}

JsonWriter& JsonWriter::boolean (bool value)
{
    beforeValue();
    out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    out += "null";
    return *this;
}
