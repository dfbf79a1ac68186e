/*
    The system inhibitor around an update, against python3-dbusmock's logind
    with polkit's judgement of Inhibit added, and a desktop portal mock, on a
    private bus (BusMocks.h): each kind asked on its own, so that polkit's
    refusal of the keys and the lid switch (a session that is not the active
    one: SSH, cron, a service) costs nothing else; taken while the transfer
    runs and released however it ends; the portal counted only once its
    Response grants it; every call bounded in time; and an update that runs
    as before when there is no bus or the calls are refused.
*/
#include "BusMocks.h"
#include "EngineFixture.h"
#include "UpdateInhibitor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

using namespace enginetest;
using namespace bustest;

namespace
{
    std::mutex notesMutex;
    std::vector<std::string> notes;

    void noteSink (const std::string& line)
    {
        const std::lock_guard<std::mutex> l (notesMutex);
        notes.push_back (line);
    }

    std::vector<std::string> currentNotes()
    {
        const std::lock_guard<std::mutex> l (notesMutex);
        return notes;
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

    const std::vector<std::string> allKinds { "shutdown", "sleep", "idle", "handle-power-key", "handle-suspend-key", "handle-hibernate-key", "handle-lid-switch" };

    /** What the update asked for before: all kinds in one call. */
    const std::string allKindsInOneCall = "shutdown:sleep:idle:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch";

    std::vector<TestBlock> oneBlock()
    {
        TestBlock b;
        b.data = patternData (62 * 20, 7);
        b.send = true;
        return { b };
    }

    /** A controller that answers every completion poll with "still working"
        until letFinish: the update runs for as long as the test needs. */
    VirtualController::Behaviour pollingController()
    {
        auto b = normalModeController();
        b.completionProgressReports = 1000000;
        return b;
    }

    void letFinish (VirtualController& vc)
    {
        auto b = vc.getBehaviour();
        b.completionProgressReports = 0;
        vc.setBehaviour (b);
    }

    /** The kinds logind lists now, sorted. */
    std::vector<std::string> listedKinds()
    {
        std::vector<std::string> kinds;
        for (const auto& i : logindInhibitors())
            kinds.push_back (i.what);
        std::sort (kinds.begin(), kinds.end());
        return kinds;
    }

    std::vector<std::string> sorted (std::vector<std::string> v)
    {
        std::sort (v.begin(), v.end());
        return v;
    }

    std::vector<std::string> without (std::vector<std::string> v, const std::string& item)
    {
        v.erase (std::remove (v.begin(), v.end(), item), v.end());
        return v;
    }

    void setBoth (const char* variable, const std::string& value)
    {
        ::setenv (variable, value.c_str(), 1);
    }

    class InhibitTest : public EngineTest
    {
    protected:
        void SetUp() override
        {
            EngineTest::SetUp();

            // The program's own waits: each update here runs for as long as
            // the test looks at it, and no answer of a loaded machine's
            // controller may run out meanwhile.  Only the polls come quickly.
            Access::EngineTimeouts waits;
            waits.pollPauseMs = 2;
            Access::engineTimeouts() = waits;

            takeNotes();
            UpdateInhibitor::setNoteSink (&noteSink);
            UpdateInhibitor::setAskDesktop (true);
            writeFile (123, oneBlock());
        }

        void TearDown() override
        {
            setLogindGranted (inactiveSessionActions());
            setLogindUnanswered ({});
            setLogindRefusalText ("Permission denied");
            setPortalRefusing (false);
            setPortalResponse (0, "after");
            UpdateInhibitor::setTimeLimitsMs (0, 0);
            UpdateInhibitor::setAskDesktop (false);
            UpdateInhibitor::setNoteSink (nullptr);
            EngineTest::TearDown();
        }

        /** Runs the message loop until a note contains text (true), or the
            transfer has ended first (false). */
        static bool waitForNote (MainComponent& c, const std::string& text, int timeoutMs = 5000)
        {
            return testsupport::runUntil ([&] { return countContaining (currentNotes(), text) > 0 || ! c.isThreadRunning(); }, timeoutMs)
                   && countContaining (currentNotes(), text) > 0;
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

        /** Quits a running update through the panel's quit path and waits
            until logind lists nothing. */
        static void stopAndWaitForRelease (MainComponent& c)
        {
            Access::quitSequence (c);
            ASSERT_TRUE (waitForEnd (c, 20000));
            EXPECT_TRUE (testsupport::runUntil ([] { return logindInhibitors().empty(); }, 3000)) << joined (currentNotes());
        }
    };
}

TEST_F (InhibitTest, FromASessionPolkitRefusesTheKeysStillHoldsShutdownAndSleepWhileTheUpdateRuns)
{
    // The mock judges as polkit does for a session that is not the active
    // one: all kinds in one call, or a key or the lid switch, are refused.
    std::string error;
    EXPECT_FALSE (callLogindInhibit (allKindsInOneCall, error));
    EXPECT_EQ (error, "org.freedesktop.DBus.Error.AccessDenied: Permission denied");
    EXPECT_FALSE (callLogindInhibit ("handle-lid-switch", error));
    EXPECT_TRUE (callLogindInhibit ("shutdown", error));
    ASSERT_TRUE (testsupport::runUntil ([] { return logindInhibitors().empty(); }, 3000));

    // The update runs until the test ends it, one way or another.
    struct Ending
    {
        const char* name;
        std::function<void (MainComponent&, VirtualController&)> end;
        UpdaterStatus_t status;
    };

    const std::vector<Ending> endings {
        { "complete", [] (MainComponent&, VirtualController& vc) { letFinish (vc); }, STATUS_COMPLETE },
        { "failed: a wrong answer to a completion poll", [] (MainComponent&, VirtualController& vc) {
             // The message thread (this one) delivers the answers, so no
             // more than one poll goes out before the fault is in place.
             VirtualController::Fault f;
             f.kind = VirtualController::Fault::Kind::wrongAnswer;
             f.command = VirtualController::comProgressCheck;
             f.nth = vc.countReceived (VirtualController::comProgressCheck) + 2;
             f.answerCode = VirtualController::ansError;
             auto b = vc.getBehaviour();
             b.faults.push_back (f);
             vc.setBehaviour (b);
         },
          STATUS_ERROR },
        { "stopped by the quit path", [] (MainComponent& mc, VirtualController&) { Access::quitSequence (mc); }, STATUS_ERROR },
    };

    for (const auto& ending : endings)
    {
        SCOPED_TRACE (ending.name);
        ASSERT_TRUE (logindInhibitors().empty());
        const auto portalBefore = portalRequests().size();

        VirtualController vc (pollingController());
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));

        // Held, with the update still running: shutdown, sleep and idle,
        // each on its own, with the program's name, reason and mode.
        ASSERT_TRUE (waitForNote (*mc, "inhibitor: logind holds ")) << joined (currentNotes());
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_UPDATING);
        EXPECT_TRUE (mc->isThreadRunning());

        const auto held = logindInhibitors();
        EXPECT_EQ (listedKinds(), sorted ({ "shutdown", "sleep", "idle" }));

        for (const auto& i : held)
        {
            EXPECT_EQ (i.who, programName);
            EXPECT_EQ (i.why, "Firmware update in progress");
            EXPECT_EQ (i.mode, "block");
        }

        // The desktop was asked too: logout, user switch, suspend, idle.
        ASSERT_TRUE (waitForNote (*mc, "inhibitor: the desktop holds logout")) << joined (currentNotes());
        const auto asked = portalRequests();
        ASSERT_EQ (asked.size(), portalBefore + 1);
        EXPECT_EQ (asked.back().flags, 15u);
        EXPECT_EQ (asked.back().reason, "Firmware update in progress");

        ending.end (*mc, vc);
        ASSERT_TRUE (waitForEnd (*mc, 20000));
        EXPECT_EQ (Access::currentStatus (*mc), ending.status);

        // Released once the transfer has ended, with the program still running.
        EXPECT_TRUE (waitUntilReleased (portalBefore)) << joined (currentNotes());

        const auto said = takeNotes();
        EXPECT_EQ (countContaining (said, "inhibitor: logind holds shutdown, sleep and idle until the update ends"), 1) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: logind did not grant "), 1) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: logind did not grant handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch: "
                                          "org.freedesktop.DBus.Error.AccessDenied: Permission denied"),
                   1)
            << joined (said);
        EXPECT_EQ (countContaining (said, "not blocked"), 0) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: the desktop holds logout"), 1) << joined (said);
        EXPECT_EQ (countContaining (said, "inhibitor: released"), 1) << joined (said);
    }
}

TEST_F (InhibitTest, EachKindIsAskedOnItsOwnAndOneRefusalCostsNoOther)
{
    UpdateInhibitor::setAskDesktop (false);

    struct Row
    {
        const char* name;
        std::vector<std::string> granted;
        std::vector<std::string> unanswered;
        int limitMs;
        std::vector<std::string> held;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };

    const auto every = everyInhibitAction();
    const std::string denied = ": org.freedesktop.DBus.Error.AccessDenied: Permission denied";

    const std::vector<Row> rows {
        { "the active session: every kind granted", every, {}, 0, allKinds, { "inhibitor: logind holds shutdown, sleep, idle, handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch until the update ends" }, { "did not grant", "not blocked" } },
        { "sleep refused", without (every, "org.freedesktop.login1.inhibit-block-sleep"), {}, 0, without (allKinds, "sleep"), { "inhibitor: logind holds shutdown, idle, handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch until the update ends", "inhibitor: logind did not grant sleep" + denied, "inhibitor: sleep is not blocked during the update" }, {} },
        { "nothing granted", {}, {}, 0, {}, { "inhibitor: logind did not grant shutdown, sleep, idle, handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch" + denied, "inhibitor: logind holds nothing during the update", "inhibitor: shutdown and sleep are not blocked during the update" }, {} },
        { "logind answers no call", every, allKinds, 300, {}, { "inhibitor: logind did not grant shutdown, sleep, idle, handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch: no answer within 0.3 s", "inhibitor: logind holds nothing during the update", "inhibitor: shutdown and sleep are not blocked during the update" }, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        setLogindGranted (row.granted);
        setLogindUnanswered (row.unanswered);
        UpdateInhibitor::setTimeLimitsMs (row.limitMs, 0);
        takeNotes();

        VirtualController vc (pollingController());
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));

        // Every call has its outcome while the update still runs.
        ASSERT_TRUE (waitForNote (*mc, "inhibitor: logind holds ")) << joined (currentNotes());
        EXPECT_EQ (listedKinds(), sorted (row.held));
        EXPECT_TRUE (mc->isThreadRunning());

        stopAndWaitForRelease (*mc);

        const auto said = takeNotes();
        EXPECT_EQ (countContaining (said, "inhibitor: logind did not grant "), row.held.size() == allKinds.size() ? 0 : 1) << joined (said);

        for (const auto& line : row.lines)
            EXPECT_EQ (countContaining (said, line), 1) << line << "\n"
                                                        << joined (said);

        for (const auto& text : row.absent)
            EXPECT_EQ (countContaining (said, text), 0) << text << "\n"
                                                        << joined (said);

        EXPECT_EQ (countContaining (said, "inhibitor: released"), row.held.empty() ? 0 : 1) << joined (said);
    }
}

TEST_F (InhibitTest, WhatComesFromOutsideIsOneLineOfText)
{
    UpdateInhibitor::setAskDesktop (false);

    // A refusal whose text spans lines, and a program name that is not UTF-8
    // (which the bus would not carry as it is).
    setLogindGranted (without (inactiveSessionActions(), "org.freedesktop.login1.inhibit-block-sleep"));
    setLogindRefusalText ("refused\nby policy \xe2\x98\x83");
    char oddName[] = "vrq\xff\x01update";
    char* const savedName = program_invocation_short_name;
    program_invocation_short_name = oddName;

    VirtualController vc (pollingController());
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    const bool decided = waitForNote (*mc, "inhibitor: logind holds ");
    const auto held = logindInhibitors();
    stopAndWaitForRelease (*mc);
    program_invocation_short_name = savedName;

    ASSERT_TRUE (decided) << joined (currentNotes());
    ASSERT_EQ (held.size(), 2u);
    EXPECT_EQ (held[0].who, "vrq\xef\xbf\xbd update");

    const auto said = takeNotes();
    EXPECT_EQ (countContaining (said, "inhibitor: logind did not grant sleep, handle-power-key, handle-suspend-key, handle-hibernate-key and handle-lid-switch: "
                                      "org.freedesktop.DBus.Error.AccessDenied: refused by policy \xe2\x98\x83"),
               1)
        << joined (said);
    EXPECT_EQ (countContaining (said, "inhibitor: logind holds shutdown and idle until the update ends"), 1) << joined (said);

    for (const auto& line : said)
        EXPECT_EQ (line.find ('\n'), std::string::npos) << line;
}

TEST_F (InhibitTest, TheDesktopCountsAsAskedOnlyOnceThePortalsResponseGrantsIt)
{
    struct Row
    {
        const char* name;
        unsigned int code;
        std::string when;
        int limitMs;
        bool fakeResponse; // another peer sends a granting Response on the request's path
        std::string line;
        const char* requestState; // at the end; null: either
    };

    const std::vector<Row> rows {
        { "granted after the reply", 0, "after", 0, false, "inhibitor: the desktop holds logout, user switch, suspend and idle until the update ends", "closed" },
        { "granted before the reply", 0, "before", 0, false, "inhibitor: the desktop holds logout, user switch, suspend and idle until the update ends", "closed" },
        { "declined by the user", 1, "after", 0, false, "inhibitor: the desktop was not asked to hold logout during the update: the portal answered that the user declined it", nullptr },
        { "never answered", 0, "never", 300, false, "inhibitor: the desktop was not asked to hold logout during the update: no answer from the portal within 0.3 s", "closed" },
        { "a granting Response from another peer", 0, "never", 500, true, "inhibitor: the desktop was not asked to hold logout during the update: no answer from the portal within 0.5 s", "closed" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        setPortalResponse (row.code, row.when);
        UpdateInhibitor::setTimeLimitsMs (0, row.limitMs);
        takeNotes();
        const auto portalBefore = portalRequests().size();

        VirtualController vc (pollingController());
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));

        if (row.fakeResponse)
        {
            ASSERT_TRUE (testsupport::runUntil ([portalBefore] { return portalRequests().size() > portalBefore; }, 5000));
            sendResponseAsAnotherPeer (portalRequests().back().path, 0);
        }

        ASSERT_TRUE (waitForNote (*mc, "inhibitor: the desktop ")) << joined (currentNotes());
        stopAndWaitForRelease (*mc);

        const auto requests = portalRequests();
        ASSERT_EQ (requests.size(), portalBefore + 1);
        if (row.requestState != nullptr)
        {
            EXPECT_EQ (requests.back().state, row.requestState);
        }

        const auto said = takeNotes();
        EXPECT_EQ (countContaining (said, "inhibitor: the desktop "), 1) << joined (said);
        EXPECT_EQ (countContaining (said, row.line), 1) << joined (said);
    }
}

TEST_F (InhibitTest, TheCommandLineDoesNotAskTheDesktop)
{
    UpdateInhibitor::setAskDesktop (false);
    const auto portalBefore = portalRequests().size();

    VirtualController vc (pollingController());
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForNote (*mc, "inhibitor: logind holds "));
    letFinish (vc);
    ASSERT_TRUE (waitForEnd (*mc, 20000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (waitUntilReleased (portalBefore));
    EXPECT_EQ (portalRequests().size(), portalBefore);
    EXPECT_EQ (countContaining (takeNotes(), "inhibitor: the desktop"), 0);
}

TEST_F (InhibitTest, NoBusOrARefusalLeavesTheUpdateAsItWas)
{
    struct Row
    {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> undo;
        std::vector<std::string> lines;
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
        { "inhibitor: shutdown and sleep are not blocked during the update: no system bus",
          "inhibitor: the desktop was not asked to hold logout during the update: no session bus" } },
        { "logind and the portal refuse",
          [] {
        setLogindGranted ({});
        setPortalRefusing (true);
         },
          [] {
        setLogindGranted (inactiveSessionActions());
        setPortalRefusing (false);
        },
        { "inhibitor: logind holds nothing during the update",
          "inhibitor: shutdown and sleep are not blocked during the update",
          "inhibitor: the desktop was not asked to hold logout during the update: portal org.freedesktop.DBus.Error.AccessDenied" } },
        };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.setUp();
        takeNotes();

        VirtualController vc (pollingController());
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, &vc));
        const bool decided = waitForNote (*mc, "inhibitor: shutdown and sleep are not blocked") && waitForNote (*mc, "inhibitor: the desktop");
        letFinish (vc);
        ASSERT_TRUE (waitForEnd (*mc, 20000));
        row.undo();

        ASSERT_TRUE (decided) << joined (currentNotes());
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
        EXPECT_TRUE (vc.isFirmwareComplete());
        EXPECT_TRUE (logindInhibitors().empty());

        // Said in the diagnostic log, and nothing to release.
        const auto said = takeNotes();

        for (const auto& line : row.lines)
            EXPECT_EQ (countContaining (said, line), 1) << line << "\n"
                                                        << joined (said);

        EXPECT_EQ (countContaining (said, "inhibitor: released"), 0) << joined (said);
    }
}

namespace
{
    /** The descriptors of this process that are connected to the bus socket
        at path.  The test reaches into a descriptor that the inhibitor's
        thread owns, always before the update's end lets that thread go on;
        the order runs through the simulated bus, which ThreadSanitizer
        cannot follow, so the test's own calls on it are made as plain system
        calls (which it does not watch). */
    std::vector<int> connectionsTo (const std::string& path)
    {
        std::vector<int> fds;

        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            const int fd = std::atoi (entry.path().filename().c_str());
            sockaddr_un peer {};
            socklen_t length = sizeof (peer);

            if (::syscall (SYS_getpeername, fd, reinterpret_cast<sockaddr*> (&peer), &length) == 0 && peer.sun_family == AF_UNIX
                && length > offsetof (sockaddr_un, sun_path) && path == peer.sun_path)
                fds.push_back (fd);
        }

        return fds;
    }

    /** Stops the bus's daemon (it reads nothing more) until destroyed. */
    struct StoppedBus
    {
        StoppedBus() { stopped = busDaemon() > 0 && ::kill (busDaemon(), SIGSTOP) == 0; }
        ~StoppedBus() { resume(); }

        void resume()
        {
            if (std::exchange (stopped, false))
                ::kill (busDaemon(), SIGCONT);
        }

        bool stopped = false;
    };
}

TEST_F (InhibitTest, ASessionBusThatStopsReadingHoldsTheReleaseForHalfASecondAtMost)
{
    // The desktop is asked through a socket of the bus's own, so that the
    // inhibitor's session connection can be found among this process's.
    const auto sessionSocket = secondBusAddress().substr (std::string ("unix:path=").size());
    setBoth ("DBUS_SESSION_BUS_ADDRESS", secondBusAddress());
    const auto portalBefore = portalRequests().size();

    VirtualController vc (pollingController());
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &vc));
    ASSERT_TRUE (waitForNote (*mc, "inhibitor: the desktop holds logout")) << joined (currentNotes());
    ASSERT_TRUE (waitForNote (*mc, "inhibitor: logind holds ")) << joined (currentNotes());
    setBoth ("DBUS_SESSION_BUS_ADDRESS", busAddress());

    const auto connections = connectionsTo (sessionSocket);
    ASSERT_EQ (connections.size(), 1u);
    const int session = connections.front();

    // The bus stops reading, and the connection's outgoing buffer fills up
    // (as a bus that hangs leaves it): the portal's Close at the end of the
    // update cannot be written.
    StoppedBus stopped;
    ASSERT_TRUE (stopped.stopped);
    const int smallest = 1;
    ASSERT_EQ (::syscall (SYS_setsockopt, session, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof (smallest)), 0);
    const std::vector<char> filler (512, 0);

    while (::syscall (SYS_sendto, session, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0) > 0)
    {
    }

    ASSERT_EQ (errno, EAGAIN) << std::strerror (errno);

    // The update ends; the release gives the Close half a second and lets go.
    const auto ended = juce::Time::getMillisecondCounterHiRes();
    letFinish (vc);
    const bool released = testsupport::runUntil ([] { return countContaining (currentNotes(), "inhibitor: released") > 0; }, 5000);
    const auto releaseMs = juce::Time::getMillisecondCounterHiRes() - ended;
    const bool finished = waitForEnd (*mc, 5000);
    stopped.resume();

    ASSERT_TRUE (released) << joined (currentNotes());
    EXPECT_GE (releaseMs, 500.0) << "the Close was written at once: the test did not stop the bus";
    EXPECT_LT (releaseMs, 2000.0) << "the release waited on the bus";
    ASSERT_TRUE (finished);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);

    // Nothing stays held: logind's descriptors are closed, and the desktop's
    // request ends with the connection the inhibitor closed.
    EXPECT_TRUE (testsupport::runUntil ([] { return logindInhibitors().empty(); }, 5000));
    EXPECT_TRUE (testsupport::runUntil ([portalBefore] {
        const auto requests = portalRequests();
        return requests.size() == portalBefore + 1 && requests.back().state == "caller gone";
    },
                                        5000))
        << (portalRequests().size() > portalBefore ? portalRequests().back().state : "no request");
    EXPECT_TRUE (connectionsTo (sessionSocket).empty());
}
