/*
    vrq-update --doctor in-process against the simulated bus: its verdict and
    exit status for each thing that stands in the way of an update, in text
    and JSON, and that it sends nothing to a controller.
*/
#include "CliFixture.h"

#include "UpdaterLock.h"

using namespace clitest;
using VC = VirtualController;

TEST_F (CliTest, TheDoctorSaysWhatStandsInTheWayOfAnUpdate)
{
    const auto good = writeFile (123, smallBlocks());
    const auto missing = folder.getChildFile ("missing.upd").getFullPathName().toStdString();

    struct Case
    {
        const char* name;
        bool goodFile, controllerAttached, otherUpdater;
        int code;
        const char* problem; // the check that says it, or null
    };

    const Case cases[] = {
        { "ready", true, true, false, vrqupdate::exitDone, nullptr },
        { "no update file", false, true, false, vrqupdate::exitFileRefused, "problem: update file: " },
        { "no controller", true, false, false, vrqupdate::exitNoController, "problem: controller: " },
        { "another updater", true, true, true, vrqupdate::exitBusy, "problem: other updater: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<VC> controller;

        if (c.controllerAttached)
            controller = std::make_unique<VC> (talkingController());

        std::unique_ptr<UpdaterLock> other;

        if (c.otherUpdater)
        {
            other = std::make_unique<UpdaterLock> ("the updater window in this test");
            ASSERT_EQ (other->acquire(), UpdaterLock::Result::acquired);
            other->startAnswering();
        }

        const auto file = c.goodFile ? good : missing;
        const auto text = run ({ "--doctor", "--file", file });
        EXPECT_EQ (text.code, c.code) << text.out << text.err;

        if (c.problem != nullptr)
        {
            EXPECT_NE (text.out.find (c.problem), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("fix: "), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("verdict: no update can run now"), std::string::npos) << text.out;
        }
        else
        {
            EXPECT_NE (text.out.find ("ok:      update file: " + good + ": ok: version 1.23"), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("verdict: an update can run now"), std::string::npos) << text.out;
        }

        const auto json = run ({ "--doctor", "--json", "--file", file });
        EXPECT_EQ (json.code, c.code);
        const auto parsed = juce::JSON::parse (juce::String (json.out));
        EXPECT_EQ ((bool) parsed["ready"], c.code == vrqupdate::exitDone) << json.out;
        EXPECT_EQ ((int) parsed["exitStatus"], c.code) << json.out;
        ASSERT_NE (parsed["checks"].getArray(), nullptr) << json.out;
        EXPECT_EQ (parsed["controllers"].size(), c.controllerAttached ? 1 : 0) << json.out;

        if (controller != nullptr)
        {
            EXPECT_EQ (controller->countReceived(), 0) << "the doctor sends nothing";
        }
    }
}
