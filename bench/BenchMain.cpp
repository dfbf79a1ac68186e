/*
    vrq_bench: the program's performance figures on this machine, in one run.

      vrq_bench [--runs N] [--only load,exchange,startup] [--no-window]

    Sections:
      load      checkUPD on the largest update file, 16 blocks of 1 MiB less a
                byte (a controller is told of at most 2^24 - 1 bytes) (time, peak
                memory in a fresh process) and the rates of CRC-32,
                descrambling and CRC-16;
      exchange  a whole 1 MiB update through the engine (MainComponent in the
                program's window on a real message loop) against a virtual
                controller that answers at once, and the synchronous
                write-then-read loop of a command-line flasher against the
                same controller; their rates and ratio;
      startup   process start to the first painted frame of the program (and
                of a bare window with one component, for scale).

    Windows need a display: without DISPLAY the benchmark starts itself again
    under xvfb-run.  Each figure is the median of --runs runs (default 5).
*/
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "BenchSupport.h"
#include "ExchangeBench.h"
#include "LoaderBench.h"
#include "StartupBench.h"
#include "UpdFile.h"

#ifndef VRQ_PROGRAM_FILE
// Empty unless the build defines it, so runStartupSection finds an empty path and skips its
// section.
#define VRQ_PROGRAM_FILE ""
#endif

namespace bench
{
    // Called before any window opens, both in the main run and in the --bare-window mode.
    void ignoreXErrors();
}

namespace
{
    using namespace bench;

    // Bytes per MiB, as a double so that the peak-memory figures are divided in floating point.
    constexpr double mib = 1024.0 * 1024.0;

    struct Options
    {
        int runs = 5;
        // --only replaces this set. wants() only tests membership, so an unknown section name is
        // accepted and simply runs nothing.
        std::set<std::string> sections { "load", "exchange", "startup", "station" };
        bool window = true;
    };

    bool wants (const Options& o, const char* section)
    {
        return o.sections.count (section) != 0;
    }

    int usage()
    {
        std::fprintf (stderr, "usage: vrq_bench [--runs N] [--only load,exchange,startup,station] [--no-window]\n");
        // Exit status 2 for bad arguments.
        return 2;
    }

    /** Without a display the windows cannot open: start again under xvfb-run
        (once).  Returns only when that was not possible. */
    void reexecUnderXvfbIfNeeded (int argc, char** argv)
    {
        const char* display = std::getenv ("DISPLAY");

        // The VRQ_BENCH_XVFB variable is inherited by the re-executed process. That process
        // returns here even when xvfb-run gave it no usable display, so the re-exec happens at
        // most once.
        if ((display != nullptr && *display != 0) || std::getenv ("VRQ_BENCH_XVFB") != nullptr)
            return;

        ::setenv ("VRQ_BENCH_XVFB", "1", 1);

        // -a lets xvfb-run pick a free display number. The -s value reaches the X server as one
        // argument. selfPath() runs this executable again with the original arguments appended.
        std::vector<std::string> args { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", selfPath() };

        for (int i = 1; i < argc; ++i)
            args.push_back (argv[i]);

        std::vector<char*> raw;

        for (auto& a : args)
            raw.push_back (const_cast<char*> (a.c_str()));

        raw.push_back (nullptr);
        // Buffered output would be lost on exec, so it is flushed first.
        std::fflush (stdout);
        ::execvp ("xvfb-run", raw.data());
        // Reached only when execvp failed. The caller then goes on without a display, where the
        // startup section skips and the exchange section paints into an image instead.
        std::fprintf (stderr, "xvfb-run is not available: measuring without a display\n");
    }

    bool haveDisplay()
    {
        const char* display = std::getenv ("DISPLAY");
        return display != nullptr && *display != 0;
    }

    //==============================================================================
    void runLoadSection (const Options& options)
    {
        // The largest update a controller can be told of: 2^24 - 1 bytes.
        constexpr uint32_t blockLength = (1u << 20) - 1;
        printHeading ("Loading the update file (16 blocks of 1 MiB less a byte, every other one scrambled)");

        const auto folder = makeTempFolder ("vrq-bench-load");
        // 16 × (2^20 − 1) = 16,777,200 bytes of block data, which is 2^24 − 16 and so within the
        // 2^24 − 1 limit.
        const auto image = buildFile (makeFileSpec (16, blockLength));

        // removeFolder is called on every failure path, even when the folder was never made.
        if (folder.empty() || image.empty() || ! writeFile (folder + "/" + updateFileName, image))
        {
            printNote ("cannot write the update file");
            removeFolder (folder);
            return;
        }

        Figure loadTime { "checkUPD time", "ms" };
        Figure loadRate { "checkUPD rate (file bytes)", "MB/s" };

        for (int i = 0; i < options.runs; ++i)
        {
            // Each run loads the same folder again. The first refusal ends the loop but keeps the
            // samples already taken.
            const auto f = timeCheckUpd (folder);

            if (! f.ok)
            {
                printNote ("checkUPD refused the file");
                break;
            }

            loadTime.samples.push_back (f.seconds * 1000);
            // MB/s in units of 10^6 bytes. For example, 16.8e6 file bytes in 0.02 s gives 840
            // MB/s.
            loadRate.samples.push_back (f.fileBytes / f.seconds / 1e6);
        }

        printFigure (loadTime);
        printFigure (loadRate);

        // Measured once rather than per run, in a fresh process as the file's header comment says.
        const auto memory = measureLoadMemory (folder);
        const double fileBytes = (double) image.size();
        const double plainBytes = 16.0 * blockLength;

        if (memory.ok)
        {
            Figure peak { "peak memory while loading", "MiB" };
            peak.samples.push_back (memory.peakDuring / mib);
            std::ostringstream limit;
            limit.precision (4);
            // Four significant digits. With plainBytes ≈ 16.0 MiB and a file of about the same
            // size, the limit prints as roughly 42 MiB.
            limit << "<= file + data + 10 MiB = " << (fileBytes + plainBytes) / mib + 10 << " MiB";
            peak.target = limit.str();
            peak.higherIsBetter = false;
            peak.targetValue = (fileBytes + plainBytes) / mib + 10;
            printFigure (peak);
        }
        else
        {
            printNote ("peak memory: not measurable here (/proc/self/clear_refs)");
        }

        Figure crc32 { "CRC-32 rate", "MB/s" };
        Figure descramble { "descrambling rate", "MB/s" };
        Figure crc16 { "CRC-16 rate", "MB/s" };
        // Fields in order: name, unit, target text, higher-is-better, target value.
        Figure loading { "loading rate (CRC-32 + descrambling + CRC-16)", "MB/s", ">= 500 MB/s", true, 500 };

        for (int i = 0; i < options.runs; ++i)
        {
            // Each run measures the rates over a 16 MiB buffer.
            const auto r = measureRates (16u << 20);
            crc32.samples.push_back (r.crc32 / 1e6);
            descramble.samples.push_back (r.descramble / 1e6);
            crc16.samples.push_back (r.crc16 / 1e6);
            loading.samples.push_back (r.loading / 1e6);
        }

        printFigure (crc32);
        printFigure (descramble);
        printFigure (crc16);
        printFigure (loading);

        removeFolder (folder);
    }

    //==============================================================================
    void runExchangeSection (const Options& options)
    {
        printHeading ("Whole 1 MiB update against a controller that answers at once (16 blocks of 64 KiB)");

        // A window needs both the option and a DISPLAY, which the xvfb re-exec may have supplied.
        const bool withWindow = options.window && haveDisplay();
        // getenv is read only on the window branch, where haveDisplay() has already proved DISPLAY
        // non-null.
        printNote (withWindow ? "engine: MainComponent in the program's window on the message loop (X display "
                                    + std::string (std::getenv ("DISPLAY")) + ")"
                              : "engine: MainComponent without a window, painted into an image at 60 Hz");

        // 16 blocks of 65,536 bytes give 1 MiB of block data.
        const auto layout = makeFileSpec (16, 64u * 1024u);
        const auto image = buildFile (layout);
        const auto folder = makeTempFolder ("vrq-bench-update");

        if (folder.empty() || image.empty() || ! writeFile (folder + "/" + updateFileName, image))
        {
            printNote ("cannot write the update file");
            removeFolder (folder);
            return;
        }

        // The synchronous loop runs right before each engine update, so that
        // both see the machine in the same state.
        std::vector<ExchangeFigures> synchronous;
        // Engine and synchronous results are paired by index, so the callback adds exactly one
        // entry per engine run.
        const auto engine = runEngineUpdates (folder, options.runs, withWindow, [&] { synchronous.push_back (runSynchronousLoop (layout)); });
        removeFolder (folder);

        Figure syncRate { "synchronous loop: exchanges/s", "1/s" };
        Figure syncTime { "synchronous loop: time per exchange", "us" };
        Figure engineRate { "engine: exchanges/s", "1/s", ">= 10000/s", true, 10000 };
        Figure engineTime { "engine: time per exchange", "us" };
        Figure ratio { "engine / synchronous loop, time per exchange", "x", "<= 1.5x", false, 1.5 };
        Figure whole { "engine: whole update, Start to final screen", "s" };
        Figure frames { withWindow ? "engine: frames painted during the update" : "engine: images painted during the update", "" };
        int exchanges = 0;
        bool allOk = true;

        // The loop stops at the shorter of the two vectors. A pair where either side failed is
        // dropped whole, so every ratio compares runs made under the same conditions.
        for (size_t i = 0; i < engine.size() && i < synchronous.size(); ++i)
        {
            const auto& e = engine[i];
            const auto& s = synchronous[i];

            if (! e.ok || ! s.ok)
            {
                allOk = false;
                continue;
            }

            // Taken from the last good run; it stays 0 when no run completed.
            exchanges = e.exchanges;
            syncRate.samples.push_back (s.exchangesPerSecond());
            syncTime.samples.push_back (s.microsecondsPerExchange());
            engineRate.samples.push_back (e.exchangesPerSecond());
            engineTime.samples.push_back (e.microsecondsPerExchange());
            // For example, 80 µs per engine exchange against 60 µs for the synchronous loop gives
            // 1.33x, within the 1.5x target.
            ratio.samples.push_back (e.microsecondsPerExchange() / s.microsecondsPerExchange());
            whole.samples.push_back (e.wholeSeconds);
            frames.samples.push_back (e.paints);
        }

        if (! allOk)
            printNote ("some runs did not complete; they are left out");

        printNote ("exchanges per update (start command to last data piece): " + std::to_string (exchanges));
        printFigure (syncRate);
        printFigure (syncTime);
        printFigure (engineRate);
        printFigure (engineTime);
        printFigure (ratio);
        printFigure (whole);
        printFigure (frames);
    }

    //==============================================================================
    /** vrq-update --all of the demo build, with 1, 2, 4 and 8 virtual
        controllers that each answer in about a millisecond (a full-speed
        link): each controller is updated by a process of its own, so the
        wall time should hardly grow with their number. */
    void runStationSection (const Options& options)
    {
        printHeading ("Many controllers: vrq-update --all, each controller answering in 1 ms");

#ifndef VRQ_CLI_DEMO_FILE
        juce::ignoreUnused (options);
        printNote ("the command's demo was not built: skipped");
#else
        // At most three runs per controller count, since each run starts a whole process.
        const int runs = std::min (options.runs, 3);
        // Median wall time for one controller. While it is 0, no ratios are printed.
        double one = 0.0;

        for (const int count : { 1, 2, 4, 8 })
        {
            Figure wall { std::to_string (count) + (count == 1 ? " controller" : " controllers"), "s" };
            bool failed = false;

            for (int i = 0; i < runs && ! failed; ++i)
            {
                const auto start = monotonicNs();
                // The controller count reaches the child through VRQ_DEMO_CONTROLLERS.
                auto child = spawn ({ VRQ_CLI_DEMO_FILE, "--all", "--yes", "--json" }, { "VRQ_DEMO_CONTROLLERS=" + std::to_string (count) }, false);

                if (child.pid < 0)
                {
                    failed = true;
                    break;
                }

                // Its JSON Lines are read as they come, so that it never
                // waits on a full pipe.
                std::string output;
                char buffer[4096];

                // Reads until end of file or an error, then reaps the child.
                for (ssize_t n; (n = ::read (child.outputFd, buffer, sizeof (buffer))) > 0;)
                    output.append (buffer, (size_t) n);

                // Waits up to 300,000 ms, which is five minutes.
                const int status = waitChild (child, 300000);
                const auto seconds = secondsSince (start);

                // A run counts only if it exited with status 0 and its output contains "complete":
                // followed by the count, for example "complete": 4 for four controllers.
                if (! WIFEXITED (status) || WEXITSTATUS (status) != 0 || output.find ("\"complete\": " + std::to_string (count)) == std::string::npos)
                {
                    printNote ("a run with " + std::to_string (count) + " controllers did not complete them all: " + output);
                    failed = true;
                    break;
                }

                wall.samples.push_back (seconds);
            }

            // A count whose first run failed prints nothing, and the loop moves on to the next
            // count.
            if (wall.samples.empty())
                continue;

            printFigure (wall);
            const auto m = median (wall.samples);

            if (count == 1)
            {
                one = m;
                continue;
            }

            if (one > 0.0)
            {
                Figure ratio { std::to_string (count) + " controllers against 1", "x" };

                // Only the eight-controller ratio carries a target.
                if (count == 8)
                    ratio = Figure { "8 controllers against 1", "x", "< 1.3 x", false, 1.3 };

                // For example, 2.0 s for one controller and 2.4 s for eight gives 1.2x, under the
                // 1.3x target.
                ratio.samples.push_back (m / one);
                printFigure (ratio);
            }
        }
#endif
    }

    void runStartupSection (const Options& options)
    {
        printHeading ("Start-up: process start to the first painted frame");

        if (! haveDisplay())
        {
            printNote ("no display: skipped");
            return;
        }

        const std::filesystem::path program (VRQ_PROGRAM_FILE);
        std::error_code error;

        // The error_code overload keeps exists() from throwing on an inaccessible path.
        if (program.empty() || ! std::filesystem::exists (program, error))
        {
            printNote ("the program was not built: skipped");
            return;
        }

        // A copy of the program with a 1 MiB update file beside it, as
        // installed.
        const auto folder = makeTempFolder ("vrq-bench-startup");
        // The copy runs from a fresh folder with the update file beside it, not from the build
        // folder.
        const auto copy = std::filesystem::path (folder) / program.filename();
        const auto image = buildFile (makeFileSpec (16, 64u * 1024u));

        if (folder.empty() || ! std::filesystem::copy_file (program, copy, error)
            || ! writeFile (folder + "/" + updateFileName, image))
        {
            printNote ("cannot prepare the program's folder: skipped");
            removeFolder (folder);
            return;
        }

        Figure programStart { "program, with a 1 MiB update file", "ms", "< 150 ms", false, 150 };
        Figure bareStart { "bare window with one component (for scale)", "ms" };

        // One start first, not counted: it brings the program into the
        // page cache as an installed program would be.
        measureProgramStartup (copy.string());
        // The bare window gets an uncounted first start as well, so that both figures start from a
        // warm cache.
        measureBareWindowStartup();

        for (int i = 0; i < options.runs; ++i)
        {
            const auto p = measureProgramStartup (copy.string());
            const auto b = measureBareWindowStartup();

            // A negative result means no frame was measured, and that run is left out.
            if (p >= 0)
                programStart.samples.push_back (p);

            if (b >= 0)
                bareStart.samples.push_back (b);
        }

        removeFolder (folder);

        if (programStart.samples.empty())
            printNote ("the program never painted (is another copy of it running?)");
        else
            printFigure (programStart);

        if (! bareStart.samples.empty())
            printFigure (bareStart);
    }
}

int main (int argc, char** argv)
{
    Options options;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);

        // These two modes are handled as soon as they are seen and return at once, ignoring any
        // other arguments.
        if (arg == "--load-memory-once" && i + 1 < argc)
        {
            juce::ScopedJuceInitialiser_GUI init;
            return loadMemoryOnce (argv[i + 1]);
        }

        if (arg == "--bare-window")
        {
            ignoreXErrors();
            return runBareWindow();
        }

        if (arg == "--runs" && i + 1 < argc)
        {
            // atoi yields 0 for non-numbers, so the minimum of one run still applies. For example,
            // "--runs x" gives 1.
            options.runs = std::max (1, std::atoi (argv[++i]));
        }
        else if (arg == "--only" && i + 1 < argc)
        {
            // Replaces the default set: "--only load,startup" leaves exactly {load, startup}.
            options.sections.clear();
            std::stringstream list (argv[++i]);
            std::string section;

            while (std::getline (list, section, ','))
                options.sections.insert (section);
        }
        else if (arg == "--no-window")
        {
            options.window = false;
        }
        else
        {
            // Any other argument, including --runs or --only with no value after it, prints the
            // usage line and exits with 2.
            return usage();
        }
    }

    // Only sections that open windows need a display. Load and station never trigger the re-exec.
    if (wants (options, "startup") || (wants (options, "exchange") && options.window))
        reexecUnderXvfbIfNeeded (argc, argv);

    std::printf ("vrq_bench: %d run(s) per figure, medians\n", options.runs);
    ignoreXErrors();

    {
        // JUCE is initialised only for load and exchange. Startup and station time other processes
        // and run after it is shut down.
        juce::ScopedJuceInitialiser_GUI init;

        if (wants (options, "load"))
            runLoadSection (options);

        if (wants (options, "exchange"))
            runExchangeSection (options);

        // Frees JUCE's shutdown-deleted objects while the initialiser is still alive.
        juce::DeletedAtShutdown::deleteAll();
    }

    if (wants (options, "startup"))
        runStartupSection (options);

    if (wants (options, "station"))
        runStationSection (options);

    return 0;
}
