/*
    Shared set-up of the engine tests: an update file in a folder of the
    test's own, shortened time-outs, a capture of every diagnostic, and
    helpers that drive the main component as the message thread would.
*/
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HidCtrl.h"
#include "MainComponent.h"
#include "MainComponentTestAccess.h"
#include "MessageLoop.h"
#include "UpdImage.h"
#include "VirtualController.h"

namespace enginetest
{
    using Access = MainComponentTestAccess;

    //==============================================================================
    struct LogEntry
    {
        std::string format;
        std::string text;
    };

    /** Hears why Start did not start the update (the engine's busy sink,
        message thread); install with EngineAccess::setBusySink. */
    struct HeardBusy
    {
        static void sink (bool busy, const juce::String& reason)
        {
            ++count;
            wasBusy = busy;
            said = reason;
        }

        static inline int count = 0;
        static inline bool wasBusy = false;
        static inline juce::String said;
    };

    /** Collects what the engine passes to its diagnostic sink (any thread). */
    struct LogCapture
    {
        static void install();
        static void remove();
        static void clear();
        static std::vector<LogEntry> entries();

        /** How many entries have this exact format. */
        static int count (const std::string& format);

        /** How many entries have this exact formatted text. */
        static int countText (const std::string& text);

        /** True when some entry's formatted text equals text. */
        static bool containsText (const std::string& text);
    };

    /** Collects the time-out of every wait for an answer that ran out, in
        the order they ran out (transfer thread); tells the waits apart
        where their times alone could not. */
    struct WaitCapture
    {
        static void install();
        static void remove();
        static void clear();
        static std::vector<int> ranOut();
    };

    /** Every message that carries "@<line>" must name the line of the engine
        source that holds its format; returns the offending texts. */
    std::vector<std::string> misplacedLineNumbers (const std::vector<LogEntry>& entries);

    //==============================================================================
    /** The tests' short waits (every time-out path in seconds; no two alike). */
    Access::EngineTimeouts fastTimeouts();

    /** The waits every test starts with: short where a good update may run
        one out, roomy where only a missing answer does (see
        MainComponentTestAccess::answeringEngineTimeouts). */
    Access::EngineTimeouts answeringTimeouts();

    /** The answering waits of a test whose controller answers through an
        emulated hidraw node (see
        MainComponentTestAccess::nodeAnsweringEngineTimeouts). */
    Access::EngineTimeouts nodeAnsweringTimeouts();

    /** For a test that makes an answer wait run out: the short waits. */
    void useFastWaits();

    /** A controller that starts in its normal mode and answers at once.  It
        sends nothing unasked (its own reports could cross the answers); the
        test sends the one report that the probe is to see. */
    VirtualController::Behaviour normalModeController();

    /** A controller in its normal mode that reports on its own as a real one
        does: at random intervals (5 to 40 ms), each report twice in a row,
        and one report queued just as the mode change arrives.  Its reports
        cross the mode change's answers; the update must still complete. */
    VirtualController::Behaviour talkingController();

    /** A fault of the virtual controller on the nth command of a kind. */
    VirtualController::Fault fault (VirtualController::Fault::Kind kind, uint8_t command, int nth, uint8_t code = 0, uint8_t value = 0);

    /** The expected output reports of one transfer after the mode change:
        the start command, then each sent block's header and data pieces.
        (Completion polls follow; they are not part of this list.) */
    std::vector<std::vector<uint8_t>> expectedTransfer (int version, const std::vector<TestBlock>& blocks);

    std::string hex (const std::vector<uint8_t>& bytes);

    /** A text file's whole content (empty when it cannot be read). */
    std::string contentOf (const std::string& path);

    //==============================================================================
    class EngineTest : public ::testing::Test
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        /** Writes the update file that the next component loads. */
        void writeFile (int version, const std::vector<TestBlock>& blocks);

        /** Removes the update file (the next component has device type 0). */
        void removeFile();

        std::unique_ptr<MainComponent> makeComponent();

        /** The device name the engine puts into its messages. */
        static std::string deviceName (int deviceType = 1);

        static void pressOk (MainComponent& c);
        static void pressCancel (MainComponent& c);

        static bool waitForStatus (MainComponent& c, UpdaterStatus_t status, int timeoutMs);

        /** Waits (without running the message loop) until the transfer
            thread has posted STATUS_UPDATING, applied or not, or (a run that
            has already ended) its final status. */
        static bool waitForUpdatingPosted (MainComponent& c, int timeoutMs = 3000);

        /** Waits for STATUS_COMPLETE or STATUS_ERROR with the thread ended. */
        static bool waitForEnd (MainComponent& c, int timeoutMs);

        /** First screen, OK, Start; returns once the transfer thread has
            posted STATUS_UPDATING (its probe runs from then on).  A controller
            in normal mode that does not report on its own then sends one
            report, which the probe before the mode change sees as soon as the
            message loop runs; then runs the loop until STATUS_UPDATING (or a
            final status) has been applied. */
        static bool startUpdate (MainComponent& c, VirtualController* normalMode);

        juce::File folder;
    };
}
