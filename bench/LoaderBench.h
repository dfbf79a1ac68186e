/*
    Loading the update file: the time of checkUPD on a large file, its peak
    memory, and the rates of the CRC-32, the descrambling and the CRC-16.
*/
#pragma once

#include <string>

#include "BenchSupport.h"

namespace bench
{
    struct LoadFigures
    {
        bool ok = false;
        double seconds = 0;
        double fileBytes = 0;
        double plainBytes = 0;
    };

    /** checkUPD of a MainComponent on the update file in folder. */
    LoadFigures timeCheckUpd (const std::string& folder);

    struct LoadMemory
    {
        bool ok = false;
        double residentBefore = 0; // bytes
        double peakDuring = 0;     // bytes above residentBefore while loading
    };

    /** Measures the peak memory of one checkUPD in a fresh process (this
        program started again with --load-memory-once). */
    LoadMemory measureLoadMemory (const std::string& folder);

    /** The body of --load-memory-once: prints one line of figures. */
    int loadMemoryOnce (const std::string& folder);

    struct Rates
    {
        double crc32 = 0;      // bytes per second
        double descramble = 0;
        double crc16 = 0;
        double loading = 0;    // the three in a row, per byte of data
    };

    Rates measureRates (size_t bytes);
}
