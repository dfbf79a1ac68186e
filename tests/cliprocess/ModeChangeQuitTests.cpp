/*
    The window program quit in the middle of the mode change, by a signal and
    by losing its display, with a controller that reports on its own every
    5 ms and never answers (the demo's "deaf" controller): every report of
    its own makes the engine send the mode change again, so any report that
    still wakes the transfer after the quit would show as one more mode
    change on the wire.  The program's log and trace go to one file, so the
    order of its lines is the order of the events: from the line that says
    the quit was handled on, at most the one report already on its way may
    follow.
*/
#include "Process.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace clitest;

namespace
{
    class ModeChangeQuit : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            folder = juce::File::createTempFile ("vrq-modechange-quit");
            ASSERT_TRUE (folder.createDirectory().wasOk());
            runtime = folder.getChildFile ("runtime");
            ASSERT_TRUE (runtime.createDirectory().wasOk());
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
        }

        void TearDown() override { testsupport::removeTree (folder); }

        std::map<std::string, std::string> env() const
        {
            return { { "ASAN_OPTIONS", "detect_leaks=0" },
                     { "LANGUAGE", "en" },
                     { "LC_ALL", "en_US.UTF-8" },
                     { "XDG_RUNTIME_DIR", runtime.getFullPathName().toStdString() },
                     { "VRQ_DEMO_SCENARIO", "deaf" } };
        }

        /** Mode-change reports written to the controller before and after
            the line that says the quit was handled (-1 after: no such line). */
        static std::pair<int, int> modeChangesAround (const juce::String& text, const juce::String& handled)
        {
            juce::StringArray lines;
            lines.addLines (text);
            int before = 0, after = -1;

            for (const auto& line : lines)
            {
                if (line.contains (handled))
                    after = 0;
                else if (line.contains ("Z out f4 "))
                    ++(after >= 0 ? after : before);
            }

            return { before, after };
        }

        void expectNothingSentAfter (const juce::File& file, const juce::String& handled)
        {
            const auto text = file.loadFileAsString();
            const auto [before, after] = modeChangesAround (text, handled);
            EXPECT_GT (before, 20) << "the mode change was under way";
            ASSERT_GE (after, 0) << "no line says the quit was handled:\n"
                                 << text.getLastCharacters (3000);
            EXPECT_LE (after, 1) << "mode changes sent after the quit was handled:\n"
                                 << text.getLastCharacters (3000);
            EXPECT_LT (text.indexOf ("HID_UPDATE_COM_START"), 0);
        }

        juce::File folder, runtime;
    };
}

TEST_F (ModeChangeQuit, SignalStopsTheTransferWhereItIsHandled)
{
    const auto file = folder.getChildFile ("log-and-trace.txt");
    Process window ({ "/usr/bin/xvfb-run", "-a", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-quit-in-mode-change.sh", windowDemoPath(), "TERM", file.getFullPathName().toStdString() },
                    env(),
                    folder);

    EXPECT_EQ (window.wait (60000), 0) << window.out() << window.err();
    EXPECT_NE (window.out().find ("exit=0"), std::string::npos) << window.out() << window.err();
    expectTransferEndedWithinTheQuitBound (quitSentNs (window.out()), file.loadFileAsString());
    expectNothingSentAfter (file, "quit by signal 15: the transfer is stopped");
}

TEST_F (ModeChangeQuit, LostDisplayStopsTheTransferWhereItIsNoticed)
{
    const auto file = folder.getChildFile ("log-and-trace.txt");
    Process window ({ "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/with-own-xvfb.sh", "/bin/sh", std::string (VRQ_CLI_TEST_DIR) + "/window-quit-in-mode-change.sh", windowDemoPath(), "XSERVER", file.getFullPathName().toStdString() },
                    env(),
                    folder);

    EXPECT_EQ (window.wait (60000), 0) << window.out() << window.err();
    EXPECT_NE (window.out().find ("exit=1"), std::string::npos) << window.out() << window.err();
    EXPECT_NE (window.err().find ("the connection to the display was lost; stopping"), std::string::npos) << window.err();
    expectNothingSentAfter (file, "the display was lost: the transfer is stopped");
}
