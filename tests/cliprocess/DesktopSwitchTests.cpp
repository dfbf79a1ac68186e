/*
    Which program asks the desktop to hold a logout during an update: the
    window program does, the command line never does.  The switch is set by
    the window program's own start-up, so both demo programs run as
    processes here, against the inhibitor tests' D-Bus mocks (one private
    dbus-daemon as the system and the session bus, with logind and a desktop
    portal on it; see inhibit/BusMocks.h).  The command's session bus is a
    socket of the test's own, which shows whether it is ever connected to.
*/
#include "BusMocks.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace clitest;

namespace
{
    class DesktopSwitch : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            busError.clear();

            if (! bustest::startPrivateBus (busError))
                bustest::stopPrivateBus();
        }

        static void TearDownTestSuite() { bustest::stopPrivateBus(); }

        void SetUp() override
        {
            ASSERT_EQ (busError, "") << "the D-Bus mocks are needed";

            folder = juce::File::createTempFile ("vrq-desktop-switch");
            ASSERT_TRUE (folder.createDirectory().wasOk());
            runtime = folder.getChildFile ("run").getFullPathName().toStdString();
            ASSERT_EQ (::mkdir (runtime.c_str(), 0700), 0);
        }

        void TearDown() override
        {
            // Sockets included.
            std::error_code ignored;
            std::filesystem::remove_all (folder.getFullPathName().toStdString(), ignored);
        }

        /** What both programs need: English texts, the demo's short waits, a
            runtime folder of the test's; the buses are the mocks'. */
        std::map<std::string, std::string> env (std::map<std::string, std::string> extra) const
        {
            extra["LANGUAGE"] = "en";
            extra["LC_ALL"] = "en_US.UTF-8";
            extra["XDG_RUNTIME_DIR"] = runtime;
            extra["DBUS_SYSTEM_BUS_ADDRESS"] = bustest::busAddress();
            extra["DBUS_SESSION_BUS_ADDRESS"] = bustest::busAddress();
            return extra;
        }

        static int count (const juce::String& text, const juce::String& line)
        {
            int n = 0;

            for (int at = text.indexOf (line); at >= 0; at = text.indexOf (at + 1, line))
                ++n;

            return n;
        }

        static inline std::string busError;
        juce::File folder;
        std::string runtime;
    };

    const juce::String logindHolds = "inhibitor: logind holds shutdown, sleep and idle until the update ends";
    const juce::String desktopHolds = "inhibitor: the desktop holds logout, user switch, suspend and idle until the update ends";
}

TEST_F (DesktopSwitch, TheWindowProgramAsksTheDesktopDuringAnUpdateAndLetsGoAtItsEnd)
{
    const auto before = bustest::portalRequests().size();
    const auto log = folder.getChildFile ("window-log.txt");

    // Its leaks are the X and font libraries' (see ProcessTests.cpp).
    Process window ({ "/usr/bin/xvfb-run", "-a", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-desktop-inhibit.sh", windowDemoPath(), log.getFullPathName().toStdString() },
                    env ({ { "ASAN_OPTIONS", "detect_leaks=0" } }),
                    folder);

    EXPECT_EQ (window.wait (90000), 0) << window.out() << window.err();
    EXPECT_NE (window.out().find ("asked=yes"), std::string::npos) << window.out() << window.err();
    EXPECT_EQ (window.err().find ("Sanitizer"), std::string::npos) << window.err();
    EXPECT_EQ (window.err().find ("runtime error"), std::string::npos) << window.err();

    const auto text = log.loadFileAsString();
    EXPECT_EQ (count (text, logindHolds), 1) << text;
    EXPECT_EQ (count (text, desktopHolds), 1) << text;
    EXPECT_EQ (count (text, "inhibitor: released"), 1) << text;

    // One request, as the portal got it, closed by the program at the end.
    const auto requests = bustest::portalRequests();
    ASSERT_EQ (requests.size(), before + 1);
    EXPECT_EQ (requests.back().flags, 15u);
    EXPECT_EQ (requests.back().reason, "Firmware update in progress");
    EXPECT_EQ (requests.back().state, "closed");
    EXPECT_TRUE (bustest::logindInhibitors().empty());
}

TEST_F (DesktopSwitch, TheCommandLineNeverAsksTheDesktop)
{
    // Its session bus is a socket of the test's that nobody answers: the
    // desktop is asked right after logind, before logind's answers are
    // heard, so once the log says what logind holds, a connection to the
    // session bus would be waiting there.
    const auto sessionPath = folder.getChildFile ("session-bus").getFullPathName().toStdString();
    const int listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT (sessionPath.size(), sizeof (address.sun_path));
    std::strcpy (address.sun_path, sessionPath.c_str());
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0) << std::strerror (errno);
    ASSERT_EQ (::listen (listener, 8), 0);

    const auto before = bustest::portalRequests().size();
    const auto log = folder.getChildFile ("cli-log.txt");
    auto environment = env ({ { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" }, { "VRQ_DEMO_FAST_TIMEOUTS", "1" } });
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sessionPath;
    Process command ({ cliDemoPath(), "--yes", "--log", log.getFullPathName().toStdString() }, environment, folder);

    const auto end = juce::Time::getMillisecondCounterHiRes() + 30000;

    while (! log.loadFileAsString().contains ("inhibitor: logind holds") && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (20);

    // Only the command's own connections count: the framework starts
    // helper programs of the desktop's (gsettings) that may use the bus.
    std::string connectors;
    int fromTheCommand = 0;

    for (int connection; (connection = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
    {
        ucred peer {};
        socklen_t length = sizeof (peer);

        if (::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
        {
            connectors += " " + std::to_string (peer.pid);
            fromTheCommand += peer.pid == command.getPid() ? 1 : 0;
        }

        ::close (connection);
    }

    // The update is stopped there; the inhibitor lets go of what it holds.
    command.signal (SIGTERM);
    command.wait (30000);

    const auto text = log.loadFileAsString();
    EXPECT_EQ (count (text, logindHolds), 1) << text;
    EXPECT_EQ (command.err().find ("Sanitizer"), std::string::npos) << command.err();
    EXPECT_EQ (fromTheCommand, 0) << "the command is process " << command.getPid() << "; connected:" << connectors;
    EXPECT_EQ (count (text, "inhibitor: released"), 1) << text;
    EXPECT_EQ (count (text, "inhibitor: the desktop"), 0) << text;
    EXPECT_EQ (bustest::portalRequests().size(), before);
    EXPECT_TRUE (bustest::logindInhibitors().empty());

    ::close (listener);
    ::unlink (sessionPath.c_str());
}
