/*
    The program's real device path end to end: the main component with the
    hidraw backend (libudev enumeration and monitor, hidraw report path), as
    the shipped program links it, against the virtual controller at the end
    of an emulated /dev/hidrawN (EmulatedHidraw.h).  Hotplug arrives as udev
    events on the netlink monitor, node access is a file mode, and removal
    hangs the node up.
*/
#include "DeviceAccess.h"
#include "EmulatedHidraw.h"
#include "EngineAccess.h"
#include "EngineFixture.h"
#include "HidNotes.h"
#include "HidrawSysfs.h"
#include "UpdateCommand.h"
#include "UpdateFileLocation.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace enginetest;
using VC = VirtualController;

namespace
{
    TestBlock block (size_t length, bool send, bool scramble, uint8_t seed)
    {
        TestBlock b;
        b.data = patternData (length, seed);
        b.send = send;
        b.scramble = scramble;
        b.id = (uint16_t) (0x0100 + seed);
        b.keyIndex = (uint8_t) (seed * 11);
        b.keyWord = 0x9E3779B9u * (uint32_t) (seed + 3);
        return b;
    }

    std::vector<TestBlock> firmware()
    {
        return { block (1000, true, true, 1), block (62, true, false, 2), block (124, false, true, 3), block (1, true, false, 4), block (300, true, false, 5) };
    }

    double cpuMs()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);
        return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
               + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }

    class DevicePath : public EngineTest
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (e2e::systemError.empty()) << "the emulated device system is not available, so the real device path "
                                                      "cannot be tested: "
                                                   << e2e::systemError;
            EngineTest::SetUp();
            Access::engineTimeouts() = nodeAnsweringTimeouts();

            // What the program says on stderr is part of what is checked.
            std::fflush (stderr);
            stderrFile = std::tmpfile();
            savedStderr = ::dup (2);
            ::dup2 (::fileno (stderrFile), 2);
            host = std::make_unique<e2e::EmulatedHost>();
        }

        void TearDown() override
        {
            host.reset();

            if (stderrFile != nullptr)
            {
                std::fflush (stderr);
                ::dup2 (savedStderr, 2);
                ::close (savedStderr);

                for (auto& line : stderrLines())
                    std::printf ("program stderr: %s\n", line.c_str());

                std::fclose (stderrFile);
            }

            EngineTest::TearDown();
        }

        std::vector<std::string> stderrLines()
        {
            std::fflush (stderr);
            std::rewind (stderrFile);
            std::vector<std::string> lines;
            char buffer[1024];

            while (std::fgets (buffer, sizeof (buffer), stderrFile) != nullptr)
            {
                std::string line (buffer);

                while (! line.empty() && line.back() == '\n')
                    line.pop_back();

                lines.push_back (line);
            }

            std::fseek (stderrFile, 0, SEEK_END);
            return lines;
        }

        /** A controller at the end of emulated nodes, from /dev/hidraw<first> on. */
        std::unique_ptr<VC> controller (const VC::Behaviour& behaviour, bool plugNow = true, e2e::NodeSpec layout = {})
        {
            auto t = std::make_unique<e2e::PtyTransport> (*host, layout);
            transport = t.get();
            return std::make_unique<VC> (std::move (t), behaviour, VC::Identity(), plugNow);
        }

        /** Checks the run's record: every output report went out as report ID 0
            and 64 bytes; the controller got the exact transfer and the whole
            firmware, every block with its CRC-16. */
        void expectWholeFirmware (VC& vc, int version, const std::vector<TestBlock>& blocks)
        {
            for (auto& r : vc.getLog())
                if (r.kind == VC::Record::Kind::received)
                {
                    EXPECT_EQ (r.reportId, 0);
                    EXPECT_EQ (r.bytes.size(), 64u);
                }

            const auto received = vc.getReceived();
            size_t i = 0;

            while (i < received.size() && received[i][0] == VC::comModeChange)
                ++i;

            const auto expected = expectedTransfer (version, blocks);
            ASSERT_GE (received.size(), i + expected.size() + 1);

            for (size_t j = 0; j < expected.size(); ++j)
                ASSERT_EQ (hex (received[i + j]), hex (expected[j])) << "report " << j << " after the mode change";

            for (size_t j = i + expected.size(); j < received.size(); ++j)
                EXPECT_EQ (received[j][0], VC::comProgressCheck);

            EXPECT_TRUE (vc.isFirmwareComplete());
            const auto start = vc.getStartInfo();
            EXPECT_EQ (start.version, version);
            EXPECT_EQ (start.blockCount, (int) blocks.size());

            for (size_t k = 0; k < blocks.size(); ++k)
            {
                const auto b = vc.getBlock ((int) k + 1);
                EXPECT_EQ (b.crc16, VC::crc16 (blocks[k].data.data(), blocks[k].data.size())) << "block " << k + 1;

                if (blocks[k].send)
                {
                    EXPECT_EQ (b.data, blocks[k].data) << "block " << k + 1;
                    EXPECT_TRUE (b.crcOk) << "block " << k + 1;
                }
                else
                {
                    EXPECT_FALSE (b.headerReceived) << "block " << k + 1;
                }
            }
        }

        /** Waits for the program's first line on stderr, then watches on for
            longer than the device layer's re-check of a node that waits for
            access (1 s), so that a second saying would be seen. */
        std::vector<std::string> stderrAfterFirstLine()
        {
            testsupport::runUntil ([this] { return ! stderrLines().empty(); }, 10000);
            testsupport::runFor (1500);
            return stderrLines();
        }

        /** After the end, the device layer sits still: no poll loop spins on a
            node that has gone. */
        static void expectNoSpinning()
        {
            const auto before = cpuMs();
            testsupport::runFor (500);
            EXPECT_LT (cpuMs() - before, 250.0) << "the process keeps running while nothing happens";
        }

        std::unique_ptr<e2e::EmulatedHost> host;
        e2e::PtyTransport* transport = nullptr;
        std::FILE* stderrFile = nullptr;
        int savedStderr = -1;
    };
}

TEST_F (DevicePath, AWholeUpdateCompletes)
{
    const auto blocks = firmware();
    writeFile (123, blocks);

    auto behaviour = normalModeController();
    behaviour.progressReportsPerPiece = 1;
    behaviour.completionProgressReports = 2;
    auto vc = controller (behaviour);

    auto mc = makeComponent();
    ASSERT_EQ (Access::deviceType (*mc), 1);
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY) << "the controller on /dev/hidraw0 is found at start";
    EXPECT_EQ (Access::deviceVersion (*mc), 100);

    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_DOUBLE_EQ (Access::progress (*mc), 1.0);
    expectWholeFirmware (*vc, 123, blocks);
    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, AControllerArrivingAfterTheStartShowsTheReadyScreenByItself)
{
    writeFile (123, firmware());
    auto vc = controller (normalModeController(), false);
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        ASSERT_TRUE (vc->plug());
        ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));
        EXPECT_EQ (Access::deviceVersion (*mc), 100);

        vc->unplug();
        ASSERT_TRUE (waitForStatus (*mc, STATUS_NOT_CONNECTED, 5000));
    }

    EXPECT_EQ (transport->getPlugged(), (std::vector<int> { 0, 1 }));

    // And one that then updates, on the node it arrived on.
    ASSERT_TRUE (vc->plug());
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    expectWholeFirmware (*vc, 123, firmware());
    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, ANodeThatGetsAccessAMomentLaterIsTakenWithoutAWord)
{
    writeFile (123, firmware());
    e2e::NodeSpec layout;
    layout.mode = 0;
    auto vc = controller (normalModeController(), false, layout);
    auto mc = makeComponent();
    pressOk (*mc);

    ASSERT_TRUE (vc->plug());
    testsupport::runFor (300);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED) << "a node the user cannot open is not taken";

    host->setMode (0, 0660);
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 3000));
    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, ANodeThatNeverGetsAccessIsSaidOnceOnStderr)
{
    writeFile (123, firmware());
    e2e::NodeSpec layout;
    layout.mode = 0;
    auto vc = controller (normalModeController(), false, layout);
    auto mc = makeComponent();
    pressOk (*mc);

    ASSERT_TRUE (vc->plug());
    const auto plugged = juce::Time::getMillisecondCounterHiRes();

    // The layer gives up after two seconds, and says so once.
    const auto lines = stderrAfterFirstLine();
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - plugged, 2000.0);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_NE (lines[0].find ("/dev/hidraw0"), std::string::npos);
    EXPECT_NE (lines[0].find (std::strerror (EACCES)), std::string::npos);
    EXPECT_NE (lines[0].find (hidraw::udevRuleName), std::string::npos);
}

TEST_F (DevicePath, ANodeWithoutAccessAtTheStartIsSaidOnceOnStderr)
{
    writeFile (123, firmware());
    e2e::NodeSpec layout;
    layout.mode = 0;
    int slave = -1;
    const int master = host->add (layout, slave, false);

    auto mc = makeComponent();
    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    const auto lines = stderrAfterFirstLine();
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_NE (lines[0].find ("/dev/hidraw0"), std::string::npos);
    EXPECT_NE (lines[0].find (std::strerror (EACCES)), std::string::npos);
    EXPECT_NE (lines[0].find (hidraw::udevRuleName), std::string::npos);

    mc.reset();
    ::close (slave);
    ::close (master);
}

TEST_F (DevicePath, ANodeThatCannotBeOpenedIsNotTakenAndItsCauseIsSaid)
{
    writeFile (123, firmware());
    e2e::NodeSpec layout;
    layout.number = 5;
    layout.socketNode = true; // passes the access check, but open() fails (ENXIO)
    int slave = -1;
    host->add (layout, slave, false);

    auto mc = makeComponent();
    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED) << "no ready screen for a controller that cannot be used";
    const auto lines = stderrAfterFirstLine();
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_NE (lines[0].find ("/dev/hidraw5"), std::string::npos);
    EXPECT_NE (lines[0].find (std::strerror (ENXIO)), std::string::npos);
    EXPECT_EQ (lines[0].find (hidraw::udevRuleName), std::string::npos) << "the rule is not what is wrong";

    // A usable controller arriving later is taken.
    auto vc = controller (normalModeController(), false, [] { e2e::NodeSpec s; s.number = 6; s.usbPort = 2; return s; }());
    ASSERT_TRUE (vc->plug());
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));
}

TEST_F (DevicePath, OnlyUsbDevicesAreCandidates)
{
    writeFile (123, firmware());
    e2e::NodeSpec bluetooth;
    bluetooth.busType = 5;
    int slave0 = -1, slave1 = -1;
    const int master0 = host->add (bluetooth, slave0, false); // attached at start

    auto mc = makeComponent();
    pressOk (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    bluetooth.number = 1;
    const int master1 = host->add (bluetooth, slave1); // arriving
    testsupport::runFor (300);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    e2e::NodeSpec usb;
    usb.number = 2;
    auto vc = controller (normalModeController(), false, usb);
    ASSERT_TRUE (vc->plug());
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));

    vc.reset();
    mc.reset();

    for (const int fd : { master0, master1, slave0, slave1 })
        ::close (fd);
}

TEST_F (DevicePath, ANodeThatVanishesInEachPhaseEndsWithTheErrorScreen)
{
    // The controller leaves the bus as it reads the phase's command.  The
    // removal ends the wait for the start's or the poll's answer.  The
    // waits that run out: in the mode change both of its waits (the engine
    // asks once more on a fresh controller object, and nobody hears it);
    // in the blocks the completion poll's answer, which goes to nobody.
    // The waits that answers meet keep the node's room: in the mode change
    // the controller must have left before the wait runs out (else the
    // engine's second send would reach it), and the phases before the last
    // one are answered through the node.  So these waits are long, also
    // where they run out.
    struct Case
    {
        const char* phase;
        uint8_t command;
        int nth;
        int modeChangeWaits, answerWaits;

        std::vector<int> ranOut (const Access::EngineTimeouts& t) const
        {
            std::vector<int> waits ((size_t) modeChangeWaits, t.modeChangeAnswerMs);
            waits.insert (waits.end(), (size_t) answerWaits, t.answerMs);
            return waits;
        }
    };

    const Case cases[] = {
        { "mode change", VC::comModeChange, 1, 2, 0 },
        { "start", VC::comStart, 1, 0, 0 },
        { "block header", VC::comBlockSend, 2, 0, 1 },
        { "data", VC::comDataSend, 3, 0, 1 },
        { "completion poll", VC::comProgressCheck, 1, 0, 0 },
    };

    const auto t = Access::engineTimeouts();
    const int bound = t.probeMs + 3 * t.modeChangeAnswerMs + 3 * t.answerMs + t.firstDataAnswerMs + 3000;
    writeFile (123, firmware());

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.phase);
        LogCapture::clear();
        WaitCapture::clear();
        const bool failedBefore = HasFailure();

        auto behaviour = normalModeController();
        VC::Fault fault;
        fault.kind = VC::Fault::Kind::unplugBeforeAnswer;
        fault.command = c.command;
        fault.nth = c.nth;
        behaviour.faults.push_back (fault);

        e2e::NodeSpec layout;
        layout.number = (int) (&c - cases) * 2;
        auto vc = controller (behaviour, true, layout);
        auto mc = makeComponent();
        ASSERT_TRUE (startUpdate (*mc, vc.get()));
        ASSERT_TRUE (waitForEnd (*mc, bound));
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);

        EXPECT_EQ (vc->countReceived (c.command), c.nth);
        const auto log = vc->getLog();
        bool gone = false;

        for (auto& r : log)
        {
            gone = gone || r.kind == VC::Record::Kind::unplugged;
            EXPECT_FALSE (gone && r.kind == VC::Record::Kind::received) << "a report reached a controller that had gone";
        }

        EXPECT_TRUE (gone);
        EXPECT_EQ (WaitCapture::ranOut(), c.ranOut (t));
        expectNoSpinning();

        // The next phase clears the log: what the engine said in this one,
        // to see why it failed.
        if (HasFailure() && ! failedBefore)
            for (const auto& entry : LogCapture::entries())
                std::printf ("engine (%s): %s", c.phase, entry.text.c_str());
    }

    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, AControllerReenumeratingDuringTheModeChangeIsFollowedOntoItsNewNode)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    auto behaviour = normalModeController();
    behaviour.reenumerateOnModeChange = true;
    // Away for a tenth of the mode change's wait, as a real one is (1 s
    // against 10 s).
    behaviour.reenumerateDelayMs = fastTimeouts().modeChangeAnswerMs / 10;
    auto vc = controller (behaviour);

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_TRUE (WaitCapture::ranOut().empty()) << "its return was heard before the wait ran out";
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_EQ (transport->getPlugged(), (std::vector<int> { 0, 1 })) << "removed from hidraw0, back on hidraw1";
    expectWholeFirmware (*vc, 123, blocks);
    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, AControllerComingBackUnderAnotherProductIdIsNeverTaken)
{
    // It ends by the mode change's waits, which keep their room: the
    // controller must have left before the first runs out.
    writeFile (123, firmware());
    auto behaviour = normalModeController();
    behaviour.reenumerateOnModeChange = true;
    behaviour.reenumerateDelayMs = 100;
    behaviour.reenumerateProductId = 0x0777;
    auto vc = controller (behaviour);

    const auto t = Access::engineTimeouts();
    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, t.probeMs + 4 * t.modeChangeAnswerMs + 3000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_TRUE (LogCapture::containsText ("ERROR: timeout error\n"));
    EXPECT_EQ (transport->getPlugged(), (std::vector<int> { 0, 1 }));
    EXPECT_EQ (vc->countReceived (VC::comStart), 0) << "the device on hidraw1 was never taken";
    EXPECT_EQ (vc->countReceived(), 1) << "only the first mode change reached it";
    expectNoSpinning();
}

//=======================================================================
// Access: a controller that is attached but that this user may not open.

namespace
{
    juce::String screenText (const MainComponent& c)
    {
        juce::String text;
        const auto& arrangement = Access::textArrangement (c);

        for (const auto& glyph : arrangement)
            text += juce::String::charToString (glyph.getCharacter());

        return text;
    }

    bool saysNoAccess (const MainComponent& c)
    {
        return screenText (c).contains (deviceaccess::accessGroup);
    }

    struct CommandRun
    {
        int code = -1;
        std::string out, err;
    };

    CommandRun runCommand (const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        vrqupdate::Environment env;
        env.out = &out;
        env.err = &err;
        env.defaultFile = "/nonexistent/VRQ-4700PZW_UP.upd";
        env.rereadWaitMs = 300;
        CommandRun r;
        r.code = vrqupdate::run (args, env);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
}

TEST_F (DevicePath, AccessThatArrivesLaterIsTakenWithAndWithoutAnEvent)
{
    writeFile (123, firmware());
    e2e::NodeSpec layout;
    layout.mode = 0;
    auto vc = controller (normalModeController(), true, layout);

    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    EXPECT_TRUE (saysNoAccess (*mc)) << screenText (*mc);

    // A change event while the node is still closed to us changes nothing,
    // and says nothing more.
    ASSERT_TRUE (host->sendEvent ("change", 0));
    testsupport::runFor (200);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
    EXPECT_EQ (stderrLines().size(), 1u);

    // Access given without any event (as logind's ACL for the seat's user):
    // taken by the device layer's re-check, which runs every second.  How
    // soon is not asserted: the message loop that runs the re-check is this
    // test's own, and a loaded machine has held it up past 1.5 s.
    host->setMode (0, 0660);
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 10000));
    EXPECT_EQ (Access::deviceVersion (*mc), 100);

    // Gone, and back without access: said on the screen (once it has given
    // up waiting for udev), and gone from it with the controller.
    vc->unplug();
    ASSERT_TRUE (waitForStatus (*mc, STATUS_NOT_CONNECTED, 3000));
    EXPECT_FALSE (saysNoAccess (*mc));
    ASSERT_TRUE (vc->plug());
    const int node = transport->getPlugged().back();
    host->setMode (node, 0);
    ASSERT_TRUE (testsupport::runUntil ([&] { return saysNoAccess (*mc); }, 4000)) << screenText (*mc);
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);

    // Access with a change event, as after 'udevadm trigger'.
    host->setMode (node, 0660);
    ASSERT_TRUE (host->sendEvent ("change", node));
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 3000));
    EXPECT_FALSE (saysNoAccess (*mc));
    EXPECT_EQ (vc->countReceived(), 0) << "nothing is sent before the user starts";

    const auto lines = stderrLines();
    ASSERT_EQ (lines.size(), 2u) << "one line per node that could not be opened";
    EXPECT_NE (lines[0].find (deviceaccess::installedRulePath), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find (std::string ("adduser $USER ") + deviceaccess::accessGroup), std::string::npos) << lines[0];
}

TEST_F (DevicePath, TheCommandLineSaysNoAccessAndWaitsForIt)
{
    // The file has the controller's own version: once it is reached there is
    // nothing to do, and nothing is ever sent.
    writeFile (100, firmware());
    const auto file = folder.getChildFile (updateFileName).getFullPathName().toStdString();
    e2e::NodeSpec layout;
    layout.mode = 0;
    auto vc = controller (normalModeController(), true, layout);
    const auto denied = std::string (std::strerror (EACCES));

    auto list = runCommand ({ "--list" });
    EXPECT_EQ (list.code, vrqupdate::exitDone);
    EXPECT_NE (list.out.find ("/dev/hidraw0"), std::string::npos) << list.out;
    EXPECT_NE (list.out.find ("no access (" + denied + ")"), std::string::npos) << list.out;

    list = runCommand ({ "--list", "--json" });
    EXPECT_NE (list.out.find ("\"access\": false"), std::string::npos) << list.out;

    auto update = runCommand ({ "--yes", "--file", file });
    EXPECT_EQ (update.code, vrqupdate::exitNoAccess) << update.out << update.err;
    EXPECT_NE (update.err.find ("/dev/hidraw0"), std::string::npos) << update.err;
    EXPECT_NE (update.err.find (denied), std::string::npos) << update.err;
    EXPECT_NE (update.err.find (deviceaccess::accessGroup), std::string::npos) << update.err;

    auto doctor = runCommand ({ "--doctor", "--file", file });
    EXPECT_EQ (doctor.code, vrqupdate::exitNoAccess) << doctor.out;
    EXPECT_NE (doctor.out.find ("problem: controller /dev/hidraw0"), std::string::npos) << doctor.out;
    EXPECT_NE (doctor.out.find ("cannot open it (" + denied + ")"), std::string::npos) << doctor.out;
    EXPECT_NE (doctor.out.find ("verdict: no update can run now"), std::string::npos) << doctor.out;

    doctor = runCommand ({ "--doctor", "--json", "--file", file });
    const auto json = juce::JSON::parse (juce::String (doctor.out));
    EXPECT_FALSE ((bool) json["ready"]) << doctor.out;
    EXPECT_EQ ((int) json["exitStatus"], vrqupdate::exitNoAccess);
    EXPECT_FALSE ((bool) json["controllers"][0]["access"]) << doctor.out;

    EXPECT_EQ (vc->countReceived(), 0) << "nothing reached a controller this user may not open";
    EXPECT_TRUE (stderrLines().empty()) << "the command says it itself, once";

    // Access given while the command waits: it goes on with the controller.
    std::thread grant ([this] {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        host->setMode (0, 0660);
    });
    update = runCommand ({ "--yes", "--wait", "10", "--file", file });
    grant.join();
    EXPECT_EQ (update.code, vrqupdate::exitDone) << update.out << update.err;
    EXPECT_NE (update.err.find ("Waiting for access"), std::string::npos) << update.err;
    EXPECT_NE (update.out.find ("Current Version: Ver. 1.00"), std::string::npos) << update.out;
    EXPECT_NE (update.out.find ("nothing to do"), std::string::npos) << update.out;

    doctor = runCommand ({ "--doctor", "--file", file });
    EXPECT_EQ (doctor.code, vrqupdate::exitDone) << doctor.out;
    EXPECT_NE (doctor.out.find ("ok:      controller /dev/hidraw"), std::string::npos) << doctor.out;
    EXPECT_EQ (vc->countReceived(), 0);
}

namespace
{
    /** Another updater of another user: a process that holds the update lock
        of a node (an exclusive flock on it) until told to let go. */
    class OtherUsersUpdater
    {
    public:
        explicit OtherUsersUpdater (const std::string& node)
        {
            if (::pipe (ready) != 0 || ::pipe (release) != 0)
                return;

            pid = ::fork();

            if (pid == 0)
            {
                // System calls only: the test process has threads.
                char c = 'f';

                if (::setresgid (65534, 65534, 65534) == 0 && ::setresuid (65534, 65534, 65534) == 0)
                {
                    const int fd = ::open (node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

                    if (fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) == 0)
                        c = 'l';
                }

                (void) ! ::write (ready[1], &c, 1);
                (void) ! ::read (release[0], &c, 1);
                _exit (0);
            }

            char c = 0;
            locked = pid > 0 && ::read (ready[0], &c, 1) == 1 && c == 'l';
        }

        ~OtherUsersUpdater() { letGo(); }

        void letGo()
        {
            if (pid > 0)
            {
                char c = 'x';
                (void) ! ::write (release[1], &c, 1);
                int status = 0;
                ::waitpid (pid, &status, 0);
                pid = -1;

                for (int fd : { ready[0], ready[1], release[0], release[1] })
                    ::close (fd);
            }
        }

        pid_t pid = -1;
        bool locked = false;

    private:
        int ready[2] { -1, -1 }, release[2] { -1, -1 };
    };

}

namespace
{
    /** Every flock of this process on the watched node is seen here (this
        definition stands in for the C library's): at that moment a Start of
        another updater is made, which must get the node's update lock. */
    std::atomic<dev_t> watchedNode { 0 };
    std::atomic<int> locksOnWatchedNode { 0 };
    std::atomic<int> startsRefused { 0 };
}

extern "C" int flock (int fd, int operation)
{
    const int result = (int) ::syscall (SYS_flock, fd, operation);
    const int error = errno;
    struct stat info = {};
    const auto watched = watchedNode.load();

    // System calls only: a forked child of the tests runs this too.
    if (watched != 0 && (operation & LOCK_UN) == 0 && ::fstat (fd, &info) == 0 && S_ISCHR (info.st_mode) && info.st_rdev == watched)
    {
        ++locksOnWatchedNode;
        const int start = ::open ("/dev/hidraw0", O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

        if (start >= 0 && ::syscall (SYS_flock, start, LOCK_EX | LOCK_NB) != 0)
            ++startsRefused;

        if (start >= 0)
            ::close (start);
    }

    errno = error;
    return result;
}

TEST_F (DevicePath, TheDoctorNamesTheUpdateLocksHolderWithoutEverTakingIt)
{
    writeFile (123, firmware());
    const auto file = folder.getChildFile (updateFileName).getFullPathName().toStdString();
    auto vc = controller (normalModeController());

    // Another user's updater holds the node: named, status 5.
    {
        OtherUsersUpdater other ("/dev/hidraw0");
        ASSERT_TRUE (other.locked);
        const auto doctor = runCommand ({ "--doctor", "--file", file });
        EXPECT_EQ (doctor.code, vrqupdate::exitBusy) << doctor.out;
        EXPECT_NE (doctor.out.find ("problem: other updater: another updater is updating the controller at /dev/hidraw0 (process " + std::to_string (other.pid)),
                   std::string::npos)
            << doctor.out;
    }

    // A Start falling at any moment of a doctor's run is taken: the doctor
    // never locks the node, not even for a moment.
    struct stat node = {};
    ASSERT_EQ (::stat ("/dev/hidraw0", &node), 0);
    locksOnWatchedNode = 0;
    startsRefused = 0;
    watchedNode = node.st_rdev;

    for (const auto& args : std::vector<std::vector<std::string>> { { "--doctor", "--file", file }, { "--doctor", "--json", "--file", file } })
    {
        const auto doctor = runCommand (args);
        EXPECT_EQ (doctor.code, vrqupdate::exitDone) << doctor.out;
    }

    watchedNode = 0;
    EXPECT_EQ (locksOnWatchedNode.load(), 0) << "the doctor took the node's update lock";
    EXPECT_EQ (startsRefused.load(), 0);
    EXPECT_EQ (vc->countReceived(), 0);
}

TEST_F (DevicePath, AnotherUsersUpdaterKeepsStartOnTheReadyScreenAndAnUpdateHoldsTheNode)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    auto vc = controller (normalModeController());
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_EQ (Access::currentStatus (*mc), STATUS_READY);

    HeardBusy::count = 0;
    EngineAccess::setBusySink (&HeardBusy::sink);

    {
        OtherUsersUpdater other ("/dev/hidraw0");
        ASSERT_TRUE (other.locked);

        std::string holder;
        EXPECT_EQ (hidlayer::probeUpdateLock ("/dev/hidraw0", holder), hidlayer::NodeLockState::heldByAnother);
        EXPECT_EQ (holder.rfind ("process " + std::to_string (other.pid), 0), 0u) << holder;

        pressOk (*mc); // Start
        EXPECT_EQ (HeardBusy::count, 1);
        EXPECT_TRUE (HeardBusy::wasBusy);
        EXPECT_TRUE (HeardBusy::said.startsWith ("another updater is updating this controller (process " + juce::String ((int) other.pid))) << HeardBusy::said;
        testsupport::runFor (100);
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY);
        EXPECT_EQ (vc->countReceived(), 0);
    }

    // Now it is free; while this update runs nobody else gets it.
    std::string holder;
    EXPECT_EQ (hidlayer::probeUpdateLock ("/dev/hidraw0", holder), hidlayer::NodeLockState::free);
    ASSERT_TRUE (startUpdate (*mc, vc.get()));

    {
        OtherUsersUpdater late ("/dev/hidraw0");
        EXPECT_FALSE (late.locked) << "a second updater got the node during the update";
    }

    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    expectWholeFirmware (*vc, 123, blocks);
    EXPECT_EQ (HeardBusy::count, 1);
    EngineAccess::setBusySink (nullptr);
}

#ifdef VRQ_UPDATE_E2E
namespace
{
    /** The command's arguments and environment as execve takes them, made
        before the fork.  Every test that runs it expects its controllers to
        answer (a busy one is refused by its lock, not a wait), so it keeps
        the program's own waits: a loaded machine's late answer is still an
        answer. */
    struct CommandExec
    {
        explicit CommandExec (const std::vector<std::string>& args)
        {
            words.insert (words.end(), args.begin(), args.end());

            for (auto& w : words)
                argv.push_back (w.data());

            argv.push_back (nullptr);

            for (char** e = environ; *e != nullptr; ++e)
                if (std::strncmp (*e, "VRQ_E2E_WAITS=", 14) != 0)
                    envp.push_back (*e);

            envp.push_back (ownWaits.data());
            envp.push_back (nullptr);
        }

        CommandExec (const CommandExec&) = delete;
        CommandExec& operator= (const CommandExec&) = delete;

        std::vector<std::string> words { VRQ_UPDATE_E2E };
        std::string ownWaits = "VRQ_E2E_WAITS=own";
        std::vector<char*> argv, envp;
    };

    /** The command-line updater as a process (in this test's emulated
        system), both its streams into one file. */
    pid_t startCommand (const std::vector<std::string>& args, const std::string& output)
    {
        const CommandExec command (args);
        const int out = ::open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            ::dup2 (out, 1);
            ::dup2 (out, 2);
            ::execve (command.argv[0], command.argv.data(), command.envp.data());
            _exit (127);
        }

        ::close (out);
        return pid;
    }

    /** The exit status, or -1 after the time-out (the process is killed). */
    int waitForCommand (pid_t pid, int timeoutMs)
    {
        int status = 0;

        for (int waited = 0; waited <= timeoutMs; waited += 20)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

            testsupport::runFor (20);
        }

        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
        return -1;
    }
}

TEST_F (DevicePath, TwoCommandsUpdateTwoControllersAtOnceAndTheOneAnotherUserHoldsIsLeftAlone)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();

    // Two controllers that talk now and then, as real ones do.
    VC::Behaviour talking = normalModeController();
    talking.ownReportIntervalMs = 250;
    talking.progressReportsPerPiece = 1;
    talking.completionProgressReports = 2;
    e2e::NodeSpec firstNode, secondNode;
    firstNode.number = 0;
    firstNode.usbPort = 1;
    secondNode.number = 1;
    secondNode.usbPort = 2;
    VC first (std::make_unique<e2e::PtyTransport> (*host, firstNode), talking, VC::Identity());
    VC second (std::make_unique<e2e::PtyTransport> (*host, secondNode), talking, VC::Identity());

    // A factory bench: one command per controller, at the same time.
    const auto outA = folder.getChildFile ("a.txt").getFullPathName().toStdString();
    const auto outB = folder.getChildFile ("b.txt").getFullPathName().toStdString();
    const auto a = startCommand ({ "--yes", "--device", "/dev/hidraw0", "--file", file }, outA);
    const auto b = startCommand ({ "--yes", "--device", "/dev/hidraw1", "--file", file }, outB);
    EXPECT_EQ (waitForCommand (a, 60000), 0) << contentOf (outA);
    EXPECT_EQ (waitForCommand (b, 60000), 0) << contentOf (outB);
    expectWholeFirmware (first, 123, blocks);
    expectWholeFirmware (second, 123, blocks);

    // Another user's updater holds the second one: the command says so,
    // ends with status 5 and sends it nothing.
    OtherUsersUpdater other ("/dev/hidraw1");
    ASSERT_TRUE (other.locked);
    const auto before = second.countReceived();
    const auto outC = folder.getChildFile ("c.txt").getFullPathName().toStdString();
    const auto c = startCommand ({ "--yes", "--device", "/dev/hidraw1", "--file", file }, outC);
    EXPECT_EQ (waitForCommand (c, 30000), 5) << contentOf (outC);
    EXPECT_NE (contentOf (outC).find ("another updater is updating this controller (process " + std::to_string (other.pid)), std::string::npos) << contentOf (outC);
    EXPECT_EQ (second.countReceived(), before);
}
#endif

namespace
{
    std::mutex hidNotesLock;
    std::vector<std::string> hidNotes;

    void keepHidNote (const std::string& line)
    {
        const std::lock_guard<std::mutex> guard (hidNotesLock);
        hidNotes.push_back (line);
    }
}

TEST_F (DevicePath, ANodeThatIsAnotherDeviceOnceOpenedIsLetGoWithALogLine)
{
    // sysfs and the udev event say "controller", but the node behind the
    // path answers for another device: its number was reused in between.
    struct Case
    {
        const char* name;
        int bus, vendor, product;
        bool atStart;
        bool anotherNode;
        const char* said;
    };

    // The last: the node answers as the controller, but it is not the node
    // that was listed (another device number).
    const Case cases[] = {
        { "another vendor", -1, 0x046d, -1, true, false, " reports " },
        { "another product", -1, -1, 0x0777, false, false, " reports " },
        { "a Bluetooth device", 5, -1, -1, false, false, " reports " },
        { "another node at the path", -1, -1, -1, false, true, " is device " },
        { "another node at the path at the start", -1, -1, -1, true, true, " is device " },
    };

    writeFile (123, firmware());
    hidlayer::setNoteSink (&keepHidNote);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        {
            const std::lock_guard<std::mutex> guard (hidNotesLock);
            hidNotes.clear();
        }

        e2e::NodeSpec layout;
        layout.number = (int) (&c - cases);
        layout.usbPort = layout.number + 1;
        layout.reportedBusType = c.bus;
        layout.reportedVendorId = c.vendor;
        layout.reportedProductId = c.product;
        layout.listedAsAnotherNode = c.anotherNode;
        auto vc = controller (normalModeController(), c.atStart, layout);

        auto mc = makeComponent();
        pressOk (*mc);

        if (! c.atStart)
        {
            ASSERT_TRUE (vc->plug());
        }

        testsupport::runFor (300);
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED);
        EXPECT_EQ (vc->countReceived(), 0) << "no report reaches the other device";

        const std::lock_guard<std::mutex> guard (hidNotesLock);
        ASSERT_FALSE (hidNotes.empty());
        EXPECT_NE (hidNotes[0].find ("/dev/hidraw" + std::to_string (layout.number) + c.said), std::string::npos) << hidNotes[0];
        EXPECT_NE (hidNotes[0].find ("not taken"), std::string::npos) << hidNotes[0];
    }

    // The controller itself, arriving later, is taken and updated.
    e2e::NodeSpec good;
    good.number = 7;
    good.usbPort = 7;
    auto vc = controller (normalModeController(), false, good);
    auto mc = makeComponent();
    pressOk (*mc);
    ASSERT_TRUE (vc->plug());
    ASSERT_TRUE (waitForStatus (*mc, STATUS_READY, 5000));
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);

    hidlayer::setNoteSink (nullptr);
    EXPECT_TRUE (stderrLines().empty()) << "said in the log only";
}

TEST_F (DevicePath, AControllerReportingOnItsOwnAroundStartIsUpdatedCompletely)
{
    // Its own reports at random times and in pairs, and one queued just as
    // the mode change arrives: they cross the mode change's answers on the
    // hidraw node, and the answers owed to the extra sends are passed over.
    const auto blocks = firmware();
    writeFile (123, blocks);
    auto vc = controller (talkingController());

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    expectWholeFirmware (*vc, 123, blocks);

    // How many of its reports cross the mode change depends on which thread
    // runs first: reports that reach the engine together replace each other
    // in the response buffer.  What holds on every order: each report the
    // engine took in the wait drew one more send, and only those sends'
    // answers are passed over.
    const int sends = vc->countReceived (VC::comModeChange);
    EXPECT_EQ (sends, 1 + LogCapture::count ("unexpected response(0x%0x).\n"));
    EXPECT_LE (LogCapture::count ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n"), sends - 1);
    EXPECT_TRUE (stderrLines().empty());
}

TEST_F (DevicePath, AControllerPulledOutInTheDataAndBackBeforeThePollWaitRunsOut)
{
    // The removal fails the data; the completion poll goes to nobody; the
    // controller's return wakes the poll's wait before it runs out, and the
    // run ends there without another report.  It comes back once the poll
    // has gone out, and the poll waits long against the moment the system
    // takes to report the return, as the program's 10 s do.
    writeFile (123, firmware());
    const auto t = Access::engineTimeouts();
    auto behaviour = normalModeController();
    VC::Fault fault;
    fault.kind = VC::Fault::Kind::unplugBeforeAnswer;
    fault.command = VC::comDataSend;
    fault.nth = 3;
    behaviour.faults.push_back (fault);
    auto vc = controller (behaviour);

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, vc.get()));
    ASSERT_TRUE (testsupport::runUntil ([] { return LogCapture::count ("send HID_UPDATE_COM_PROGRESS_CHK. @%d\n") == 1; }, 30000));
    EXPECT_FALSE (vc->isPlugged());
    const auto polled = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (vc->plug());
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - polled;

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_TRUE (WaitCapture::ranOut().empty()) << "the return cut the poll's wait short";
    EXPECT_LT (elapsed, (double) t.answerMs);
    EXPECT_EQ (LogCapture::count ("ERROR: no response from %s. @%d\n"), 0);
    int zeroAnswers = 0;
    for (const auto& e : LogCapture::entries())
        if (e.text.rfind ("ERROR: unexpected response(0x0). @", 0) == 0)
            ++zeroAnswers;
    EXPECT_EQ (zeroAnswers, 2) << "the removal in the data, the return in the poll's wait";
    EXPECT_EQ (transport->getPlugged(), (std::vector<int> { 0, 1 }));
    EXPECT_EQ (vc->countReceived (VC::comProgressCheck), 0) << "the poll went out while it was away";
    EXPECT_TRUE (vc->isPlugged());
    expectNoSpinning();
}

TEST_F (DevicePath, AControllerInItsNormalModeSilentThroughTheProbeIsNeverSwitched)
{
    useFastWaits(); // it ends by its waits
    // No report within the probe: the engine takes the controller to be in
    // its update mode already and sends the start command, which a
    // controller in its normal mode does not answer.
    const auto t = fastTimeouts();
    writeFile (123, firmware());
    auto vc = controller (normalModeController());

    auto mc = makeComponent();
    const auto started = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (startUpdate (*mc, nullptr));
    ASSERT_TRUE (waitForEnd (*mc, t.probeMs + t.answerMs + 3000));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_EQ (Access::currentStatus (*mc), STATUS_ERROR);
    EXPECT_GE (elapsed, (double) (t.probeMs + t.answerMs - 2));
    EXPECT_TRUE (LogCapture::containsText (deviceName() + " has been already Update mode.\n"));

    // The controller reads its node on a thread of its own: the start
    // command may reach it after the engine has given up on its answer.
    EXPECT_TRUE (testsupport::runUntil ([&] { return vc->countReceived() >= 1; }, 5000));
    EXPECT_EQ (vc->countReceived (VC::comModeChange), 0);
    EXPECT_EQ (vc->countReceived (VC::comStart), 1);
    EXPECT_EQ (vc->countReceived(), 1);
    EXPECT_EQ (vc->getMode(), VC::Mode::normal);
    EXPECT_TRUE (stderrLines().empty());
}

//==============================================================================
// Several controllers, each followed by its USB port.

#ifdef VRQ_UPDATE_E2E
namespace
{
    /** The command as a process with its standard output on a descriptor
        (closed: -1) and its error in a file.  Every test that runs it so
        expects its
        controllers to answer (a failure is an answer, not a time-out), so
        it keeps the program's own waits: a late answer on a loaded machine
        is still an answer. */
    pid_t startCommandOn (const std::vector<std::string>& args, int out, const std::string& errPath)
    {
        const CommandExec command (args);
        const int err = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            // Standard output on out, or closed when there is none.
            if (out >= 0)
                ::dup2 (out, 1);
            else
                ::close (1);

            ::dup2 (err, 2);
            ::execve (command.argv[0], command.argv.data(), command.envp.data());
            _exit (127);
        }

        ::close (err);
        return pid;
    }

    pid_t startCommandSplit (const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath)
    {
        const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto pid = startCommandOn (args, out, errPath);
        ::close (out);
        return pid;
    }

    /** The JSON Lines of a station's standard output, by port, and its
        summary. */
    struct StationOutput
    {
        std::vector<juce::var> lines;
        juce::var summary;
        int malformed = 0;

        explicit StationOutput (const std::string& text)
        {
            std::istringstream in (text);
            std::string line;

            while (std::getline (in, line))
            {
                const auto v = juce::JSON::parse (juce::String::fromUTF8 (line.c_str(), (int) line.size()));

                if (! v.isObject())
                    ++malformed;
                else if (v.hasProperty ("summary"))
                    summary = v;
                else
                    lines.push_back (v);
            }
        }

        std::vector<juce::var> forPort (const std::string& port) const
        {
            std::vector<juce::var> found;

            for (const auto& l : lines)
                if (l["port"].toString().toStdString() == port)
                    found.push_back (l);

            return found;
        }
    };

    /** Exactly the fields a reader of the lines is promised. */
    void expectResultFields (const juce::var& line)
    {
        auto* object = line.getDynamicObject();
        ASSERT_NE (object, nullptr);
        std::vector<std::string> names;

        for (const auto& p : object->getProperties())
            names.push_back (p.name.toString().toStdString());

        EXPECT_EQ (names, (std::vector<std::string> { "port", "node", "versionBefore", "versionAfter", "result", "seconds", "message" }));
        EXPECT_TRUE (line["seconds"].isDouble() || line["seconds"].isInt());
        EXPECT_GE ((double) line["seconds"], 0.0);
    }

    /** Ends a station that a failed assertion left running. */
    struct StationProcess
    {
        explicit StationProcess (pid_t p)
            : pid (p) {}

        ~StationProcess()
        {
            if (pid > 0)
            {
                ::kill (pid, SIGKILL);
                int status = 0;
                ::waitpid (pid, &status, 0);
            }
        }

        /** Its exit status (see waitForCommand); it is gone afterwards. */
        int wait (int timeoutMs)
        {
            const auto status = waitForCommand (pid, timeoutMs);
            pid = -1;
            return status;
        }

        pid_t pid;

        StationProcess (const StationProcess&) = delete;
        StationProcess& operator= (const StationProcess&) = delete;
    };

    e2e::NodeSpec onUsbPort (int port)
    {
        e2e::NodeSpec n;
        n.usbPort = port;
        return n;
    }
}

TEST_F (DevicePath, AllUpdatesThreeControllersAtOnceAndOneFailureTouchesNoOther)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();

    VC::Behaviour talking = normalModeController();
    talking.ownReportIntervalMs = 250;
    talking.progressReportsPerPiece = 1;
    auto failing = talking;
    failing.faults.push_back (fault (VC::Fault::Kind::wrongAnswer, VC::comDataSend, 3, VC::ansError, 0));

    VC first (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), talking, VC::Identity());
    VC second (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), failing, VC::Identity());
    VC third (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (3), std::vector<int> { 2 }), talking, VC::Identity());

    const auto out = folder.getChildFile ("out.jsonl").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();
    const auto station = startCommandSplit ({ "--all", "--yes", "--json", "--file", file }, out, err);
    EXPECT_EQ (waitForCommand (station, 90000), 1) << contentOf (out) << contentOf (err);

    const StationOutput result (contentOf (out));
    EXPECT_EQ (result.malformed, 0) << contentOf (out);
    ASSERT_EQ (result.lines.size(), 3u) << contentOf (out);

    struct Expected
    {
        const char* port;
        const char* node;
        const char* outcome;
    };

    for (const auto& e : { Expected { "1-1", "/dev/hidraw0", "complete" }, Expected { "1-2", "/dev/hidraw1", "failed" }, Expected { "1-3", "/dev/hidraw2", "complete" } })
    {
        const auto lines = result.forPort (e.port);
        ASSERT_EQ (lines.size(), 1u) << e.port;
        const auto& line = lines[0];
        expectResultFields (line);
        EXPECT_EQ (line["node"].toString(), e.node);
        EXPECT_EQ (line["versionBefore"].toString(), "1.00");
        EXPECT_EQ (line["result"].toString(), e.outcome) << line["message"].toString();
        EXPECT_FALSE (line["message"].toString().isEmpty());

        if (std::string (e.outcome) == "failed")
        {
            EXPECT_TRUE (line["versionAfter"].isVoid() || line["versionAfter"].isUndefined()) << "null: not known";
        }
    }

    EXPECT_EQ ((int) result.summary["controllers"], 3);
    EXPECT_EQ ((int) result.summary["complete"], 2);
    EXPECT_EQ ((int) result.summary["failed"], 1);
    EXPECT_EQ ((int) result.summary["exitStatus"], 1);

    expectWholeFirmware (first, 123, blocks);
    expectWholeFirmware (third, 123, blocks);

    // The failing one got exactly the transfer up to the piece it refused,
    // then only the completion polls that end a failed transfer.
    EXPECT_FALSE (second.isFirmwareComplete());
    const auto received = second.getReceived();
    size_t i = 0;

    while (i < received.size() && received[i][0] == VC::comModeChange)
        ++i;

    const auto expected = expectedTransfer (123, blocks);
    size_t j = i;

    for (; j < received.size() && received[j][0] != VC::comProgressCheck; ++j)
        ASSERT_EQ (hex (received[j]), hex (expected[j - i])) << "report " << j - i << " after the mode change";

    EXPECT_EQ (received[j - 1][0], VC::comDataSend);
    EXPECT_EQ (second.countReceived (VC::comDataSend), 3);

    for (; j < received.size(); ++j)
        EXPECT_EQ (hex (received[j]), hex (std::vector<uint8_t> (64, 0)).replace (0, 2, "f2"));
}

TEST_F (DevicePath, AControllerHeldByAnotherUpdaterIsBusyAndHearsNothing)
{
    writeFile (123, firmware());
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();

    VC::Identity current;
    current.releaseNumber = 0x0123;
    VC held (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), normalModeController(), VC::Identity());
    VC upToDate (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), normalModeController(), current);
    OtherUsersUpdater other ("/dev/hidraw0");
    ASSERT_TRUE (other.locked);

    const auto out = folder.getChildFile ("out.jsonl").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();
    EXPECT_EQ (waitForCommand (startCommandSplit ({ "--all", "--yes", "--json", "--file", file }, out, err), 30000), 5) << contentOf (out) << contentOf (err);

    const StationOutput result (contentOf (out));
    ASSERT_EQ (result.forPort ("1-1").size(), 1u) << contentOf (out);
    ASSERT_EQ (result.forPort ("1-2").size(), 1u) << contentOf (out);
    EXPECT_EQ (result.forPort ("1-1")[0]["result"].toString(), "busy");
    EXPECT_TRUE (result.forPort ("1-1")[0]["message"].toString().contains ("another updater is updating this controller (process " + juce::String (other.pid)));
    EXPECT_EQ (result.forPort ("1-2")[0]["result"].toString(), "up-to-date");
    EXPECT_EQ (result.forPort ("1-2")[0]["versionAfter"].toString(), "1.23");
    EXPECT_EQ ((int) result.summary["exitStatus"], 5);
    EXPECT_EQ (held.countReceived(), 0);
    EXPECT_EQ (upToDate.countReceived(), 0);
}

TEST_F (DevicePath, OutputLostToAFullClosedOrMissingStdoutIsAFailureAndTheUpdateStillCompletes)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();

    VC::Behaviour talking = normalModeController();
    talking.ownReportIntervalMs = 250;
    VC first (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), talking, VC::Identity());
    VC second (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), talking, VC::Identity());

    auto lost = [&] (const char* reason) {
        const auto said = contentOf (err);
        EXPECT_NE (said.find (std::string ("cannot write standard output (") + reason + "): its output is lost; the run itself ended with exit status 0"), std::string::npos) << said;
    };

    // The station's lines on a full disk: every update still runs to its end.
    const int full = ::open ("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE (full, 0);
    EXPECT_EQ (waitForCommand (startCommandOn ({ "--all", "--yes", "--json", "--file", file }, full, err), 60000), 1);
    ::close (full);
    lost (std::strerror (ENOSPC));
    expectWholeFirmware (first, 123, blocks);
    expectWholeFirmware (second, 123, blocks);

    // One update's outcome into a pipe that nobody reads any more.
    VC third (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (3), std::vector<int> { 2 }), talking, VC::Identity());
    int ends[2] = { -1, -1 };
    ASSERT_EQ (::pipe2 (ends, O_CLOEXEC), 0);
    ::close (ends[0]);
    EXPECT_EQ (waitForCommand (startCommandOn ({ "--device", "usb:1-3", "--yes", "--json", "--file", file }, ends[1], err), 60000), 1);
    ::close (ends[1]);
    lost (std::strerror (EPIPE));
    expectWholeFirmware (third, 123, blocks);

    // A list with standard output closed: nothing the command opens takes
    // its place.
    EXPECT_EQ (waitForCommand (startCommandOn ({ "--list", "--json" }, -1, err), 30000), 1);
    lost (std::strerror (EBADF));
}

TEST_F (DevicePath, TheLiveLinesOfAllFitANarrowTerminal)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();

    VC::Behaviour talking = normalModeController();
    talking.ownReportIntervalMs = 250;
    talking.progressReportsPerPiece = 1;
    VC first (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), talking, VC::Identity());

    // Standard output is a terminal 40 columns wide.
    const int master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE (master, 0);
    ASSERT_EQ (::grantpt (master), 0);
    ASSERT_EQ (::unlockpt (master), 0);
    const int terminal = ::open (::ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE (terminal, 0);
    termios mode {};
    ASSERT_EQ (::tcgetattr (terminal, &mode), 0);
    ::cfmakeraw (&mode);
    ASSERT_EQ (::tcsetattr (terminal, TCSANOW, &mode), 0);
    winsize size {};
    size.ws_col = 40;
    size.ws_row = 24;
    ASSERT_EQ (::ioctl (terminal, TIOCSWINSZ, &size), 0);
    ::fcntl (master, F_SETFL, O_NONBLOCK);

    const auto station = startCommandOn ({ "--all", "--yes", "--file", file }, terminal, err);
    ::close (terminal);

    std::string shown;
    auto drain = [&] {
        char buffer[4096];

        for (ssize_t n; (n = ::read (master, buffer, sizeof (buffer))) > 0;)
            shown.append (buffer, (size_t) n);
    };

    int status = -1;
    ASSERT_TRUE (testsupport::runUntil ([&] {
        drain();
        int s = 0;

        if (::waitpid (station, &s, WNOHANG) != station)
            return false;

        status = WIFEXITED (s) ? WEXITSTATUS (s) : -1;
        return true;
    },
                                        60000));
    drain();
    ::close (master);
    EXPECT_EQ (status, 0) << contentOf (err);
    expectWholeFirmware (first, 123, blocks);

    // Each row as the terminal shows it, without the cursor movements: a
    // live line (it ends with its percent) never reaches the last column.
    int liveLines = 0;
    std::istringstream rows (shown);

    for (std::string row; std::getline (rows, row);)
    {
        std::string text;

        for (size_t i = 0; i < row.size(); ++i)
        {
            if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[')
            {
                for (i += 2; i < row.size() && ! std::isalpha ((unsigned char) row[i]); ++i)
                {
                }
            }
            else if (row[i] != '\r')
            {
                text += row[i];
            }
        }

        if (! text.empty() && text.back() == '%')
        {
            ++liveLines;
            EXPECT_LT (text.size(), 40u) << text;
            EXPECT_NE (text.find ("USB 1-1"), std::string::npos) << text;
        }
    }

    EXPECT_GT (liveLines, 0) << shown;
    EXPECT_NE (shown.find ("  complete  "), std::string::npos) << shown;
}

TEST_F (DevicePath, TheStationTakesControllersAsTheyComeAndItsFirstStopLetsTheRunningUpdateFinish)
{
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();
    const auto out = folder.getChildFile ("out.jsonl").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();
    const auto log = folder.getChildFile ("station.log").getFullPathName().toStdString();

    VC::Behaviour quick = normalModeController();
    quick.ownReportIntervalMs = 250;
    auto holding = quick;
    holding.completionProgressReports = 1000000; // in its completion polls until the test lets it finish

    VC first (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0, 2 }), quick, VC::Identity());
    VC later (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), holding, VC::Identity(), false);

    StationProcess station (startCommandSplit ({ "--station", "--yes", "--json", "--file", file, "--log", log }, out, err));
    auto linesFor = [&] (const std::string& port) { return StationOutput (contentOf (out)).forPort (port); };

    // The one attached at the start is updated.
    ASSERT_TRUE (testsupport::runUntil ([&] { return linesFor ("1-1").size() == 1; }, 30000)) << contentOf (out) << contentOf (err);
    EXPECT_EQ (linesFor ("1-1")[0]["result"].toString(), "complete");
    expectWholeFirmware (first, 123, blocks);
    const auto sentToFirst = first.countReceived();

    // Plugged back with its new version: up to date, said once, nothing sent.
    first.unplug();
    ASSERT_TRUE (testsupport::runUntil ([&] { return contentOf (log).find ("the controller at 1-1 has gone") != std::string::npos; }, 10000));
    auto updated = first.getIdentity();
    updated.releaseNumber = 0x0123;
    first.setIdentity (updated);
    ASSERT_TRUE (first.plug());
    ASSERT_TRUE (testsupport::runUntil ([&] { return linesFor ("1-1").size() == 2; }, 10000)) << contentOf (out);
    EXPECT_EQ (linesFor ("1-1")[1]["result"].toString(), "up-to-date");
    EXPECT_EQ (linesFor ("1-1")[1]["node"].toString(), "/dev/hidraw2");

    // The file is replaced by another good one after the station checked
    // it.  One that arrives later is updated as it comes, with the bytes
    // that were checked and announced (1.23), never the other file's; the
    // first quit signal takes no new controller and lets its update finish.
    writeFile (124, { block (700, true, true, 9), block (62, true, false, 2) });
    ASSERT_TRUE (later.plug());
    ASSERT_TRUE (testsupport::runUntil ([&] { return later.countReceived (VC::comProgressCheck) > 0; }, 30000)) << contentOf (err);
    ASSERT_EQ (::kill (station.pid, SIGINT), 0);
    ASSERT_TRUE (testsupport::runUntil ([&] { return contentOf (err).find ("no new controllers are taken; waiting for 1 running update to finish") != std::string::npos; }, 10000)) << contentOf (err);
    later.setBehaviour (quick);
    EXPECT_EQ (station.wait (30000), 0) << contentOf (out) << contentOf (err);

    ASSERT_EQ (linesFor ("1-2").size(), 1u) << contentOf (out);
    EXPECT_EQ (linesFor ("1-2")[0]["result"].toString(), "complete");
    expectWholeFirmware (later, 123, blocks);
    EXPECT_EQ (linesFor ("1-1").size(), 2u) << "said once";
    EXPECT_EQ (first.countReceived(), sentToFirst);

    const StationOutput result (contentOf (out));
    EXPECT_EQ (result.malformed, 0);
    EXPECT_EQ ((int) result.summary["controllers"], 3);
    EXPECT_EQ ((int) result.summary["complete"], 2);
    EXPECT_EQ ((int) result.summary["upToDate"], 1);
    EXPECT_EQ ((int) result.summary["exitStatus"], 0);
}

TEST_F (DevicePath, TheStationEndsAfterMaxControllersAndASecondStopEndsTheRunningUpdate)
{
    writeFile (123, firmware());
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();
    const auto out = folder.getChildFile ("out.jsonl").getFullPathName().toStdString();
    const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();

    // --max 1: one line, then the end, without a signal.
    VC::Identity current;
    current.releaseNumber = 0x0123;
    auto holding = normalModeController();
    holding.ownReportIntervalMs = 250;
    holding.completionProgressReports = 1000000; // never finishes by itself
    VC upToDate (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), normalModeController(), current);
    EXPECT_EQ (waitForCommand (startCommandSplit ({ "--station", "--max", "1", "--yes", "--json", "--file", file }, out, err), 30000), 0) << contentOf (out) << contentOf (err);
    EXPECT_EQ (StationOutput (contentOf (out)).lines.size(), 1u) << contentOf (out);
    EXPECT_EQ ((int) StationOutput (contentOf (out)).summary["upToDate"], 1);

    // Two quit signals at once: the first stops taking controllers, the
    // second stops the running update the normal way; the station is not
    // ended by a signal, and it reports the update as failed (exit 1).
    VC stuck (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), holding, VC::Identity());
    StationProcess station (startCommandSplit ({ "--station", "--yes", "--json", "--file", file }, out, err));
    ASSERT_TRUE (testsupport::runUntil ([&] { return stuck.countReceived (VC::comProgressCheck) > 0; }, 30000)) << contentOf (err);
    ASSERT_EQ (::kill (station.pid, SIGINT), 0);
    ASSERT_EQ (::kill (station.pid, SIGTERM), 0);
    ASSERT_EQ (::kill (station.pid, SIGINT), 0);
    EXPECT_EQ (station.wait (20000), 1) << contentOf (out) << contentOf (err);

    const StationOutput result (contentOf (out));
    ASSERT_EQ (result.forPort ("1-2").size(), 1u) << contentOf (out);
    EXPECT_EQ (result.forPort ("1-2")[0]["result"].toString(), "failed");
    EXPECT_TRUE (result.forPort ("1-2")[0]["message"].toString().startsWith ("interrupted")) << result.forPort ("1-2")[0]["message"].toString();
    EXPECT_EQ ((int) result.summary["exitStatus"], 1);
    EXPECT_NE (contentOf (err).find ("stopping the running updates"), std::string::npos) << contentOf (err);
}

TEST_F (DevicePath, TheCommandFollowsItsPortThroughTheModeChangeAndTheOtherControllerHearsNothing)
{
    // The controller on port 2 is updated; on its switch it comes back on a
    // new node.  Named by its port or by its first node, the update follows
    // it; the controller on port 1 (the first by location) hears nothing.
    const auto blocks = firmware();
    writeFile (123, blocks);
    const auto file = folder.getChildFile ("VRQ-4700PZW_UP.upd").getFullPathName().toStdString();

    for (const std::string device : { "usb:1-2", "/dev/hidraw1" })
    {
        SCOPED_TRACE (device);
        auto behaviour = normalModeController();
        behaviour.ownReportIntervalMs = 250;
        behaviour.reenumerateOnModeChange = true;
        behaviour.reenumerateDelayMs = 100;
        VC idle (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0 }), normalModeController(), VC::Identity());
        auto movingTransport = std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1, 2 });
        auto* movingNodes = movingTransport.get();
        VC moving (std::move (movingTransport), behaviour, VC::Identity());

        const auto out = folder.getChildFile ("out.json").getFullPathName().toStdString();
        const auto err = folder.getChildFile ("err.txt").getFullPathName().toStdString();
        EXPECT_EQ (waitForCommand (startCommandSplit ({ "--yes", "--json", "--device", device, "--file", file }, out, err), 60000), 0) << contentOf (out) << contentOf (err);
        expectWholeFirmware (moving, 123, blocks);
        EXPECT_EQ (movingNodes->getPlugged(), (std::vector<int> { 1, 2 }));
        EXPECT_EQ (idle.countReceived(), 0);
    }
}
#endif

TEST_F (DevicePath, TheWindowProgramFollowsItsPortAndNeverTouchesASecondController)
{
    // The first by location is updated; it leaves for its update mode and
    // is still away when the mode change's wait runs out, so the controller
    // object is re-created while only the other one is attached.
    // The controller answers everything after its return: the node's
    // answering waits, with room for the test to plug it back in the mode
    // change's second wait.
    const auto blocks = firmware();
    writeFile (123, blocks);

    auto behaviour = normalModeController();
    behaviour.reenumerateOnModeChange = true;
    behaviour.reenumerateDelayMs = 600000; // back when the test plugs it
    auto firstTransport = std::make_unique<e2e::PtyTransport> (*host, onUsbPort (1), std::vector<int> { 0, 2 });
    auto* firstNodes = firstTransport.get();
    VC first (std::move (firstTransport), behaviour, VC::Identity());
    VC second (std::make_unique<e2e::PtyTransport> (*host, onUsbPort (2), std::vector<int> { 1 }), normalModeController(), VC::Identity());

    static std::atomic<bool> recreated;
    recreated = false;
    EngineAccess::setLineSink ([] (const char* line) {
        if (std::strcmp (line, "hid setData.\n") == 0)
            recreated = true;
    });

    struct LineSinkBack
    {
        LineSinkBack() = default;
        ~LineSinkBack() { EngineAccess::setLineSink (nullptr); }

        LineSinkBack (const LineSinkBack&) = delete;
        LineSinkBack& operator= (const LineSinkBack&) = delete;
    } const lineSinkBack;

    auto mc = makeComponent();
    ASSERT_TRUE (startUpdate (*mc, &first));
    ASSERT_TRUE (testsupport::runUntil ([] { return recreated.load(); }, 20000));
    EXPECT_EQ (second.countReceived(), 0) << "the re-created object took the controller on the other port";

    ASSERT_TRUE (first.plug());
    ASSERT_TRUE (waitForEnd (*mc, 30000));
    EXPECT_EQ (Access::currentStatus (*mc), STATUS_COMPLETE);
    EXPECT_EQ (firstNodes->getPlugged(), (std::vector<int> { 0, 2 })) << "back on a new node of its own port";
    expectWholeFirmware (first, 123, blocks);
    EXPECT_EQ (second.countReceived(), 0);
}
