/*
    Fuzzes the resource-text parser: any bytes, any wanted section and entry
    limit.  The parser must stay inside the data and its buffers, and every
    value it gives must fit a line and come out as valid UTF-8.
*/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TxtParser.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The first byte chooses the section and the limit; the rest is the resource.
    FlgTable section = FLG_STR;
    int max = 24;

    if (size > 0)
    {
        static const FlgTable sections[] = { FLG_NONE, FLG_FONT_MAC, FLG_LANG, FLG_STR };
        section = sections[data[0] & 3];
        max = (data[0] >> 2) + 1;
        ++data;
        --size;
    }

    // An exact-size copy, so that reading one byte too far is caught.
    auto* copy = static_cast<char*> (std::malloc (size > 0 ? size : 1));
    if (size > 0)
        std::memcpy (copy, data, size);

    int calls = 0;
    const int taken = TxtParser::parse (copy, size, section, max, [&calls, max] (int index, const char* value, size_t length)
                                        {
                                            if (index != calls++ || index >= max || length >= TxtParser::lineBufferSize || std::strlen (value) != length)
                                                std::abort();

                                            const auto text = TxtParser::toValidUtf8 (value, length);
                                            if (TxtParser::toValidUtf8 (text.data(), text.size()) != text)
                                                std::abort(); });

    if (taken != calls)
        std::abort();

    // Every line as an entry line, through the same buffer sizes the loader uses.
    char line[TxtParser::lineBufferSize];
    char value[TxtParser::lineBufferSize];
    size_t pos = 0;

    while (pos <= size)
    {
        const auto next = TxtParser::cutLine (copy, size, pos, line, sizeof (line));
        if (next <= pos)
            std::abort();
        pos = next;

        TxtParser::readValue (line, value, sizeof (value));
        TxtParser::readHeader (line);
    }

    std::free (copy);
    return 0;
}
