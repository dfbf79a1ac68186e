/*
    The checksums and the descrambling run several bytes at a time on long
    data.  Whatever the length, the alignment of the data and the places a
    running CRC is split at, they must give exactly what the bit-by-bit and
    byte-by-byte forms give.
*/
#include "UpdFixtures.h"

#include <algorithm>
#include <memory>
#include <random>

using fixtures::table;

namespace
{
    uint32_t bitwiseCrc32 (const uint8_t* data, size_t length, uint32_t crc = 0xFFFFFFFF)
    {
        for (size_t i = 0; i < length; ++i)
        {
            crc ^= (uint32_t) data[i] << 24;

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }

        return crc;
    }

    /** The shift-register form: the message and two zero bytes through a
        register holding 0x11021 shifted up by 8 bits. */
    uint16_t shiftRegisterCrc16 (const uint8_t* data, size_t length)
    {
        uint32_t r = 0;

        auto step = [&r]
        {
            r <<= 1;

            if ((r & 0x1000000) != 0)
                r ^= 0x1102100;
        };

        for (size_t i = 0; i < length; ++i)
        {
            r |= data[i];

            for (int bit = 0; bit < 8; ++bit)
                step();
        }

        for (int bit = 0; bit < 16; ++bit)
            step();

        return (uint16_t) ((r >> 8) & 0xFFFF);
    }
}

TEST (FastChecksums, Crc32AtEveryLengthAndAlignment)
{
    std::mt19937 rng (4700);
    const auto bytes = fixtures::randomBytes (rng, 300);

    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; start + length <= bytes.size(); ++length)
            ASSERT_EQ (updfile::calcCrc32 (table(), bytes.data() + start, length), bitwiseCrc32 (bytes.data() + start, length))
                << "start " << start << " length " << length;
}

TEST (FastChecksums, Crc32OfLongDataSplitAnywhere)
{
    std::mt19937 rng (4701);
    const auto bytes = fixtures::randomBytes (rng, 100003);
    const auto whole = bitwiseCrc32 (bytes.data(), bytes.size());
    EXPECT_EQ (updfile::calcCrc32 (table(), bytes.data(), bytes.size()), whole);

    std::uniform_int_distribution<size_t> cut (0, bytes.size());

    for (int i = 0; i < 50; ++i)
    {
        auto a = cut (rng), b = cut (rng);

        if (a > b)
            std::swap (a, b);

        auto crc = updfile::updateCrc32 (table(), updfile::crc32Initial, bytes.data(), a);
        crc = updfile::updateCrc32 (table(), crc, bytes.data() + a, b - a);
        crc = updfile::updateCrc32 (table(), crc, bytes.data() + b, bytes.size() - b);
        ASSERT_EQ (crc, whole) << "cuts at " << a << " and " << b;
    }
}

TEST (FastChecksums, Crc32WithAnotherTableUsesThatTable)
{
    // The fast path is made for the standard table; any other table is used
    // as given, byte by byte.
    uint32_t other[256];
    std::memcpy (other, table(), sizeof (other));
    other[0x5A] ^= 0x00010000;

    std::mt19937 rng (4702);
    const auto bytes = fixtures::randomBytes (rng, 4096);
    uint32_t expected = 0xFFFFFFFF;

    for (auto b : bytes)
        expected = (expected << 8) ^ other[((expected >> 24) ^ b) & 0xFF];

    EXPECT_EQ (updfile::calcCrc32 (other, bytes.data(), bytes.size()), expected);
    EXPECT_NE (updfile::calcCrc32 (table(), bytes.data(), bytes.size()), expected);
}

TEST (FastChecksums, Crc16AtEveryLengthAndAlignment)
{
    std::mt19937 rng (4703);
    const auto bytes = fixtures::randomBytes (rng, 300);

    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; start + length <= bytes.size(); ++length)
            ASSERT_EQ (updfile::calcCrc16 (bytes.data() + start, length), shiftRegisterCrc16 (bytes.data() + start, length))
                << "start " << start << " length " << length;

    const auto longer = fixtures::randomBytes (rng, 65537);
    EXPECT_EQ (updfile::calcCrc16 (longer.data(), longer.size()), shiftRegisterCrc16 (longer.data(), longer.size()));

    // All ones and all zeros, where a slip in the folding would show.
    const std::vector<uint8_t> ones (1000, 0xFF), zeros (1000, 0x00);
    EXPECT_EQ (updfile::calcCrc16 (ones.data(), ones.size()), shiftRegisterCrc16 (ones.data(), ones.size()));
    EXPECT_EQ (updfile::calcCrc16 (zeros.data(), zeros.size()), 0);
}

TEST (FastChecksums, DescrambleFollowsTheByteRuleForAnyLengthAndAvailableBytes)
{
    std::mt19937 rng (4704);
    const uint32_t key = 0x8BADF00D;
    const uint8_t keyBytes[4] = { 0x0D, 0xF0, 0xAD, 0x8B };

    for (uint32_t length = 0; length <= 70; ++length)
    {
        for (size_t available : { (size_t) length, (size_t) length + 4, (size_t) length / 2, (size_t) length + 1 })
        {
            // Exactly `available` bytes on the heap, so that a read past them shows
            // under AddressSanitizer; bytes past them count as 0.
            const auto source = fixtures::randomBytes (rng, available);
            std::unique_ptr<uint8_t[]> stored (new uint8_t[available == 0 ? 1 : available]);
            std::copy (source.begin(), source.end(), stored.get());

            std::vector<uint8_t> plain (length + 1, 0xEE);
            updfile::descramble (stored.get(), available, length, key, plain.data());

            for (uint32_t j = 0; j < length; ++j)
            {
                const uint8_t storedByte = j < available ? source[j] : 0;
                ASSERT_EQ (plain[j], (uint8_t) (storedByte ^ keyBytes[j % 4])) << "length " << length << " available " << available << " byte " << j;
            }

            ASSERT_EQ (plain[length], 0xEE) << "wrote past length " << length;
        }
    }
}
