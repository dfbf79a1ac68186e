/*
    vrq-update --doctor in-process against the simulated bus: its verdict and
    exit status for each thing that stands in the way of an update, in text
    and JSON, and that it sends nothing to a controller; the udev rule that
    udev actually reads (masked, overridden), and that it changes nothing.
*/
#include "CliFixture.h"

#include "DeviceAccess.h"
#include "Doctor.h"
#include "SimHidBus.h"
#include "TestFolders.h"

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;
using VC = VirtualController;

namespace
{
    /** Every entry below dir with its kind, size and link target. */
    std::string listing (const std::string& dir)
    {
        // The doctor's promise to change nothing is checked by comparing this text before and
        // after it runs. Any entry that is added, removed, resized, given a new mode or pointed
        // elsewhere changes the string.
        std::string text;

        // The search is recursive and does not follow symlinks. A link to /dev/null, or to a path
        // that does not exist, is listed as the link itself and not as its target.
        for (const auto& entry : juce::File (dir).findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        {
            const auto path = entry.getFullPathName().toStdString();
            // lstat reports the link's own mode and size. If it fails, the struct stays zeroed and
            // the entry is still listed, with 0 0.
            struct stat info = {};
            ::lstat (path.c_str(), &info);
            // readlink writes no terminator. The zeroed buffer, filled with at most 511 bytes,
            // always keeps one. For an entry that is not a link, readlink fails and the target
            // stays empty.
            char target[512] = {};
            (void) ! ::readlink (path.c_str(), target, sizeof (target) - 1);
            // Each entry gives one line: path, mode, size and link target.
            text += path + " " + std::to_string (info.st_mode) + " " + std::to_string (info.st_size) + " " + target + "\n";
        }

        return text;
    }

    /** Another updater: a descriptor of its own on the controller's node,
        holding the node's update lock. */
    struct OtherUpdater
    {
        // locked stays false if the open fails or lockNode returns nonzero. The test asserts on it
        // before relying on the lock.
        explicit OtherUpdater (int deviceId)
            : id (deviceId), fd (SimHidBus::getInstance().openHostEnd (deviceId))
        {
            locked = fd >= 0 && SimHidBus::getInstance().lockNode (id, fd) == 0;
        }

        // The object lives for one loop iteration, so the lock is released and the descriptor
        // closed before the next case starts.
        ~OtherUpdater()
        {
            SimHidBus::getInstance().unlockNode (id, fd);
            ::close (fd);
        }

        int id, fd;
        bool locked = false;
    };
}

TEST_F (CliTest, TheDoctorSaysWhatStandsInTheWayOfAnUpdate)
{
    // The file is written with 123, which the ready case expects to appear as "version 1.23".
    const auto good = writeFile (123, smallBlocks());
    // This is a path inside the test folder that nothing ever writes.
    const auto missing = folder.getChildFile ("missing.upd").getFullPathName().toStdString();

    // Each case takes away at most one thing an update needs, and names the exit status and the
    // text of the check that must report it.
    struct Case
    {
        const char* name;
        bool goodFile, controllerAttached, otherUpdater;
        int code;
        const char* problem; // the check that says it, or null
    };

    // The case with another updater also needs an attached controller, because OtherUpdater is
    // built from that controller's device id.
    const Case cases[] = {
        { "ready", true, true, false, vrqupdate::exitDone, nullptr },
        { "no update file", false, true, false, vrqupdate::exitFileRefused, "problem: update file: " },
        { "no controller", true, false, false, vrqupdate::exitNoController, "problem: controller: " },
        { "another updater", true, true, true, vrqupdate::exitBusy, "problem: other updater: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The controller is declared inside the loop, so it detaches at the end of each iteration
        // and the "no controller" case sees none.
        std::unique_ptr<VC> controller;

        if (c.controllerAttached)
            controller = std::make_unique<VC> (talkingController());

        std::unique_ptr<OtherUpdater> other;

        if (c.otherUpdater)
        {
            other = std::make_unique<OtherUpdater> (controller->getDeviceId());
            ASSERT_TRUE (other->locked);
        }

        const auto file = c.goodFile ? good : missing;
        // Text mode runs first. The same inputs are run again below with --json, and both runs
        // must give the same exit status.
        const auto text = run ({ "--doctor", "--file", file });
        EXPECT_EQ (text.code, c.code) << text.out << text.err;

        // A failing case must print the line of the check that failed, a fix line and the negative
        // verdict.
        if (c.problem != nullptr)
        {
            EXPECT_NE (text.out.find (c.problem), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("fix: "), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("verdict: no update can run now"), std::string::npos) << text.out;
        }
        else
        {
            // The padding after "ok:" lines it up with "problem:", so the whole line is matched,
            // including the path and the version.
            EXPECT_NE (text.out.find ("ok:      update file: " + good + ": ok: version 1.23"), std::string::npos) << text.out;
            EXPECT_NE (text.out.find ("verdict: an update can run now"), std::string::npos) << text.out;
        }

        const auto json = run ({ "--doctor", "--json", "--file", file });
        EXPECT_EQ (json.code, c.code);
        const auto parsed = juce::JSON::parse (juce::String (json.out));
        // The JSON field ready is true exactly when the exit status is exitDone.
        EXPECT_EQ ((bool) parsed["ready"], c.code == vrqupdate::exitDone) << json.out;
        EXPECT_EQ ((int) parsed["exitStatus"], c.code) << json.out;
        ASSERT_NE (parsed["checks"].getArray(), nullptr) << json.out;
        // The controllers array lists the attached controller even when another check fails, and
        // is empty only when none is attached.
        EXPECT_EQ (parsed["controllers"].size(), c.controllerAttached ? 1 : 0) << json.out;

        if (controller != nullptr)
        {
            // The count is taken after both runs, so neither the text run nor the JSON run may
            // send anything to the controller.
            EXPECT_EQ (controller->countReceived(), 0) << "the doctor sends nothing";
        }
    }
}

TEST_F (CliTest, TheDoctorReportsTheRuleThatUdevReadsMaskedOrOverridden)
{
    const auto good = writeFile (123, smallBlocks());
    const auto base = folder.getChildFile ("udev").getFullPathName().toStdString();
    // The three folders stand for the rule directories that runDoctor is given, in the order set
    // at setup.ruleDirs.
    const std::string etc = base + "/etc", run = base + "/run", lib = base + "/lib";
    const std::string name = deviceaccess::udevRuleName;

    char ids[32];
    // The ids are written as four-digit uppercase hex after the bus type, so this rule names the
    // controller. otherRule uses different ids and does not name it.
    std::snprintf (ids, sizeof (ids), "0003:%04X:%04X.*", (unsigned) VRQ_USB_VENDOR_ID, (unsigned) VRQ_USB_PRODUCT_ID);
    const auto rule = std::string ("KERNEL==\"hidraw*\", SUBSYSTEMS==\"hid\", KERNELS==\"") + ids + "\", MODE=\"0660\", TAG+=\"uaccess\"\n";
    const std::string otherRule = "KERNEL==\"hidraw*\", SUBSYSTEMS==\"hid\", KERNELS==\"0003:046D:C52B.*\", MODE=\"0660\"\n";

    // make builds the rule tree for a case. ok chooses between the "ok:" and "problem:" prefixes,
    // detail is the text after "udev rule: ", and fix must appear on the fix line.
    struct Case
    {
        const char* name;
        std::function<void()> make;
        bool ok;
        std::string detail, fix;
    };

    auto write = [] (const std::string& path, const std::string& text) { ASSERT_TRUE (juce::File (path).replaceWithText (text, false, false, nullptr)); };
    auto link = [] (const std::string& target, const std::string& path) { ASSERT_EQ (::symlink (target.c_str(), path.c_str()), 0); };

    // As the details show, a file of the same name in etc or run is what udev reads instead of the
    // one in lib. It counts as masked when it is an empty file or a link to /dev/null.
    const std::vector<Case> cases {
        { "not installed", [] {}, false, name + " is not installed", "install the vrq-update-program package" },
        { "installed", [&] { write (lib + "/" + name, rule); }, true, "installed: " + lib + "/" + name, "" },
        { "masked with a link to /dev/null", [&] { write (lib + "/" + name, rule); link ("/dev/null", etc + "/" + name); }, false, "masked: udev reads " + etc + "/" + name + " (a link to /dev/null) instead of " + lib + "/" + name, "remove the mask ('sudo rm " + etc + "/" + name + "')" },
        { "masked with an empty file", [&] { write (lib + "/" + name, rule); write (run + "/" + name, ""); }, false, "masked: udev reads " + run + "/" + name + " (an empty file) instead of " + lib + "/" + name, "remove the mask ('sudo rm " + run + "/" + name + "')" },
        { "overridden by a rule for another device", [&] { write (lib + "/" + name, rule); write (etc + "/" + name, otherRule); }, false, "udev reads " + etc + "/" + name + " instead of " + lib + "/" + name + ", which does not name the controller", "so that " + lib + "/" + name + " applies" },
        { "overridden by a copy", [&] { write (lib + "/" + name, rule); write (etc + "/" + name, rule); }, true, "installed: " + etc + "/" + name + " (it overrides " + lib + "/" + name + ")", "" },
        { "a link to nowhere", [&] { write (lib + "/" + name, rule); link (base + "/nowhere", etc + "/" + name); }, false, "udev reads " + etc + "/" + name + " instead of " + lib + "/" + name + ", which cannot be read", "sudo rm " + etc + "/" + name },
    };

    // One controller serves every case, and the final check shows that no case sent it anything.
    VC controller (talkingController());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The tree is removed and made again, so files from the previous case cannot shadow this
        // one.
        testsupport::removeTree (base);

        for (const auto& dir : { etc, run, lib })
            ASSERT_TRUE (juce::File (dir).createDirectory().wasOk());

        c.make();

        const auto before = listing (base);
        vrqupdate::DoctorSetup setup;
        setup.file = good;
        setup.ruleDirs = { etc, run, lib };
        std::ostringstream out;
        // A problem with the udev rule still gives exitDone, so it does not count as something
        // that stops an update.
        EXPECT_EQ (vrqupdate::runDoctor (setup, out), vrqupdate::exitDone) << out.str();

        const auto text = out.str();
        EXPECT_NE (text.find ((c.ok ? "ok:      udev rule: " : "problem: udev rule: ") + c.detail), std::string::npos) << text;

        if (! c.ok)
        {
            // The search starts at the udev rule problem line, so a fix line that belongs to an
            // earlier check cannot match.
            const auto fix = text.find ("fix: ", text.find ("problem: udev rule: "));
            ASSERT_NE (fix, std::string::npos) << text;
            // Only the fix line itself, up to its newline, is searched for the expected fix.
            EXPECT_NE (text.substr (fix, text.find ('\n', fix) - fix).find (c.fix), std::string::npos) << text;
        }

        EXPECT_EQ (listing (base), before) << "the doctor changes nothing";
    }

    EXPECT_EQ (controller.countReceived(), 0);
}
