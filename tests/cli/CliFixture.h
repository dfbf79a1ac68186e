/*
    Shared set-up of the command-line updater's tests: the command run
    in-process on the test's message thread, against the simulated bus and a
    virtual controller.
*/
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "EngineAccess.h"
#include "UpdImage.h"
#include "UpdateCommand.h"
#include "VirtualController.h"

namespace clitest
{
    using enginetest::TestBlock;

    struct Outcome
    {
        int code = -1;
        std::string out;
        std::string err;
    };

    /** A controller in its normal mode that talks now and then and answers
        at once, as the demo's does. */
    VirtualController::Behaviour talkingController();

    /** Blocks of a small update: one skipped, one plain, one scrambled. */
    std::vector<TestBlock> smallBlocks();

    /** The bytes the controller must have received for the blocks sent. */
    bool receivedAsSent (const VirtualController& controller, const std::vector<TestBlock>& blocks, std::string& why);

    class CliTest : public ::testing::Test
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        /** Writes an update file of this version into the test's folder and
            returns its path. */
        std::string writeFile (int version, const std::vector<TestBlock>& blocks, const std::string& name = "update.upd");

        /** Runs the command in-process, with output that is no terminal. */
        Outcome run (const std::vector<std::string>& args);

        /** The tests start with waits that give a late answer room; a test
            whose runs end by a wait that runs out takes the short ones. */
        static void useFastWaits();

        juce::File folder;
        bool inIsTerminal = false;
        bool outIsTerminal = false;
        int inFd = -1;
        int rereadWaitMs = 300;
        std::function<bool()> quitRequested;
    };

}
