/*
 * Times and sizes the loading of an update file through MainComponent's checkUPD, and measures the
 * rates of its separate steps. LoaderHost makes the component while the file-folder override
 * points at an empty folder, so only the explicit checkUPD call loads anything, and clears the
 * override when it goes. loadMemoryOnce runs in a child process started by measureLoadMemory with
 * "--load-memory-once"; it prints one "load-memory" line that the parent reads back and parses.
 * measureRates times CRC-32, descrambling and CRC-16 on generated data without any file.
 */
#include "LoaderBench.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "MainComponent.h"
#include "MainComponentTestAccess.h"
#include "UpdFile.h"
#include "UpdateFileLocation.h"

namespace bench
{
    namespace
    {
        using Access = MainComponentTestAccess;

        /** A component made with no update file beside it (its own load finds
            nothing), whose loader then runs on the given folder. */
        struct LoaderHost
        {
            explicit LoaderHost (const std::string& emptyFolder)
            {
                // The override must point at the empty folder before the constructor runs, since
                // that is when the component loads its own file.
                setUpdateFileFolderOverride (juce::File (emptyFolder));
                component = std::make_unique<MainComponent>();
            }

            ~LoaderHost()
            {
                // The component is destroyed before the override is cleared.
                component.reset();
                setUpdateFileFolderOverride (juce::File());
            }

            std::unique_ptr<MainComponent> component;
        };

        double plainBytesOf (const fw_info_t* blocks, const upd_info_t& info)
        {
            double total = 0;

            // The block count is capped at maxUpdBlocks, the size of the array.
            for (int i = 0; i < info.blockCount && i < maxUpdBlocks; ++i)
                total += blocks[i].length;

            return total;
        }
    }

    LoadFigures timeCheckUpd (const std::string& folder)
    {
        LoadFigures figures;
        const auto empty = makeTempFolder ("vrq-bench-empty");

        {
            LoaderHost host (empty);
            // The real folder is set only after construction, for the timed call alone.
            setUpdateFileFolderOverride (juce::File (folder));

            upd_info_t info {};
            fw_info_t blocks[maxUpdBlocks] {};

            const auto start = monotonicNs();
            const auto result = Access::checkUPD (*host.component, updateFileName, &info, blocks);
            figures.seconds = secondsSince (start);

            // A nonzero result from checkUPD counts as a successful load.
            figures.ok = result != 0;
            figures.fileBytes = (double) juce::File (folder).getChildFile (updateFileName).getSize();
            figures.plainBytes = plainBytesOf (blocks, info);
            // The loaded blocks are released after their lengths have been summed.
            updfile::releaseBlocks (blocks);
        }

        removeFolder (empty);
        return figures;
    }

    int loadMemoryOnce (const std::string& folder)
    {
        const auto empty = makeTempFolder ("vrq-bench-empty");
        int exitCode = 1;

        {
            LoaderHost host (empty);
            setUpdateFileFolderOverride (juce::File (folder));

            upd_info_t info {};
            fw_info_t blocks[maxUpdBlocks] {};

            const auto before = processStatusBytes ("VmRSS");
            // The peak is reset just before the load, so VmHWM afterwards is the highest resident
            // size the load reached.
            const bool peakReset = resetPeakResidentSize();
            const auto result = Access::checkUPD (*host.component, updateFileName, &info, blocks);
            const auto peak = processStatusBytes ("VmHWM");

            if (result != 0 && peakReset && before > 0 && peak > 0)
            {
                // Prints the resident size before the load and the growth of the peak above it,
                // both in bytes.
                std::printf ("load-memory %lld %lld\n", (long long) before, (long long) (peak - before));
                exitCode = 0;
            }
            else
            {
                std::printf ("load-memory failed\n");
            }

            std::fflush (stdout);
            updfile::releaseBlocks (blocks);
        }

        removeFolder (empty);
        return exitCode;
    }

    LoadMemory measureLoadMemory (const std::string& folder)
    {
        LoadMemory memory;
        auto child = spawn ({ selfPath(), "--load-memory-once", folder }, {}, false);

        if (child.pid <= 0)
            return memory;

        // The child's stdout is read for up to 60 s; the line after the prefix holds the two
        // numbers.
        const auto line = readLineWithPrefix (child.outputFd, "load-memory ", 60000);
        waitChild (child, 10000);

        long long before = 0, peak = 0;

        // A missing or "failed" line parses to fewer than two numbers and leaves ok false.
        if (std::sscanf (line.c_str(), "%lld %lld", &before, &peak) == 2)
        {
            memory.ok = true;
            memory.residentBefore = (double) before;
            memory.peakDuring = (double) peak;
        }

        return memory;
    }

    Rates measureRates (size_t bytes)
    {
        Rates rates;
        // The input buffer is four bytes longer than the output; descramble gets both the buffer
        // size and the data length.
        std::vector<uint8_t> data (bytes + 4);
        std::vector<uint8_t> out (bytes);
        uint32_t x = 0x2545F491;

        for (auto& b : data)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = (uint8_t) x;
        }

        uint32_t table[256];
        updfile::fillCrc32Table (table);

        // Each result is added into a volatile so the timed calls are not dropped as unused.
        volatile uint32_t sink = 0;
        const auto length = (uint32_t) bytes;

        auto t = monotonicNs();
        sink = sink + updfile::calcCrc32 (table, data.data(), bytes);
        const auto crc32Seconds = secondsSince (t);

        t = monotonicNs();
        updfile::descramble (data.data(), data.size(), length, 0xA5C3E187u, out.data());
        const auto descrambleSeconds = secondsSince (t);
        sink = sink + out[bytes / 2];

        t = monotonicNs();
        sink = sink + updfile::calcCrc16 (out.data(), bytes);
        const auto crc16Seconds = secondsSince (t);

        rates.crc32 = (double) bytes / crc32Seconds;
        rates.descramble = (double) bytes / descrambleSeconds;
        rates.crc16 = (double) bytes / crc16Seconds;
        // The loading rate is the bytes over the sum of the three step times, as one pass through
        // all three steps.
        rates.loading = (double) bytes / (crc32Seconds + descrambleSeconds + crc16Seconds);
        return rates;
    }
}
