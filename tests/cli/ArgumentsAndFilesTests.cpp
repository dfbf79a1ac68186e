/*
    The command's edges: option values that look like options, JSON for any
    bytes of a path, the size limit of the update file, and the diagnostic
    files (private, never through a link, never a pipe, never another
    user's or a second name of a file, size-limited, shared by two writers).
*/
#include "CliFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "DiagnosticFiles.h"
#include "EngineAccess.h"
#include "MessageLoop.h"
#include "OutsideText.h"
#include "Station.h"
#include "UpdTool.h"
#include "UpdateFileLocation.h"

using namespace clitest;
using VC = VirtualController;

namespace
{
    /** Strict JSON in UTF-8 (RFC 8259), then parsed. */
    bool isUtf8Json (const std::string& text, juce::var& parsed)
    {
        if (! nlohmann::json::accept (text))
            return false;

        return juce::JSON::parse (OutsideText::toString (text), parsed).wasOk();
    }

    mode_t modeOf (const std::string& path)
    {
        struct stat info = {};
        return ::lstat (path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
}

//==============================================================================
TEST_F (CliTest, AnOptionValueThatLooksLikeAnOptionIsRefused)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    for (const auto& args : std::vector<std::vector<std::string>> {
             { "--log", "--yes", "--list" },
             { "--trace", "--json", "--list" },
             { "--file", "--yes" },
             { "--device", "--list" },
             { "--wait", "--yes", "--file", path },
             { "--yes", "--file", path, "--log", "--" } })
    {
        SCOPED_TRACE (args[0] + " " + args[1]);
        const auto o = run (args);
        EXPECT_EQ (o.code, vrqupdate::exitUsage) << o.out << o.err;
        EXPECT_NE (o.err.find (args[args[0] == "--yes" ? 3 : 0] + " needs a value"), std::string::npos) << o.err;
        EXPECT_NE (o.err.find ("=VALUE"), std::string::npos) << o.err;
    }

    EXPECT_EQ (controller.countReceived(), 0);
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("--yes").exists());

    // Written with '=', such a value is taken as it is.
    const auto o = run ({ "--yes", "--file", path, "--device=--no-such-node" });
    EXPECT_EQ (o.code, vrqupdate::exitNoController) << o.err;
    EXPECT_NE (o.err.find ("no VRQ-4700PZW at --no-such-node"), std::string::npos) << o.err;
}

TEST_F (CliTest, ManyControllerOptionsThatCannotGoTogetherAreRefused)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    struct Case
    {
        std::vector<std::string> args;
        std::string said;
    };

    for (const auto& c : std::vector<Case> {
             { { "--all", "--device", "/dev/hidraw0" }, "--all cannot be combined with --device" },
             { { "--station", "--list" }, "--station cannot be combined with --list" },
             { { "--all", "--doctor" }, "--all cannot be combined with --doctor" },
             { { "--all", "--wait", "5" }, "--all cannot be combined with --wait" },
             { { "--station", "--trace", "t.txt" }, "--station cannot be combined with --trace" },
             { { "--all", "--max", "2" }, "--max is for --station" },
             { { "--station", "--max", "0" }, "--max takes a number of controllers from 1 to 100000, not '0'" },
             { { "--station", "--max", "-1" }, "--max takes a number of controllers from 1 to 100000, not '-1'" },
             { { "--station", "--max=2x" }, "--max takes a number of controllers from 1 to 100000, not '2x'" },
             { { "--device", "usb:" }, "--device usb:PORT takes a USB port as --list shows it" },
             { { "--device", "usb:1-1 2" }, "--device usb:PORT takes a USB port as --list shows it" },
             { { "--device", std::string ("usb:1-1\xff", 8) }, "--device usb:PORT takes a USB port as --list shows it" },
             { { "--all=yes" }, "--all takes no value" } })
    {
        SCOPED_TRACE (c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : std::string()));
        auto args = c.args;
        args.insert (args.end(), { "--yes", "--json", "--file", path });
        const auto o = run (args);
        EXPECT_EQ (o.code, vrqupdate::exitUsage) << o.out << o.err;
        EXPECT_NE (o.err.find (c.said), std::string::npos) << o.err;
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (o.out.c_str())).isObject()) << o.out;
    }

    EXPECT_EQ (controller.countReceived(), 0);
}

TEST_F (CliTest, ControlCharactersOfAnArgumentAreShownEscapedOnStderrAndKeptInTheJson)
{
    const auto path = writeFile (123, smallBlocks());
    VC controller (talkingController());

    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string value; // as given
        std::string shown; // on stderr
    };

    for (const auto& c : std::vector<Case> {
             { { "--device", "usb:\x1b[2J" }, vrqupdate::exitUsage, "usb:\x1b[2J", "usb:\\x1B[2J" },
             { { "--device", "/dev/\x1b]0;owned\x07x" }, vrqupdate::exitNoController, "/dev/\x1b]0;owned\x07x", "/dev/\\x1B]0;owned\\x07x" },
             { { "--bogus\r\xc2\x9b" }, vrqupdate::exitUsage, "--bogus\r\xc2\x9b", "--bogus\\x0D\\u009B" } })
    {
        SCOPED_TRACE (c.shown);
        auto args = c.args;
        args.insert (args.end(), { "--yes", "--json", "--file", path });
        const auto o = run (args);
        EXPECT_EQ (o.code, c.code) << o.err;
        EXPECT_NE (o.err.find (c.shown), std::string::npos) << o.err;
        EXPECT_EQ (o.err.find_first_of (std::string ("\x1b\x07\r", 3)), std::string::npos) << o.err;
        EXPECT_EQ (o.err.find ("\xc2\x9b"), std::string::npos) << o.err;

        const auto json = nlohmann::json::parse (o.out, nullptr, false);
        ASSERT_TRUE (json.is_object()) << o.out;
        EXPECT_NE (json.value ("message", "").find (c.value), std::string::npos) << o.out;
    }

    EXPECT_EQ (controller.countReceived(), 0);
}

TEST_F (CliTest, AllAndStationWithJsonEndWithTheirSummaryWhateverEndsThem)
{
    const auto path = writeFile (123, smallBlocks());
    const auto damaged = folder.getChildFile ("damaged.upd");
    ASSERT_TRUE (damaged.replaceWithText ("not an update file"));
    VC controller (talkingController());

    int answer[2] = { -1, -1 };
    ASSERT_EQ (::pipe (answer), 0);
    ASSERT_EQ (::write (answer[1], "n\n", 2), 2);
    ::close (answer[1]);

    struct Case
    {
        std::vector<std::string> args;
        bool onATerminal;
        int code;
    };

    for (const auto& c : std::vector<Case> {
             { { "--all", "--yes", "--file", damaged.getFullPathName().toStdString() }, false, vrqupdate::exitFileRefused },
             { { "--station", "--file", path }, false, vrqupdate::exitUsage }, // no terminal to confirm on
             { { "--all", "--file", path }, true, vrqupdate::exitFailed },     // answered no
             { { "--all", "--yes", "--file", path, "--log", folder.getChildFile ("no/such/log").getFullPathName().toStdString() }, false, vrqupdate::exitUsage },
             { { "--station", "--yes", "--bogus" }, false, vrqupdate::exitUsage } })
    {
        SCOPED_TRACE (c.args[0] + " " + c.args.back());
        inIsTerminal = c.onATerminal;
        inFd = answer[0];
        auto args = c.args;
        args.push_back ("--json");
        const auto o = run (args);
        EXPECT_EQ (o.code, c.code) << o.err;

        std::istringstream lines (o.out);
        std::string line, last;

        while (std::getline (lines, line))
        {
            EXPECT_TRUE (nlohmann::json::parse (line, nullptr, false).is_object()) << line;
            last = line;
        }

        const auto summary = nlohmann::json::parse (last, nullptr, false);
        ASSERT_TRUE (summary.is_object()) << o.out;
        EXPECT_EQ (summary.value ("summary", false), true) << o.out;
        EXPECT_EQ (summary.value ("controllers", -1), 0);
        EXPECT_EQ (summary.value ("exitStatus", -1), c.code);
    }

    ::close (answer[0]);
    EXPECT_EQ (controller.countReceived(), 0);
}

TEST (StationCount, EveryControllerThatIsNotDoneIsCountedByItsOwnClassAndAFailedOneIsExit1)
{
    struct Case
    {
        std::string result;
        int exitCode;
        std::string counted;
        int status;
    };

    for (const auto& c : std::vector<Case> {
             { "complete", 0, "complete", 0 },
             { "up-to-date", 0, "up-to-date", 0 },
             { "complete", 1, "failed", 1 }, // a result its exit status denies
             { "busy", 5, "busy", 5 },
             { "no-access", 6, "no-access", 6 },
             { "failed", 1, "failed", 1 },
             { "interrupted", 1, "failed", 1 },
             { "no-controller", 4, "failed", 1 }, // gone before its process found it
             { "file-refused", 3, "failed", 1 },
             { "usage", 2, "failed", 1 },
             { "", -1, "failed", 1 } }) // ended by a signal, without a result
    {
        SCOPED_TRACE (c.result + " " + std::to_string (c.exitCode));
        const auto counted = vrqupdate::countedAs (c.result, c.exitCode);
        EXPECT_EQ (counted.result, c.counted);
        EXPECT_EQ (counted.exitStatus, c.status);
    }
}

TEST_F (CliTest, JsonIsValidUtf8WhateverTheBytesOfThePath)
{
    const auto bytes = enginetest::buildUpdateImage (123, smallBlocks());
    const auto odd = folder.getFullPathName().toStdString() + "/fw-\xff\xfe-\xc3(-\"q\"-\x01.upd";
    std::ofstream (odd, std::ios::binary).write ((const char*) bytes.data(), (std::streamsize) bytes.size());

    VC controller (talkingController());
    const auto updated = run ({ "--yes", "--json", "--file", odd });
    const auto missing = run ({ "--yes", "--json", "--file", odd + ".missing" });
    ::unlink (odd.c_str());

    struct Row
    {
        const char* name;
        const Outcome& o;
        int code;
    };

    const auto shownName = folder.getFullPathName() + juce::String::fromUTF8 ("/fw-\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd(-\"q\"-\x01.upd");

    for (const auto& row : { Row { "updated", updated, vrqupdate::exitDone }, Row { "refused", missing, vrqupdate::exitFileRefused } })
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (row.o.code, row.code) << row.o.err;
        juce::var parsed;
        ASSERT_TRUE (isUtf8Json (row.o.out, parsed)) << row.o.out;

        // Each invalid sequence stands as U+FFFD; everything else is kept.
        EXPECT_EQ (parsed["file"]["path"].toString(), shownName + (row.code == vrqupdate::exitDone ? "" : ".missing"));
    }
}

TEST_F (CliTest, AFileAboveWhatTheControllerCanBeToldIsRefusedUnread)
{
    // Lengths go to the controller as 24-bit numbers: 16 MiB of blocks and
    // their framing is the most a file can hold.
    const auto big = folder.getChildFile ("big.upd").getFullPathName().toStdString();
    const int fd = ::open (big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 17 << 20), 0); // sparse: nothing is written
    ::close (fd);
    VC controller (talkingController());

    const auto o = run ({ "--yes", "--file", big });
    EXPECT_EQ (o.code, vrqupdate::exitFileRefused);
    EXPECT_NE (o.err.find (big + ": file too large (larger than 16777695 bytes)"), std::string::npos) << o.err;
    EXPECT_EQ (controller.countReceived(), 0);
}

TEST_F (CliTest, OneSizeLimitForTheWindowUpdtoolTheDoctorAndTheUpdate)
{
    // The controller is told every length in 24 bits: blocks of at most
    // 2^24 - 1 bytes in all, in a file of at most 16777695 bytes (the
    // boundary itself is the loader's test).
    TestBlock wraps;
    wraps.data = enginetest::patternData (0xFFFFFF + 1, 1);

    struct Row
    {
        const char* name;
        std::string path;
        std::string verifySays;
    };

    // Larger than any file that can be described: refused unread (sparse, so
    // nothing is written either).
    const auto sparse = folder.getChildFile ("sparse.upd").getFullPathName().toStdString();
    const int fd = ::open (sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 18 << 20), 0);
    ::close (fd);

    const std::vector<Row> rows {
        { "18 MiB file", sparse, sparse + ": file too large (larger than 16777695 bytes)\n" },
        // A well-formed file below the size limit whose one block holds a
        // byte more than the start command can tell: its length would wrap.
        { "one block of 2^24 bytes", writeFile (123, { wraps }, "wraps.upd"), "file too large: its blocks hold more than 16777215 bytes of data (the most the controller can be told), from block 0 on" },
    };

    VC controller (talkingController());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        // The window's loader: the update-file error screen for a refused file.
        {
            const auto path = juce::File (row.path);
            const auto renamed = path.getSiblingFile (updateFileName);
            ASSERT_TRUE (path.moveFileTo (renamed));
            setUpdateFileFolderOverride (renamed.getParentDirectory());
            {
                MainComponent window;
                EXPECT_EQ (EngineAccess::deviceType (window), 0);
            }
            setUpdateFileFolderOverride ({});
            ASSERT_TRUE (renamed.moveFileTo (path));
        }

        // updtool verify names the check.
        std::ostringstream out, err;
        const auto verified = updtool::run ({ "verify", row.path }, out, err);
        EXPECT_EQ (verified, updtool::exitRefused);
        EXPECT_NE ((out.str() + err.str()).find (row.verifySays), std::string::npos) << out.str() << err.str();

        // The doctor: a problem with the update file, exit 3.
        const auto doctor = run ({ "--doctor", "--json", "--file", row.path });
        juce::var parsed;
        ASSERT_TRUE (isUtf8Json (doctor.out, parsed)) << doctor.out;
        EXPECT_FALSE ((bool) parsed["checks"][0]["ok"]) << doctor.out;
        EXPECT_EQ (doctor.code, vrqupdate::exitFileRefused) << doctor.out;

        // The update: refused before anything is sent.
        const auto update = run ({ "--yes", "--file", row.path });
        EXPECT_EQ (update.code, vrqupdate::exitFileRefused) << update.err;
    }

    EXPECT_EQ (controller.countReceived(), 0);
}

//==============================================================================
TEST_F (CliTest, DiagnosticFilesArePrivateRegularFilesNeverFollowedNorWaitedFor)
{
    const auto path = writeFile (123, smallBlocks());
    const auto dir = folder.getFullPathName().toStdString();

    // A named pipe, with and without a reader, a link (to a file that must
    // stay untouched, and to nowhere), a folder, a device.
    const auto fifo = dir + "/fifo";
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);
    const auto target = dir + "/target.txt";
    ASSERT_TRUE (juce::File (target).replaceWithText ("keep"));
    const auto link = dir + "/link.txt";
    ASSERT_EQ (::symlink (target.c_str(), link.c_str()), 0);
    const auto dangling = dir + "/dangling.txt";
    ASSERT_EQ (::symlink ((dir + "/made-through-link.txt").c_str(), dangling.c_str()), 0);

    struct Row
    {
        std::string path;
        std::string why;
        bool reader = false;
    };

    const std::vector<Row> rows {
        { fifo, "not a regular file" },
        { fifo, "not a regular file", true },
        { link, "a symbolic link, which is not followed" },
        { dangling, "a symbolic link, which is not followed" },
        { dir, std::strerror (EISDIR) },
        { "/dev/null", "not a regular file" },
    };

    for (const auto& row : rows)
    {
        for (const char* option : { "--log", "--trace" })
        {
            SCOPED_TRACE (std::string (option) + " " + row.path + (row.reader ? " (with a reader)" : ""));
            const int reader = row.reader ? ::open (row.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            const auto t0 = juce::Time::getMillisecondCounterHiRes();

            const auto o = run ({ "--yes", "--file", path, option, row.path });

            EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - t0, 5000.0) << "never waits";
            EXPECT_EQ (o.code, vrqupdate::exitUsage);
            EXPECT_NE (o.err.find ("cannot write to " + row.path + ": " + row.why), std::string::npos) << o.err;

            if (reader >= 0)
                ::close (reader);
        }
    }

    EXPECT_EQ (juce::File (target).loadFileAsString(), "keep");
    EXPECT_FALSE (juce::File (dir + "/made-through-link.txt").exists());

    // A new file is its owner's alone, whatever the umask lets through.
    const auto oldMask = ::umask (0);
    VC controller (talkingController());
    const auto log = dir + "/log.txt", trace = dir + "/trace.txt";
    const auto o = run ({ "--yes", "--file", path, "--log", log, "--trace", trace });
    ::umask (oldMask);
    EXPECT_EQ (o.code, vrqupdate::exitDone) << o.err;
    EXPECT_EQ (modeOf (log), 0600u);
    EXPECT_EQ (modeOf (trace), 0600u);
}

TEST_F (CliTest, ADiagnosticFileAtItsSizeLimitMovesAsideKeepingOnePrevious)
{
    const auto path = writeFile (123, smallBlocks());
    const auto trace = folder.getChildFile ("trace.txt");
    const auto previous = folder.getChildFile ("trace.txt.1");
    ASSERT_TRUE (previous.replaceWithText ("an older trace\n"));
    ASSERT_TRUE (trace.replaceWithText ("from an earlier run\n"));

    // FILE.1 that cannot be replaced (a folder): nothing is lost, the file
    // grows on.
    const auto stuck = folder.getChildFile ("stuck.txt");
    ASSERT_TRUE (folder.getChildFile ("stuck.txt.1").createDirectory().wasOk());

    constexpr uint64_t limit = 2000;
    diagnostics::setSizeLimit (limit);
    VC controller (talkingController());
    const auto o = run ({ "--yes", "--file", path, "--trace", trace.getFullPathName().toStdString(), "--log", stuck.getFullPathName().toStdString() });
    diagnostics::setSizeLimit (0);
    ASSERT_EQ (o.code, vrqupdate::exitDone) << o.err;
    EXPECT_GT ((uint64_t) stuck.getSize(), limit);
    EXPECT_GE (stuck.loadFileAsString().indexOf ("status: READY -> UPDATING"), 0) << "the first lines are kept";
    EXPECT_GE (stuck.loadFileAsString().indexOf ("status: UPDATING -> COMPLETE"), 0);

    // Several times the limit went through: two files are left, each within it,
    // and the newest lines are in the current one.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false, "trace.txt*").size(), 2);

    for (const auto& f : { trace, previous })
    {
        SCOPED_TRACE (f.getFileName());
        EXPECT_LE ((uint64_t) f.getSize(), limit);
        EXPECT_GT (f.getSize(), 0);
        EXPECT_EQ (f.loadFileAsString().indexOf ("earlier"), -1);
        EXPECT_EQ (f.loadFileAsString().indexOf ("older"), -1);
        EXPECT_EQ (modeOf (f.getFullPathName().toStdString()), 0600u);
    }

    const auto last = controller.getReceived().back();
    char lastByte[8];
    std::snprintf (lastByte, sizeof (lastByte), "%02x", (unsigned) last[0]);
    EXPECT_GE (trace.loadFileAsString().indexOf ("Z out " + juce::String (lastByte)), 0);
}

//==============================================================================
namespace
{
    constexpr uid_t otherUser = 65534;

    std::string contentOf (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        return std::string (std::istreambuf_iterator<char> (in), {});
    }

    /** A file that another user made first, open to everybody (as in /tmp
        with fs.protected_regular=0).  Needs root; false without. */
    bool makeOthersFile (const std::string& path, const std::string& content)
    {
        std::ofstream (path) << content;
        return ::geteuid() == 0 && ::chown (path.c_str(), otherUser, otherUser) == 0 && ::chmod (path.c_str(), 0666) == 0;
    }
}

TEST_F (CliTest, ADiagnosticFileOfAnotherUserOrWithASecondNameIsRefused)
{
    const auto path = writeFile (123, smallBlocks());
    const auto dir = folder.getFullPathName().toStdString();

    // A file of ours with a second name: its lines would be found there too.
    const auto linked = dir + "/linked.txt", secondName = dir + "/second-name.txt";
    std::ofstream (linked) << "keep\n";
    ASSERT_EQ (::link (linked.c_str(), secondName.c_str()), 0);

    struct Row
    {
        std::string path, why;
    };

    std::vector<Row> rows { { linked, "it has 2 links (hard links)" } };

    // CI runs as root, and so makes the other user's file.
    const auto theirs = dir + "/theirs.txt";

    if (makeOthersFile (theirs, "keep\n"))
        rows.push_back ({ theirs, "it belongs to another user (uid 65534)" });

    EXPECT_TRUE (::geteuid() != 0 || rows.size() == 2);

    for (const auto& row : rows)
    {
        for (const char* option : { "--log", "--trace" })
        {
            SCOPED_TRACE (std::string (option) + " " + row.path);
            VC controller (talkingController());
            const auto o = run ({ "--yes", "--file", path, option, row.path });
            EXPECT_EQ (o.code, vrqupdate::exitUsage);
            EXPECT_NE (o.err.find ("cannot write to " + row.path + ": " + row.why), std::string::npos) << o.err;
            EXPECT_EQ (controller.countReceived(), 0) << "nothing is sent without the file asked for";
        }

        // The window program's way in: it runs on without the file.
        std::string error;
        EXPECT_FALSE (diagnostics::openLog (row.path, true, error));
        EXPECT_NE (error.find (row.why), std::string::npos) << error;
        EXPECT_FALSE (diagnostics::logIsOpen());
        EXPECT_FALSE (diagnostics::openTrace (row.path, error));
        EXPECT_EQ (contentOf (row.path), "keep\n");
    }
}

TEST_F (CliTest, TheMoveAsideNeverReplacesAnotherUsersFile)
{
    const auto path = writeFile (123, smallBlocks());
    const auto trace = folder.getChildFile ("trace.txt").getFullPathName().toStdString();
    const auto older = trace + ".1";
    ASSERT_TRUE (makeOthersFile (older, "theirs\n")) << "needs root, as in CI, to act as another user";

    constexpr uint64_t limit = 2000;
    diagnostics::setSizeLimit (limit);
    VC controller (talkingController());
    const auto o = run ({ "--yes", "--file", path, "--trace", trace });
    diagnostics::setSizeLimit (0);
    ASSERT_EQ (o.code, vrqupdate::exitDone) << o.err;

    // Left as it was; the trace keeps everything and grows on.
    struct stat info = {};
    ASSERT_EQ (::lstat (older.c_str(), &info), 0);
    EXPECT_EQ (info.st_uid, otherUser);
    EXPECT_EQ (contentOf (older), "theirs\n");
    EXPECT_GT (juce::File (trace).getSize(), (int64_t) limit);
    EXPECT_NE (contentOf (trace).find ("Z out "), std::string::npos);
}

TEST_F (CliTest, TwoWritersOfOneFileLoseNoLineWhenItMovesAside)
{
    // The log named as the trace: two writers of one path, the trace's
    // lines many times the limit, the log's few.  Each move aside must leave
    // no writer behind in a file that a later move replaces.
    enginetest::TestBlock app;
    app.data = enginetest::patternData (12000, 5);
    app.id = 0x0200;
    const auto path = writeFile (123, { app });
    const auto file = folder.getChildFile ("both.txt").getFullPathName().toStdString();

    constexpr uint64_t limit = 20000;
    diagnostics::setSizeLimit (limit);
    VC controller (talkingController());
    const auto o = run ({ "--yes", "--file", path, "--trace", file, "--log", file });
    diagnostics::setSizeLimit (0);
    ASSERT_EQ (o.code, vrqupdate::exitDone) << o.err;

    const auto kept = contentOf (file + ".1") + contentOf (file);
    EXPECT_NE (kept.find ("status: UPDATING -> COMPLETE"), std::string::npos) << kept;

    // Each report sent is one trace line ("out") and one log line ("send"):
    // the two files kept hold both of every pair, but for one at their start.
    int reports = 0, sends = 0;
    std::istringstream lines (kept);

    for (std::string line; std::getline (lines, line);)
    {
        reports += line.find ("Z out ") != std::string::npos ? 1 : 0;
        sends += line.find (" engine: send ") != std::string::npos ? 1 : 0;
    }

    EXPECT_GT (reports, 20);
    EXPECT_LE (std::abs (reports - sends), 1) << reports << " reports sent, " << sends << " log lines of them";

    const auto last = controller.getReceived().back();
    char lastByte[8];
    std::snprintf (lastByte, sizeof (lastByte), "%02x", (unsigned) last[0]);
    EXPECT_NE (kept.find ("Z out " + std::string (lastByte)), std::string::npos);

    // Two files, both private.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "both.txt*").size(), 2);
    EXPECT_EQ (modeOf (file), 0600u);
    EXPECT_EQ (modeOf (file + ".1"), 0600u);
}
