/*
 * Assembles an update file byte by byte: a file header, then per block a header, its data (XORed
 * with a key when scrambled), a two-byte gap and a CRC-16, and last a CRC-32 over all before it.
 * Headers are read back into the program's structs so its own key and CRC routines yield values
 * its parser accepts.
 */
#include "UpdImage.h"

#include <cstring>

#include "UpdFile.h"

namespace enginetest
{
    namespace
    {
        // Least significant byte first: 0x1234ABCD gives CD AB 34 12.
        void putLE32 (std::vector<uint8_t>& out, uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                out.push_back ((uint8_t) (v >> (8 * i)));
        }

        void putText (std::vector<uint8_t>& out, const char* text, size_t count)
        {
            out.insert (out.end(), text, text + count);
        }

        const char* hexDigits = "0123456789ABCDEF";
    }

    std::vector<uint8_t> patternData (size_t length, uint8_t seed)
    {
        std::vector<uint8_t> data (length);

        // Byte i is (7i + seed + i/256) mod 256; 7·256 wraps to zero, so the i/256 term keeps each
        // 256-byte lap distinct: with seed 1, bytes 0, 1 and 256 are 1, 8 and 2.
        for (size_t i = 0; i < length; ++i)
            data[i] = (uint8_t) ((i * 7 + seed + (i >> 8)) & 0xFF);

        return data;
    }

    std::vector<uint8_t> buildUpdateImage (int version, const std::vector<TestBlock>& blocks)
    {
        uint32_t table[256];
        updfile::fillCrc32Table (table);

        std::vector<uint8_t> out;
        putText (out, "UPD ", 4);
        putText (out, "0100", 4);
        putText (out, "\0\0\0\0", 4);
        putText (out, "VRQ4700P", 8);
        // Only the last three decimal digits are kept: 123 gives "123", 1234 gives "234".
        out.push_back ((uint8_t) ('0' + (version / 100) % 10));
        out.push_back ((uint8_t) ('0' + (version / 10) % 10));
        out.push_back ((uint8_t) ('0' + version % 10));
        out.push_back (0x5A); // feeds the block keys
        // One byte, so a count above 255 wraps.
        out.push_back ((uint8_t) blocks.size());
        putText (out, "\0\0\0", 3);

        // Copied from the bytes just written, so the key is derived from exactly what the file
        // holds.
        upd_header_t fileHeader;
        std::memcpy (&fileHeader, out.data(), sizeof (fileHeader));

        for (const auto& block : blocks)
        {
            const auto headerStart = out.size();
            putLE32 (out, block.keyWord);
            putLE32 (out, 0);
            // Four uppercase hex digits, high nibble first: 0x0100 gives "0100".
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back ((uint8_t) hexDigits[(block.id >> shift) & 0xF]);
            out.push_back (block.send ? 'Y' : 'N');
            out.push_back (block.scramble ? 1 : 0);
            out.push_back (block.keyIndex);
            out.push_back (0);
            putLE32 (out, 0);
            putLE32 (out, (uint32_t) block.data.size());

            firmware_header_t blockHeader;
            std::memcpy (&blockHeader, out.data() + headerStart, sizeof (blockHeader));

            if (block.scramble)
            {
                const auto key = updfile::createEncryptionKey (table, fileHeader, blockHeader);
                // Data byte j takes key byte j mod 4, low byte first.
                for (size_t j = 0; j < block.data.size(); ++j)
                    out.push_back ((uint8_t) (block.data[j] ^ (uint8_t) (key >> (8 * (j % 4)))));
            }
            else
            {
                out.insert (out.end(), block.data.begin(), block.data.end());
            }

            // Over the plain data, not the scrambled bytes; stored low byte first.
            const auto crc = updfile::calcCrc16 (block.data.data(), block.data.size());
            out.push_back (0xA5); // the gap
            out.push_back (0x5A);
            out.push_back ((uint8_t) (crc & 0xFF));
            out.push_back ((uint8_t) (crc >> 8));
        }

        // Appended high byte first, unlike the little-endian header fields.
        const auto crc32 = updfile::calcCrc32 (table, out.data(), out.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back ((uint8_t) (crc32 >> shift));

        return out;
    }

    bool writeUpdateFile (const juce::File& folder, int version, const std::vector<TestBlock>& blocks)
    {
        const auto image = buildUpdateImage (version, blocks);
        return folder.getChildFile (updateFileName).replaceWithData (image.data(), image.size());
    }
}
