/*
    The programs as processes: exit statuses and output of vrq-update-demo,
    real quit signals before and during a transfer, the single running
    window, and another user who tries to block or impersonate either
    program (the window under Xvfb).  Each test gives the programs a private
    runtime folder of its own.
*/
#include "Process.h"
#include "TestFolders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace clitest;

namespace
{
    // The tests read the English texts; the command needs no display.
    const std::map<std::string, std::string> noDisplay { { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" }, { "LANGUAGE", "en" }, { "LC_ALL", "en_US.UTF-8" } };

    std::map<std::string, std::string> withEnv (std::map<std::string, std::string> extra)
    {
        auto e = noDisplay;
        e["VRQ_DEMO_FAST_TIMEOUTS"] = "1";

        for (auto& [k, v] : extra)
            e[k] = v;

        return e;
    }

    constexpr int boundMs = 30000;

    /** Sends a signal to the window program that xvfb-run runs (found in
        xvfb-run's process group), not to xvfb-run: the program quits and
        xvfb-run ends by itself, removing its temporary folder, which it
        leaves behind when the signal ends it too. */
    void signalWindowUnder (const clitest::Process& run, int signalNumber)
    {
        juce::ChildProcess pgrep;

        if (! pgrep.start ("pgrep -g " + juce::String (run.getPid()) + " -x VRQUpdateProgra"))
            return;

        for (const auto& line : juce::StringArray::fromLines (pgrep.readAllProcessOutput()))
            if (const auto pid = line.trim().getIntValue(); pid > 0)
                ::kill (pid, signalNumber);
    }

    constexpr int vrqExitFileRefused = 3;
    constexpr int vrqExitNoController = 4;

    /** For the window program: its leaks are the X and font libraries' that
        the framework loads and unloads at run time (no stack can name
        them); leak checking of our code is done by the in-process tests. */
    std::map<std::string, std::string> windowEnv (std::map<std::string, std::string> extra = {})
    {
        extra["ASAN_OPTIONS"] = "detect_leaks=0";
        extra["LANGUAGE"] = "en";
        extra["LC_ALL"] = "en_US.UTF-8";
        return extra;
    }

    /** Where a run could leave files behind: TMPDIR is an empty folder of
        the test's, and (as root) the program sees another empty folder of
        the test's as /tmp, in a mount namespace of its own.  The folders lie
        outside /tmp, so that what the program reads stays in reach.  When the
        build itself lies under /tmp (a checkout there), hiding /tmp would
        hide the program too: /tmp is then watched in place for new entries
        that carry the command's name. */
    class LeftoverWatch
    {
    public:
        LeftoverWatch()
        {
            testsupport::removeTree (root);

            for (const auto* f : { &tmpdir, &tmp, &runtime, &inputs })
                EXPECT_TRUE (f->createDirectory().wasOk());

            ::chmod (tmp.getFullPathName().toRawUTF8(), 01777);
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

            if (! privateTmp)
                before = namedInSystemTmp();
        }

        ~LeftoverWatch() { testsupport::removeTree (root); }

        std::vector<std::string> wrap (std::vector<std::string> argv) const
        {
            if (! privateTmp)
                return argv;

            std::vector<std::string> wrapped { "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", "mount --bind \"$0\" /tmp && exec \"$@\"", tmp.getFullPathName().toStdString() };
            wrapped.insert (wrapped.end(), argv.begin(), argv.end());
            return wrapped;
        }

        std::map<std::string, std::string> env (std::map<std::string, std::string> e) const
        {
            e["TMPDIR"] = tmpdir.getFullPathName().toStdString();
            e["XDG_RUNTIME_DIR"] = runtime.getFullPathName().toStdString();
            return e;
        }

        /** What lies in the watched folders, one name a line. */
        std::string leftovers() const
        {
            std::string names;

            for (const auto* f : { &tmpdir, &tmp })
                for (const auto& entry : f->findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*"))
                    names += entry.getFullPathName().toStdString() + "\n";

            if (! privateTmp)
                for (const auto& name : namedInSystemTmp())
                    if (before.count (name) == 0)
                        names += name + "\n";

            return names;
        }

        /** The entries of the real /tmp that carry the command's name, but
            for the programs' private folder (per-user state that is meant to
            stay, and that other tests may make at any time). */
        static std::set<std::string> namedInSystemTmp()
        {
            std::set<std::string> names;

            for (const auto& entry : juce::File ("/tmp").findChildFiles (juce::File::findFilesAndDirectories, false, "vrq-update*"))
                if (! entry.getFileName().startsWith ("vrq-update-program-"))
                    names.insert (entry.getFullPathName().toStdString());

            return names;
        }

        static bool buildUnderSystemTmp()
        {
            char real[PATH_MAX] {};
            return ::realpath (".", real) != nullptr && (juce::String (real) == "/tmp" || juce::String (real).startsWith ("/tmp/"));
        }

        static juce::File newRoot()
        {
            static int counter = 0;
            return juce::File::getCurrentWorkingDirectory().getChildFile ("vrq-leftovers-" + juce::String (::getpid()) + "-" + juce::String (++counter));
        }

        const juce::File root = newRoot();
        const juce::File tmpdir = root.getChildFile ("tmpdir"), tmp = root.getChildFile ("tmp"), runtime = root.getChildFile ("run"), inputs = root.getChildFile ("inputs");
        const bool privateTmp = ::geteuid() == 0 && ! buildUnderSystemTmp();
        std::set<std::string> before;
    };

    class ProcessTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            folder = juce::File::createTempFile ("vrq-cli-process");
            ASSERT_TRUE (folder.createDirectory().wasOk());

            // The programs' per-user state: a runtime folder of this test's.
            runtime = folder.getChildFile ("run").getFullPathName().toStdString();
            ASSERT_EQ (::mkdir (runtime.c_str(), 0700), 0);
            const char* saved = std::getenv ("XDG_RUNTIME_DIR");
            savedRuntime = saved != nullptr ? saved : "";
            hadRuntime = saved != nullptr;
            ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }

        void TearDown() override
        {
            if (hadRuntime)
                ::setenv ("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
            else
                ::unsetenv ("XDG_RUNTIME_DIR");

            testsupport::removeTree (folder);
        }

        juce::File folder;
        std::string runtime, savedRuntime;
        bool hadRuntime = false;
    };
}

TEST_F (ProcessTest, DemoUpdatesWithoutADisplayAndWritesPlainLines)
{
    // The program's own waits: a whole update must not hang on a short one
    // on a loaded machine.
    const LeftoverWatch watch;
    Process p (watch.wrap ({ cliDemoPath(), "--yes" }), watch.env (noDisplay), folder);
    ASSERT_TRUE (p.started());

    EXPECT_EQ (p.wait (boundMs), 0) << p.err();
    EXPECT_EQ (watch.leftovers(), "") << "nothing is left behind";
    const auto out = p.out();
    EXPECT_NE (out.find ("Current Version: Ver. 1.00"), std::string::npos) << out;
    EXPECT_NE (out.find ("progress 100%"), std::string::npos) << out;
    // The demo controller restarts with its new firmware.
    EXPECT_NE (out.find ("now reports firmware 1.23"), std::string::npos) << out << p.err();
    EXPECT_EQ (out.find ('\r'), std::string::npos);
    EXPECT_EQ (p.err().find ("X returned"), std::string::npos) << p.err();
}

TEST_F (ProcessTest, ExitStatusesOfTheDemo)
{
    const LeftoverWatch watch;
    auto damaged = watch.inputs.getChildFile ("damaged.upd");
    ASSERT_TRUE (damaged.replaceWithText ("not an update file"));

    struct Row
    {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string said;
    };

    const std::vector<Row> rows {
        { { "--list", "--json" }, {}, 0, "{\"controllers\": [{\"node\": \"sim:" },
        { { "--yes", "--file", damaged.getFullPathName().toStdString() }, {}, 3, "There is an error in the update file." },
        { { "--yes" }, { { "VRQ_DEMO_SCENARIO", "absent" } }, 4, "Your VRQ-4700PZW is not connected." },
        { { "--yes" }, { { "VRQ_DEMO_SCENARIO", "wrong" } }, 1, "An error has occurred." },
        { { "--yes" }, { { "VRQ_DEMO_SCENARIO", "silent" } }, 1, "An error has occurred." },
        // The demo trusts its own key: a file without its good signature is refused.
        { { "--yes" }, { { "VRQ_DEMO_SCENARIO", "unsigned" } }, 3, "VRQ-4700PZW_UP.upd: no signature" },
        { { "--yes" }, { { "VRQ_DEMO_SCENARIO", "forged" } }, 3, "VRQ-4700PZW_UP.upd: signature does not match" },
        { {}, {}, 2, "--yes" },
        { { "--bogus" }, {}, 2, "unknown argument" },
        // Several demo controllers, each on its own port; --all starts a
        // process of the demo for each, and with none attached it has
        // nothing to do.
        { { "--list" }, { { "VRQ_DEMO_CONTROLLERS", "3" } }, 0, "sim-00300000" },
        { { "--all", "--yes", "--json" }, { { "VRQ_DEMO_CONTROLLERS", "2" }, { "VRQ_DEMO_SCENARIO", "silent" } }, 1, "\"controllers\": 2, \"complete\": 0, \"upToDate\": 0, \"failed\": 2" },
        { { "--all", "--yes", "--json" }, { { "VRQ_DEMO_SCENARIO", "absent" } }, 4, "\"controllers\": 0" },
        { { "--all" }, {}, 2, "--yes" },
        // A controller that arrives late arrives in the station's own
        // simulation; the process the station then starts for it finds it
        // attached at once.
        { { "--list" }, { { "VRQ_DEMO_SCENARIO", "late" } }, 4, "no VRQ-4700PZW attached" },
        { { "--list", "--json" }, { { "VRQ_DEMO_SCENARIO", "late" }, { "VRQ_UPDATE_STATION_CHILD", "1" } }, 0, "\"node\": \"sim:1\"" },
    };

    for (const auto& row : rows)
    {
        auto args = row.args;
        args.insert (args.begin(), cliDemoPath());
        SCOPED_TRACE (juce::StringArray ([&] { juce::StringArray a; for (auto& s : args) a.add (s); return a; }()).joinIntoString (" ").toStdString());

        Process p (watch.wrap (args), watch.env (withEnv (row.env)), folder);
        EXPECT_EQ (p.wait (boundMs), row.status) << p.out() << p.err();
        EXPECT_NE ((p.out() + p.err()).find (row.said), std::string::npos) << p.out() << p.err();
        EXPECT_EQ (watch.leftovers(), "") << "nothing is left behind";
    }
}

TEST_F (ProcessTest, DemoKeepsItsFirmwareBetweenRunsOnlyWithAStateFile)
{
    const LeftoverWatch watch;
    const auto state = watch.inputs.getChildFile ("state");
    const std::map<std::string, std::string> remembering { { "VRQ_DEMO_STATE", state.getFullPathName().toStdString() } };

    struct Run
    {
        int status;
        nlohmann::json json;
        std::string err;
    };

    auto run = [&] (std::vector<std::string> args, const std::map<std::string, std::string>& env) {
        args.insert (args.begin(), cliDemoPath());
        Process p (watch.wrap (args), watch.env (withEnv (env)), folder);
        const auto status = p.wait (boundMs);
        EXPECT_TRUE (nlohmann::json::accept (p.out())) << p.out() << p.err();
        return Run { status, nlohmann::json::parse (p.out(), nullptr, false), p.err() };
    };

    auto listedVersion = [&] (const std::map<std::string, std::string>& env) {
        const auto r = run ({ "--list", "--json" }, env);
        EXPECT_EQ (r.status, 0) << r.err;
        return r.json.value ("/controllers/0/version"_json_pointer, std::string ("none"));
    };

    // No state yet: the first run starts from 1.00, as without the variable.
    EXPECT_EQ (listedVersion (remembering), "1.00");
    EXPECT_FALSE (state.exists()) << "listing keeps nothing";

    const auto update = run ({ "--yes", "--json" }, remembering);
    EXPECT_EQ (update.status, 0) << update.err;
    EXPECT_EQ (update.json.value ("result", ""), "complete");
    EXPECT_EQ (update.json.value ("versionAfter", ""), "1.23");
    EXPECT_EQ (state.loadFileAsString(), "firmware 1.23\n");

    // The next runs find it updated; without the variable nothing is kept.
    EXPECT_EQ (listedVersion (remembering), "1.23");
    const auto again = run ({ "--yes", "--json" }, remembering);
    EXPECT_EQ (again.status, 0) << again.err;
    EXPECT_EQ (again.json.value ("result", ""), "up-to-date");
    EXPECT_EQ (listedVersion ({}), "1.00");

    // A state that is not the demo's own line is said and not used.
    ASSERT_TRUE (state.replaceWithText ("firmware 9.99; rm -rf ~\n", false, false, "\n"));
    const auto junk = run ({ "--list", "--json" }, remembering);
    EXPECT_EQ (junk.status, 0);
    EXPECT_EQ (junk.json.value ("/controllers/0/version"_json_pointer, std::string()), "1.00");
    EXPECT_NE (junk.err.find ("state file (VRQ_DEMO_STATE) is not used"), std::string::npos) << junk.err;

    EXPECT_EQ (watch.leftovers(), "") << "nothing is left behind";
}

namespace
{
    // Bytes that nobody has checked are UTF-8: a file name of a Windows-1252
    // system (0x80 is its euro sign) before a long run, which the framework
    // once sized by decoding (the lone 0x80 ended the count) and then copied
    // whole, past the end of its buffer.
    const std::string oddBytes = "Firmware 5\x80" + std::string (4000, 'a');

    /** Runs argv with oddBytes as its program name and in the environment
        variables that the framework reads itself. */
    std::vector<std::string> underOddNames (const std::vector<std::string>& argv)
    {
        std::vector<std::string> wrapped { "/bin/bash", "-c", "export HOME=\"$0\" XDG_DATA_HOME=\"$0\" JUCE_FONT_PATH=\"$0\" USER=\"$0\"; exec -a \"$0\" \"$@\"", oddBytes };
        wrapped.insert (wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    bool sanitizerSpoke (const std::string& err)
    {
        return err.find ("AddressSanitizer") != std::string::npos || err.find ("runtime error") != std::string::npos;
    }
}

TEST_F (ProcessTest, OutsideBytesNeitherCrashTheCommandNorBreakItsJson)
{
    const auto cli = cliDemoPath();
    const auto odd = "/nonexistent/" + oddBytes + ".upd";

    struct Row
    {
        const char* name;
        std::vector<std::string> argv;
        int status;
    };

    const std::vector<Row> rows {
        { "doctor on an odd file name", { cli, "--doctor", "--json", "--file", odd }, vrqExitFileRefused },
        // A bell has no escape of its own in JSON.
        { "doctor on a bell in the file name", { cli, "--doctor", "--json", "--file", "/tmp/a\ab" }, vrqExitFileRefused },
        { "list under an odd name", underOddNames ({ cli, "--list", "--json" }), 0 },
        { "update under an odd name", underOddNames ({ cli, "--yes", "--json", "--file", odd }), vrqExitFileRefused },
        { "doctor under an odd name", underOddNames ({ cli, "--doctor", "--json", "--device", oddBytes }), vrqExitNoController },
        { "usage error under an odd name", underOddNames ({ cli, "--json", "--" + oddBytes }), 2 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Process p (row.argv, withEnv ({}), folder);
        EXPECT_EQ (p.wait (boundMs), row.status) << p.err();
        EXPECT_FALSE (sanitizerSpoke (p.err())) << p.err();
        EXPECT_TRUE (nlohmann::json::accept (p.out())) << p.out();
    }
}

TEST_F (ProcessTest, WindowProgramStartsUnderOddNamesAndArguments)
{
    Process window ({ "/usr/bin/xvfb-run", "-a", "/bin/bash", "-c", "export HOME=\"$0\" XDG_DATA_HOME=\"$0\" JUCE_FONT_PATH=\"$0\" USER=\"$0\"; exec -a \"$0\" \"$@\"", oddBytes, windowDemoPath(), "--" + oddBytes, oddBytes },
                    windowEnv ({ { "VRQ_REPORT_FIRST_PAINT", "1" } }),
                    folder);
    ASSERT_TRUE (window.waitForOutput ("vrq-first-paint-ns", boundMs)) << window.err();

    juce::ChildProcess pgrep;
    ASSERT_TRUE (pgrep.start ("pgrep -g " + juce::String (window.getPid()) + " -x VRQUpdateProgra"));
    const auto pid = pgrep.readAllProcessOutput().trim().getIntValue();
    ASSERT_GT (pid, 0);

    ::kill (pid, SIGTERM);
    EXPECT_EQ (window.wait (boundMs), 0) << window.err();
    EXPECT_FALSE (sanitizerSpoke (window.err())) << window.err();
}

TEST_F (ProcessTest, QuitSignalsDuringTheTransferEndAsAFailedUpdate)
{
    for (const int sig : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (sig);
        const LeftoverWatch watch;
        const auto log = watch.inputs.getChildFile ("quit-log.txt"); // in the program's reach
        Process p (watch.wrap ({ cliDemoPath(), "--yes", "--log", log.getFullPathName().toStdString() }), watch.env (withEnv ({})), folder);
        ASSERT_TRUE (p.waitForOutput ("progress 10%", boundMs)) << p.out() << p.err();

        const auto signalled = wallClockNs();
        p.signal (sig);
        EXPECT_EQ (p.wait (boundMs), 1) << p.err();
        expectTransferEndedWithinTheQuitBound (signalled, log.loadFileAsString());
        EXPECT_EQ (watch.leftovers(), "") << "nothing is left behind";
        EXPECT_NE (p.err().find ("stopped before it was complete"), std::string::npos) << p.err();
        EXPECT_NE (p.err().find ("Run vrq-update-demo again"), std::string::npos) << p.err();
    }

    // Before a transfer (waiting for a controller) it simply stops.
    Process waiting ({ cliDemoPath(), "--yes", "--wait", "60" }, withEnv ({ { "VRQ_DEMO_SCENARIO", "absent" } }), folder);
    ASSERT_TRUE (waiting.waitForOutput ("Waiting up to 60 s", boundMs));
    waiting.signal (SIGTERM);
    EXPECT_EQ (waiting.wait (5000), 1);
    EXPECT_NE (waiting.err().find ("nothing was changed"), std::string::npos) << waiting.err();
}

TEST_F (ProcessTest, AQuitSignalEndsAnUnansweredWaitOfTheProgramWithinASecond)
{
    // The program's own waits: the controller does not answer the start
    // command (10 s).  The signal ends the wait at once, and nothing more of
    // the update goes to the controller.
    for (const int sig : { SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (sig);
        const auto log = folder.getChildFile ("quit-log-" + std::to_string (sig) + ".txt");
        auto env = noDisplay;
        env["VRQ_DEMO_SCENARIO"] = "silent";
        Process p ({ cliDemoPath(), "--yes", "--log", log.getFullPathName().toStdString() }, env, folder);

        const auto end = juce::Time::getMillisecondCounterHiRes() + boundMs;
        while (log.loadFileAsString().indexOf ("send HID_UPDATE_COM_START") < 0 && juce::Time::getMillisecondCounterHiRes() < end)
            juce::Thread::sleep (20);
        ASSERT_GE (log.loadFileAsString().indexOf ("send HID_UPDATE_COM_START"), 0) << p.err();

        juce::Thread::sleep (200);
        const auto signalled = wallClockNs();
        p.signal (sig);
        EXPECT_EQ (p.wait (boundMs), 1) << p.err();

        const auto text = log.loadFileAsString();
        expectTransferEndedWithinTheQuitBound (signalled, text);
        const auto tail = text.substring (text.indexOf ("send HID_UPDATE_COM_START"));
        EXPECT_EQ (tail.indexOf ("send HID_UPDATE_COM_PROGRESS_CHK"), -1) << "no completion poll after the quit";
        EXPECT_GE (tail.indexOf ("stopped: the program is quitting."), 0) << text;
    }
}

TEST_F (ProcessTest, WindowProgramEndsOnQuitSignals)
{
    for (const int sig : { SIGTERM, SIGINT, SIGHUP })
    {
        SCOPED_TRACE (sig);
        Process window ({ "/usr/bin/xvfb-run", "-a", windowDemoPath() }, windowEnv ({ { "VRQ_REPORT_FIRST_PAINT", "1" } }), folder);
        ASSERT_TRUE (window.waitForOutput ("vrq-first-paint-ns", boundMs)) << window.err();

        // xvfb-run passes no signal on: the program is its child.
        juce::ChildProcess pgrep;
        ASSERT_TRUE (pgrep.start ("pgrep -g " + juce::String (window.getPid()) + " -x VRQUpdateProgra"));
        const auto pid = pgrep.readAllProcessOutput().trim().getIntValue();
        ASSERT_GT (pid, 0);

        ::kill (pid, sig);
        EXPECT_EQ (window.wait (boundMs), 0) << window.err();
    }
}

namespace
{
    constexpr uid_t nobody = 65534;

    /** A socket that another user binds and listens on; -1 on failure. */
    int listenOn (const std::string& path, bool abstract, int type)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy (address.sun_path + offset, path.data(), path.size());
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        const int fd = ::socket (AF_UNIX, type | SOCK_NONBLOCK, 0);

        if (fd < 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0 || ::listen (fd, 8) != 0)
            return -1;

        return fd;
    }
}

TEST_F (ProcessTest, AnotherUserCanNeitherBlockNorImpersonateEitherProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    // Another local user holds every name the programs used before (the
    // per-user updater lock and the instance channel in the abstract
    // namespace, the framework's lock file in /var/tmp, planted as a link)
    // and every path of theirs it can reach now: our folder's name in a
    // shared temporary folder, with a socket and a held lock in it.
    const auto uid = std::to_string (::geteuid());
    const auto shared = folder.getChildFile ("tmp").getFullPathName().toStdString();
    ASSERT_EQ (::mkdir (shared.c_str(), 0700), 0);
    ASSERT_EQ (::chmod (shared.c_str(), 01777), 0);
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    const auto squatted = shared + "/vrq-update-program-" + uid;
    const std::string frameworkLock = "/var/tmp/juceAppLock_VRQUpdateProgram";
    const auto plantedTarget = shared + "/created-through-the-link";
    const std::vector<std::pair<std::string, int>> abstractNames { { "vrq-updater-lock." + uid, SOCK_STREAM },
                                                                   { "vrq-instance." + uid + ".VRQUpdateProgram", SOCK_SEQPACKET } };
    const auto squatSocket = squatted + "/VRQUpdateProgram.sock";
    const auto squatLock = squatted + "/VRQUpdateProgram.lock";

    int ready[2], done[2];
    ASSERT_EQ (::pipe (ready), 0);
    ASSERT_EQ (::pipe (done), 0);
    const pid_t child = ::fork();

    if (child == 0)
    {
        // Only system calls from here on (the test process has threads).
        if (::setresgid (nobody, nobody, nobody) != 0 || ::setresuid (nobody, nobody, nobody) != 0)
            _exit (90);

        std::vector<int> sockets;

        for (auto& [name, type] : abstractNames)
            sockets.push_back (listenOn (name, true, type));

        if (::mkdir (squatted.c_str(), 0777) != 0 || ::chmod (squatted.c_str(), 0777) != 0)
            _exit (91);

        sockets.push_back (listenOn (squatSocket, false, SOCK_SEQPACKET));
        const int lock = ::open (squatLock.c_str(), O_RDWR | O_CREAT, 0666);

        if (lock < 0 || ::flock (lock, LOCK_EX | LOCK_NB) != 0)
            _exit (92);

        for (int fd : sockets)
            if (fd < 0)
                _exit (93);

        // The framework's lock file may be there already (left by an
        // earlier program, then not ours to replace): planted only if not.
        (void) ! ::symlink (plantedTarget.c_str(), frameworkLock.c_str());

        char c = 'r';
        (void) ! ::write (ready[1], &c, 1);
        (void) ! ::read (done[0], &c, 1);

        // Nothing may have reached any of them.
        for (int fd : sockets)
            if (::accept4 (fd, nullptr, nullptr, SOCK_NONBLOCK) >= 0)
                _exit (1);

        _exit (0);
    }

    char c = 0;
    ASSERT_EQ (::read (ready[0], &c, 1), 1);

    {
        // In its runtime folder: the window runs, a second start is handed
        // to it, and the command is not refused.
        auto env = windowEnv ({ { "VRQ_REPORT_FIRST_PAINT", "1" }, { "TMPDIR", shared } });
        Process window ({ "/usr/bin/xvfb-run", "-a", windowDemoPath() }, env, folder);
        ASSERT_TRUE (window.waitForOutput ("vrq-first-paint-ns", boundMs)) << window.err();

        Process second ({ windowDemoPath(), "--second" }, windowEnv ({ { "DISPLAY", "" }, { "TMPDIR", shared } }), folder);
        EXPECT_EQ (second.wait (boundMs), 0) << second.err();
        EXPECT_EQ (second.err().find ("cannot check"), std::string::npos) << second.err();

        Process cli ({ cliDemoPath(), "--yes" }, withEnv ({ { "VRQ_DEMO_SCENARIO", "absent" }, { "TMPDIR", shared } }), folder);
        EXPECT_EQ (cli.wait (boundMs), 4) << cli.err();

        signalWindowUnder (window, SIGTERM);
        EXPECT_GE (window.wait (boundMs), 0) << window.err();
    }

    {
        // Without a runtime folder (su, cron) its name in the temporary
        // folder is the other user's: never used.  The copies meet in the
        // user's own /run/user/UID where there is one, else in a folder in
        // the home, which the window names; a second start is handed over.
        const auto home = folder.getChildFile ("home").getFullPathName().toStdString();
        ASSERT_EQ (::mkdir (home.c_str(), 0700), 0);
        struct stat userRuntime
        {
        };
        const auto runtimeBase = "/run/user/" + uid;
        const bool hasUserRuntime = ::lstat (runtimeBase.c_str(), &userRuntime) == 0 && S_ISDIR (userRuntime.st_mode)
                                    && userRuntime.st_uid == ::geteuid() && (userRuntime.st_mode & 077) == 0;

        auto env = windowEnv ({ { "VRQ_REPORT_FIRST_PAINT", "1" }, { "TMPDIR", shared }, { "XDG_RUNTIME_DIR", "" }, { "HOME", home } });
        Process window ({ "/usr/bin/xvfb-run", "-a", windowDemoPath() }, env, folder);
        ASSERT_TRUE (window.waitForOutput ("vrq-first-paint-ns", boundMs)) << window.err();

        if (! hasUserRuntime)
        {
            EXPECT_NE (window.err().find (squatted + " belongs to another user (uid 65534), so " + home + "/.local/state/vrq-update-program is used instead"),
                       std::string::npos)
                << window.err();
        }

        Process second ({ windowDemoPath(), "--second" }, windowEnv ({ { "DISPLAY", "" }, { "TMPDIR", shared }, { "XDG_RUNTIME_DIR", "" }, { "HOME", home } }), folder);
        EXPECT_EQ (second.wait (boundMs), 0) << second.err();
        EXPECT_EQ (second.err().find ("cannot check"), std::string::npos) << second.err();

        signalWindowUnder (window, SIGTERM);
        EXPECT_GE (window.wait (boundMs), 0) << window.err();
    }

    (void) ! ::write (done[1], &c, 1);
    int status = 0;
    ::waitpid (child, &status, 0);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
    EXPECT_NE (::access (plantedTarget.c_str(), F_OK), 0) << "a file was made through the planted link";

    struct stat planted
    {
    };
    if (::lstat (frameworkLock.c_str(), &planted) == 0 && S_ISLNK (planted.st_mode) && planted.st_uid == nobody)
        ::unlink (frameworkLock.c_str());

    for (int fd : { ready[0], ready[1], done[0], done[1] })
        ::close (fd);
}

TEST_F (ProcessTest, WindowProgramKeepsALogAndATraceOnRequest)
{
    const auto log = folder.getChildFile ("window-log.txt");
    const auto trace = folder.getChildFile ("window-trace.txt");
    const auto unwritable = folder.getChildFile ("no/such/folder/trace.txt");

    // The variables of a desktop start; an option wins over its variable.
    Process window ({ "/usr/bin/xvfb-run", "-a", windowDemoPath(), "--trace", trace.getFullPathName().toStdString() },
                    windowEnv ({ { "VRQ_LOG_FILE", log.getFullPathName().toStdString() },
                                 { "VRQ_TRACE_FILE", unwritable.getFullPathName().toStdString() },
                                 { "VRQ_REPORT_FIRST_PAINT", "1" } }),
                    folder);
    ASSERT_TRUE (window.waitForOutput ("vrq-first-paint-ns", boundMs)) << window.err();

    // The demo controller talks once a second; each report is traced.
    const auto end = juce::Time::getMillisecondCounterHiRes() + 5000;

    while (trace.loadFileAsString().indexOf (" in 01 00 00") < 0 && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (50);

    EXPECT_GE (trace.loadFileAsString().indexOf ("Z in 01 00 00"), 0) << trace.loadFileAsString();
    EXPECT_TRUE (log.existsAsFile());
    EXPECT_FALSE (unwritable.exists());

    signalWindowUnder (window, SIGTERM);
    window.wait (boundMs);

    // A log that cannot be written is said, and the program runs without it.
    Process second ({ "/usr/bin/xvfb-run", "-a", windowDemoPath() },
                    windowEnv ({ { "VRQ_LOG_FILE", unwritable.getFullPathName().toStdString() }, { "VRQ_REPORT_FIRST_PAINT", "1" } }),
                    folder);
    ASSERT_TRUE (second.waitForOutput ("vrq-first-paint-ns", boundMs)) << second.err();
    EXPECT_NE (second.err().find ("no log is kept: cannot write to " + unwritable.getFullPathName().toStdString()), std::string::npos) << second.err();
    signalWindowUnder (second, SIGTERM);
    second.wait (boundMs);
}

TEST_F (ProcessTest, WindowProgramQuitsBySignalDuringATransferAndASecondStartThenRuns)
{
    // The signal takes the window system's quit: the tear-down stops the
    // transfer thread and waits for it, within a second, and the program
    // ends normally.  A second copy started a moment after the
    // signal waits for the first to have ended (and let go of everything)
    // and then opens its own window: the start is not lost, and the leaving
    // copy is never taken for another updater.
    const auto log = folder.getChildFile ("window-log.txt");
    const auto secondErr = folder.getChildFile ("second-err.txt");
    Process window ({ "/usr/bin/xvfb-run", "-a", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-quit-during-update.sh", windowDemoPath(), "TERM", log.getFullPathName().toStdString(), secondErr.getFullPathName().toStdString() },
                    windowEnv(),
                    folder);

    EXPECT_EQ (window.wait (90000), 0) << window.out() << window.err();
    EXPECT_NE (window.out().find ("exit=0"), std::string::npos) << window.out() << window.err();
    const auto text = log.loadFileAsString();
    expectTransferEndedWithinTheQuitBound (quitSentNs (window.out()), text);
    EXPECT_GE (text.indexOf ("status: READY -> UPDATING"), 0) << text.substring (0, 300);
    EXPECT_GE (text.indexOf ("send HID_UPDATE_COM_DATA_SEND"), 0);
    EXPECT_EQ (text.indexOf ("send HID_UPDATE_COM_PROGRESS_CHK"), -1) << "no completion poll after the quit";

    const auto second = secondErr.loadFileAsString();
    EXPECT_NE (window.out().find ("second=painted"), std::string::npos) << window.out() << second;
    EXPECT_NE (window.out().find ("second-exit=0"), std::string::npos) << window.out() << second;
    EXPECT_LT (second.indexOf ("nother updater"), 0) << second;
    EXPECT_LT (second.indexOf ("neither took"), 0) << second;
}

TEST_F (ProcessTest, WindowProgramLosingItsDisplayStopsTheTransferAndFails)
{
    // A logout takes the X server away in the middle of the data: the
    // program quits through its quit path (the transfer thread is stopped
    // and waited for) and ends with a failure status, without a crash or a
    // sanitizer report.
    const auto log = folder.getChildFile ("window-log.txt");
    Process window ({ "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/with-own-xvfb.sh", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-quit-during-update.sh", windowDemoPath(), "XSERVER", log.getFullPathName().toStdString() },
                    windowEnv(),
                    folder);

    EXPECT_EQ (window.wait (45000), 0) << window.out() << window.err();
    EXPECT_NE (window.out().find ("exit=1"), std::string::npos) << window.out() << window.err();
    EXPECT_NE (window.err().find ("the connection to the display was lost; stopping"), std::string::npos) << window.err();
    EXPECT_EQ (window.err().find ("Sanitizer"), std::string::npos) << window.err();
    EXPECT_EQ (window.err().find ("runtime error"), std::string::npos) << window.err();
    const auto text = log.loadFileAsString();
    expectTransferEndedWithinTheQuitBound (quitSentNs (window.out()), text);
    EXPECT_GE (text.indexOf ("status: READY -> UPDATING"), 0) << text.substring (0, 300);
    EXPECT_GE (text.indexOf ("send HID_UPDATE_COM_DATA_SEND"), 0);
    EXPECT_EQ (text.indexOf ("send HID_UPDATE_COM_PROGRESS_CHK"), -1) << "nothing more is sent once the display has gone";
}

TEST_F (ProcessTest, AClosedOutputOrAnInheritedIgnoreDoesNotStopTheUpdate)
{
    // nohup vrq-update --yes | head -5, started as a shell's background job
    // (SIGINT ignored): the reader goes away during the transfer, and SIGHUP
    // and SIGINT, which the command was started with ignored, reach it in
    // the data.  It stops writing to the closed output, the signals stay
    // ignored, and the update completes with its own exit status.  (One run
    // for all three: each update takes seconds.)
    const auto log = folder.getChildFile ("cli-log.txt");
    Process piped ({ "/bin/bash", "-c", "trap '' INT HUP; /usr/bin/nohup \"$0\" --yes --log \"$1\" | head -5 >/dev/null; echo \"exit=${PIPESTATUS[0]}\" >&2", cliDemoPath(), log.getFullPathName().toStdString() },
                   withEnv ({}),
                   folder);
    ASSERT_TRUE (piped.started());

    const auto end = juce::Time::getMillisecondCounterHiRes() + boundMs;
    while (log.loadFileAsString().indexOf ("HID_UPDATE_ANS_RCV_OK") < 0 && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (20);
    ASSERT_GE (log.loadFileAsString().indexOf ("HID_UPDATE_ANS_RCV_OK"), 0) << piped.err();

    // The whole process group: the shell (which ignores both too), the
    // command and head.
    ::kill (-piped.getPid(), SIGHUP);
    ::kill (-piped.getPid(), SIGINT);

    EXPECT_EQ (piped.wait (boundMs), 0) << piped.err();
    EXPECT_NE (piped.err().find ("exit=0"), std::string::npos) << piped.err();

    const auto text = log.loadFileAsString();
    EXPECT_GE (text.indexOf ("result complete (exit 0)"), 0) << text.getLastCharacters (600);
    EXPECT_LT (text.indexOf ("quit requested"), 0) << text.getLastCharacters (600);
}

TEST_F (ProcessTest, WindowWizardRunsByKeyboardAlone)
{
    // Real key events on the demo window (see the script): the language,
    // a click on the background then Return, a window manager's close
    // request, a hand-over, Escape on the ready screen, and a whole update
    // by Return with keypad Enter at the end.
    Process run ({ "/usr/bin/xvfb-run", "-a", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-keyboard.sh", windowDemoPath(), VRQ_TEST_WM, folder.getFullPathName().toStdString() },
                 windowEnv(),
                 folder);

    EXPECT_EQ (run.wait (120000), 0) << run.out() << run.err();
    EXPECT_NE (run.out().find ("\nok\n"), std::string::npos) << run.out() << run.err();
}
