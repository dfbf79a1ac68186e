/*
 * Shared helpers and a fixture for the command-line updater tests. The helpers give a chatty
 * virtual controller, a three-block sample update and a check that the controller received the
 * sent blocks intact. CliTest makes a fresh temporary folder and installs the engine's answering
 * timeouts in SetUp. TearDown puts back default timeouts, deletes the folder and turns the message
 * loop briefly. run builds an Environment from the fixture's fields, captures standard output and
 * errors in string streams, and calls vrqupdate::run in the test's own process and thread.
 */
#include "CliFixture.h"

#include <unistd.h>

#include "HidUtil.h"
#include "MainComponentTestAccess.h"
#include "MessageLoop.h"
#include "TestFolders.h"
#include "UpdateFileLocation.h"

namespace clitest
{
    namespace
    {
        // The tests read the English texts, whatever the machine's language
        // (set before main, so before any thread reads the environment; the
        // processes started here inherit it).
        const bool englishTexts = [] {
            ::setenv ("LANGUAGE", "en", 1);
            ::setenv ("LC_ALL", "en_US.UTF-8", 1);
            // The value only lets a namespace-scope constant run the lambda during static
            // initialisation.
            return true;
        }();
    }

    VirtualController::Behaviour talkingController()
    {
        VirtualController::Behaviour b;
        b.initialMode = VirtualController::Mode::normal;
        // Reports of its own as a real one makes them: at random times, in
        // pairs, and one queued just as the mode change arrives; they cross
        // the mode change's answers.
        b.ownReportIntervalMs = 5;
        // With ownReportsInPairs and ownReportBeforeModeAnswer, the command must sort answers from
        // unasked reports throughout the update.
        b.ownReportIntervalMaxMs = 25;
        b.ownReportsInPairs = true;
        b.ownReportBeforeModeAnswer = true;
        b.progressReportsPerPiece = 1;
        b.completionProgressReports = 2;
        return b;
    }

    std::vector<TestBlock> smallBlocks()
    {
        TestBlock boot;
        boot.data = enginetest::patternData (100, 1);
        // Not sent, so receivedAsSent skips this block.
        boot.send = false;
        TestBlock app;
        app.data = enginetest::patternData (700, 7);
        app.id = 0x0200;
        TestBlock scrambled;
        scrambled.data = enginetest::patternData (333, 9);
        scrambled.scramble = true;
        scrambled.id = 0x0300;
        // The order matters: receivedAsSent compares element k with the controller's block k + 1.
        return { boot, app, scrambled };
    }

    bool receivedAsSent (const VirtualController& controller, const std::vector<TestBlock>& blocks, std::string& why)
    {
        for (size_t k = 0; k < blocks.size(); ++k)
        {
            // The controller numbers blocks from 1.
            const auto block = controller.getBlock ((int) k + 1);

            if (! blocks[k].send)
                continue;

            // Any of three checks fails the block; why says "incomplete" only when the block is
            // not complete. A complete block 2 with a bad CRC reads "block 2 arrived different".
            if (! block.complete || ! block.crcOk || block.data != blocks[k].data)
            {
                why = "block " + std::to_string (k + 1) + " arrived " + (block.complete ? "different" : "incomplete");
                return false;
            }
        }

        return true;
    }

    //==============================================================================
    void CliTest::SetUp()
    {
        // createTempFile gives a unique name that does not yet exist; createDirectory turns it
        // into the test's folder.
        folder = juce::File::createTempFile ("vrq-cli");
        ASSERT_TRUE (folder.createDirectory().wasOk());

        // Slow waits by default; useFastWaits swaps in short ones for tests that end on a timeout.
        EngineAccess::engineTimeouts() = MainComponentTestAccess::answeringEngineTimeouts();
    }

    void CliTest::useFastWaits()
    {
        EngineAccess::engineTimeouts() = MainComponentTestAccess::fastEngineTimeouts();
    }

    void CliTest::TearDown()
    {
        // Default timeouts come back so the next test starts from them.
        EngineAccess::engineTimeouts() = EngineAccess::EngineTimeouts();
        testsupport::removeTree (folder);
        testsupport::runFor (5);
    }

    std::string CliTest::writeFile (int version, const std::vector<TestBlock>& blocks, const std::string& name)
    {
        const auto bytes = enginetest::buildUpdateImage (version, blocks);
        const auto file = folder.getChildFile (name);
        // EXPECT rather than ASSERT: a failed write is recorded but the path is still returned.
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file.getFullPathName().toStdString();
    }

    Outcome CliTest::run (const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        vrqupdate::Environment env;
        env.out = &out;
        env.err = &err;
        env.outIsTerminal = outIsTerminal;
        env.inIsTerminal = inIsTerminal;
        env.inFd = inFd;
        // This file is never written, so a run without --file finds no update file.
        env.defaultFile = folder.getChildFile ("absent.upd").getFullPathName().toStdString();
        env.quitRequested = quitRequested;
        env.rereadWaitMs = rereadWaitMs;

        Outcome o;
        o.code = vrqupdate::run (args, env);
        o.out = out.str();
        o.err = err.str();
        return o;
    }

}
