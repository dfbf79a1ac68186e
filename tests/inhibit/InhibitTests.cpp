/*
    The system inhibitor around an update, against python3-dbusmock's logind
    and a desktop portal mock on a private bus (BusMocks.h): taken while the
    transfer runs, released however it ends, and an update that runs as
    before when there is no bus or the calls are refused.
*/
#include "BusMocks.h"
#include "EngineFixture.h"
#include "UpdateInhibitor.h"

#include <cstdlib>
#include <mutex>

using namespace enginetest;
using namespace bustest;
using Fault = VirtualController::Fault;

namespace
{
    std::mutex notesMutex;
    std::vector<std::string> notes;

    void noteSink (const std::string& line)
    {
        const std::lock_guard<std::mutex> l (notesMutex);
        notes.push_back (line);
    }

    std::vector<std::string> takeNotes()
    {
        const std::lock_guard<std::mutex> l (notesMutex);
        auto copy = notes;
        notes.clear();
        return copy;
    }

    int countContaining (const std::vector<std::string>& lines, const std::string& text)
    {
        int n = 0;
        for (const auto& l : lines)
            if (l.find (text) != std::string::npos)
                ++n;
        return n;
    }

    std::string joined (const std::vector<std::string>& lines)
    {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }

    const std::string programName = "vrq_tests_inhibit";

    /** A transfer that lasts about a second: long enough to look at the
        inhibitors while it runs. */
    std::vector<TestBlock> oneBlock()
    {
        TestBlock b;
        b.data = patternData (62 * 300, 7);
        b.send = true;
        return { b };
    }

    VirtualController::Behaviour pacedController()
    {
        auto b = normalModeController();
        b.answerDelayMs = 3;
        return b;
    }

    class InhibitTest : public EngineTest
    {
    protected:
        void SetUp() override
        {
            EngineTest::SetUp();
            takeNotes();
            UpdateInhibitor::setNoteSink (&noteSink);
            UpdateInhibitor::setAskDesktop (true);
            writeFile (123, oneBlock());
        }

        void TearDown() override
        {
            UpdateInhibitor::setAskDesktop (false);
            UpdateInhibitor::setNoteSink (nullptr);
            EngineTest::TearDown();
        }

        /** Pumps the message loop until logind lists the update's inhibitor
            (true), or the transfer ends first (false). */
        static bool waitUntilHeld (MainComponent& c)
        {
            return testsupport::runUntil ([&c] {
                       return ! logindInhibitors().empty() || (Access::currentStatus (c) != STATUS_UPDATING && ! c.isThreadRunning());
                   },
                                          5000)
                   && ! logindInhibitors().empty();
        }

        static bool waitUntilReleased (size_t portalRequestsBefore)
        {
            return testsupport::runUntil ([portalRequestsBefore] {
                const auto requests = portalRequests();
                bool closed = true;
                for (size_t i = portalRequestsBefore; i < requests.size(); ++i)
                    closed = closed && requests[i].state == "closed";
                return logindInhibitors().empty() && closed;
            },
                                          3000);
        }
    };

    void setBoth (const char* variable, const std::string& value)
    {
        ::setenv (variable, value.c_str(), 1);
    }
}

TEST_F (InhibitTest, HeldWhileTheTransferRunsAndReleasedHoweverItEnds)
{
    struct Ending
    {
        const char* name;
        std::function<void (VirtualController::Behaviour&)> setUp;
        bool stopByQuit;
        UpdaterStatus_t status;
    };

    const std::vector<Ending> endings {
        { "complete", [] (VirtualController::Behaviour&) {}, false, STATUS_COMPLETE },
        { "failed", [] (VirtualController::Behaviour& b) {
             Fault f;
             f.kind = Fault::Kind::wrongAnswer;
             f.command = VirtualController::comDataSend;
             f.nth = 150;
             f.answerCode = VirtualController::ansError;
             b.faults.push_back (f);
         },
          false,
          STATUS_ERROR },
        { "stopped by the quit path", [] (VirtualController::Behaviour&) {}, true, STATUS_ERROR },
    };

    for (const auto& ending : endings)
    {
        SCOPED_TRACE (ending.name);
        ASSERT_TRUE (logindInhibitors().empty());
        const auto portalBefore = portalRequests().size();

        auto behaviour = pacedController();
        ending.setUp (behaviour);
        VirtualController vc (behaviour);
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));

        // Held, with the transfer still running.
        ASSERT_TRUE (waitUntilHeld (*mc)) << joined (takeNotes());
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_UPDATING);
        EXPECT_TRUE (mc->isThreadRunning());

        const auto held = logindInhibitors();
        ASSERT_EQ (held.size(), 1u);
        EXPECT_EQ (held[0].what, "shutdown:sleep:idle:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch");
        EXPECT_EQ (held[0].who, programName);
        EXPECT_EQ (held[0].why, "Firmware update in progress");
        EXPECT_EQ (held[0].mode, "block");

        // The desktop was asked too: logout, user switch, suspend, idle.
        ASSERT_TRUE (testsupport::runUntil ([portalBefore] { return portalRequests().size() > portalBefore; }, 3000));
        const auto asked = portalRequests();
        ASSERT_EQ (asked.size(), portalBefore + 1);
        EXPECT_EQ (asked.back().flags, 15u);
        EXPECT_EQ (asked.back().reason, "Firmware update in progress");

        if (ending.stopByQuit)
            Access::quitSequence (*mc);

        ASSERT_TRUE (waitForEnd (*mc, 20000));
        EXPECT_EQ (Access::currentStatus (*mc), ending.status);

        // Released once the transfer has ended, with the program still running.
        EXPECT_TRUE (waitUntilReleased (portalBefore)) << joined (takeNotes());

        const auto said = takeNotes();
        EXPECT_EQ (countContaining (said, "inhibitor: logind blocks shutdown and sleep"), 1) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: the desktop holds logout"), 1) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: released"), 1) << joined (said);
    }
}

TEST_F (InhibitTest, TheCommandLineDoesNotAskTheDesktop)
{
    UpdateInhibitor::setAskDesktop (false);
    const auto portalBefore = portalRequests().size();

    VirtualController vc (pacedController());
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitUntilHeld (*mc));
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (waitUntilReleased (portalBefore));
    EXPECT_EQ (portalRequests().size(), portalBefore);
}

TEST_F (InhibitTest, NoBusOrARefusalLeavesTheUpdateAsItWas)
{
    struct Row
    {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> undo;
        std::string logindLine;
        std::string portalLine;
    };

    const std::vector<Row> rows {
        { "no bus at all",
          [] {
        setBoth ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vrq-test/bus");
        setBoth ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vrq-test/bus");
         },
          [] {
        setBoth ("DBUS_SYSTEM_BUS_ADDRESS", busAddress());
        setBoth ("DBUS_SESSION_BUS_ADDRESS", busAddress());
        },
        "inhibitor: shutdown and sleep are not blocked during the update: no system bus",
        "inhibitor: the desktop was not asked to hold logout during the update: no session bus" },
        { "logind and the portal refuse",
          [] {
        setLogindRefusing (true);
        setPortalRefusing (true);
         },
          [] {
        setLogindRefusing (false);
        setPortalRefusing (false);
        },
        "inhibitor: shutdown and sleep are not blocked during the update: logind org.freedesktop.DBus.Error.AccessDenied",
        "inhibitor: the desktop was not asked to hold logout during the update: portal org.freedesktop.DBus.Error.AccessDenied" },
        };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.setUp();

        VirtualController vc (normalModeController());
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));
        ASSERT_TRUE (waitForEnd (*mc, 20000));
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());

        row.undo();
        EXPECT_TRUE (logindInhibitors().empty());

        // One line each in the diagnostic log, and nothing to release.
        const auto said = takeNotes();
        EXPECT_EQ (said.size(), 2u) << joined (said);
        EXPECT_EQ (countContaining (said, row.logindLine), 1) << joined (said);
        EXPECT_EQ (countContaining (said, row.portalLine), 1) << joined (said);
    }
}
