/*
    After a whole update on the hidraw path the controller restarts as a real
    one does (ControllerRestart.h): it leaves the bus and comes back on a new
    node, reporting the new firmware.  The engine and the command-line
    updater read that version back; the shipped window program, run as a
    process on the emulated node and driven through its wizard on an X
    server of its own, updates the controller to the end.
*/
#include "ControllerRestart.h"
#include "EmulatedHidraw.h"
#include "EngineAccess.h"
#include "EngineFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    std::vector<TestBlock> restartFirmware()
    {
        TestBlock a, b, c;
        a.data = patternData (1000, 1);
        a.scramble = true;
        b.data = patternData (124, 2);
        b.send = false;
        c.data = patternData (300, 3);
        return { a, b, c };
    }

    /** How long a restarting controller stays off the bus (a real one takes
        about a second). */
    constexpr int awayMs = 200;

    /** Runs argv as a process in this test's emulated system with extra
        environment variables, both its streams into output; the exit status,
        or -1 after timeoutMs (the process group is then killed).  Waits with
        the message loop running. */
    int runProcess (const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv, const std::string& output, int timeoutMs)
    {
        std::vector<std::string> words (argv), envWords;

        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);

            if (extraEnv.count (entry.substr (0, entry.find ('='))) == 0)
                envWords.push_back (entry);
        }

        for (const auto& [name, value] : extraEnv)
            envWords.push_back (name + "=" + value);

        std::vector<char*> args, envp;

        for (auto& w : words)
            args.push_back (w.data());

        for (auto& w : envWords)
            envp.push_back (w.data());

        args.push_back (nullptr);
        envp.push_back (nullptr);

        const int out = ::open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            // System calls only: the test process has threads.
            ::setpgid (0, 0);
            ::dup2 (out, 1);
            ::dup2 (out, 2);
            ::execve (args[0], args.data(), envp.data());
            _exit (127);
        }

        ::close (out);
        int status = 0;
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

            testsupport::runFor (20);
        }

        ::kill (-pid, SIGKILL);
        ::waitpid (pid, &status, 0);
        return -1;
    }

    class AfterTheUpdate : public EngineTest
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (e2e::systemError.empty()) << "the emulated device system is not available: " << e2e::systemError;
            EngineTest::SetUp();
            Access::engineTimeouts() = nodeAnsweringTimeouts();
            host = std::make_unique<e2e::EmulatedHost>();
        }

        void TearDown() override
        {
            restart.reset();
            vc.reset();
            host.reset();
            EngineTest::TearDown();
        }

        /** A controller on /dev/hidraw0 that restarts after an update. */
        void plugController (const VC::Behaviour& behaviour)
        {
            auto t = std::make_unique<e2e::PtyTransport> (*host, e2e::NodeSpec());
            transport = t.get();
            vc = std::make_unique<VC> (std::move (t), behaviour, VC::Identity());
            restart = std::make_unique<e2e::RestartAfterUpdate> (*vc, *transport, awayMs);
        }

        std::string path (const char* name) const { return folder.getChildFile (name).getFullPathName().toStdString(); }

        std::unique_ptr<e2e::EmulatedHost> host;
        e2e::PtyTransport* transport = nullptr;
        std::unique_ptr<VC> vc;
        std::unique_ptr<e2e::RestartAfterUpdate> restart;
    };
}

TEST_F (AfterTheUpdate, TheEngineReadsTheNewVersionBackFromTheRestartedController)
{
    writeFile (123, restartFirmware());
    auto behaviour = normalModeController();
    behaviour.completionProgressReports = 2;
    plugController (behaviour);

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);
    EXPECT_EQ (Access::deviceVersion (*mc), 100);

    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);

    // Away and back on the next node, with the firmware it was sent.
    EXPECT_TRUE (testsupport::runUntil ([&] { return EngineAccess::heldControllerVersion (*mc) == 123; }, 10000))
        << "held: " << EngineAccess::heldControllerVersion (*mc) << ", restarts: " << restart->restarts();
    EXPECT_EQ (restart->restarts(), 1);
    EXPECT_EQ (transport->getPlugged(), (std::vector<int> { 0, 1 }));

    // The window keeps its completion screen; the version it knows is the new one.
    EXPECT_EQ (Access::deviceVersion (*mc), 123);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_TRUE (vc->isFirmwareComplete());
}

#ifdef VRQ_UPDATE_E2E
TEST_F (AfterTheUpdate, TheCommandReadsTheNewVersionBackFromTheRestartedController)
{
    writeFile (123, restartFirmware());
    auto behaviour = normalModeController();
    behaviour.ownReportIntervalMs = 250; // a real controller talks now and then
    behaviour.completionProgressReports = 2;
    plugController (behaviour);

    const auto output = path ("command.txt");
    const int status = runProcess ({ VRQ_UPDATE_E2E, "--yes", "--json", "--file", path ("VRQ-4700PZW_UP.upd") },
                                   { { "VRQ_E2E_REREAD_WAIT_MS", "10000" }, { "VRQ_E2E_WAITS", "own" } },
                                   output,
                                   60000);
    const auto text = contentOf (output);
    EXPECT_EQ (status, 0) << text;
    EXPECT_NE (text.find ("\"version\": \"1.00\", \"access\": true}, \"versionAfter\": \"1.23\""), std::string::npos) << text;
    EXPECT_NE (text.find ("The VRQ-4700PZW now reports firmware 1.23."), std::string::npos) << text;
    EXPECT_EQ (restart->restarts(), 1);
    EXPECT_TRUE (vc->isFirmwareComplete());
}
#endif

#ifdef VRQ_WINDOW_PROGRAM
TEST_F (AfterTheUpdate, TheShippedWindowProgramUpdatesThroughItsWizard)
{
    // The program looks for its update file beside itself: a link to the
    // built program in the folder that has the file.
    writeFile (123, restartFirmware());
    const auto program = path ("VRQUpdateProgram");

    if (::link (VRQ_WINDOW_PROGRAM, program.c_str()) != 0)
    {
        ASSERT_EQ (errno, EXDEV) << std::strerror (errno);
        ASSERT_TRUE (juce::File (VRQ_WINDOW_PROGRAM).copyFileTo (juce::File (program)));
    }

    ASSERT_EQ (::mkdir (path ("run").c_str(), 0700), 0);

    auto behaviour = normalModeController();
    behaviour.ownReportIntervalMs = 250;
    behaviour.progressReportsPerPiece = 1;
    behaviour.completionProgressReports = 2;
    plugController (behaviour);

    const auto output = path ("window.txt");
    const auto log = path ("window-log.txt");
    const std::string scripts = VRQ_WINDOW_SCRIPTS;

    // Its leaks are the X and font libraries' (see cliprocess/ProcessTests.cpp);
    // the helper in front of the sanitizers' runtime is not theirs to judge.
    const int status = runProcess ({ "/bin/sh", scripts + "/with-own-xvfb.sh", "/bin/sh", scripts + "/window-whole-update.sh", program, log },
                                   { { "LD_PRELOAD", VRQ_IDENTITY_SHIM },
                                     { "ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0" },
                                     { "LANGUAGE", "en" },
                                     { "LC_ALL", "en_US.UTF-8" },
                                     { "XDG_RUNTIME_DIR", path ("run") },
                                     // No bus of the machine's is asked for inhibitors.
                                     { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vrq-e2e/bus" },
                                     { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vrq-e2e/bus" } },
                                   output,
                                   120000);
    const auto said = contentOf (output);
    const auto logText = contentOf (log);

    EXPECT_EQ (status, 0) << said << logText;
    EXPECT_NE (said.find ("end=COMPLETE"), std::string::npos) << said << logText;
    EXPECT_NE (said.find ("exit=0"), std::string::npos) << said;
    EXPECT_EQ (said.find ("Sanitizer"), std::string::npos) << said;
    EXPECT_EQ (said.find ("runtime error"), std::string::npos) << said;

    // The controller got the whole firmware and restarted with it.
    EXPECT_TRUE (vc->isFirmwareComplete());
    EXPECT_EQ (vc->getStartInfo().version, 123);
    EXPECT_TRUE (testsupport::runUntil ([this] { return restart->restarts() == 1; }, 5000));
}
#endif
