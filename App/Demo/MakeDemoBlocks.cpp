/*
    Writes the firmware blocks of the demo update file: deterministic
    pseudo-random bytes, so every build makes the same file.

        vrq_make_demo_blocks OUTDIR
*/
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: vrq_make_demo_blocks OUTDIR\n");
        return 2;
    }

    struct Block
    {
        const char* name;
        size_t length;
    };

    // Boot loader (skipped), application, font table, settings.
    const Block blocks[] = { { "boot.bin", 4096 }, { "app.bin", 81920 }, { "fonts.bin", 24576 }, { "settings.bin", 1000 } };

    uint32_t state = 0x2545F491u;

    for (const auto& b : blocks)
    {
        const std::string path = std::string (argv[1]) + "/" + b.name;
        std::vector<uint8_t> data (b.length);

        for (auto& byte : data)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = (uint8_t) (state >> 24);
        }

        FILE* f = std::fopen (path.c_str(), "wb");
        if (f == nullptr || std::fwrite (data.data(), 1, data.size(), f) != data.size())
        {
            std::fprintf (stderr, "vrq_make_demo_blocks: cannot write %s\n", path.c_str());
            if (f != nullptr)
                std::fclose (f);
            return 1;
        }

        if (std::fclose (f) != 0)
        {
            std::fprintf (stderr, "vrq_make_demo_blocks: cannot write %s\n", path.c_str());
            return 1;
        }
    }

    return 0;
}
