#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

#include "TxtParser.h"

/** The one way that bytes from outside the program become text.

    Arguments, the program name, the environment, file and folder names,
    sysfs and udev strings, device names and lines read from files are byte
    strings that nobody has checked.  Handed to the framework as they are,
    its UTF-8 decoding sizes a string by decoding and then copies up to the
    real end, so a lone continuation byte writes past the buffer.  Here the
    length is always given, never found by decoding, and every sequence that
    is not well-formed UTF-8 becomes U+FFFD first. */
namespace OutsideText
{
    /** bytes[0..length) as text; invalid UTF-8 becomes U+FFFD. */
    inline juce::String toString (const char* bytes, size_t length)
    {
        if (bytes == nullptr || length == 0)
            return {};

        const auto valid = TxtParser::toValidUtf8 (bytes, length);
        return juce::String (juce::CharPointer_UTF8 (valid.data()), juce::CharPointer_UTF8 (valid.data() + valid.size()));
    }

    inline juce::String toString (std::string_view bytes)
    {
        return toString (bytes.data(), bytes.size());
    }

    /** A NUL-terminated byte string (nullptr gives an empty string). */
    inline juce::String fromCString (const char* bytes)
    {
        return bytes == nullptr ? juce::String() : toString (std::string_view (bytes));
    }

    /** The same bytes as valid UTF-8, for output that is not a framework
    string (JSON, terminal lines). */
    inline std::string toUtf8 (std::string_view bytes)
    {
        return TxtParser::toValidUtf8 (bytes.data(), bytes.size());
    }

    /** The same as toUtf8, for a line on a terminal: every control character
        (C0, DEL and C1, which can move the cursor, clear the screen or end
        the line) is shown as an escape (\x1B, \u009B), and so is the
        backslash (\\), so that the text shown tells the bytes apart. */
    inline std::string toPrintable (std::string_view bytes)
    {
        return TxtParser::toPrintable (bytes.data(), bytes.size());
    }
} // namespace OutsideText
