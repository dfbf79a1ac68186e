/*
    Shared set-up of the command-line updater's tests: the command run
    in-process on the test's message thread (against the simulated bus and a
    virtual controller), and the built programs run as processes.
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

        juce::File folder;
        bool inIsTerminal = false;
        bool outIsTerminal = false;
        int inFd = -1;
        int rereadWaitMs = 300;
        std::function<bool()> quitRequested;
    };

    //==============================================================================
    /** A program run as a process, its output kept in files. */
    class Process
    {
    public:
        Process (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, const juce::File& outputFolder);
        ~Process();

        bool started() const { return pid > 0; }
        int getPid() const { return pid; }

        /** Waits for the end; the exit status, 128 + signal when killed, -1
            on time-out (the process is then killed). */
        int wait (int timeoutMs);

        void signal (int signalNumber);

        std::string out() const;
        std::string err() const;

        /** Waits until the output (both streams) contains text. */
        bool waitForOutput (const std::string& text, int timeoutMs) const;

    private:
        int pid = -1;
        int status = -1;
        juce::File outFile, errFile;
    };

    /** The built programs (beside the demo update file). */
    std::string cliDemoPath();
    std::string windowDemoPath();
}
