/*
    The update file: its records, its two CRCs, the block keys and the loader.

    Pure C++ (no JUCE), shared by the program, updtool, the tests and the
    fuzzer.  MainComponent's named operations delegate to these functions.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static constexpr int maxUpdBlocks = 16;

/** The update file's name; it lies in the folder of the program's executable. */
inline constexpr char updateFileName[] = "VRQ-4700PZW_UP.upd";

#pragma pack(push, 1)
/** The 28-byte file header, as stored. */
struct upd_header_t
{
    uint8_t magic[4];          // "UPD "
    uint8_t formatVersion[4];  // "0100"
    uint8_t reserved0[4];
    uint8_t modelCode[8];      // "VRQ4700P"
    uint8_t versionDigits[3];  // e.g. "123"
    uint8_t reserved1;         // feeds the block keys together with versionDigits
    uint8_t blockCount;
    uint8_t reserved2[3];
};

/** The 24-byte block header, as stored. */
struct firmware_header_t
{
    uint8_t keyWord[4];        // little-endian, one input of the block key
    uint8_t reserved0[4];
    uint8_t idDigits[4];       // four ASCII hex digits, most significant first
    uint8_t updateFlag;        // 'Y' when the block is sent
    uint8_t encryptFlag;       // nonzero when stored scrambled
    uint8_t keyIndex;          // index into the CRC-32 table
    uint8_t reserved1;
    uint8_t reserved2[4];
    uint8_t length[4];         // little-endian data length
};
#pragma pack(pop)

static_assert (sizeof (upd_header_t) == 28, "file header is 28 bytes");
static_assert (sizeof (firmware_header_t) == 24, "block header is 24 bytes");

/** Summary of a loaded update file. */
struct upd_info_t
{
    uint32_t totalLength;
    int32_t version;
    uint8_t blockCount;
};

/** One loaded block; data is owned by whoever holds the table.

    The loader allocates data with new[] (a block of length 0 gets a valid
    empty buffer); the owner releases it with delete[], e.g. through
    updfile::releaseBlocks.
*/
struct fw_info_t
{
    uint32_t blockId;
    bool isUpdate;
    bool isEncrypted;
    uint8_t keyIndex;
    uint32_t length;
    uint8_t* data;
    uint16_t crc16;
};

//==============================================================================
namespace updfile
{
    constexpr size_t fileHeaderSize = sizeof (upd_header_t);        // 28
    constexpr size_t blockHeaderSize = sizeof (firmware_header_t);  // 24
    constexpr size_t blockTrailerSize = 4;                          // 2-byte gap + CRC-16
    constexpr size_t fileTrailerSize = 4;                           // CRC-32, most significant byte first

    /** The most bytes of block data one update can hold: the start command
        and the block headers tell the controller every length in 24 bits,
        so the data of all blocks together must fit them. */
    constexpr uint32_t maxDataLength = 0xFFFFFF;

    /** The largest update file: the file header, at most maxUpdBlocks blocks
        (header, gap and CRC-16 each) holding maxDataLength bytes in all, and
        the trailer.  A larger file is refused before it is read; a smaller
        one whose blocks hold more than maxDataLength bytes when loaded. */
    constexpr size_t maxFileSize = fileHeaderSize + (size_t) maxUpdBlocks * (blockHeaderSize + blockTrailerSize)
                                   + maxDataLength + fileTrailerSize;

    constexpr uint32_t crc32Polynomial = 0x04C11DB7;
    constexpr uint32_t crc32Initial = 0xFFFFFFFF;

    //==============================================================================
    /** Fills the 256-entry CRC-32 table (MSB-first, polynomial 0x04C11DB7). */
    void fillCrc32Table (uint32_t* table) noexcept;

    /** Continues a CRC-32 (CRC-32/MPEG-2 step) over length bytes. A null
        pointer leaves the running value unchanged. */
    uint32_t updateCrc32 (const uint32_t* table, uint32_t crc, const uint8_t* data, size_t length) noexcept;

    /** CRC-32/MPEG-2 of length bytes: initial value 0xFFFFFFFF, no final XOR.
        A null pointer gives 0. */
    uint32_t calcCrc32 (const uint32_t* table, const uint8_t* data, size_t length) noexcept;

    /** CRC-16/XMODEM of length bytes; no bytes (or a null pointer) give 0. */
    uint16_t calcCrc16 (const uint8_t* data, size_t length) noexcept;

    /** The block key of a scrambled block, built from the file header, the
        block header and the CRC-32 table entry the block names. */
    uint32_t createEncryptionKey (const uint32_t* table, const upd_header_t& fileHeader, const firmware_header_t& blockHeader) noexcept;

    /** Restores one stored 32-bit unit (and scrambles a plain one: the
        operation is its own inverse). */
    uint32_t decryptData (uint32_t unit, uint32_t key) noexcept;

    /** '0'..'9', 'a'..'f', 'A'..'F' give their value; any other byte gives 0. */
    uint8_t convertAsciiToHex (uint8_t c) noexcept;

    /** Restores (or scrambles) length bytes in 32-bit little-endian units.

        The last unit of a length that is not a multiple of 4 reads up to three
        bytes beyond the data; in a well-formed file these are the block's gap
        and CRC-16.  Only the first `available` bytes of `stored` are ever read
        (bytes past them count as 0), and exactly length bytes are written.
    */
    void descramble (const uint8_t* stored, size_t available, uint32_t length, uint32_t key, uint8_t* out) noexcept;

    //==============================================================================
    /** The checks of a file, in the order the loader makes them.  The first
        one that fails is the reason the file is refused. */
    enum class Check : uint8_t
    {
        passed = 0,
        unreadable,     // missing, not a file, or could not be read whole
        tooLarge,       // longer than maxFileSize, or blocks of more than maxDataLength bytes in all
        noMemory,       // a buffer could not be allocated
        crc32,          // the whole-file CRC-32 is not 0
        magic,          // header bytes 0-3 are not "UPD "
        formatVersion,  // header bytes 4-7 are not "0100"
        modelCode,      // header bytes 12-19 are not "VRQ4700P"
        blockCount,     // more blocks than the table holds
        truncated,      // the header or a block runs past the data into the trailer
        blockCrc16,     // a block's stored CRC-16 differs from its plain data's
        noData,         // every check passed but the blocks hold no bytes
        zeroVersion,    // loads, but the version is not above 0 (not usable)
        signature       // a build that trusts signing keys: no good signature by one of them
                        // (checked on the bytes as read, before any other check)
    };

    /** A short English description of a check, e.g. "whole-file CRC-32 mismatch". */
    const char* describe (Check check) noexcept;

    struct LoadOutcome
    {
        uint32_t result = 0;     // what checkUPD returns: totalLength, or 0 on every failure
        Check check = Check::passed;
        int block = -1;          // the block the check failed in, or -1
    };

    /** Loads an update file held in memory into info and blocks[0..maxUpdBlocks).

        Checks in this order: size, whole-file CRC-32, header length, magic,
        format version, model code, block count (at most maxUpdBlocks); then
        per block: that its header, data, gap and CRC-16 end before the CRC-32
        trailer, that the blocks so far hold at most maxDataLength bytes
        (Check::tooLarge), and its CRC-16 over the plain (restored) data.

        State left behind:
          - refused before the blocks: info and blocks untouched;
          - refused in block i: info's version and blockCount set, totalLength
            the sum of the blocks before i plus block i's length when block i
            got as far as its CRC-16 check; the records of those blocks filled
            with their buffers allocated. A block refused as truncated, as too
            large (or for want of memory) leaves its record untouched;
          - all blocks pass but hold no bytes: records filled, result 0.

        A record about to be filled that still holds a buffer releases it
        first, so loading twice into the same table does not leak.  Never
        reads outside bytes[0..size), never throws.
    */
    LoadOutcome loadImage (const uint32_t* crcTable, const uint8_t* bytes, size_t size,
                           upd_info_t& info, fw_info_t* blocks) noexcept;

    /** What the program makes of a load: Check::zeroVersion when the file
        loaded but its version is not above 0, else the outcome's own check. */
    Check verdict (const LoadOutcome& outcome, const upd_info_t& info) noexcept;

    /** Releases the data buffers of maxUpdBlocks records and clears the pointers. */
    void releaseBlocks (fw_info_t* blocks) noexcept;

    //==============================================================================
    /** A tolerant look at a file's layout for inspection tools: it never
        refuses and never reads beyond the bytes given. */
    struct BlockView
    {
        size_t offset = 0;             // of the block header, from the start of the file
        firmware_header_t header {};
        uint32_t blockId = 0;
        bool isUpdate = false;
        bool isEncrypted = false;
        uint8_t keyIndex = 0;
        uint32_t keyWord = 0;
        uint32_t key = 0;              // the block key (0 for a plain block)
        uint32_t length = 0;
        bool complete = false;         // data, gap and CRC-16 end before the trailer
        uint16_t storedCrc16 = 0;      // valid when complete
        uint16_t computedCrc16 = 0;    // over the plain data, valid when complete
    };

    struct ImageView
    {
        size_t size = 0;
        bool hasHeader = false;        // the file holds the 28 header bytes and the trailer
        upd_header_t header {};
        int32_t version = 0;
        uint32_t storedTrailer = 0;    // the last four bytes, most significant first
        uint32_t crc32OfAll = 0;       // 0 when the trailer is right
        std::vector<BlockView> blocks; // as many of the announced blocks as start before the trailer
    };

    ImageView inspectImage (const uint32_t* crcTable, const uint8_t* bytes, size_t size);
}
