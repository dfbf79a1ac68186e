/*
 * Provides the engine tests' shared fixture: sinks installed through the test access collect the
 * engine's diagnostics and the time-outs of answer waits that ran out into mutex-guarded vectors,
 * and the helpers build controller behaviours, faults and the expected output reports of a
 * transfer. SetUp gives each test its own update-file folder, the answering waits and both
 * captures. TearDown prints the captured log when the test failed, removes the sinks, restores the
 * default waits and folder, deletes the folder and runs the loop briefly. The sinks may be called
 * from the transfer thread, so every read copies the vector under its lock. misplacedLineNumbers
 * checks each "@line" tag against the engine source.
 */
#include "EngineFixture.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "Loader.h"
#include "TestFolders.h"
#include "UpdateFileLocation.h"

namespace enginetest
{
    namespace
    {
        // Guards logEntries: the engine may call the sink from its transfer thread while the test
        // reads the entries on its own thread.
        std::mutex logMutex;
        std::vector<LogEntry> logEntries;

        // Keeps the format and its formatted text as a pair, so tests can count by either one.
        void logSink (const char* format, const char* text)
        {
            const std::lock_guard<std::mutex> lock (logMutex);
            logEntries.push_back ({ format, text });
        }

        std::vector<std::string> engineSourceLines()
        {
            // The engine source is found relative to the test data folder; misplacedLineNumbers
            // compares its lines with the line tags of messages.
            const auto file = juce::File (VRQ_TEST_DATA_DIR).getChildFile ("../../App/Common/MainComponentEngine.cpp");
            juce::StringArray lines;
            file.readLines (lines);

            std::vector<std::string> out;
            for (const auto& l : lines)
                out.push_back (l.toStdString());
            return out;
        }

        /** The format as it is written in the source (escapes spelled out). */
        std::string asSourceLiteral (const std::string& format)
        {
            // Only newlines are spelled out, so "timeout\n" becomes the text timeout\\n as it
            // stands in the source; a format with other escapes would not be found.
            std::string out;
            for (char ch : format)
            {
                if (ch == '\n')
                    out += "\\n";
                else
                    out += ch;
            }
            return out;
        }
    }

    void LogCapture::install()
    {
        // Clearing first keeps a previous test's entries out of this one.
        clear();
        Access::setLogSink (&logSink);
    }

    void LogCapture::remove()
    {
        Access::setLogSink (nullptr);
    }

    void LogCapture::clear()
    {
        const std::lock_guard<std::mutex> lock (logMutex);
        logEntries.clear();
    }

    // Returns a copy, so callers can loop over it without the lock while the sink goes on
    // appending.
    std::vector<LogEntry> LogCapture::entries()
    {
        const std::lock_guard<std::mutex> lock (logMutex);
        return logEntries;
    }

    // Matches the format before substitution; countText and containsText match the formatted text
    // instead.
    int LogCapture::count (const std::string& format)
    {
        int n = 0;
        for (const auto& e : entries())
            if (e.format == format)
                ++n;
        return n;
    }

    int LogCapture::countText (const std::string& text)
    {
        int n = 0;
        for (const auto& e : entries())
            if (e.text == text)
                ++n;
        return n;
    }

    bool LogCapture::containsText (const std::string& text)
    {
        for (const auto& e : entries())
            if (e.text == text)
                return true;
        return false;
    }

    namespace
    {
        std::mutex waitMutex;
        std::vector<int> waitsRanOut;

        // Keeps the order in which waits ran out, so two waits can be told apart by their position
        // as well as their time.
        void waitSink (int timeOutMs)
        {
            const std::lock_guard<std::mutex> lock (waitMutex);
            waitsRanOut.push_back (timeOutMs);
        }
    }

    void WaitCapture::install()
    {
        clear();
        Access::setWaitSink (&waitSink);
    }

    void WaitCapture::remove()
    {
        Access::setWaitSink (nullptr);
    }

    void WaitCapture::clear()
    {
        const std::lock_guard<std::mutex> lock (waitMutex);
        waitsRanOut.clear();
    }

    std::vector<int> WaitCapture::ranOut()
    {
        const std::lock_guard<std::mutex> lock (waitMutex);
        return waitsRanOut;
    }

    std::vector<std::string> misplacedLineNumbers (const std::vector<LogEntry>& entries)
    {
        // Both are built on the first call only, so the source file is read once per process.
        static const auto source = engineSourceLines();
        // The tag must come last, just before the final newline: "...@412\n" yields 412.
        static const std::regex lineTag ("@([0-9]+)\\n$");

        std::vector<std::string> bad;

        for (const auto& e : entries)
        {
            // Only messages whose format carries a line tag are checked; all others are skipped.
            if (e.format.find ("@%d") == std::string::npos)
                continue;

            std::smatch m;
            // A tagged message whose text does not end in "@digits\n" counts as misplaced.
            if (! std::regex_search (e.text, m, lineTag))
            {
                bad.push_back (e.text);
                continue;
            }

            const auto line = (size_t) std::stoul (m[1].str());
            const auto literal = "\"" + asSourceLiteral (e.format) + "\"";

            // Line numbers are 1-based; the named line must hold both the exact quoted format and
            // __LINE__, so a format that is on the line but whose number was passed from elsewhere
            // still fails.
            if (line == 0 || line > source.size()
                || source[line - 1].find (literal) == std::string::npos
                || source[line - 1].find ("__LINE__") == std::string::npos)
                bad.push_back (e.text);
        }

        return bad;
    }

    //==============================================================================
    Access::EngineTimeouts fastTimeouts()
    {
        return Access::fastEngineTimeouts();
    }

    Access::EngineTimeouts answeringTimeouts()
    {
        return Access::answeringEngineTimeouts();
    }

    Access::EngineTimeouts nodeAnsweringTimeouts()
    {
        return Access::nodeAnsweringEngineTimeouts();
    }

    void useFastWaits()
    {
        Access::engineTimeouts() = fastTimeouts();
    }

    VirtualController::Behaviour normalModeController()
    {
        VirtualController::Behaviour b;
        b.initialMode = VirtualController::Mode::normal;
        b.ownReportIntervalMs = 0;
        return b;
    }

    VirtualController::Behaviour talkingController()
    {
        auto b = normalModeController();
        b.ownReportIntervalMs = 5;
        b.ownReportIntervalMaxMs = 40;
        b.ownReportsInPairs = true;
        b.ownReportBeforeModeAnswer = true;
        return b;
    }

    VirtualController::Fault fault (VirtualController::Fault::Kind kind, uint8_t command, int nth, uint8_t code, uint8_t value)
    {
        VirtualController::Fault f;
        f.kind = kind;
        f.command = command;
        f.nth = nth;
        f.answerCode = code;
        f.answerValue = value;
        return f;
    }

    std::vector<std::vector<uint8_t>> expectedTransfer (int version, const std::vector<TestBlock>& blocks)
    {
        std::vector<std::vector<uint8_t>> out;

        // Start command, written out field by field.
        std::vector<uint8_t> start (64, 0);
        // total counts every block, sent only those marked send: blocks of 90 (sent) and 40 (not
        // sent) give total 130 and sent 90.
        uint32_t total = 0, sent = 0;
        for (const auto& b : blocks)
        {
            total += (uint32_t) b.data.size();
            if (b.send)
                sent += (uint32_t) b.data.size();
        }

        start[0] = 0xF0;
        // The version is split across two bytes: 123 (0x7B) gives start[2] = 0x07 and start[3] =
        // 0xB0.
        start[2] = (uint8_t) (version >> 4);
        start[3] = (uint8_t) ((version & 0xF) << 4);
        // Both lengths are written as three little-endian bytes; anything above 24 bits is
        // dropped.
        start[4] = (uint8_t) total;
        start[5] = (uint8_t) (total >> 8);
        start[6] = (uint8_t) (total >> 16);
        start[7] = (uint8_t) sent;
        start[8] = (uint8_t) (sent >> 8);
        start[9] = (uint8_t) (sent >> 16);

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const auto crc = VirtualController::crc16 (blocks[k].data.data(), blocks[k].data.size());
            // Each block takes three bytes from offset 10: its number k+1, with the top bit set
            // when it is sent, then the CRC low and high bytes.
            start[10 + 3 * k] = (uint8_t) ((k + 1) | (blocks[k].send ? 0x80u : 0u));
            start[11 + 3 * k] = (uint8_t) crc;
            start[12 + 3 * k] = (uint8_t) (crc >> 8);
        }

        out.push_back (start);

        // Unsent blocks appear only in the start command; they get neither a header nor data
        // pieces.
        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const auto& b = blocks[k];
            if (! b.send)
                continue;

            std::vector<uint8_t> header (64, 0);
            const auto length = (uint32_t) b.data.size();
            header[0] = 0xF1;
            header[1] = (uint8_t) (k + 1);
            header[2] = (uint8_t) length;
            header[3] = (uint8_t) (length >> 8);
            header[4] = (uint8_t) (length >> 16);
            out.push_back (header);

            // Each piece carries up to 62 data bytes after its two leading bytes, and the last one
            // is zero-padded: 90 bytes make two pieces, of 62 and 28.
            for (size_t offset = 0; offset < b.data.size(); offset += 62)
            {
                std::vector<uint8_t> piece (64, 0);
                piece[0] = 0xF3;
                piece[1] = (uint8_t) (k + 1);
                for (size_t i = 0; i < 62 && offset + i < b.data.size(); ++i)
                    piece[2 + i] = b.data[offset + i];
                out.push_back (piece);
            }
        }

        return out;
    }

    std::string contentOf (const std::string& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string hex (const std::vector<uint8_t>& bytes)
    {
        // Each byte becomes two lowercase digits and a space: {0xF0, 0x01} gives "f0 01 ".
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (auto b : bytes)
        {
            s += digits[b >> 4];
            s += digits[b & 0xF];
            s += ' ';
        }
        return s;
    }

    //==============================================================================
    void EngineTest::SetUp()
    {
        // createTempFile only picks an unused name, which is then made into a directory; the
        // override makes the loader read the update file from it.
        folder = juce::File::createTempFile ("vrq-engine");
        ASSERT_TRUE (folder.createDirectory().wasOk());
        setUpdateFileFolderOverride (folder);
        // Every test starts with the answering waits; a test that needs a wait to run out switches
        // with useFastWaits.
        Access::engineTimeouts() = answeringTimeouts();
        LogCapture::install();
        WaitCapture::install();
    }

    void EngineTest::TearDown()
    {
        // What the engine said, to see why a test failed.
        if (HasFailure())
            for (const auto& entry : LogCapture::entries())
                std::printf ("engine: %s", entry.text.c_str());

        LogCapture::remove();
        WaitCapture::remove();
        // Default-constructed waits and an empty folder override leave nothing of this test to the
        // next.
        Access::engineTimeouts() = Access::EngineTimeouts();
        setUpdateFileFolderOverride (juce::File());
        testsupport::removeTree (folder);

        // Let the device layer's hand-overs to the message thread run out.
        testsupport::runFor (5);
    }

    void EngineTest::writeFile (int version, const std::vector<TestBlock>& blocks)
    {
        ASSERT_TRUE (writeUpdateFile (folder, version, blocks));
    }

    void EngineTest::removeFile()
    {
        folder.getChildFile (updateFileName).deleteFile();
    }

    std::unique_ptr<MainComponent> EngineTest::makeComponent()
    {
        return std::make_unique<MainComponent>();
    }

    std::string EngineTest::deviceName (int deviceType)
    {
        // The string index is the device type plus one, so device type 1 reads string 2.
        return TxtLoader::getInstance()->getString (deviceType + 1).toStdString();
    }

    void EngineTest::pressOk (MainComponent& c)
    {
        c.buttonClicked (Access::okButton (c));
    }

    void EngineTest::pressCancel (MainComponent& c)
    {
        c.buttonClicked (Access::cancelButton (c));
    }

    bool EngineTest::waitForStatus (MainComponent& c, UpdaterStatus_t status, int timeoutMs)
    {
        return testsupport::runUntil ([&] { return Access::currentStatus (c) == status; }, timeoutMs);
    }

    bool EngineTest::waitForEnd (MainComponent& c, int timeoutMs)
    {
        // Requires the thread to have ended as well as a final status, so that the test then reads
        // a state that no longer changes.
        return testsupport::runUntil ([&] {
            const auto s = Access::currentStatus (c);
            return (s == STATUS_COMPLETE || s == STATUS_ERROR) && ! c.isThreadRunning();
        },
                                      timeoutMs);
    }

    bool EngineTest::waitForUpdatingPosted (MainComponent& c, int timeoutMs)
    {
        // The thread posts STATUS_UPDATING first; from the post on, reports
        // reach it (the message thread need not have applied it yet).  The
        // loop does not run here, so nothing is applied meanwhile, and the
        // post is replaced only by the run's final status: found in its
        // place, the run has begun and already ended (a short run, this
        // thread held up for the whole of it).  The test judges that run;
        // waiting for STATUS_UPDATING alone would wait for a state that has
        // come and gone.
        const auto ofARun = [] (int status) {
            return status == STATUS_UPDATING || status == STATUS_COMPLETE || status == STATUS_ERROR;
        };
        const auto posted = [&c, &ofARun] {
            return ofARun (Access::currentStatus (c)) || ofARun (Access::pendingStatus (c));
        };

        // Sleeps 1 ms per round and never runs the message loop, so timeoutMs is a count of rounds
        // and the real wait can be longer.
        for (int i = 0; i < timeoutMs && ! posted(); ++i)
            juce::Thread::sleep (1);

        return posted();
    }

    bool EngineTest::startUpdate (MainComponent& c, VirtualController* normalMode)
    {
        // The first screen needs one OK before the component can be READY.
        if (Access::currentStatus (c) == STATUS_LANGUAGE)
            pressOk (c);

        // Any other status means Start would not begin an update, so the caller gets false without
        // Start being pressed.
        if (Access::currentStatus (c) != STATUS_READY)
            return false;

        pressOk (c);

        // If nothing is posted within the default 3000 ms, the update never began and no report is
        // sent.
        if (! waitForUpdatingPosted (c))
            return false;

        // A controller that reports on its own is heard by the probe anyway;
        // a report of the test's could then come after the mode change.
        if (normalMode != nullptr && normalMode->getBehaviour().ownReportIntervalMs <= 0)
            if (! normalMode->sendReport ({ 0x01, 0x00 }))
                return false;

        // Returns with STATUS_UPDATING applied (or already a final status).
        return testsupport::runUntil ([&c] { return Access::currentStatus (c) != STATUS_READY; }, 3000);
    }
}
