/*
    The command-line updater run in-process against the simulated bus: the
    whole update with the engine hosted without a window, every way it can
    end with its exit status, and the diagnostic files.
*/
#include "CliFixture.h"

#include <functional>
#include <thread>
#include <unistd.h>

#include "DiagnosticFiles.h"
#include "MessageLoop.h"
#include "SimHidBus.h"
#include "UpdTool.h"

using namespace clitest;
using VC = VirtualController;
using Fault = VirtualController::Fault;

namespace
{
    // nth picks which occurrence of the command the fault hits, 1 being the first; code is the
    // answer sent with a wrongAnswer fault.
    Fault fault (Fault::Kind kind, uint8_t command, int nth, uint8_t code = 0)
    {
        Fault f;
        f.kind = kind;
        f.command = command;
        f.nth = nth;
        f.answerCode = code;
        return f;
    }

    // The release reads as the version digits: 0x0100 shows as 1.00 and 0x0105 as "firmware 1.05".
    VC::Identity at (uint32_t location, uint16_t release = 0x0100)
    {
        VC::Identity id;
        id.location = location;
        id.releaseNumber = release;
        return id;
    }

    // getline drops the newlines and makes no empty line after a final newline, so "x\n" gives one
    // line; the JSON tests count on that.
    std::vector<std::string> linesOf (const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in (text);

        for (std::string line; std::getline (in, line);)
            lines.push_back (line);

        return lines;
    }

    // Each byte becomes a space and two lowercase hex digits, so {0x01, 0xab} gives " 01 ab". This
    // matches the text after "out" or "in" in the trace, leading space included.
    std::string hexOf (const std::vector<uint8_t>& bytes)
    {
        static const char* digits = "0123456789abcdef";
        std::string s;

        for (auto b : bytes)
        {
            s += ' ';
            s += digits[b >> 4];
            s += digits[b & 0xF];
        }

        return s;
    }
}

//==============================================================================
TEST_F (CliTest, CompleteUpdateSendsTheFileAndReadsTheVersionAgain)
{
    const auto blocks = smallBlocks();
    const auto path = writeFile (123, blocks);
    VC controller (talkingController());

    // --yes answers the confirmation, since the fixture's input is no terminal.
    const auto o = run ({ "--yes", "--file", path });

    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.out << o.err;
    std::string why;
    EXPECT_TRUE (receivedAsSent (controller, blocks, why)) << why;
    // The start command carried the file's version, 123.
    EXPECT_EQ (controller.getStartInfo().version, 123);

    // What the panel says, in its words; plain lines, no carriage returns.
    EXPECT_NE (o.out.find ("Current Version: Ver. 1.00"), std::string::npos) << o.out;
    EXPECT_NE (o.out.find ("Update Version: Ver. 1.23"), std::string::npos) << o.out;
    EXPECT_NE (o.out.find ("The update of your version of the VRQ-4700PZW firmware is now complete."), std::string::npos) << o.out;
    EXPECT_NE (o.out.find ("progress 100%"), std::string::npos) << o.out;
    // With output that is no terminal, progress comes as whole "progress N%" lines and nothing is
    // redrawn.
    EXPECT_EQ (o.out.find ('\r'), std::string::npos);
    EXPECT_EQ (o.err.find ('\r'), std::string::npos);

    // The virtual controller keeps reporting 1.00: the re-read warns.
    EXPECT_NE (o.err.find ("warning: the VRQ-4700PZW still reports firmware 1.00"), std::string::npos) << o.err;

    // The controller re-creation lines never reach the user's output.
    EXPECT_EQ (o.out.find ("hid "), std::string::npos);
}

TEST_F (CliTest, TerminalShowsOneLiveProgressLine)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());
    // Only the output is a terminal; --yes still stands in for the question.
    outIsTerminal = true;

    const auto o = run ({ "--yes", "--file", path });

    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.err;
    EXPECT_EQ (o.out.find ("progress "), std::string::npos);
    // The finished bar closes the live line with a newline.
    EXPECT_NE (o.out.find ("\r[########################################] 100%\n"), std::string::npos) << o.out;
    // The line is rewritten in place: the percentages follow each other on it.
    const auto start = o.out.find ('\r');
    const auto end = o.out.find ("100%\n");
    ASSERT_NE (start, std::string::npos);
    // From the first carriage return up to "100%\n" there is no newline, so every percentage was
    // drawn over the same line.
    EXPECT_EQ (o.out.substr (start, end - start).find ('\n'), std::string::npos);
}

TEST_F (CliTest, JsonResultIsOneObjectOnStandardOutput)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    const auto o = run ({ "--yes", "--json", "--file", path });

    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.err;
    const auto lines = linesOf (o.out);
    // The whole result must be on one line, with nothing else on standard output.
    ASSERT_EQ (lines.size(), 1u) << o.out;
    const auto parsed = juce::JSON::parse (juce::String (lines[0]));
    EXPECT_EQ (parsed["result"].toString(), "complete");
    EXPECT_EQ ((int) parsed["exitStatus"], 0);
    EXPECT_EQ (parsed["controller"]["version"].toString(), "1.00");
    EXPECT_EQ (parsed["file"]["version"].toString(), "1.23");
    EXPECT_EQ (parsed["versionAfter"].toString(), "1.00");
}

TEST_F (CliTest, AnotherUpdaterOfTheControllerEndsWithStatusFiveAndNothingSent)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    // Another updater (of any user or program) holds the controller's node.
    auto& bus = SimHidBus::getInstance();
    // Opens a second host end of the controller's node and locks it; lockNode returns 0 on
    // success.
    const int other = bus.openHostEnd (controller.getDeviceId());
    ASSERT_EQ (bus.lockNode (controller.getDeviceId(), other), 0);

    const auto o = run ({ "--yes", "--json", "--file", path });
    EXPECT_EQ (o.code, vrqupdate::exitBusy) << o.err;
    EXPECT_NE (o.err.find ("another updater is updating this controller"), std::string::npos) << o.err;
    const auto parsed = juce::JSON::parse (juce::String (linesOf (o.out).at (0)));
    EXPECT_EQ (parsed["result"].toString(), "busy");
    EXPECT_EQ ((int) parsed["exitStatus"], 5);
    // Nothing reached the controller, and the lock still belongs to the other holder: the command
    // neither took it nor freed it.
    EXPECT_EQ (controller.countReceived(), 0);
    EXPECT_EQ (bus.getLockHolder (controller.getDeviceId()), other);

    // Not even a question on a terminal: the lock comes first.
    inIsTerminal = true;
    int answer[2];
    ASSERT_EQ (::pipe (answer), 0);
    // The answer is in the pipe before the run, so a read could not block. An "n" would give exit
    // 1, not the busy status.
    ASSERT_EQ (::write (answer[1], "n\n", 2), 2); // never waited for, whatever happens
    inFd = answer[0];
    // Without --yes only the terminal's answer could allow the update; a busy status and no
    // "[y/N]" show that the lock is checked before asking.
    const auto asked = run ({ "--file", path });
    EXPECT_EQ (asked.code, vrqupdate::exitBusy) << asked.err;
    EXPECT_EQ (asked.out.find ("[y/N]"), std::string::npos) << asked.out;
    ::close (answer[0]);
    ::close (answer[1]);
    inIsTerminal = false;
    inFd = -1;

    // Once it has finished, the update runs and gives the lock back at its end.
    bus.unlockNode (controller.getDeviceId(), other);
    ::close (other);
    const auto done = run ({ "--yes", "--file", path });
    EXPECT_EQ (done.code, vrqupdate::exitDone) << done.err;
    // -1 means no holder: the command freed its lock when the update ended.
    EXPECT_EQ (bus.getLockHolder (controller.getDeviceId()), -1);
}

//==============================================================================
struct FailureRow
{
    const char* name;
    std::function<void (VC::Behaviour&)> setUp;
};

TEST_F (CliTest, EveryFailureOfTheTransferEndsWithStatusOne)
{
    useFastWaits(); // its rows end by the waits that run out
    // Each row changes one behaviour of an otherwise working controller. A higher nth lets the
    // update get that far first, as with the fifth data piece.
    const std::vector<FailureRow> rows {
        { "mode change refused with an unexpected value", [] (VC::Behaviour& b) { b.modeChangeValue = 2; } },
        { "no answer to the mode change, none after re-creation", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comModeChange, 1)); } },
        { "comes back under another product ID", [] (VC::Behaviour& b) { b.reenumerateOnModeChange = true; b.reenumerateProductId = 0x0777; } },
        { "no answer to the start command", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comStart, 1)); } },
        { "wrong answer to the start command", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comStart, 1, VC::ansError)); } },
        { "no answer to a block header", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comBlockSend, 1)); } },
        { "wrong answer to a block header", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comBlockSend, 2, VC::ansError)); } },
        { "no answer to a data piece", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comDataSend, 3)); } },
        { "error code for a data piece", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comDataSend, 5, VC::ansError)); } },
        { "unplugged before answering a data piece", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::unplugBeforeAnswer, VC::comDataSend, 4)); } },
        { "unplugged after answering a block header", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::unplugAfterAnswer, VC::comBlockSend, 1)); } },
        { "no answer to the completion poll", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::silence, VC::comProgressCheck, 1)); } },
        { "wrong answer to the completion poll", [] (VC::Behaviour& b) { b.faults.push_back (fault (Fault::Kind::wrongAnswer, VC::comProgressCheck, 1, VC::ansError)); } },
    };

    // One file serves every row; only the controller changes.
    const auto path = writeFile (123, smallBlocks());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto b = talkingController();
        row.setUp (b);
        // Held in a unique_ptr so each row's controller is destroyed before the next one is made.
        auto controller = std::make_unique<VC> (b);

        const auto o = run ({ "--yes", "--json", "--file", path });

        EXPECT_EQ (o.code, vrqupdate::exitFailed) << o.err;
        EXPECT_NE (o.err.find ("An error has occurred. It was not possible to update the program."), std::string::npos) << o.err;
        EXPECT_NE (o.err.find ("run vrq-update again"), std::string::npos) << o.err;
        // The JSON result still reaches standard output on failure, with the status in "result".
        EXPECT_NE (o.out.find ("\"result\": \"failed\""), std::string::npos) << o.out;

        // Removing the controller and turning the message loop lets the bus forget it before the
        // next row's controller appears.
        controller.reset();
        testsupport::runFor (20);
    }
}

//==============================================================================
TEST_F (CliTest, RefusedFileEndsWithStatusThreeInUpdtoolsWords)
{
    auto bytes = enginetest::buildUpdateImage (123, smallBlocks());
    bytes[40] ^= 0x55; // inside the data: the CRC-32 no longer matches
    const auto damaged = folder.getChildFile ("damaged.upd");
    ASSERT_TRUE (damaged.replaceWithData (bytes.data(), bytes.size()));
    VC controller (talkingController());

    // Two refused files: a damaged one and one that does not exist.
    for (const auto& path : { damaged.getFullPathName().toStdString(), folder.getChildFile ("missing.upd").getFullPathName().toStdString() })
    {
        SCOPED_TRACE (path);
        std::ostringstream verifyOut, verifyErr;
        // updtool's verify must refuse the same file, and its error text must appear word for word
        // in the command's errors.
        ASSERT_NE (updtool::run ({ "verify", path }, verifyOut, verifyErr), 0);

        const auto o = run ({ "--yes", "--file", path });

        EXPECT_EQ (o.code, vrqupdate::exitFileRefused);
        EXPECT_NE (o.err.find (verifyErr.str()), std::string::npos) << o.err << " / " << verifyErr.str();
        // The file is checked before anything is sent to the controller.
        EXPECT_EQ (controller.countReceived(), 0);
    }

    // Without --file the default file is looked for (absent here).
    EXPECT_EQ (run ({ "--yes" }).code, vrqupdate::exitFileRefused);
}

TEST_F (CliTest, NoControllerEndsWithStatusFour)
{
    const auto path = writeFile (123, smallBlocks());

    // No virtual controller exists in this part of the test.
    const auto o = run ({ "--yes", "--file", path });
    EXPECT_EQ (o.code, vrqupdate::exitNoController);
    EXPECT_NE (o.err.find ("Your VRQ-4700PZW is not connected."), std::string::npos) << o.err;

    // --list with no controller also gives status 4.
    EXPECT_EQ (run ({ "--list" }).code, vrqupdate::exitNoController);

    VC other (talkingController(), at (0x100));
    // A controller exists, but --device names a node that is not one of its nodes.
    const auto wrongNode = run ({ "--yes", "--file", path, "--device", "/dev/hidraw99" });
    EXPECT_EQ (wrongNode.code, vrqupdate::exitNoController) << wrongNode.err;
    EXPECT_EQ (other.countReceived(), 0);
}

TEST_F (CliTest, WaitTakesAControllerThatArrivesLater)
{
    const auto blocks = smallBlocks();
    const auto path = writeFile (123, blocks);
    // The last argument leaves the controller unplugged; the thread plugs it in after 600 ms, well
    // within the 10 s wait.
    VC controller (talkingController(), at (0x00100000), false);

    std::thread plugLater ([&controller] {
        std::this_thread::sleep_for (std::chrono::milliseconds (600));
        controller.plug();
    });

    const auto o = run ({ "--yes", "--wait", "10", "--file", path });
    // Joined before the checks, so the thread has ended whatever the outcome.
    plugLater.join();

    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.out << o.err;
    EXPECT_NE (o.out.find ("Waiting up to 10 s"), std::string::npos);
    std::string why;
    EXPECT_TRUE (receivedAsSent (controller, blocks, why)) << why;

    // A wait that runs out is "no controller".
    controller.unplug();
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (run ({ "--yes", "--wait", "1", "--file", path }).code, vrqupdate::exitNoController);
    // At least 900 ms passed, so the command waited out the 1 s before it gave up.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - t0, 900.0);
}

TEST_F (CliTest, ListShowsEveryControllerAndDeviceChoosesOne)
{
    // Made in reverse order of location; the list still starts at the lower location.
    VC second (talkingController(), at (0x00200000, 0x0110));
    VC first (talkingController(), at (0x00100000, 0x0105));
    VC::Identity foreign = at (0x00050000);
    foreign.productId = 0x0777;
    // A different product ID: the list must leave it out.
    VC notOurs (talkingController(), foreign);

    const auto text = run ({ "--list" });
    EXPECT_EQ (text.code, vrqupdate::exitDone);
    const auto lines = linesOf (text.out);
    // Two lines: the foreign controller is not listed.
    ASSERT_EQ (lines.size(), 2u) << text.out;
    EXPECT_NE (lines[0].find ("sim-00100000"), std::string::npos);
    EXPECT_NE (lines[0].find ("firmware 1.05"), std::string::npos);
    EXPECT_NE (lines[1].find ("sim-00200000"), std::string::npos);
    EXPECT_NE (lines[1].find ("firmware 1.10"), std::string::npos);

    const auto json = run ({ "--list", "--json" });
    const auto parsed = juce::JSON::parse (juce::String (json.out));
    const auto* list = parsed["controllers"].getArray();
    ASSERT_NE (list, nullptr) << json.out;
    ASSERT_EQ (list->size(), 2);
    EXPECT_EQ ((*list)[0]["version"].toString(), "1.05");
    EXPECT_EQ ((*list)[1]["location"].toString(), "sim-00200000");
    // The fixture's process can open each node it lists, so no line says "no access".
    EXPECT_TRUE ((bool) (*list)[0]["access"]) << json.out;
    EXPECT_EQ (text.out.find ("no access"), std::string::npos);
    // The node of the second entry, at 0x00200000, taken as --list gives it.
    const auto secondNode = (*list)[1]["node"].toString().toStdString();

    // --device takes the second one; the first is never written to.
    const auto blocks = smallBlocks();
    const auto path = writeFile (123, blocks);
    // Selected by node.
    const auto o = run ({ "--yes", "--file", path, "--device", secondNode });
    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.err;
    std::string why;
    EXPECT_TRUE (receivedAsSent (second, blocks, why)) << why;
    EXPECT_EQ (first.countReceived(), 0);
    EXPECT_EQ (notOurs.countReceived(), 0);

    // So does its USB port, as --list shows it; a port with nothing on it is
    // no controller.
    second.clearLog();
    const auto byPort = run ({ "--yes", "--json", "--file", path, "--device", "usb:sim-00200000" });
    EXPECT_EQ (byPort.code, vrqupdate::exitDone) << byPort.err;
    // The JSON names the controller that was chosen by its port.
    EXPECT_EQ (juce::JSON::parse (juce::String (byPort.out))["controller"]["location"].toString(), "sim-00200000") << byPort.out;
    EXPECT_TRUE (receivedAsSent (second, blocks, why)) << why;
    EXPECT_EQ (first.countReceived(), 0);

    // A port with no controller on it.
    const auto nothingThere = run ({ "--yes", "--file", path, "--device", "usb:sim-00900000" });
    EXPECT_EQ (nothingThere.code, vrqupdate::exitNoController) << nothingThere.err;
    EXPECT_NE (nothingThere.err.find ("no VRQ-4700PZW at USB sim-00900000"), std::string::npos) << nothingThere.err;
    EXPECT_EQ (first.countReceived(), 0);
}

TEST_F (CliTest, SameOrNewerVersionChangesNothingUnlessForced)
{
    const auto blocks = smallBlocks();
    const auto path = writeFile (123, blocks);

    // 0x0123 equals the file's 1.23; 0x0200 is newer.
    for (const uint16_t release : { (uint16_t) 0x0123, (uint16_t) 0x0200 })
    {
        SCOPED_TRACE (release);
        VC controller (talkingController(), at (0x00100000, release));
        const auto o = run ({ "--yes", "--json", "--file", path });
        // Up to date counts as success, status 0, with nothing sent.
        EXPECT_EQ (o.code, vrqupdate::exitDone);
        EXPECT_NE (o.out.find ("\"result\": \"up-to-date\""), std::string::npos) << o.out;
        EXPECT_NE (o.err.find ("nothing to do"), std::string::npos) << o.err;
        EXPECT_EQ (controller.countReceived(), 0);
    }

    VC controller (talkingController(), at (0x00100000, 0x0123));
    // --force sends the same version anyway.
    const auto forced = run ({ "--yes", "--force", "--file", path });
    EXPECT_EQ (forced.code, vrqupdate::exitDone) << forced.err;
    std::string why;
    EXPECT_TRUE (receivedAsSent (controller, blocks, why)) << why;
}

TEST_F (CliTest, ConfirmationIsAskedOnATerminalAndNeverWaitedForWithoutOne)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    // No terminal, no --yes: refused at once.
    inIsTerminal = false;
    // No terminal and no --yes: the command must not wait for an answer that cannot come.
    const auto refused = run ({ "--file", path });
    EXPECT_EQ (refused.code, vrqupdate::exitUsage);
    EXPECT_NE (refused.err.find ("--yes"), std::string::npos);
    EXPECT_EQ (controller.countReceived(), 0);

    // A terminal (a pipe stands in for it): "n" declines, "y" updates.
    for (const auto& [answer, expected] : std::vector<std::pair<std::string, int>> { { "n\n", 1 }, { "\n", 1 }, { "y\n", 0 } })
    {
        SCOPED_TRACE (answer);
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        // The whole answer is in the pipe before the run starts.
        ASSERT_EQ (::write (fds[1], answer.data(), answer.size()), (ssize_t) answer.size());
        inIsTerminal = true;
        inFd = fds[0];

        const auto o = run ({ "--file", path });
        ::close (fds[0]);
        ::close (fds[1]);

        EXPECT_EQ (o.code, expected) << o.err;
        // The question names both versions, from the controller and from the file.
        EXPECT_NE (o.err.find ("Update the VRQ-4700PZW from firmware 1.00 to 1.23? [y/N]"), std::string::npos) << o.err;
    }
}

TEST_F (CliTest, QuitDuringTheDataStopsTheUpdateAsAFailure)
{
    const auto path = writeFile (123, smallBlocks());
    auto b = talkingController();
    // Answers come a little late, so the quit check lands among the data pieces.
    b.answerDelayMs = 2;
    VC controller (b);

    // The command polls this; it becomes true once the controller has received three data pieces.
    quitRequested = [&controller] { return controller.countReceived (VC::comDataSend) >= 3; };
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    const auto o = run ({ "--yes", "--file", path });

    EXPECT_EQ (o.code, vrqupdate::exitFailed);
    EXPECT_NE (o.err.find ("stopped before it was complete"), std::string::npos) << o.err;
    EXPECT_NE (o.err.find ("Run vrq-update again"), std::string::npos) << o.err;
    // The controller's firmware is left incomplete.
    EXPECT_FALSE (controller.isFirmwareComplete());
    // The run ends well under 10 s: the quit stops it instead of letting it wait out its timeouts.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - t0, 10000.0);
}

//==============================================================================
TEST_F (CliTest, TraceHoldsEveryReportByteForByte)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());
    const auto trace = folder.getChildFile ("trace.txt");
    const auto log = folder.getChildFile ("log.txt");

    const auto o = run ({ "--yes", "--file", path, "--trace", trace.getFullPathName().toStdString(), "--log", log.getFullPathName().toStdString() });
    ASSERT_EQ (o.code, vrqupdate::exitDone) << o.err << log.loadFileAsString() << trace.loadFileAsString();

    std::vector<std::string> outLines, inLines;

    for (const auto& line : linesOf (trace.loadFileAsString().toStdString()))
    {
        // Each line begins with a timestamp up to the first space, which must end in 'Z'.
        const auto space = line.find (' ');
        ASSERT_NE (space, std::string::npos) << line;
        ASSERT_EQ (line[space - 1], 'Z') << line; // the UTC timestamp comes first
        const auto rest = line.substr (space + 1);

        // rfind with position 0 is a prefix test; substr(3) and substr(2) keep the space before
        // the bytes, as hexOf writes it.
        if (rest.rfind ("out ", 0) == 0)
            outLines.push_back (rest.substr (3));
        else if (rest.rfind ("in ", 0) == 0)
            inLines.push_back (rest.substr (2));
        else
            ADD_FAILURE() << line;
    }

    const auto received = controller.getReceived();
    // Every report the controller received is traced once, in the same order and byte for byte.
    ASSERT_EQ (outLines.size(), received.size());

    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ (outLines[i], hexOf (received[i])) << "report " << i;

    // Every report the controller sent while the command held it was read,
    // in order: its own reports from before the node was opened, and after
    // the command let go of it, are not.
    // The controller's own reports can be alike, so the traced run is
    // looked for at every place it could start.
    const auto sent = controller.getSent();
    ASSERT_FALSE (inLines.empty());
    ASSERT_LE (inLines.size(), sent.size());

    // True if the traced input reports equal the controller's sent reports from start onwards.
    auto tracedFrom = [&] (size_t start) {
        for (size_t i = 0; i < inLines.size(); ++i)
            if (inLines[i] != hexOf (sent[start + i]))
                return false;

        return true;
    };

    size_t first = 0;

    // Slides the start along until the traced run matches. If none matches, first ends past the
    // last place a run could start.
    while (first + inLines.size() <= sent.size() && ! tracedFrom (first))
        ++first;

    ASSERT_LE (first + inLines.size(), sent.size()) << "the traced input reports are no run of the reports sent";

    // Every answer of the update is among them.
    for (size_t i = first + inLines.size(); i < sent.size(); ++i)
        EXPECT_EQ (sent[i][0], 0x01) << "an answer was not traced: report " << i;

    // The log: the status machine and the engine's messages, timestamped.
    const auto logText = log.loadFileAsString().toStdString();
    // Each log line's timestamp ends in Z, just before the source and the message.
    EXPECT_NE (logText.find ("Z status: READY -> UPDATING\n"), std::string::npos) << logText.substr (0, 400);
    EXPECT_NE (logText.find ("Z status: UPDATING -> COMPLETE\n"), std::string::npos);
    EXPECT_NE (logText.find ("Z engine: succeeded to change to Update mode.\n"), std::string::npos);
    // The "@" is followed by more text on the same line, so only this prefix is matched.
    EXPECT_NE (logText.find ("engine: send HID_UPDATE_COM_START. @"), std::string::npos);

    // Nothing stays installed after the run.
    EXPECT_FALSE (diagnostics::logIsOpen());
}

TEST_F (CliTest, UnwritableDiagnosticFileOrBadArgumentsEndWithStatusTwo)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());
    // A file in folders that do not exist, so it cannot be created.
    const auto noFolder = folder.getChildFile ("no/such/folder/file.txt").getFullPathName().toStdString();

    // Six cases: two diagnostic files that cannot be written, --file without a value, a wait that
    // is no number, a value given to a flag, and an unknown option.
    for (const auto& args : std::vector<std::vector<std::string>> {
             { "--yes", "--file", path, "--log", noFolder },
             { "--yes", "--file", path, "--trace", noFolder },
             { "--yes", "--file" },
             { "--wait", "soon" },
             { "--list=yes" },
             { "--frobnicate" } })
    {
        // The last argument labels each case.
        SCOPED_TRACE (args.back());
        const auto o = run (args);
        EXPECT_EQ (o.code, vrqupdate::exitUsage);
        EXPECT_FALSE (o.err.empty());
    }

    // No case sent anything, not even the ones with a valid update file.
    EXPECT_EQ (controller.countReceived(), 0);

    const auto help = run ({ "--help" });
    // Help is a success, status 0.
    EXPECT_EQ (help.code, vrqupdate::exitDone);

    // Help must mention each option and the exit status table, including the rows for statuses 5
    // and 6.
    for (const auto* word : { "--file", "--wait", "--list", "--device", "--json", "--yes", "--force", "--log", "--trace", "--doctor", "Exit status", "  5  ", "  6  " })
        EXPECT_NE (help.out.find (word), std::string::npos) << word;
}
