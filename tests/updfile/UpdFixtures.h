/*
    Small helpers for the update-file tests: a CRC-32 table, a loader run on
    an exact-size copy of the bytes (so that AddressSanitizer sees any read
    past the end), offsets into a file, and a scratch folder.
*/
#pragma once

#include "UpdFile.h"
#include "UpdWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fixtures
{
    /** count bytes drawn from rng. */
    inline std::vector<uint8_t> randomBytes (std::mt19937& rng, size_t count)
    {
        std::uniform_int_distribution<int> byte (0, 255);
        std::vector<uint8_t> bytes (count);

        for (auto& b : bytes)
            b = (uint8_t) byte (rng);

        return bytes;
    }

    inline const uint32_t* table()
    {
        static const auto t = []
        {
            std::vector<uint32_t> v (256);
            updfile::fillCrc32Table (v.data());
            return v;
        }();

        return t.data();
    }

    inline std::vector<uint8_t> bytesOf (const std::string& text)
    {
        return std::vector<uint8_t> (text.begin(), text.end());
    }

    /** The records of one load, released when it goes. */
    struct Loaded
    {
        Loaded() = default;
        Loaded (const Loaded&) = delete;
        Loaded& operator= (const Loaded&) = delete;
        ~Loaded() { updfile::releaseBlocks (blocks); }

        void load (const std::vector<uint8_t>& image)
        {
            // An exact-size heap copy: a read past the end is an ASan error.
            std::unique_ptr<uint8_t[]> copy (new uint8_t[image.empty() ? 1 : image.size()]);
            std::copy (image.begin(), image.end(), copy.get());
            outcome = updfile::loadImage (table(), image.empty() ? nullptr : copy.get(), image.size(), info, blocks);
        }

        std::vector<uint8_t> dataOf (int i) const
        {
            return std::vector<uint8_t> (blocks[i].data, blocks[i].data + blocks[i].length);
        }

        upd_info_t info {};
        fw_info_t blocks[maxUpdBlocks] {};
        updfile::LoadOutcome outcome;
    };

    inline updtool::BlockSpec block (std::vector<uint8_t> data, uint16_t id, bool send,
                                     bool scramble = false, uint8_t keyIndex = 0, uint32_t keyWord = 0)
    {
        updtool::BlockSpec b;
        b.data = std::move (data);
        b.id = id;
        b.send = send;
        b.scramble = scramble;
        b.keyIndex = keyIndex;
        b.keyWord = keyWord;
        return b;
    }

    /** Version 1.23; a plain block of 4 bytes (sent), a scrambled block of 5
        bytes (sent), a plain block of 3 bytes (not sent): 12 bytes in all. */
    inline updtool::FileSpec threeBlocks()
    {
        updtool::FileSpec layout;
        layout.version = 123;
        layout.blocks.push_back (block ({ 0x10, 0x20, 0x30, 0x40 }, 0x0100, true));
        layout.blocks.push_back (block ({ 1, 2, 3, 4, 5 }, 0x0200, true, true, 7, 0x12345678));
        layout.blocks.push_back (block ({ 0xAA, 0xBB, 0xCC }, 0x0300, false));
        return layout;
    }

    inline std::vector<uint8_t> build (const updtool::FileSpec& layout)
    {
        std::vector<uint8_t> image;
        std::string error;
        EXPECT_TRUE (updtool::buildImage (layout, image, error)) << error;
        return image;
    }

    /** File offset of block i's header (walking the stored lengths). */
    inline size_t blockOffset (const std::vector<uint8_t>& image, int i)
    {
        size_t position = updfile::fileHeaderSize;

        for (int k = 0; k < i; ++k)
        {
            const auto* p = image.data() + position + 20;
            const uint32_t length = (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
            position += updfile::blockHeaderSize + length + updfile::blockTrailerSize;
        }

        return position;
    }

    inline void putLE32 (std::vector<uint8_t>& image, size_t at, uint32_t value)
    {
        for (size_t i = 0; i < 4; ++i)
            image[at + i] = (uint8_t) (value >> (8 * i));
    }

    /** A fresh folder under the system's temporary folder, removed at the end. */
    struct ScratchFolder
    {
        ScratchFolder()
        {
            auto pattern = (std::filesystem::temp_directory_path() / "vrq-updfile-XXXXXX").string();
            if (mkdtemp (pattern.data()) != nullptr)
                path = pattern;
        }

        ~ScratchFolder()
        {
            std::error_code ignored;
            if (! path.empty())
                std::filesystem::remove_all (path, ignored);
        }

        std::string file (const std::string& name) const { return (std::filesystem::path (path) / name).string(); }

        std::filesystem::path path;
    };
}
