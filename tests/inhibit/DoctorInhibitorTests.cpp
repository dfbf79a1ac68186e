/*
    vrq-update --doctor's inhibitor line against the mock logind: whether
    this session can hold off shutdown and sleep during an update, in text
    and JSON, with the fix when it cannot; let go at once; bounded in time
    when the bus or logind hang; and no other effect on the verdict.
*/
#include "BusMocks.h"
#include "Doctor.h"
#include "MessageLoop.h"
#include "UpdateInhibitor.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace bustest;

namespace
{
    // Holds one inhibitor check as parsed from either output. exitStatus is filled only for the
    // JSON run, and stays -1 for text.
    struct Line
    {
        bool found = false;
        bool ok = false;
        std::string detail, fix;
        int exitStatus = -1;
    };

    /** The doctor's inhibitor line, from its text output. */
    Line textLine (const std::string& out)
    {
        Line l;
        std::istringstream lines (out);
        std::string line;

        // Scans every line; rfind with position 0 is a prefix test. If several lines match, the
        // last one wins.
        while (std::getline (lines, line))
        {
            for (const auto* lead : { "ok:      inhibitor: ", "problem: inhibitor: " })
            {
                if (line.rfind (lead, 0) == 0)
                {
                    l.found = true;
                    // Only the "ok:" lead starts with 'o'.
                    l.ok = line[0] == 'o';
                    l.detail = line.substr (std::strlen (lead));

                    // For a problem, the next line is taken as the fix if it starts with the fix
                    // lead; 14 is that lead's length, nine spaces plus "fix: ".
                    if (! l.ok && std::getline (lines, line) && line.rfind ("         fix: ", 0) == 0)
                        l.fix = line.substr (14);
                }
            }
        }

        return l;
    }

    /** The same from the JSON output. */
    Line jsonLine (const std::string& out)
    {
        Line l;
        const auto parsed = juce::JSON::parse (juce::String (out));
        // getArray gives null when there is no "checks" array, and the line then stays not found.
        const auto* checks = parsed["checks"].getArray();

        if (checks == nullptr)
            return l;

        for (const auto& check : *checks)
        {
            if (check["check"].toString() != "inhibitor")
                continue;

            l.found = true;
            l.ok = (bool) check["ok"];
            l.detail = check["detail"].toString().toStdString();
            l.fix = check["fix"].toString().toStdString();
        }

        // runDoctor replaces this with the status that the JSON run returned.
        l.exitStatus = (int) parsed["exitStatus"];
        return l;
    }

    struct Run
    {
        Line text, json;
        int textStatus = -1;
        // Covers both doctor runs together.
        double seconds = 0;
    };

    Run runDoctor()
    {
        Run r;
        vrqupdate::DoctorSetup setup;
        // The same update file for each run, so only the inhibitor setup differs between rows.
        setup.file = "/nonexistent/vrq-test/update.upd";
        const auto start = std::chrono::steady_clock::now();

        std::ostringstream text, json;
        r.textStatus = vrqupdate::runDoctor (setup, text);
        // The second run reuses the same setup, with JSON output.
        setup.json = true;
        const int jsonStatus = vrqupdate::runDoctor (setup, json);

        r.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        r.text = textLine (text.str());
        r.json = jsonLine (json.str());
        r.json.exitStatus = jsonStatus;
        return r;
    }

    /** A socket that takes connections and never says a word: a bus that
        hangs. */
    struct SilentBus
    {
        // On any failure path is empty, which the test asserts against.
        SilentBus()
        {
            char pattern[] = "/tmp/vrq-silent-bus-XXXXXX";

            if (::mkdtemp (pattern) == nullptr)
                return;

            folder = pattern;
            path = folder + "/bus";
            fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf (address.sun_path, sizeof (address.sun_path), "%s", path.c_str());

            // It listens but never accepts: the kernel still completes up to 16 connections, so a
            // client connects and then waits for a reply that never comes.
            if (fd < 0 || ::bind (fd, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (fd, 16) != 0)
                path.clear();
        }

        ~SilentBus()
        {
            if (fd >= 0)
                ::close (fd);

            ::unlink ((folder + "/bus").c_str());
            ::rmdir (folder.c_str());
        }

        std::string folder, path;
        int fd = -1;
    };

    class DoctorInhibitorTest : public ::testing::Test
    {
    protected:
        // Restores the defaults: the system bus address back to the private bus, the
        // inactive-session grants, no unanswered kinds, and time limits of 0.
        void TearDown() override
        {
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
            setLogindGranted (inactiveSessionActions());
            setLogindUnanswered ({});
            UpdateInhibitor::setTimeLimitsMs (0, 0);
        }
    };
}

TEST_F (DoctorInhibitorTest, SaysWhetherThisSessionCanHoldOffShutdownAndSleep)
{
    // Made before the rows, because one row captures its path by reference.
    SilentBus silent;
    ASSERT_FALSE (silent.path.empty());

    struct Row
    {
        const char* name;
        std::function<void()> setUp;
        bool ok;
        std::vector<std::string> detail; // each in the detail
        std::vector<std::string> fix;    // each in the fix
    };

    // Expected in the fix whenever logind refuses.
    const auto polkitFix = std::vector<std::string> { "run the update from the active session at the seat", "polkit rule", "org.freedesktop.login1.inhibit-block-shutdown", "org.freedesktop.login1.inhibit-block-sleep" };

    const std::vector<Row> rows {
        { "polkit's default for a session that is not the active one", [] {}, true, { "logind lets this session hold off shutdown and sleep during an update" }, {} },
        { "shutdown refused",
          [] {
        // Drops the first entry, block-shutdown, so only shutdown is refused while sleep is still
        // granted.
        auto granted = inactiveSessionActions();
        granted.erase (granted.begin());
        setLogindGranted (granted);
         },
          false,
          { "shutdown: org.freedesktop.DBus.Error.AccessDenied: Permission denied" },
          polkitFix },
        { "both refused", [] { setLogindGranted ({}); }, false, { "shutdown: org.freedesktop.DBus.Error.AccessDenied", "; sleep: org.freedesktop.DBus.Error.AccessDenied" }, polkitFix },
        { "logind does not answer",
          [] {
        // Both kinds go unanswered under a 300 ms limit, which the detail shows as "0.3 s".
        setLogindUnanswered ({ "shutdown", "sleep" });
        UpdateInhibitor::setTimeLimitsMs (300, 0);
         },
          false,
          { "shutdown: no answer within 0.3 s", "sleep: no answer within 0.3 s" },
          { "systemd-logind" } },
        { "a bus that never answers",
          [&silent] {
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + silent.path).c_str(), 1);
        UpdateInhibitor::setTimeLimitsMs (300, 0);
         },
          false,
          { "shutdown: no answer within 0.3 s" },
          { "systemd-logind" } },
        { "no system bus", [] { ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vrq-test/bus", 1); }, false, { "no system bus (" }, { "make sure nothing shuts this machine down" } },
        };

    // Stays -1 until the first row records its status. Each later row must match it, so the
    // inhibitor setup never changes the doctor's exit status.
    int exitStatus = -1;

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.setUp();
        const auto r = runDoctor();
        // Runs before any ASSERT can end the test, so the next row and later tests start from the
        // defaults.
        TearDown();

        // Well within the program's own limit (logind's 5 s), not sd-bus's
        // 25 s default or its 90 s to authenticate.
        EXPECT_LT (r.seconds, (double) UpdateInhibitor::logindCallMs / 1000.0);

        // The text and JSON outputs must each agree with the row.
        for (const auto* line : { &r.text, &r.json })
        {
            ASSERT_TRUE (line->found);
            EXPECT_EQ (line->ok, row.ok) << line->detail;

            for (const auto& text : row.detail)
                EXPECT_NE (line->detail.find (text), std::string::npos) << text << "\n"
                                                                        << line->detail;

            for (const auto& text : row.fix)
                EXPECT_NE (line->fix.find (text), std::string::npos) << text << "\n"
                                                                     << line->fix;

            // A fix is given exactly when the line is not ok.
            EXPECT_EQ (line->fix.empty(), row.ok) << line->fix;
        }

        // Let go at once, and no say in the verdict.
        EXPECT_TRUE (testsupport::runUntil ([] { return logindInhibitors().empty(); }, 3000));
        // The text run and the JSON run return the same status.
        EXPECT_EQ (r.textStatus, r.json.exitStatus);

        if (exitStatus < 0)
            exitStatus = r.textStatus;

        EXPECT_EQ (r.textStatus, exitStatus);
    }
}
