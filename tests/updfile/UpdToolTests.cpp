/*
    updtool, run in-process: pack -> verify round trips, the one-line
    verdicts, info on a failing file, bad arguments, and writes that never
    leave a partial file.
*/
#include "UpdFixtures.h"
#include "UpdToolRun.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

using fixtures::Loaded;
using fixtures::ScratchFolder;
using fixtures::run;
using fixtures::writeBytes;

namespace
{
    // Reads the whole file as bytes; a file that cannot be opened leaves the stream failed, so the
    // result is simply empty rather than an error.
    std::vector<uint8_t> readBytes (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        // The extra parentheses around the first iterator make this a vector construction rather
        // than a function declaration.
        return std::vector<uint8_t> ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    }

    size_t lineCount (const std::string& text)
    {
        // Counts newline characters, so one message ending in a single newline counts as 1 and
        // text with no newline counts as 0.
        return (size_t) std::count (text.begin(), text.end(), '\n');
    }

    // Lists the names directly inside the folder, not recursively.
    std::vector<std::string> folderContents (const ScratchFolder& folder)
    {
        std::vector<std::string> names;

        for (const auto& entry : std::filesystem::directory_iterator (folder.path))
            names.push_back (entry.path().filename().string());

        // Sorted so that comparisons against an expected list do not depend on the order the
        // directory iterator happens to return.
        std::sort (names.begin(), names.end());
        return names;
    }
}

// Ten blocks of lengths 0 to 9 add up to 0+1+...+9 = 45 bytes, which is the total that verify
// prints and the loader returns.
TEST (UpdTool, PackThenVerifyScrambledBlocksOfLengthsZeroToNine)
{
    ScratchFolder folder;
    std::vector<std::string> args { "pack", "-o", folder.file ("out.upd"), "--version", "207" };
    std::vector<std::vector<uint8_t>> contents;

    for (int length = 0; length <= 9; ++length)
    {
        std::vector<uint8_t> data ((size_t) length);

        // Each byte is length*16 + position, so block 3 holds 0x30 0x31 0x32 and no two blocks
        // share contents.
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = (uint8_t) (length * 16 + (int) j);

        const auto name = folder.file ("block" + std::to_string (length) + ".bin");
        writeBytes (name, data);
        contents.push_back (data);
        char keyWord[16];
        // The key word is printed as uppercase hex without a prefix; the unsigned product wraps
        // modulo 2^32, so every length gives a different 32-bit word.
        std::snprintf (keyWord, sizeof (keyWord), "%X", 0x9E3779B9u * (unsigned) (length + 1));
        // Ids go in as the decimal strings 10 to 19, and key indexes as 0, 25, ... 225, all under
        // the 256 that the bad-arguments test rejects.
        args.push_back (name + ",id=" + std::to_string (length + 10) + ",send,scramble="
                        + std::to_string (length * 25) + ":" + keyWord);
    }

    const auto packed = run (args);
    ASSERT_EQ (packed.code, 0) << packed.err;
    EXPECT_EQ (packed.err, "");

    const auto verified = run ({ "verify", folder.file ("out.upd") });
    EXPECT_EQ (verified.code, 0) << verified.err;
    // Version 207 is shown as 2.07, and the second line reports that no signature was checked.
    EXPECT_EQ (verified.out, "ok: version 2.07, 10 blocks (10 to send), 45 bytes\nsignature: not checked (this build checks no signature: it trusts no signing key)\n");
    EXPECT_EQ (verified.err, "");

    Loaded loaded;
    loaded.load (readBytes (folder.file ("out.upd")));
    // The load result equals the 45 data bytes, so a short or extra byte anywhere in the packed
    // file would show here.
    ASSERT_EQ (loaded.outcome.result, 45u);

    for (int i = 0; i <= 9; ++i)
    {
        EXPECT_EQ (loaded.dataOf (i), contents[(size_t) i]) << "block " << i;
        EXPECT_TRUE (loaded.blocks[i].isEncrypted);
        EXPECT_EQ (loaded.blocks[i].blockId, (uint32_t) (0x10 + i)); // "1i" read as hex
        EXPECT_EQ (loaded.blocks[i].keyIndex, i * 25);
    }
}

TEST (UpdTool, PackOptionsReachTheFile)
{
    ScratchFolder folder;
    // The test expects the tool to take the whole "a,b.bin" as the file name, with only ",id=BEEF"
    // read as an option.
    writeBytes (folder.file ("a,b.bin"), { 1, 2, 3 });   // a comma in the name
    writeBytes (folder.file ("c.bin"), { 4, 5 });

    const auto packed = run ({ "pack", "--version=5", "--model", "VRQ4700P", "--output=" + folder.file ("x.upd"),
                               folder.file ("a,b.bin") + ",id=BEEF", folder.file ("c.bin") + ",send" });
    ASSERT_EQ (packed.code, 0) << packed.err;

    Loaded loaded;
    loaded.load (readBytes (folder.file ("x.upd")));
    // Three bytes plus two bytes give the result of 5; version 5 is displayed as 0.05 below.
    ASSERT_EQ (loaded.outcome.result, 5u);
    EXPECT_EQ (loaded.info.version, 5);
    EXPECT_EQ (loaded.blocks[0].blockId, 0xBEEFu);
    // Block 0 was given no ",send", so the loader marks it as not an update.
    EXPECT_FALSE (loaded.blocks[0].isUpdate);
    EXPECT_FALSE (loaded.blocks[0].isEncrypted);
    EXPECT_EQ (loaded.blocks[1].blockId, 1u);   // default id: the block's index
    EXPECT_TRUE (loaded.blocks[1].isUpdate);

    EXPECT_EQ (run ({ "verify", folder.file ("x.upd") }).out, "ok: version 0.05, 2 blocks (1 to send), 5 bytes\nsignature: not checked (this build checks no signature: it trusts no signing key)\n");
}

TEST (UpdTool, VerifyNamesTheFirstFailedCheckInOneLine)
{
    struct Failure
    {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        const char* message;
    };

    // Builds the three-block file, applies one change, then by default reseals it so the
    // whole-file CRC-32 still matches and only the intended later check can fail.
    auto changed = [] (std::function<void (std::vector<uint8_t>&)> change, bool reseal = true)
    {
        auto image = fixtures::build (fixtures::threeBlocks());
        change (image);

        if (reseal)
            updtool::resealImage (image);

        return image;
    };

    const std::vector<Failure> failures {
        { "crc32", [&] { return changed ([] (auto& f) { f[30] ^= 1; }, false); }, "whole-file CRC-32 mismatch" },
        { "magic", [&] { return changed ([] (auto& f) { f[0] = 'u'; }); }, "bad magic" },
        { "format", [&] { return changed ([] (auto& f) { f[4] = '1'; }); }, "unknown format version" },
        { "model", [&] { return changed ([] (auto& f) { f[12] = 'X'; }); }, "wrong model code" },
        { "block count", [&] { return changed ([] (auto& f) { f[24] = 17; }); }, "block count 17 is more than 16" },
        { "truncated", [&] { return changed ([] (auto& f) { f[24] = 4; }); }, "truncated: block 3 runs past the end" },
        { "crc16", [&] { return changed ([] (auto& f) { f[fixtures::blockOffset (f, 1) + 24] ^= 1; }); },
          "block 1 CRC-16 mismatch (stored 0x" },
        { "no data", [] { updtool::FileSpec s; s.version = 1; return fixtures::build (s); }, "no data" },
        { "version 0", [] { auto s = fixtures::threeBlocks(); s.version = 0; return fixtures::build (s); }, "version 0" },
    };

    ScratchFolder folder;

    for (const auto& failure : failures)
    {
        SCOPED_TRACE (failure.name);
        const auto path = folder.file ("bad.upd");
        writeBytes (path, failure.make());
        const auto r = run ({ "verify", path });
        EXPECT_EQ (r.code, 1);
        EXPECT_EQ (r.out, "");
        EXPECT_EQ (lineCount (r.err), 1u) << r.err;
        // rfind with a start position of 0 can only match at the beginning, so this checks that
        // the message starts with the path and a colon.
        EXPECT_EQ (r.err.rfind (path + ": ", 0), 0u) << r.err;
        EXPECT_NE (r.err.find (failure.message), std::string::npos) << r.err;
    }

    const auto missing = run ({ "verify", folder.file ("missing.upd") });
    EXPECT_EQ (missing.code, 1);
    EXPECT_NE (missing.err.find ("file unreadable"), std::string::npos) << missing.err;

    const auto folderItself = run ({ "verify", folder.path.string() });
    EXPECT_EQ (folderItself.code, 1);
    // Passing the folder itself must be refused as not a regular file instead of being read.
    EXPECT_NE (folderItself.err.find ("file unreadable: not a regular file"), std::string::npos);

    // A name that would retitle the terminal, colour it and break the line
    // is shown escaped, on its one line.
    const std::string oddName = "e\x1b]0;TITLE\a\x1b[31m\nred.upd";
    const auto odd = folder.file (oddName);
    // The CRC-32 failure is used so that both commands end in an error and print the name.
    writeBytes (odd, failures.front().make());

    for (const auto& command : { "verify", "info" })
    {
        SCOPED_TRACE (command);
        const auto r = run ({ command, odd });
        // Neither a raw escape character nor a bell may reach the output of either command.
        EXPECT_EQ ((r.out + r.err).find_first_of ("\x1b\a"), std::string::npos) << r.out << r.err;
        // Each control byte appears as a backslash, x and two uppercase hex digits, the newline
        // included, keeping the name on one line.
        EXPECT_NE ((r.out + r.err).find ("e\\x1B]0;TITLE\\x07\\x1B[31m\\x0Ared.upd"), std::string::npos) << r.out << r.err;
    }
}

TEST (UpdTool, InfoShowsHeaderBlocksAndVerdictOfAFailingFile)
{
    ScratchFolder folder;
    auto image = fixtures::build (fixtures::threeBlocks());
    image[fixtures::blockOffset (image, 2) + 24] ^= 1;   // block 2's data no longer matches its CRC-16
    // Resealing keeps the whole-file check passing, so the reported failure is block 2's CRC-16.
    updtool::resealImage (image);
    writeBytes (folder.file ("f.upd"), image);

    const auto r = run ({ "info", folder.file ("f.upd") });
    // Info still prints its report but exits 1 because the file is refused.
    EXPECT_EQ (r.code, 1);
    // Labels are padded to a fixed column width, so the test matches the exact spacing.
    EXPECT_NE (r.out.find ("magic           \"UPD \""), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("model code      \"VRQ4700P\""), std::string::npos);
    EXPECT_NE (r.out.find ("version         \"123\" = 1.23"), std::string::npos);
    EXPECT_NE (r.out.find ("block count     3"), std::string::npos);
    EXPECT_NE (r.out.find ("(whole file checks)"), std::string::npos);

    // One row per block; the scrambled one with its key index and word.
    EXPECT_NE (r.out.find ("  1  0x0200  yes   yes          7  0x12345678           5  "), std::string::npos) << r.out;
    // The block 2 row ends with this note at the end of its line.
    EXPECT_NE (r.out.find ("CRC-16 mismatch\n"), std::string::npos);
    EXPECT_NE (r.out.find ("verdict         refused: block 2 CRC-16 mismatch"), std::string::npos);

    // A file too short for a header still gets its size and trailer shown.
    writeBytes (folder.file ("short.upd"), { 'U', 'P', 'D' });
    const auto tiny = run ({ "info", folder.file ("short.upd") });
    EXPECT_EQ (tiny.code, 1);
    EXPECT_NE (tiny.out.find ("header          missing"), std::string::npos) << tiny.out;
    // Even a three-byte file gets a verdict, and the whole-file CRC-32 is the check that fails
    // first.
    EXPECT_NE (tiny.out.find ("refused: whole-file CRC-32 mismatch"), std::string::npos);

    // A good file: exit 0 and the same summary as verify.
    writeBytes (folder.file ("good.upd"), fixtures::build (fixtures::threeBlocks()));
    const auto good = run ({ "info", folder.file ("good.upd") });
    EXPECT_EQ (good.code, 0);
    // The three blocks hold 4 + 5 + 3 = 12 bytes, and two of them are sent.
    EXPECT_NE (good.out.find ("verdict         ok: version 1.23, 3 blocks (2 to send), 12 bytes"), std::string::npos);
}

TEST (UpdTool, BadArgumentsExitTwoWithUsage)
{
    ScratchFolder folder;
    const auto data = folder.file ("d.bin");
    writeBytes (data, { 1 });
    const auto out = folder.file ("o.upd");

    // Seventeen data files, one more than the sixteen blocks a file can hold.
    std::vector<std::string> seventeen { "pack", "-o", out, "--version", "1" };

    for (int i = 0; i < 17; ++i)
        seventeen.push_back (data);

    // In order: no arguments, an unknown command, verify or info without a file, verify with two,
    // pack without -o or --version, versions of four digits, with a letter or negative, a model
    // shorter than eight characters, no data file, an unknown option, an id of five digits or
    // empty, send given twice, key index 256, scramble without a key word, a key word longer than
    // eight hex digits or not hex, an empty file name, and -o with no value.
    const std::vector<std::vector<std::string>> bad {
        {},
        { "frobnicate" },
        { "verify" },
        { "verify", "a", "b" },
        { "info" },
        { "pack", "--version", "1", data },
        { "pack", "-o", out, data },
        { "pack", "-o", out, "--version", "1000", data },
        { "pack", "-o", out, "--version", "12a", data },
        { "pack", "-o", out, "--version", "-1", data },
        { "pack", "-o", out, "--version", "1", "--model", "VRQ4700", data },
        { "pack", "-o", out, "--version", "1" },
        { "pack", "-o", out, "--version", "1", "--colour", data },
        { "pack", "-o", out, "--version", "1", data + ",id=12345" },
        { "pack", "-o", out, "--version", "1", data + ",id=" },
        { "pack", "-o", out, "--version", "1", data + ",send,send" },
        { "pack", "-o", out, "--version", "1", data + ",scramble=256:0" },
        { "pack", "-o", out, "--version", "1", data + ",scramble=1" },
        { "pack", "-o", out, "--version", "1", data + ",scramble=1:123456789" },
        { "pack", "-o", out, "--version", "1", data + ",scramble=1:xyz" },
        { "pack", "-o", out, "--version", "1", ",send" },
        { "pack", "-o" },
        seventeen,
    };

    for (const auto& args : bad)
    {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        // The joined arguments label each failure so the bad case can be told apart in the test
        // log.
        SCOPED_TRACE (joined);

        const auto r = run (args);
        EXPECT_EQ (r.code, 2);
        EXPECT_NE (r.err.find ("Usage: updtool"), std::string::npos) << r.err;
        EXPECT_EQ (r.out, "");
    }

    // None of the refused commands may have created the output file.
    EXPECT_FALSE (std::filesystem::exists (out));
}

TEST (UpdTool, HelpDocumentsEveryCommand)
{
    const auto r = run ({ "--help" });
    EXPECT_EQ (r.code, 0);

    for (const char* word : { "verify [--public-key KEY]... [--signature SIGFILE] FILE", "info FILE", "pack -o OUT --version NNN", "--model", "DATAFILE[,id=HHHH][,send][,scramble=KEYINDEX:KEYWORD]", "keygen --public-key PUBFILE --secret-key SECFILE", "sign --secret-key SECFILE", "--password-fd N", "Exit status" })
        EXPECT_NE (r.out.find (word), std::string::npos) << word;

    // pack --help must print the same full help, not just a pack-specific text.
    EXPECT_EQ (run ({ "pack", "--help" }).out, r.out);
}

TEST (UpdTool, AFailedPackNeverLeavesAPartialOutput)
{
    ScratchFolder folder;
    const auto out = folder.file ("out.upd");
    const std::vector<uint8_t> previous { 'o', 'l', 'd' };
    writeBytes (out, previous);
    writeBytes (folder.file ("d.bin"), { 9, 9, 9 });

    // A data file that cannot be read: OUT keeps its old contents.
    const auto unreadable = run ({ "pack", "-o", out, "--version", "1", folder.file ("d.bin"), folder.file ("none.bin") });
    EXPECT_EQ (unreadable.code, 1);
    EXPECT_NE (unreadable.err.find ("cannot read data file"), std::string::npos) << unreadable.err;
    // The old three bytes are still there, so the failure happened before OUT was replaced.
    EXPECT_EQ (readBytes (out), previous);

    // OUT is a folder: the rename fails and the temporary file goes.
    std::filesystem::create_directory (folder.file ("sub"));
    const auto onFolder = run ({ "pack", "-o", folder.file ("sub"), "--version", "1", folder.file ("d.bin") });
    EXPECT_EQ (onFolder.code, 1);
    // The folder at OUT is left as a folder.
    EXPECT_TRUE (std::filesystem::is_directory (folder.file ("sub")));

    // A pipe or a link at OUT is not replaced by a file (nor would a device
    // node be): each stays what it was.
    ASSERT_EQ (::mkfifo (folder.file ("pipe").c_str(), 0600), 0);
    // The link points at OUT, so following it while writing would overwrite OUT; the check further
    // down shows OUT still holds its old bytes.
    std::filesystem::create_symlink (out, folder.file ("link"));

    for (const auto* name : { "pipe", "link" })
    {
        const auto onSpecial = run ({ "pack", "-o", folder.file (name), "--version", "1", folder.file ("d.bin") });
        EXPECT_EQ (onSpecial.code, 1) << name;
        EXPECT_NE (onSpecial.err.find ("not a regular file"), std::string::npos) << onSpecial.err;
    }

    EXPECT_TRUE (std::filesystem::is_fifo (folder.file ("pipe")));
    EXPECT_TRUE (std::filesystem::is_symlink (folder.file ("link")));
    EXPECT_EQ (readBytes (out), previous);
    // Both are removed so they are absent from the folder listings compared below.
    std::filesystem::remove (folder.file ("pipe"));
    std::filesystem::remove (folder.file ("link"));

    // The target folder does not exist.
    const auto noFolder = run ({ "pack", "-o", folder.file ("nowhere/out.upd"), "--version", "1", folder.file ("d.bin") });
    EXPECT_EQ (noFolder.code, 1);

    // A folder we may not write to (skipped when running as root, which may).
    std::filesystem::create_directory (folder.file ("locked"));
    // Mode 0500 lets the owner read and enter the folder but not create files in it.
    chmod (folder.file ("locked").c_str(), 0500);

    if (geteuid() != 0)
    {
        const auto locked = run ({ "pack", "-o", folder.file ("locked/out.upd"), "--version", "1", folder.file ("d.bin") });
        EXPECT_EQ (locked.code, 1);
        EXPECT_TRUE (std::filesystem::is_empty (folder.file ("locked")));
    }

    // Write permission is restored so later steps and the scratch folder's removal can work inside
    // it.
    chmod (folder.file ("locked").c_str(), 0700);

    // Only the four entries created here remain, so none of the failed packs left a temporary file
    // behind.
    EXPECT_EQ (folderContents (folder), (std::vector<std::string> { "d.bin", "locked", "out.upd", "sub" }));
    EXPECT_TRUE (std::filesystem::is_empty (folder.file ("sub")));

    // A good pack replaces OUT whole and leaves nothing else behind.
    const auto good = run ({ "pack", "-o", out, "--version", "1", folder.file ("d.bin") + ",send" });
    EXPECT_EQ (good.code, 0) << good.err;
    EXPECT_EQ (run ({ "verify", out }).code, 0);
    // After a good pack the listing is unchanged, so the new file took OUT's name and no temporary
    // file was left.
    EXPECT_EQ (folderContents (folder), (std::vector<std::string> { "d.bin", "locked", "out.upd", "sub" }));
}

TEST (UpdTool, PackWarnsWhenTheProgramWouldRefuseTheResult)
{
    ScratchFolder folder;
    writeBytes (folder.file ("d.bin"), { 1, 2 });
    // "000" is read as version 0; pack still writes the file and exits 0, but warns on stderr.
    const auto r = run ({ "pack", "-o", folder.file ("v0.upd"), "--version", "000", folder.file ("d.bin") });
    EXPECT_EQ (r.code, 0);
    EXPECT_NE (r.err.find ("warning: the program will not accept this file (version 0)"), std::string::npos) << r.err;
    // Verify refuses the same file, which is the refusal the warning announced.
    EXPECT_EQ (run ({ "verify", folder.file ("v0.upd") }).code, 1);
}
