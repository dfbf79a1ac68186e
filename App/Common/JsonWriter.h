/*
    The one writer of JSON text.  Every JSON output of the command-line
    updater (--list, the outcome of a run, --doctor) is made here, so that
    each is valid JSON in UTF-8 whatever bytes it carries.

    Strings may hold any bytes (paths, arguments, device names come from
    outside as they are): a sequence that is not well-formed UTF-8 becomes
    U+FFFD through the program's one checked conversion, and only the escapes
    of RFC 8259 are written.  The text is one line: "key": value, members and
    items separated by ", ".

    Pure C++, no framework.
*/
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter
{
public:
    /** Any bytes as a JSON string, quotes included. */
    static std::string quoted (std::string_view bytes);

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();

    /** The name of the next member of the open object. */
    JsonWriter& key (std::string_view name);

    JsonWriter& string (std::string_view bytes);
    JsonWriter& number (int64_t value);

    /** A number with this many decimals (0 to 6), rounded; a value that is
        not finite is written as null. */
    JsonWriter& fixed (double value, int decimals);
    JsonWriter& boolean (bool value);
    JsonWriter& null();

    /** What has been written; whole once every object and array is closed. */
    const std::string& text() const noexcept { return out; }

private:
    void beforeValue();
    JsonWriter& open (char bracket);
    JsonWriter& close (char bracket);

    std::string out;
    std::vector<bool> hasMembers; ///< one per open object or array
    bool afterKey = false;
};
