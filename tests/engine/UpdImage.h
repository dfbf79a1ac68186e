/*
    Builds update files for the engine tests: plain and scrambled blocks, sent
    or skipped, with correct CRCs, written into a folder of the test's own.
*/
#pragma once

#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

namespace enginetest
{
    struct TestBlock
    {
        std::vector<uint8_t> data;   // the plain firmware bytes
        bool send = true;
        bool scramble = false;
        uint16_t id = 0x0100;
        uint8_t keyIndex = 0x3C;
        uint32_t keyWord = 0x1234ABCD;
    };

    /** Bytes 0, 1, 2, ... of the given length, offset by seed, so that every
        block's data is distinct and its position shows in each byte. */
    std::vector<uint8_t> patternData (size_t length, uint8_t seed);

    /** The bytes of a well-formed update file of the given version (0-999). */
    std::vector<uint8_t> buildUpdateImage (int version, const std::vector<TestBlock>& blocks);

    /** Writes the file under the program's update-file name into folder. */
    bool writeUpdateFile (const juce::File& folder, int version, const std::vector<TestBlock>& blocks);
}
