/*
    The loader: every check, in its order, on small files made here; the
    state a refused file leaves; files that must not be read past their end.
*/
#include "UpdFixtures.h"

#include <functional>

using fixtures::Loaded;
using fixtures::blockOffset;
using fixtures::build;
using fixtures::putLE32;
using fixtures::threeBlocks;
using updfile::Check;

namespace
{
    // One file to load, with the outcome the loader must give for it.
    struct Case
    {
        const char* name;
        // Each call builds a fresh image, so the static table below can be run by several tests.
        std::function<std::vector<uint8_t>()> make;
        Check check;          // the verdict: the loader's check, or zeroVersion
        int block;            // -1 when not about a block
        // For a loaded file this is the total of the block data lengths: 12 for the valid file, 1
        // for the version-000 file. For a refused file it is 0.
        uint32_t result;      // what checkUPD would return
    };

    /** The valid three-block file with one change, resealed so that only the
        change matters. */
    std::vector<uint8_t> changed (const std::function<void (std::vector<uint8_t>&)>& change, bool reseal = true)
    {
        // Each call builds the valid file anew, so one case's change never reaches another.
        auto image = build (threeBlocks());
        change (image);

        // Without resealing, the trailer no longer matches. The CRC-32 check comes first, so it
        // names the change before any field is looked at.
        if (reseal)
            updtool::resealImage (image);

        return image;
    }

    std::vector<uint8_t> withBlocks (std::vector<updtool::BlockSpec> blocks, int version = 123)
    {
        updtool::FileSpec layout;
        layout.version = version;
        layout.blocks = std::move (blocks);
        return build (layout);
    }

    /** Stored length of block i set to a new value (data untouched). */
    std::function<void (std::vector<uint8_t>&)> lengthOf (int i, std::function<uint32_t (uint32_t)> newLength)
    {
        // The length field sits 20 bytes into the block's 24-byte header and is stored low byte
        // first. For example, 0u - 28u wraps a 32-bit sum with the block's 28 other bytes to 0,
        // and that case still expects truncated.
        return [=] (std::vector<uint8_t>& image)
        {
            const auto at = blockOffset (image, i) + 20;
            const uint32_t old = (uint32_t) image[at] | ((uint32_t) image[at + 1] << 8)
                               | ((uint32_t) image[at + 2] << 16) | ((uint32_t) image[at + 3] << 24);
            putLE32 (image, at, newLength (old));
        };
    }

    const std::vector<Case>& cases()
    {
        // A function-local static, built once. The order of the checks shows in the verdicts: the
        // CRC-32 of the whole file first, then magic, format version, model code and block count,
        // then each block in turn (its bounds, its size limit and its CRC-16), and after the
        // blocks noData and zeroVersion.
        static const std::vector<Case> all {
            { "valid", [] { return build (threeBlocks()); }, Check::passed, -1, 12 },
            { "empty file", [] { return std::vector<uint8_t>(); }, Check::crc32, -1, 0 },
            { "bit flipped in an uninterpreted header byte",
              [] { return changed ([] (auto& f) { f[9] ^= 0x10; }, false); }, Check::crc32, -1, 0 },
            { "bit flipped in block data",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 1) + 26] ^= 0x01; }, false); }, Check::crc32, -1, 0 },
            { "bit flipped in the trailer",
              [] { return changed ([] (auto& f) { f.back() ^= 0x80; }, false); }, Check::crc32, -1, 0 },
            { "trailer stored low byte first",
              [] { return changed ([] (auto& f) { std::reverse (f.end() - 4, f.end()); }, false); }, Check::crc32, -1, 0 },
            { "magic in lower case",
              [] { return changed ([] (auto& f) { std::memcpy (f.data(), "upd ", 4); }); }, Check::magic, -1, 0 },
            { "format version one digit off",
              [] { return changed ([] (auto& f) { f[7] = '1'; }); }, Check::formatVersion, -1, 0 },
            { "model code one letter off",
              [] { return changed ([] (auto& f) { f[19] = 'Q'; }); }, Check::modelCode, -1, 0 },
            { "magic and model both wrong: magic is named",
              [] { return changed ([] (auto& f) { f[0] = 'X'; f[12] = 'X'; }); }, Check::magic, -1, 0 },
            { "17 blocks", []
              {
                  // Seventeen one-byte blocks: one more than the 16 that load. They are refused as
                  // blockCount, not tied to any block.
                  std::vector<updtool::BlockSpec> blocks;
                  for (uint16_t i = 0; i < 17; ++i)
                      blocks.push_back (fixtures::block ({ (uint8_t) i }, i, true));
                  return withBlocks (blocks);
              }, Check::blockCount, -1, 0 },
            { "16 blocks load", []
              {
                  std::vector<updtool::BlockSpec> blocks;
                  // Sixteen two-byte blocks give a result of 32. Every other block is scrambled,
                  // each with its own key index and key word.
                  for (uint16_t i = 0; i < 16; ++i)
                      blocks.push_back (fixtures::block ({ (uint8_t) i, 1 }, i, true, i % 2 == 0, (uint8_t) i, i * 0x01010101u));
                  return withBlocks (blocks);
              }, Check::passed, -1, 32 },
            { "block count one more than the blocks",
              [] { return changed ([] (auto& f) { f[24] = 4; }); }, Check::truncated, 3, 0 },
            { "shorter than the header, CRC-32 right",
              [] { auto f = fixtures::bytesOf ("UPD 0100"); f.resize (f.size() + 4); updtool::resealImage (f); return f; },
              Check::truncated, -1, 0 },
            { "last block's length one byte too long (runs into the trailer)",
              [] { return changed (lengthOf (2, [] (uint32_t n) { return n + 1; })); }, Check::truncated, 2, 0 },
            { "last block's length 0xFFFFFFFF",
              [] { return changed (lengthOf (2, [] (uint32_t) { return 0xFFFFFFFFu; })); }, Check::truncated, 2, 0 },
            { "length that wraps a 32-bit sum to 0",
              [] { return changed (lengthOf (0, [] (uint32_t) { return 0u - 28u; })); }, Check::truncated, 0, 0 },
            { "first block's length covers the whole rest of the file",
              [] { return changed (lengthOf (0, [] (uint32_t) { return 0x7FFFFFFFu; })); }, Check::truncated, 0, 0 },
            { "stored CRC-16 of a sent block wrong",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 0) + 24 + 4 + 2] ^= 1; }); }, Check::blockCrc16, 0, 0 },
            { "stored CRC-16 of a block not sent wrong",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 2) + 24 + 3 + 3] ^= 1; }); }, Check::blockCrc16, 2, 0 },
            { "plain data changed",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 0) + 24] ^= 1; }); }, Check::blockCrc16, 0, 0 },
            { "header byte 23 changed: the scrambled block's key changes",
              [] { return changed ([] (auto& f) { f[23] = 1; }); }, Check::blockCrc16, 1, 0 },
            { "key word of the scrambled block changed",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 1)] ^= 1; }); }, Check::blockCrc16, 1, 0 },
            { "key index of the scrambled block changed",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 1) + 14] ^= 1; }); }, Check::blockCrc16, 1, 0 },
            { "scrambled flag cleared",
              [] { return changed ([] (auto& f) { f[blockOffset (f, 1) + 13] = 0; }); }, Check::blockCrc16, 1, 0 },
            { "key inputs of plain blocks and uninterpreted bytes changed",
              [] { return changed ([] (auto& f)
                   {
                       // Bytes 8 to 11 and 25 to 27 of the header are not interpreted, so changing
                       // them leaves the file loadable.
                       for (size_t i : { 8u, 9u, 10u, 11u, 25u, 26u, 27u })
                           f[i] = 0x5A;
                       const auto b0 = blockOffset (f, 0);
                       // Block 0 is plain, so its key word, key index and the other bytes here are
                       // never read.
                       f[b0] = 0x77; f[b0 + 4] = 0x77; f[b0 + 14] = 0x77; f[b0 + 15] = 0x77; f[b0 + 16] = 0x77;
                       // Block 0 holds 4 data bytes, so the two gap bytes sit at +28 and +29,
                       // before its CRC-16.
                       f[b0 + 24 + 4] = 0x77; f[b0 + 24 + 5] = 0x77; // the gap
                       const auto b1 = blockOffset (f, 1);
                       // Bytes 4, 15 and 19 of the scrambled block are not key inputs, so its
                       // CRC-16 still matches.
                       f[b1 + 4] = 0x77; f[b1 + 15] = 0x77; f[b1 + 19] = 0x77;
                   }); }, Check::passed, -1, 12 },
            { "no blocks", [] { return withBlocks ({}); }, Check::noData, -1, 0 },
            { "only empty blocks",
              [] { return withBlocks ({ fixtures::block ({}, 1, true), fixtures::block ({}, 2, true, true, 3, 4) }); },
              Check::noData, -1, 0 },
            { "version 000 loads but is not usable",
              [] { return withBlocks ({ fixtures::block ({ 1 }, 1, true) }, 0); }, Check::zeroVersion, -1, 1 },
        };

        return all;
    }
}

TEST (Loader, EachCaseNamesItsFirstFailedCheck)
{
    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        // A fresh Loaded for each case, so one case's buffers never reach the next.
        Loaded loaded;
        loaded.load (c.make());
        EXPECT_EQ (loaded.outcome.result, c.result);
        // The verdict reads the stored version as well as the outcome. That is how a version-000
        // file, which loads with a result of 1, is still named zeroVersion.
        EXPECT_EQ (updfile::verdict (loaded.outcome, loaded.info), c.check)
            << "got: " << updfile::describe (updfile::verdict (loaded.outcome, loaded.info));
        EXPECT_EQ (loaded.outcome.block, c.block);
    }
}

TEST (Loader, FillsTheRecordsOfAGoodFile)
{
    Loaded loaded;
    loaded.load (build (threeBlocks()));
    // 12 is 4 + 5 + 3, the data lengths of the three blocks.
    ASSERT_EQ (loaded.outcome.result, 12u);

    EXPECT_EQ (loaded.info.version, 123);
    EXPECT_EQ (loaded.info.blockCount, 3);
    EXPECT_EQ (loaded.info.totalLength, 12u);

    const auto layout = threeBlocks();

    for (int i = 0; i < 3; ++i)
    {
        const auto& record = loaded.blocks[i];
        EXPECT_EQ (record.blockId, layout.blocks[(size_t) i].id) << i;
        EXPECT_EQ (record.isUpdate, layout.blocks[(size_t) i].send) << i;
        EXPECT_EQ (record.isEncrypted, layout.blocks[(size_t) i].scramble) << i;
        EXPECT_EQ (record.keyIndex, layout.blocks[(size_t) i].keyIndex) << i;
        EXPECT_EQ (loaded.dataOf (i), layout.blocks[(size_t) i].data) << i;
        // The record holds the CRC-16 of the plain data, so for the scrambled block 1 it is taken
        // after descrambling.
        EXPECT_EQ (record.crc16, updfile::calcCrc16 (record.data, record.length)) << i;
    }

    // Records past the file's block count stay empty.
    for (int i = 3; i < maxUpdBlocks; ++i)
        EXPECT_EQ (loaded.blocks[i].data, nullptr);
}

TEST (Loader, ReadsFlagsIdsAndVersionDigitsAsStored)
{
    auto layout = threeBlocks();
    layout.blocks[1].scramble = false;  // the version digits are a key input
    auto image = build (layout);
    const auto b0 = blockOffset (image, 0);
    const auto b2 = blockOffset (image, 2);
    // The id is four characters, each read by convertAsciiToHex. "00fF" gives 0x00FF, and in
    // "0G1z" the letters G and z read as 0, giving 0x0010.
    std::memcpy (&image[b0 + 8], "00fF", 4);
    std::memcpy (&image[b2 + 8], "0G1z", 4);
    // Only an upper-case 'Y' marks a block as sent.
    image[b0 + 12] = 'y';   // lower case: not sent
    // ':' minus '0' is 10, so the digits "9:0" give 9 * 100 + 10 * 10 + 0 = 1000.
    std::memcpy (&image[20], "9:0", 3); // not checked to be digits: 9*100 + 10*10 + 0
    updtool::resealImage (image);

    Loaded loaded;
    loaded.load (image);
    ASSERT_EQ (loaded.outcome.result, 12u);
    EXPECT_EQ (loaded.blocks[0].blockId, 0x00FFu);
    EXPECT_EQ (loaded.blocks[2].blockId, 0x0010u);
    EXPECT_FALSE (loaded.blocks[0].isUpdate);
    EXPECT_EQ (loaded.info.version, 1000);
}

TEST (Loader, RefusalsBeforeTheBlocksLeaveTheRecordsUntouched)
{
    for (const auto& c : cases())
    {
        // Only refusals made before any block is read are kept here.
        if (c.block >= 0 || c.check == Check::passed || c.check == Check::noData || c.check == Check::zeroVersion)
            continue;

        SCOPED_TRACE (c.name);
        Loaded loaded;
        // The value 77 is one no file here produces, so any write by the loader would show.
        loaded.info = { 77, 77, 77 };
        loaded.load (c.make());
        EXPECT_EQ (loaded.info.totalLength, 77u);
        EXPECT_EQ (loaded.info.version, 77);
        EXPECT_EQ (loaded.info.blockCount, 77);

        for (const auto& record : loaded.blocks)
        {
            EXPECT_EQ (record.data, nullptr);
            EXPECT_EQ (record.length, 0u);
        }
    }
}

TEST (Loader, ARefusedBlockLeavesTheBlocksBeforeItAndItselfFilled)
{
    // Block 1's CRC-16 fails: blocks 0 and 1 filled, block 2 not.
    Loaded crcFailure;
    // Block 1 holds 5 data bytes, so +24 + 5 + 2 is the low byte of its CRC-16.
    crcFailure.load (changed ([] (auto& f) { f[blockOffset (f, 1) + 24 + 5 + 2] ^= 1; }));
    EXPECT_EQ (crcFailure.outcome.result, 0u);
    EXPECT_EQ (crcFailure.info.version, 123);
    EXPECT_EQ (crcFailure.info.blockCount, 3);
    // 9 is 4 + 5: the refused block 1 is filled and counted along with block 0.
    EXPECT_EQ (crcFailure.info.totalLength, 9u);
    EXPECT_NE (crcFailure.blocks[0].data, nullptr);
    ASSERT_NE (crcFailure.blocks[1].data, nullptr);
    EXPECT_EQ (crcFailure.blocks[1].length, 5u);
    EXPECT_EQ (crcFailure.blocks[2].data, nullptr);

    // Block 2 runs past the data: it is not filled, its length not counted.
    Loaded truncated;
    // The length reaches far past the end of the file, so block 2 fails its bounds check before
    // anything is copied.
    truncated.load (changed (lengthOf (2, [] (uint32_t) { return 0xFFFFFFF0u; })));
    EXPECT_EQ (truncated.outcome.check, Check::truncated);
    // Still 4 + 5: the length of block 2 is never added.
    EXPECT_EQ (truncated.info.totalLength, 9u);
    EXPECT_NE (truncated.blocks[1].data, nullptr);
    EXPECT_EQ (truncated.blocks[2].data, nullptr);
    EXPECT_EQ (truncated.blocks[2].length, 0u);
}

TEST (Loader, EveryTruncationOfAValidFileIsRefusedWithinItsBytes)
{
    // Cut the file anywhere and give the rest a correct trailer: the loader
    // must refuse it as truncated and never read past the end (ASan).
    const auto image = build (threeBlocks());
    // The trailer's four bytes are left out, so every cut falls inside the header or the blocks.
    const auto body = image.size() - 4;

    for (size_t cut = 0; cut < body; ++cut)
    {
        std::vector<uint8_t> shorter (image.begin(), image.begin() + (std::ptrdiff_t) cut);
        // Four zero bytes are added for the trailer; resealing fills them with the right CRC-32.
        // The refusal then has to come from the structure.
        shorter.resize (cut + 4);
        updtool::resealImage (shorter);

        Loaded loaded;
        loaded.load (shorter);
        ASSERT_EQ (loaded.outcome.result, 0u) << "cut at " << cut;
        ASSERT_EQ (loaded.outcome.check, Check::truncated) << "cut at " << cut;
    }
}

TEST (Loader, LoadingTwiceIntoTheSameTableDoesNotLeak)
{
    Loaded loaded;
    loaded.load (build (threeBlocks()));
    // The second load reuses the same records that hold the first load's buffers.
    loaded.load (build (threeBlocks()));
    EXPECT_EQ (loaded.outcome.result, 12u);
    // The first load's buffers were released before being replaced; the
    // leak checker of the sanitizer build would name them otherwise.
}

TEST (Loader, AFileWrittenByHandFromTheLayout)
{
    // One plain block of 4 data bytes: 64 bytes in all.
    std::vector<uint8_t> f {
        'U', 'P', 'D', ' ',  '0', '1', '0', '0',  0, 0, 0, 0,        // magic, format, (none)
        'V', 'R', 'Q', '4', '7', '0', '0', 'P',                      // model code
        '2', '0', '5', 0,    1, 0, 0, 0,                             // version 2.05, byte 23, 1 block
        0, 0, 0, 0,  0, 0, 0, 0,  'A', '0', '0', '1',                // key word, (none), id A001
        'Y', 0, 0, 0,  0, 0, 0, 0,  4, 0, 0, 0,                      // send, plain, key index, length 4
        '1', '2', '3', '4',                                          // data
        0, 0,                                                        // gap
        0, 0,                                                        // CRC-16, below
        0, 0, 0, 0                                                   // CRC-32, below
    };
    // 64 bytes: a 28-byte header, a 24-byte block header, 4 data bytes, 2 gap bytes, a 2-byte
    // CRC-16 and a 4-byte CRC-32.
    ASSERT_EQ (f.size(), 64u);

    // CRC-16/XMODEM of "1234" is 0xD789, stored low byte first.
    f[58] = 0x89;
    f[59] = 0xD7;
    // The CRC-32 covers the first 60 bytes and is stored high byte first, the order that makes the
    // whole file's CRC come to 0.
    const auto crc = updfile::calcCrc32 (fixtures::table(), f.data(), 60);
    f[60] = (uint8_t) (crc >> 24);
    f[61] = (uint8_t) (crc >> 16);
    f[62] = (uint8_t) (crc >> 8);
    f[63] = (uint8_t) crc;

    Loaded loaded;
    loaded.load (f);
    ASSERT_EQ (loaded.outcome.result, 4u) << updfile::describe (loaded.outcome.check);
    EXPECT_EQ (loaded.info.version, 205);
    // The id "A001" reads as the hex digits 0xA001.
    EXPECT_EQ (loaded.blocks[0].blockId, 0xA001u);
    EXPECT_TRUE (loaded.blocks[0].isUpdate);
    EXPECT_EQ (loaded.dataOf (0), fixtures::bytesOf ("1234"));

    // The writer makes the same bytes from the same description.
    updtool::FileSpec layout;
    layout.version = 205;
    layout.blocks.push_back (fixtures::block (fixtures::bytesOf ("1234"), 0xA001, true));
    // The writer's output must match the hand-made file byte for byte, gap and CRCs included.
    EXPECT_EQ (build (layout), f);
}

TEST (Loader, AScrambledBlockWrittenByHand)
{
    // The stored bytes are the plain bytes XOR the key's bytes, low first.
    std::vector<uint8_t> f (28 + 24 + 5 + 4 + 4, 0);
    std::memcpy (&f[0], "UPD 0100", 8);
    // The model code and the version digits "123" are written together at bytes 12 to 22. Byte 23
    // stays 0.
    std::memcpy (&f[12], "VRQ4700P123", 11);
    f[24] = 1;
    const uint8_t keyWord[4] = { 0x78, 0x56, 0x34, 0x12 };
    // The block starts at byte 28. Its id sits 8 bytes in, its flags 12 to 14 bytes in, and its
    // length 20 bytes in.
    std::memcpy (&f[28], keyWord, 4);
    std::memcpy (&f[36], "0042", 4);
    f[40] = 'Y';
    f[41] = 1;   // scrambled
    f[42] = 1;   // key index 1
    f[48] = 5;   // length

    const uint8_t plain[5] = { 'h', 'e', 'l', 'l', 'o' };
    // The key inputs match that test: the model code "VRQ4", the digits "123" with a zero byte,
    // this key word and key index 1.
    const uint32_t key = 0x22592BE8; // see BlockKey.IsBuiltFromTheFourInputs

    for (int j = 0; j < 5; ++j)
        f[52 + (size_t) j] = (uint8_t) (plain[j] ^ (uint8_t) (key >> (8 * (j % 4))));

    const auto crc16 = updfile::calcCrc16 (plain, 5);
    // The CRC-16 is taken over the plain bytes. It is stored low byte first at byte 59, after 5
    // data bytes at 52 and 2 gap bytes.
    f[59] = (uint8_t) crc16;
    f[60] = (uint8_t) (crc16 >> 8);
    updtool::resealImage (f);

    Loaded loaded;
    loaded.load (f);
    ASSERT_EQ (loaded.outcome.result, 5u) << updfile::describe (loaded.outcome.check);
    EXPECT_EQ (loaded.dataOf (0), fixtures::bytesOf ("hello"));
    EXPECT_TRUE (loaded.blocks[0].isEncrypted);
}

TEST (Loader, BadArgumentsAreRefused)
{
    upd_info_t info {};
    fw_info_t blocks[maxUpdBlocks] {};
    const uint8_t byte = 0;
    // A null table, null data with a nonzero length and null records are each refused as
    // unreadable.
    EXPECT_EQ (updfile::loadImage (nullptr, &byte, 1, info, blocks).check, Check::unreadable);
    EXPECT_EQ (updfile::loadImage (fixtures::table(), nullptr, 10, info, blocks).check, Check::unreadable);
    EXPECT_EQ (updfile::loadImage (fixtures::table(), &byte, 1, info, nullptr).check, Check::unreadable);
    // Only one byte lies behind the pointer, so the size must be refused before anything is read.
    EXPECT_EQ (updfile::loadImage (fixtures::table(), &byte, (size_t) 0x80000000u, info, blocks).check, Check::tooLarge);
}

TEST (Loader, BlocksHoldAtMostWhatTheStartCommandCanTell)
{
    // Lengths reach the controller in 24 bits: 2^24 - 1 bytes of blocks in
    // all load; one byte more is refused in the block that passes the limit,
    // before its data is copied, whatever the blocks' number.
    constexpr uint32_t most = 0xFFFFFF;

    struct Row
    {
        const char* name;
        std::vector<uint32_t> lengths;
        Check check;
        int block;
    };

    const Row rows[] {
        { "one block at the limit", { most }, Check::passed, -1 },
        { "one block a byte over", { most + 1 }, Check::tooLarge, 0 },
        { "three blocks at the limit", { 100, most - 200, 100 }, Check::passed, -1 },
        { "the third block passes it", { 100, most - 200, 101 }, Check::tooLarge, 2 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        updtool::FileSpec layout;
        layout.version = 123;

        for (const auto length : row.lengths)
            layout.blocks.push_back (fixtures::block (std::vector<uint8_t> (length, 0x5A), 0x0100, true));

        fixtures::Loaded loaded;
        loaded.load (fixtures::build (layout));
        EXPECT_EQ (loaded.outcome.check, row.check);
        EXPECT_EQ (loaded.outcome.block, row.block);

        if (row.check == Check::passed)
            EXPECT_EQ (loaded.outcome.result, most);
        else
            EXPECT_EQ (loaded.blocks[row.block].data, nullptr);
    }

    // No file can hold more: the largest is refused unread by its size.
    EXPECT_EQ (updfile::maxFileSize, 28u + 16u * 28u + most + 4u);
}
