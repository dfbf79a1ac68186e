/*
    Shared helpers of the benchmark program: clocks, medians, memory figures,
    update files of a given shape, and the table the figures are printed in.
*/
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpdWriter.h"

namespace bench
{
    /** CLOCK_MONOTONIC in nanoseconds (the same clock in every process). */
    int64_t monotonicNs();

    /** Seconds since an earlier monotonicNs(). */
    double secondsSince (int64_t startNs);

    double median (std::vector<double> values);
    double minimum (const std::vector<double>& values);
    double maximum (const std::vector<double>& values);

    /** A process status figure from /proc/self/status in bytes (e.g.
        "VmRSS", "VmHWM"), or -1. */
    int64_t processStatusBytes (const char* field);

    /** Resets the peak resident size (VmHWM) to the current one; false when
        the kernel does not allow it. */
    bool resetPeakResidentSize();

    /** An update file of blockCount blocks of blockSize bytes each, all sent;
        every other block stored scrambled.  The data is a fixed
        pseudo-random sequence. */
    updtool::FileSpec makeFileSpec (int blockCount, uint32_t blockSize, int version = 123);

    /** The bytes of that file, or an empty vector (with a message on stderr). */
    std::vector<uint8_t> buildFile (const updtool::FileSpec& layout);

    /** Writes bytes to path; false on failure. */
    bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes);

    /** A new empty folder under the system's temporary folder. */
    std::string makeTempFolder (const char* prefix);

    /** Removes a folder made by makeTempFolder, with everything in it. */
    void removeFolder (const std::string& path);

    /** The running program's own path. */
    std::string selfPath();

    /** A child process whose standard output (or standard error) comes
        through a pipe. */
    struct Child
    {
        int pid = -1;
        int outputFd = -1;
    };

    /** Starts program with the arguments (argv[0] included) and the extra
        environment entries ("NAME=value"); the chosen stream of the child
        goes to outputFd, the other one stays this process's.  pid -1 on
        failure. */
    Child spawn (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment, bool captureStderr);

    /** Reads the child's stream until a line starting with prefix arrives,
        the stream ends or timeoutMs pass; the line without the prefix, or
        an empty string. */
    std::string readLineWithPrefix (int fd, const std::string& prefix, int timeoutMs);

    /** Ends a child made by spawn: SIGTERM, then SIGKILL after a second,
        and reaps it.  Returns its exit status as waitpid gave it. */
    int endChild (Child& child);

    /** Waits for a child made by spawn to end by itself (SIGKILL after
        timeoutMs) and reaps it. */
    int waitChild (Child& child, int timeoutMs);

    //==============================================================================
    /** One printed figure: name, median, range and unit, plus an optional
        target and whether it was met. */
    struct Figure
    {
        Figure (std::string figureName, std::string figureUnit)
            : name (std::move (figureName)), unit (std::move (figureUnit))
        {
        }

        Figure (std::string figureName, std::string figureUnit, std::string targetText, bool higherBetter, double value)
            : name (std::move (figureName)), unit (std::move (figureUnit)), target (std::move (targetText)),
              higherIsBetter (higherBetter), targetValue (value)
        {
        }

        std::string name;
        std::vector<double> samples;
        std::string unit;
        std::string target;  // empty: no target
        bool higherIsBetter = true;
        double targetValue = 0;
    };

    void printHeading (const std::string& title);
    void printFigure (const Figure& figure);
    void printNote (const std::string& text);
}
