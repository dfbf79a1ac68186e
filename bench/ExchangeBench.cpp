/*
 * Measures how fast a whole update runs against a VirtualController, in two ways.
 * runSynchronousLoop drives the protocol itself on one thread, writing each command report and
 * blocking until its answer; runEngineUpdates runs MainComponent on the JUCE message loop, with a
 * window or an offscreen painter, clicks through its screens and polls its status. Both take the
 * transfer time and exchange count from the controller's own log through transferFromLog, so the
 * two results are timed by the same clock at the same points. EngineRunner chains runs through
 * callAsync and stops the dispatch loop after the last run or the first failure.
 */
#include "ExchangeBench.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "HidReportNode.h"
#include "MainComponent.h"
#include "MainComponentTestAccess.h"
#include "UpdFile.h"
#include "UpdateFileLocation.h"
#include "VirtualController.h"

namespace bench
{
    namespace
    {
        using VC = VirtualController;
        using Access = MainComponentTestAccess;

        constexpr int reportSize = 64;
        // A piece fills the report after its two header bytes, the command code and the block
        // number.
        constexpr int pieceSize = 62;

        /** The controller's own timing of the transfer: from the start
            command's arrival to the first completion poll's, and the number
            of commands in between (each one exchange). */
        bool transferFromLog (const VC& controller, ExchangeFigures& figures)
        {
            // Only received records are looked at; nothing counts until the first start command,
            // which itself counts as one.
            const auto log = controller.getLog();
            double startMs = -1;
            int commands = 0;

            for (const auto& r : log)
            {
                if (r.kind != VC::Record::Kind::received || r.bytes.empty())
                    continue;

                const auto code = r.bytes[0];

                if (startMs < 0)
                {
                    if (code == VC::comStart)
                    {
                        startMs = r.timeMs;
                        commands = 1;
                    }

                    continue;
                }

                if (code == VC::comProgressCheck)
                {
                    // Example: start, one block-send and three data pieces before the poll give 5
                    // exchanges.
                    figures.exchanges = commands;
                    figures.transferSeconds = (r.timeMs - startMs) / 1000.0;
                    // A log without a start command, or with no completion poll after it, yields
                    // false.
                    return commands > 0 && figures.transferSeconds > 0;
                }

                ++commands;
            }

            return false;
        }

        void putLength24 (uint8_t* dest, uint32_t value)
        {
            // Little-endian, low byte first; bits above 23 are dropped.
            dest[0] = (uint8_t) value;
            dest[1] = (uint8_t) (value >> 8);
            dest[2] = (uint8_t) (value >> 16);
        }

        /** One exchange of the synchronous loop: write, then block in read
            until an answer that is not a progress report arrives.  Returns
            the answer code, or -1. */
        int exchange (int fd, const uint8_t* report)
        {
            if (! hidnode::writeReport (fd, 0, report, reportSize, 2000))
                return -1;

            uint8_t answer[reportSize];

            for (;;)
            {
                // Progress reports that the controller sends between answers are read and skipped,
                // so the loop only stops on a real answer, a failed read or the wait running out.
                const long length = hidnode::readReportWait (fd, answer, sizeof (answer), 10000);

                if (length <= 0)
                    return -1;

                if (answer[0] != VC::ansProgress)
                    return answer[0];
            }
        }
    }

    ExchangeFigures runSynchronousLoop (const updtool::FileSpec& layout)
    {
        ExchangeFigures figures;

        VC::Behaviour behaviour;
        behaviour.initialMode = VC::Mode::update;
        behaviour.ownReportIntervalMs = 0;
        // Update mode from the start and no own reports or answer delay, so the loop measures only
        // the exchanges themselves.
        behaviour.answerDelayMs = 0;

        VC controller (behaviour);
        const int fd = controller.openHostEnd();

        if (fd < 0)
            return figures;

        const auto start = monotonicNs();
        bool ok = true;

        // The start command, as the program builds it.
        uint8_t report[reportSize] {};
        // The sum of all block lengths goes in both 24-bit length fields below.
        uint32_t total = 0;

        for (const auto& b : layout.blocks)
            total += (uint32_t) b.data.size();

        report[0] = VC::comStart;
        // The version is split into 12 bits: bits 4 to 11 fill byte 2 and bits 0 to 3 the top
        // nibble of byte 3, e.g. 123 (0x07B) gives 0x07 and 0xB0.
        report[2] = (uint8_t) ((layout.version >> 4) & 0xFF);
        report[3] = (uint8_t) ((layout.version & 0x0F) << 4);
        putLength24 (report + 4, total);
        putLength24 (report + 7, total);

        // Each block takes three bytes from offset 10: its number with the top bit set, then its
        // CRC-16 low byte and high byte; blocks past maxUpdBlocks are not listed.
        for (size_t k = 0; k < layout.blocks.size() && k < (size_t) maxUpdBlocks; ++k)
        {
            const auto& data = layout.blocks[k].data;
            const auto crc = updfile::calcCrc16 (data.data(), data.size());
            report[10 + 3 * k] = (uint8_t) ((k + 1) | 0x80);
            report[11 + 3 * k] = (uint8_t) crc;
            report[12 + 3 * k] = (uint8_t) (crc >> 8);
        }

        ok = exchange (fd, report) == VC::ansStart;

        // Once any answer is wrong, ok stays false and no further command is sent.
        for (size_t k = 0; ok && k < layout.blocks.size(); ++k)
        {
            const auto& data = layout.blocks[k].data;
            const auto length = (uint32_t) data.size();

            std::memset (report, 0, sizeof (report));
            report[0] = VC::comBlockSend;
            report[1] = (uint8_t) (k + 1);
            putLength24 (report + 2, length);
            ok = exchange (fd, report) == VC::ansReceived;

            // Bytes 1 to 3 still hold the block number and length from the block-send report; the
            // memset below clears bytes 2 onwards, so only the block number survives into each
            // data piece.
            report[0] = VC::comDataSend;

            for (uint32_t offset = 0; ok && offset < length; offset += pieceSize)
            {
                const auto count = std::min<uint32_t> (pieceSize, length - offset);
                // The tail of the last piece is zeroed, so it carries no bytes of the previous
                // piece.
                std::memset (report + 2, 0, pieceSize);
                std::memcpy (report + 2, data.data() + offset, count);

                const int answer = exchange (fd, report);
                // The piece reaching the block's end may be answered with download-ok or
                // request-next; every earlier piece must get received. Example: 130 bytes go as
                // pieces at 0, 62 and 124, the last carrying 6 bytes.
                const bool last = offset + pieceSize >= length;
                ok = last ? (answer == VC::ansDownloadOk || answer == VC::ansRequestNext) : answer == VC::ansReceived;
            }
        }

        std::memset (report, 0, sizeof (report));
        report[0] = VC::comProgressCheck;
        ok = ok && exchange (fd, report) == VC::ansComplete;

        figures.wholeSeconds = secondsSince (start);
        ::close (fd);

        // Success needs a complete firmware in the controller and a usable log as well as correct
        // answers.
        figures.ok = ok && controller.isFirmwareComplete() && transferFromLog (controller, figures);
        return figures;
    }

    //==============================================================================
    namespace
    {
        /** The program's window, as Main.cpp makes it, counting its frames. */
        class BenchWindow : public juce::ResizableWindow
        {
        public:
            explicit BenchWindow (MainComponent* content)
                : juce::ResizableWindow ("VRQUpdateProgram", true)
            {
                // The window owns the component from here on, so it is deleted with the window.
                setContentOwned (content, true);
                centreWithSize (getWidth(), getHeight());
                setAlwaysOnTop (true);
                setVisible (true);
                setUsingNativeTitleBar (true);
            }

            // Counts each repaint of the window as one frame.
            void paintOverChildren (juce::Graphics&) override { ++frames; }

            int frames = 0;
        };

        /** Without a window nothing is ever painted: this paints the whole
            component into an image at the window's repaint rate instead, so
            that the update still shares the message thread with its screen. */
        class OffscreenPainter : private juce::Timer
        {
        public:
            explicit OffscreenPainter (juce::Component& c) : component (c) { startTimerHz (60); }
            ~OffscreenPainter() override { stopTimer(); }

            int frames = 0;

        private:
            void timerCallback() override
            {
                // The snapshot is discarded; only the painting work on the message thread matters.
                component.createComponentSnapshot (component.getLocalBounds());
                ++frames;
            }

            juce::Component& component;
        };

        class EngineRunner : private juce::Timer
        {
        public:
            EngineRunner (std::string folder, int runsToDo, bool useWindow, std::function<void()> before)
                : updateFolder (std::move (folder)), runs (runsToDo), withWindow (useWindow), beforeEach (std::move (before))
            {
            }

            ~EngineRunner() override { stopTimer(); }

            void begin()
            {
                // Posted rather than called, so the first run starts once runDispatchLoop is
                // running.
                juce::MessageManager::callAsync ([this] { startRun(); });
            }

            std::vector<ExchangeFigures> results;

        private:
            void startRun()
            {
                if (beforeEach)
                    beforeEach();

                // Every run reads its update file from the bench folder instead of the program's
                // own location.
                setUpdateFileFolderOverride (juce::File (updateFolder));

                // A controller in its normal mode that sends a report of its
                // own every few milliseconds: the probe sees one at once, and
                // the update runs through the mode change as in the field.
                VC::Behaviour behaviour;
                behaviour.initialMode = VC::Mode::normal;
                behaviour.ownReportIntervalMs = 5;
                behaviour.answerDelayMs = 0;
                controller = std::make_unique<VC> (behaviour);

                // Raw pointer: the window or ownedComponent owns it, whichever of the two is used.
                component = new MainComponent();
                framesAtStart = 0;

                if (withWindow)
                {
                    window = std::make_unique<BenchWindow> (component);
                }
                else
                {
                    ownedComponent.reset (component);
                    component->setVisible (true);
                    painter = std::make_unique<OffscreenPainter> (*component);
                }

                // First screen, OK: the controller was taken at start-up.
                component->buttonClicked (Access::okButton (*component));

                // The controller must have been found when the component was made; a failed probe
                // ends the series here.
                if (Access::currentStatus (*component) != STATUS_READY)
                {
                    std::fprintf (stderr, "engine run: the controller was not found\n");
                    finishRun (false);
                    return;
                }

                // Let the ready screen show before Start, as a person would.
                juce::Timer::callAfterDelay (200, [this]
                                             {
                                                 // Frames from this point only, so the paints figure
                                                 // covers the update and not the ready screen.
                                                 framesAtStart = framesPainted();

                                                 startNs = monotonicNs();
                                                 component->buttonClicked (Access::okButton (*component));
                                                 // Polls every 20 ms for the end of the update.
                                                 startTimer (20);
                                             });
            }

            void timerCallback() override
            {
                const auto status = Access::currentStatus (*component);

                // Waits for the worker thread to stop as well, so the final status is not read
                // while the update is still running.
                if ((status == STATUS_COMPLETE || status == STATUS_ERROR) && ! component->isThreadRunning())
                {
                    stopTimer();
                    finishRun (status == STATUS_COMPLETE);
                }
                else if (secondsSince (startNs) > 120)
                {
                    stopTimer();
                    std::fprintf (stderr, "engine run: no end after 120 s\n");
                    finishRun (false);
                }
            }

            void finishRun (bool completed)
            {
                ExchangeFigures figures;
                figures.wholeSeconds = secondsSince (startNs);
                // The controller's log also supplies the exchange count and the transfer time.
                figures.paints = framesPainted() - framesAtStart;
                figures.ok = completed && controller->isFirmwareComplete() && transferFromLog (*controller, figures);
                results.push_back (figures);

                // The component goes before the controller it was talking to, and the folder
                // override is set back to an empty File.
                window.reset();
                painter.reset();
                ownedComponent.reset();
                component = nullptr;
                controller.reset();
                setUpdateFileFolderOverride (juce::File());

                // A failed run stops the series, so results may hold fewer than runs entries.
                if ((int) results.size() < runs && completed)
                    juce::MessageManager::callAsync ([this] { startRun(); });
                else
                    juce::MessageManager::getInstance()->stopDispatchLoop();
            }

            int framesPainted() const
            {
                // Whichever counter belongs to this run's mode; before a run has begun, 0.
                return window != nullptr ? window->frames : (painter != nullptr ? painter->frames : 0);
            }

            const std::string updateFolder;
            const int runs;
            const bool withWindow;
            const std::function<void()> beforeEach;

            std::unique_ptr<VC> controller;
            MainComponent* component = nullptr;
            std::unique_ptr<MainComponent> ownedComponent;
            std::unique_ptr<BenchWindow> window;
            std::unique_ptr<OffscreenPainter> painter;
            int framesAtStart = 0;
            int64_t startNs = 0;
        };
    }

    std::vector<ExchangeFigures> runEngineUpdates (const std::string& updateFolder, int runs, bool withWindow,
                                                   const std::function<void()>& beforeEach)
    {
        EngineRunner runner (updateFolder, runs, withWindow, beforeEach);
        runner.begin();
        // Returns only once finishRun stops the dispatch loop.
        juce::MessageManager::getInstance()->runDispatchLoop();
        return runner.results;
    }
}
