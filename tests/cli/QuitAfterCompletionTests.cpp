/*
    A quit that comes after the controller has confirmed the update: the
    command's outcome is the engine's, a complete update.
*/
#include "CliFixture.h"

#include <atomic>
#include <cstring>

#include "MainComponentTestAccess.h"

using namespace clitest;
using VC = VirtualController;

namespace
{
    /** Set by the engine's diagnostic sink once it has read the controller's
        completion answer: the quit then lands in the pause that follows it. */
    std::atomic<bool> completionRead { false };

    void watchForCompletion (const char*, const char* text)
    {
        if (std::strncmp (text, "HID_UPDATE_ANS_COMPLETE(", 24) == 0)
            completionRead = true;
    }
}

TEST_F (CliTest, QuitAfterTheCompletionAnswerLeavesTheUpdateComplete)
{
    const auto path = writeFile (123, smallBlocks());
    auto b = talkingController();
    b.completionProgressReports = 0;
    VC controller (b);

    // A long pause after the answer, so that the quit surely falls into it;
    // the quit cuts it short.
    EngineAccess::engineTimeouts().pollPauseMs = 3000;
    completionRead = false;
    EngineAccess::setLogSink (&watchForCompletion);
    quitRequested = [] { return completionRead.load(); };

    const auto o = run ({ "--yes", "--json", "--file", path });
    EngineAccess::setLogSink (nullptr);

    EXPECT_TRUE (completionRead.load());
    EXPECT_TRUE (controller.isFirmwareComplete());
    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.err;
    EXPECT_NE (o.out.find ("\"result\": \"complete\""), std::string::npos) << o.out;
    EXPECT_NE (o.out.find ("\"exitStatus\": 0"), std::string::npos) << o.out;
    EXPECT_NE (o.err.find ("had confirmed the update"), std::string::npos) << o.err;
    EXPECT_EQ (o.err.find ("interrupted"), std::string::npos) << o.err;
    EXPECT_EQ (o.err.find ("may be left in its update mode"), std::string::npos) << o.err;
}
