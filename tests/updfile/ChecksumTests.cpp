/*
    CRC-32, CRC-16, block keys and the restoring of scrambled data.
*/
#include "UpdFixtures.h"

#include <random>

using fixtures::bytesOf;
using fixtures::table;

namespace
{
    /** Bit-by-bit CRC-32/MPEG-2, written straight from its parameters. */
    uint32_t referenceCrc32 (const std::vector<uint8_t>& bytes)
    {
        // Starts from all ones and returns the register as it stands, with no final XOR and no bit
        // reflection, as CRC-32/MPEG-2 defines.
        uint32_t crc = 0xFFFFFFFF;

        for (auto b : bytes)
        {
            // Each byte enters at the top of the register, so the most significant bit is shifted
            // out first.
            crc ^= (uint32_t) b << 24;

            // On each of the eight shifts, a set top bit is dropped and the polynomial 0x04C11DB7
            // is folded in.
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }

        return crc;
    }

    /** Bit-by-bit CRC-16/XMODEM, written straight from its parameters. */
    uint16_t referenceCrc16 (const std::vector<uint8_t>& bytes)
    {
        // XMODEM starts from zero, so an empty message and any run of zero bytes leave the CRC at
        // 0.
        uint16_t crc = 0;

        for (auto b : bytes)
        {
            // The cast brings the value back to 16 bits after the shift is promoted to int.
            crc = (uint16_t) (crc ^ (b << 8));

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
        }

        return crc;
    }
}

TEST (Crc32, TableHoldsTheStandardEntries)
{
    EXPECT_EQ (table()[0], 0u);
    // Byte 1 reaches bit 31 after seven plain shifts; the eighth shift drops it and folds in the
    // polynomial, so the entry is exactly 0x04C11DB7.
    EXPECT_EQ (table()[1], 0x04C11DB7u);
    EXPECT_EQ (table()[255], 0xB1F740B4u);

    // Every entry is the remainder of its single byte.
    for (uint32_t i = 0; i < 256; ++i)
    {
        // Each entry is what eight bit steps do to its byte placed in the top 8 bits. This is the
        // per-byte value a table-driven CRC folds in.
        uint32_t r = i << 24;

        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;

        ASSERT_EQ (table()[i], r) << "entry " << i;
    }
}

TEST (Crc32, CheckValuesAndSelfCheck)
{
    auto message = bytesOf ("123456789");
    // "123456789" is the standard check string, and 0x0376E6E7 is the published CRC-32/MPEG-2
    // check value.
    EXPECT_EQ (updfile::calcCrc32 (table(), message.data(), message.size()), 0x0376E6E7u);

    auto sealed = message;
    // The CRC is appended high byte first, so the CRC over the message and its CRC comes to 0.
    // This holds because there is no reflection and no final XOR.
    sealed.insert (sealed.end(), { 0x03, 0x76, 0xE6, 0xE7 });
    EXPECT_EQ (updfile::calcCrc32 (table(), sealed.data(), sealed.size()), 0u);

    auto reversed = message;
    // Appended low byte first, the sum no longer comes to 0, so the byte order of a stored CRC
    // matters.
    reversed.insert (reversed.end(), { 0xE7, 0xE6, 0x76, 0x03 });
    EXPECT_NE (updfile::calcCrc32 (table(), reversed.data(), reversed.size()), 0u);

    const uint8_t none = 0;
    // With no bytes, the initial value comes back untouched.
    EXPECT_EQ (updfile::calcCrc32 (table(), &none, 0), 0xFFFFFFFFu);
    // The test expects 0 for a null pointer, whatever length is given.
    EXPECT_EQ (updfile::calcCrc32 (table(), nullptr, 9), 0u);
}

TEST (Crc32, MatchesTheBitwiseFormAndContinuesAcrossPieces)
{
    // The fixed seed makes the data, and so any failure, the same on every run.
    std::mt19937 rng (1234);

    for (size_t length : { 1u, 2u, 3u, 4u, 5u, 63u, 64u, 1000u })
    {
        const auto bytes = fixtures::randomBytes (rng, length);
        ASSERT_EQ (updfile::calcCrc32 (table(), bytes.data(), bytes.size()), referenceCrc32 (bytes)) << length;

        // For example, 1000 bytes split into 333 and 667. For a length of 1 or 2 the first piece
        // is empty, so crc32Initial must pass through unchanged.
        const auto split = length / 3;
        // The running value is carried into the next call with nothing added at the end, so two
        // calls must equal one call over all the bytes.
        auto crc = updfile::updateCrc32 (table(), updfile::crc32Initial, bytes.data(), split);
        crc = updfile::updateCrc32 (table(), crc, bytes.data() + split, length - split);
        EXPECT_EQ (crc, referenceCrc32 (bytes)) << length;
    }
}

TEST (Crc16, CheckValuesAndTheBitwiseForm)
{
    const auto message = bytesOf ("123456789");
    // 0x31C3 is the published CRC-16/XMODEM check value for the same string.
    EXPECT_EQ (updfile::calcCrc16 (message.data(), message.size()), 0x31C3);
    EXPECT_EQ (updfile::calcCrc16 (message.data(), 0), 0);
    EXPECT_EQ (updfile::calcCrc16 (nullptr, 5), 0);

    std::mt19937 rng (99);

    for (size_t length : { 1u, 2u, 7u, 62u, 4096u })
    {
        const auto bytes = fixtures::randomBytes (rng, length);
        EXPECT_EQ (updfile::calcCrc16 (bytes.data(), bytes.size()), referenceCrc16 (bytes)) << length;
    }
}

TEST (AsciiHex, EveryByte)
{
    for (int c = 0; c < 256; ++c)
    {
        // Any byte that is not a hex digit maps to 0, so a stray character reads as the digit 0.
        int expected = 0;

        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;

        ASSERT_EQ (updfile::convertAsciiToHex ((uint8_t) c), expected) << "byte " << c;
    }
}

TEST (BlockKey, IsBuiltFromTheFourInputs)
{
    // The header is zero-initialised, so the byte after the three digits is 0. That is the "\0" of
    // "123\0" in the formula below.
    upd_header_t header {};
    std::memcpy (header.modelCode, "VRQ4700P", 8);
    std::memcpy (header.versionDigits, "123", 3);
    firmware_header_t block {};
    // The bytes are stored low first, so they form the word 0x12345678 used in the formula below.
    const uint8_t keyWord[4] = { 0x78, 0x56, 0x34, 0x12 };
    std::memcpy (block.keyWord, keyWord, 4);
    block.keyIndex = 1;

    // Worked out by hand: ("VRQ4" ^ 0x12345678) + "123\0", then ^ table[1].
    EXPECT_EQ (updfile::createEncryptionKey (table(), header, block), 0x22592BE8u);

    // Each input changes the key.
    const auto base = updfile::createEncryptionKey (table(), header, block);
    auto changed = header;
    // reserved1 sits in the place of that "\0", so it is part of the version word.
    changed.reserved1 = 1;
    EXPECT_NE (updfile::createEncryptionKey (table(), changed, block), base);
    changed = header;
    changed.modelCode[3] = '5';
    EXPECT_NE (updfile::createEncryptionKey (table(), changed, block), base);
    auto otherBlock = block;
    otherBlock.keyWord[0] ^= 1;
    EXPECT_NE (updfile::createEncryptionKey (table(), header, otherBlock), base);
    otherBlock = block;
    otherBlock.keyIndex = 2;
    EXPECT_NE (updfile::createEncryptionKey (table(), header, otherBlock), base);

    // Bytes that are not inputs do not.
    changed = header;
    // Only the first four letters of the model code are a key input, so a change to the fifth
    // leaves the key as it is.
    changed.modelCode[4] = 'X';
    changed.reserved0[0] = 9;
    otherBlock = block;
    otherBlock.reserved0[0] = 9;
    otherBlock.idDigits[0] = '7';
    EXPECT_EQ (updfile::createEncryptionKey (table(), changed, otherBlock), base);
}

TEST (Descramble, FollowsTheByteRuleForLengthsZeroToNine)
{
    const uint32_t key = 0xA1B2C3D4;
    // These are the key's bytes, low first. Byte j of the data is XORed with keyBytes[j % 4].
    const uint8_t keyBytes[4] = { 0xD4, 0xC3, 0xB2, 0xA1 };
    EXPECT_EQ (updfile::decryptData (0x01020304, key), 0x01020304u ^ key);
    // XOR with the same key undoes itself.
    EXPECT_EQ (updfile::decryptData (updfile::decryptData (0xCAFEF00D, key), key), 0xCAFEF00Du);

    for (uint32_t length = 0; length <= 9; ++length)
    {
        // Stored bytes followed by the 4 bytes that follow data in a file.
        std::vector<uint8_t> stored (length + 4);

        for (size_t j = 0; j < stored.size(); ++j)
            stored[j] = (uint8_t) (j * 37 + 5);

        // The guard byte must still read 0xEE afterwards, which catches a write of a whole
        // four-byte unit past the length.
        std::vector<uint8_t> plain (length + 1, 0xEE); // one guard byte
        updfile::descramble (stored.data(), stored.size(), length, key, plain.data());

        for (uint32_t j = 0; j < length; ++j)
            ASSERT_EQ (plain[j], (uint8_t) (stored[j] ^ keyBytes[j % 4])) << "length " << length << " byte " << j;

        EXPECT_EQ (plain[length], 0xEE) << "wrote past length " << length;
    }
}

TEST (Descramble, NeverReadsPastTheBytesItIsGiven)
{
    // Exactly 5 bytes on the heap: the second unit must not read bytes 5-7.
    std::unique_ptr<uint8_t[]> stored (new uint8_t[5] { 1, 2, 3, 4, 5 });
    uint8_t plain[5] {};
    // Five bytes are given and five are wanted, with every key byte 0x01. Byte 4 is the stored 5
    // XOR 1, which is 4.
    updfile::descramble (stored.get(), 5, 5, 0x01010101, plain);
    EXPECT_EQ (plain[4], 4);
}
