/*
    The update file: its records, its two CRCs, the block keys and the loader.

    Pure C++ (no JUCE), shared by the program, updtool, the tests and the
    fuzzer.  MainComponent's named operations delegate to these functions.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

static constexpr int maxUpdBlocks = 16;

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

/** One loaded block; data is owned by whoever holds the table. */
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
