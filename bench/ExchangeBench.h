/*
    Exchanges per second of a whole update: the program's engine on a real
    message loop against a virtual controller that answers at once, and the
    synchronous write-then-read loop of a command-line flasher against the
    same kind of controller on the same kind of node.
*/
#pragma once

#include <functional>
#include <vector>

#include "BenchSupport.h"

namespace bench
{
    struct ExchangeFigures
    {
        bool ok = false;
        int exchanges = 0;          // commands from the start command to the last data piece
        double transferSeconds = 0; // the controller's time from the start command to the first completion poll
        double wholeSeconds = 0;    // Start to the final status (engine) or to the completion answer (loop)
        double paints = 0;          // frames painted during the update (engine with a window)

        double exchangesPerSecond() const { return transferSeconds > 0 ? exchanges / transferSeconds : 0; }
        double microsecondsPerExchange() const { return exchanges > 0 ? transferSeconds * 1e6 / exchanges : 0; }
    };

    /** The synchronous loop: one thread writes a report and blocks reading
        its answer, for the whole protocol after the mode change. */
    ExchangeFigures runSynchronousLoop (const updtool::FileSpec& layout);

    /** Runs `runs` whole updates through MainComponent, each with a fresh
        window (when a display is there) and a fresh controller, on the
        calling thread's message loop, which it runs until done.  Before each
        update beforeEach runs (the synchronous loop, interleaved with the
        engine's runs).  Call on the message thread, once per process. */
    std::vector<ExchangeFigures> runEngineUpdates (const std::string& updateFolder, int runs, bool withWindow,
                                                   const std::function<void()>& beforeEach);
}
