/*
    The demo controller's state file (VRQ_DEMO_STATE): its line, and the
    files that are never read or replaced (links, pipes, folders, other
    users' files, oversized or foreign contents; an empty file is written).
*/
#include "DemoState.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // TemporaryFile only supplies a unique path; SetUp creates the folder at that path, and
    // TearDown removes it with everything in it.
    struct DemoStateTest : ::testing::Test
    {
        juce::TemporaryFile tempFolder;
        juce::File folder;

        void SetUp() override
        {
            folder = tempFolder.getFile();
            ASSERT_TRUE (folder.createDirectory());
        }

        void TearDown() override { folder.deleteRecursively(); }

        // Full path of a name inside the test folder; the name does not have to exist yet.
        std::string path (const char* name) const { return folder.getChildFile (name).getFullPathName().toStdString(); }

        /** The names in the folder, sorted: no temporary file is left. */
        juce::String names() const
        {
            juce::StringArray found;

            // Links are listed rather than followed, so a link and a dangling link each appear
            // under their own name.
            for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
                found.add (f.getFileName());

            found.sort (false);
            return found.joinIntoString (" ");
        }
    };
}

// The version is counted in hundredths: "1.23" gives 123 and "99.99" gives 9999, while any other
// text, including a second newline, a trailing space or a missing digit, gives -1.
TEST_F (DemoStateTest, OnlyTheExactLineIsAVersion)
{
    const std::vector<std::pair<std::string, int>> cases {
        { "firmware 1.23\n", 123 },
        { "firmware 1.23", 123 },
        { "firmware 0.00\n", 0 },
        { "firmware 99.99\n", 9999 },
        { "", -1 },
        { "firmware\n", -1 },
        { "firmware 1.2\n", -1 },
        { "firmware 1.234\n", -1 },
        { "firmware 100.00\n", -1 },
        { "firmware .23\n", -1 },
        { "firmware 1,23\n", -1 },
        { "firmware -1.23\n", -1 },
        { "firmware 1.23\n\n", -1 },
        { "firmware 1.23 \n", -1 },
        { " firmware 1.23\n", -1 },
        { "firmware 1.2\x80\n", -1 },
        { std::string ("firmware 1.2\0"
                       "3\n",
                       15),
          -1 },
    };

    for (const auto& [text, version] : cases)
        EXPECT_EQ (demostate::parse (text), version) << "'" << text << "'";

    // Round trip across the range 0 to 9999: whatever line lineFor writes, parse must read back as
    // the same number.
    for (const int v : { 0, 5, 100, 123, 1000, 9999 })
        EXPECT_EQ (demostate::parse (demostate::lineFor (v)), v);
}

TEST_F (DemoStateTest, SaveThenLoadKeepsTheVersionAndLeavesNoTemporaryFile)
{
    std::string error;
    const auto state = path ("state");

    EXPECT_EQ (demostate::load (state, error), -1);
    EXPECT_EQ (error, "") << "a missing file is the first run, not a fault";

    ASSERT_TRUE (demostate::save (state, 123, error)) << error;
    EXPECT_EQ (juce::File (state).loadFileAsString(), "firmware 1.23\n");
    EXPECT_EQ (demostate::load (state, error), 123) << error;

    // Replaced whole by the next version.
    ASSERT_TRUE (demostate::save (state, 200, error)) << error;
    EXPECT_EQ (demostate::load (state, error), 200) << error;
    // Only "state" is in the folder, so the second save replaced the file in place and left no
    // temporary file.
    EXPECT_EQ (names(), "state");

    struct stat st
    {
    };
    ASSERT_EQ (::stat (state.c_str(), &st), 0);
    // The saved file can be read and written only by its owner.
    EXPECT_EQ (st.st_mode & 0777, 0600u);

    // -1 and 10000 lie just outside 0 to 9999; both saves must fail and leave the stored 200
    // unchanged.
    for (const int bad : { -1, 10000 })
    {
        EXPECT_FALSE (demostate::save (state, bad, error));
        EXPECT_EQ (demostate::load (state, error), 200) << "a refused version leaves the kept one";
    }
}

TEST_F (DemoStateTest, FilesThatAreNotThisUsersOwnStateAreNeitherReadNorReplaced)
{
    const auto elsewhere = path ("elsewhere");
    ASSERT_TRUE (juce::File (elsewhere).replaceWithText ("firmware 4.56\n", false, false, "\n"));

    const auto link = path ("link");
    ASSERT_EQ (::symlink (elsewhere.c_str(), link.c_str()), 0);

    const auto dangling = path ("dangling");
    ASSERT_EQ (::symlink (path ("nowhere").c_str(), dangling.c_str()), 0);

    const auto fifo = path ("fifo");
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);

    const auto dir = path ("dir");
    ASSERT_TRUE (juce::File (dir).createDirectory());

    const auto large = path ("large");
    // A valid line followed by 100 spaces must count as oversized, and its contents are kept so
    // the test can show they were never rewritten.
    ASSERT_TRUE (juce::File (large).replaceWithText ("firmware 1.23\n" + juce::String::repeatedString (" ", 100)));
    const auto largeText = juce::File (large).loadFileAsString();

    const auto foreign = path ("foreign");
    ASSERT_TRUE (juce::File (foreign).replaceWithText ("[state]\nversion=1.23\n", false, false, "\n"));

    // Nothing kept yet (made by mktemp, say): taken as no state, and written.
    const auto empty = path ("empty");
    // The only replaceable row: an empty regular file owned by the user reads as no state, yet
    // save may write to it.
    ASSERT_TRUE (juce::File (empty).create().wasOk());

    struct Row
    {
        std::string path;
        bool replaceable; // save may put a state there
    };

    std::vector<Row> rows {
        { link, false },
        { dangling, false },
        { fifo, false },
        { dir, false },
        { large, false },
        { foreign, false },
        { empty, true },
    };

    // Another user's file, e.g. planted in a shared folder (needs root to make).
    const auto others = path ("others");
    // Only root can hand a file to another owner, so this row is added only when the test runs as
    // root.
    if (::geteuid() == 0)
    {
        ASSERT_TRUE (juce::File (others).replaceWithText ("firmware 7.89\n", false, false, "\n"));
        ASSERT_EQ (::chown (others.c_str(), 65534, 65534), 0);
        rows.push_back ({ others, false });
    }

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        std::string error;

        // Read as nothing kept (the pipe must not block), with a reason.
        EXPECT_EQ (demostate::load (row.path, error), -1);
        // Every refused file must come with a reason, unlike the missing file earlier, which gave
        // no error.
        EXPECT_NE (error, "");

        if (row.replaceable)
        {
            EXPECT_TRUE (demostate::save (row.path, 123, error)) << error;
            EXPECT_EQ (demostate::load (row.path, error), 123) << error;
        }
        else
        {
            EXPECT_FALSE (demostate::save (row.path, 123, error));
            EXPECT_NE (error, "");
        }
    }

    // Nothing behind a link was written, no one's other data was replaced,
    // and no temporary file is left.
    EXPECT_EQ (juce::File (elsewhere).loadFileAsString(), "firmware 4.56\n");
    EXPECT_EQ (juce::File (foreign).loadFileAsString(), "[state]\nversion=1.23\n");
    EXPECT_EQ (juce::File (large).loadFileAsString(), largeText);
    // The dangling link still points nowhere, so save did not create its target by writing through
    // the link.
    EXPECT_FALSE (juce::File (path ("nowhere")).exists());
    EXPECT_TRUE (juce::File (dir).isDirectory());
    if (::geteuid() == 0)
    {
        EXPECT_EQ (juce::File (others).loadFileAsString(), "firmware 7.89\n");
    }

    // The expected listing has "others" only when the root-only row was added.
    EXPECT_EQ (names(), ::geteuid() == 0 ? "dangling dir elsewhere empty fifo foreign large link others" : "dangling dir elsewhere empty fifo foreign large link");
}

TEST_F (DemoStateTest, AFolderThatCannotBeWrittenKeepsNothingAndSaysWhy)
{
    std::string error;
    // The parent folder does not exist, so save must fail and give a reason rather than create the
    // folder.
    EXPECT_FALSE (demostate::save (path ("missing-folder/state"), 123, error));
    EXPECT_NE (error, "");
}
