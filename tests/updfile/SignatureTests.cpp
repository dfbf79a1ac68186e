/*
    Signed update files: one good signed file against the ways a signature
    goes wrong (through the check itself and through updtool verify), the
    strict reading of signature, public and secret key files, the key files
    updtool writes, and minisign itself accepting our signatures and we
    its, both ways.
*/
#include "UpdFixtures.h"
#include "UpdToolRun.h"
#include "UpdateTrust.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using fixtures::run;
using fixtures::ScratchFolder;
using fixtures::writeBytes;

namespace
{
    using updsig::Result;

    std::string readText (const std::string& path)
    {
        // The file is opened in binary mode so bytes come back unchanged; a file that cannot be
        // opened reads as an empty string, which the comparisons below treat as content like any
        // other.
        std::ifstream file (path, std::ios::binary);
        // The extra parentheses round the first iterator keep the line a construction of a string
        // from the range [begin, end) rather than the declaration of a function.
        return std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    }

    void writeText (const std::string& path, const std::string& text)
    {
        // The text goes through writeBytes byte for byte, so "\r", NUL and any other byte is
        // written exactly as given, with no line-end translation.
        writeBytes (path, std::vector<uint8_t> (text.begin(), text.end()));
    }

    // Splits at each '\n' without keeping it; a final line break adds no empty line, but an empty
    // line before it does. "a\nb\n" gives {"a","b"}, "a\n\n" gives {"a",""}, "a\nb" gives
    // {"a","b"}, and "" gives no lines at all. A '\r' stays part of its line.
    std::vector<std::string> linesOf (const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;

        while (start < text.size())
        {
            const auto end = text.find ('\n', start);
            // On the last line without a break, end is npos, so end - start is huge and substr
            // simply takes the rest of the text.
            lines.push_back (text.substr (start, end - start));
            // Moving start past the end on npos is what ends the loop after an unterminated last
            // line.
            start = end == std::string::npos ? text.size() : end + 1;
        }

        return lines;
    }

    // Every line, the last included, gets a '\n', so joined(linesOf(t)) gives t back for any t
    // that ends in a line break and holds no empty final line.
    std::string joined (const std::vector<std::string>& lines)
    {
        std::string text;

        for (const auto& l : lines)
            text += l + "\n";

        return text;
    }

    std::vector<uint8_t> decoded (const std::string& base64)
    {
        // Base64 always decodes to fewer bytes than its characters, so a buffer the size of the
        // text is large enough; it is cut to the decoded length afterwards.
        std::vector<uint8_t> bytes (base64.size());
        size_t length = 0;
        // Bad base64 fails the running test through EXPECT_EQ but still returns the bytes decoded
        // so far, so a case keeps going and reports its own mismatch too.
        EXPECT_EQ (sodium_base642bin (bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
        bytes.resize (length);
        return bytes;
    }

    std::string encoded (const std::vector<uint8_t>& bytes)
    {
        // sodium_base64_ENCODED_LEN counts the terminating NUL. For the 74-byte signature it is
        // 4·25 + 1 = 101, and the resize below leaves the 100 characters.
        std::string text (sodium_base64_ENCODED_LEN (bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64 (text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        text.resize (text.size() - 1);
        return text;
    }

    struct KeyPair
    {
        // Each KeyPair is a fresh pair from updsig::generateKeyPair; a failure marks the test
        // failed but the object is still built, with whatever the keys then hold.
        KeyPair() { EXPECT_TRUE (updsig::generateKeyPair (publicKey, secretKey)); }

        updsig::PublicKey publicKey;
        updsig::SecretKey secretKey;
    };

    /** A good update file, and a variant with one data byte changed whose
        CRC-16 and CRC-32 are made good again: a forgery every check but the
        signature passes. */
    std::vector<uint8_t> goodFile (bool tampered = false)
    {
        auto layout = fixtures::threeBlocks();

        // Flipping the lowest bit of the first data byte of block 1 is the whole change. build
        // then makes the file from the changed layout, so the forgery differs from the good file
        // only where the data and its checks are.
        if (tampered)
            layout.blocks[1].data[0] ^= 0x01;

        return fixtures::build (layout);
    }

    /** The legacy form: the file itself signed, algorithm "Ed". */
    std::string legacySignature (const KeyPair& key, const std::vector<uint8_t>& file, const std::string& comment)
    {
        // The 74-byte signature line is laid out as two algorithm bytes, the 8-byte key ID and the
        // 64-byte Ed25519 signature; resize makes room for the signature after the key ID.
        std::vector<uint8_t> sig { 'E', 'd' };
        sig.insert (sig.end(), key.secretKey.keyId.begin(), key.secretKey.keyId.end());
        sig.resize (2 + 8 + 64);
        // In this form the signature is over the file's bytes themselves, written at offset 10,
        // just after the algorithm and key ID.
        crypto_sign_detached (sig.data() + 10, nullptr, file.data(), file.size(), key.secretKey.key.data());
        // The global signature covers the 64 signature bytes followed at once by the trusted
        // comment text, with no separator, so editing either one breaks it.
        std::vector<uint8_t> covered (sig.begin() + 10, sig.end());
        covered.insert (covered.end(), comment.begin(), comment.end());
        std::vector<uint8_t> global (64);
        crypto_sign_detached (global.data(), nullptr, covered.data(), covered.size(), key.secretKey.key.data());
        // Four lines: untrusted comment, signature, trusted comment and global signature, each
        // ended by '\n', the same layout the table below expects from updsig::sign.
        return "untrusted comment: legacy\n" + encoded (sig) + "\ntrusted comment: " + comment + "\n" + encoded (global) + "\n";
    }

    /** Runs a command line through the shell; its exit status. */
    int shell (const std::string& command)
    {
        // std::system returns a wait status; anything but a normal exit, such as death by a
        // signal, comes back as -1 so that no test can mistake it for success.
        const auto status = std::system (command.c_str());
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    bool haveMinisign()
    {
        // "command -v" finds minisign on PATH without running it; its output is thrown away and
        // only the status counts.
        return shell ("command -v minisign > /dev/null 2>&1") == 0;
    }
}

//==============================================================================
// The table: one good signed file and what may be done to it.  Only
// the good and the legacy signatures pass; each refusal names its reason,
// and updtool verify (with the key given) says the same and exits 1.
TEST (UpdateSignature, TableOverOneSignedFile)
{
    // Only trusted's public key is ever given to the checks, so anything signed by other must come
    // back as an unknown key.
    const KeyPair trusted, other;
    const auto file = goodFile();
    const auto good = updsig::sign (trusted.secretKey, file.data(), file.size(), "file:VRQ-4700PZW_UP.upd\tfirmware:1.23");
    ASSERT_FALSE (good.empty());
    // The good signature's four lines, by index: 0 the untrusted comment, 1 the signature, 2 the
    // trusted comment, 3 the global signature.
    const auto goodLines = linesOf (good);
    const auto keyId = updsig::keyIdText (trusted.publicKey.keyId);

    // Changes only the second byte of the decoded signature line and encodes it again, so the line
    // stays valid base64 of the right length and only the algorithm is wrong.
    auto withAlgorithm = [&] (uint8_t second) {
        auto lines = goodLines;
        auto sig = decoded (lines[1]);
        sig[1] = second;
        lines[1] = encoded (sig);
        return joined (lines);
    };

    struct Case
    {
        const char* name;
        std::vector<uint8_t> file;
        // hasSignature tells a missing signature file apart from an empty one: with it false,
        // verify is handed nullptr and no .minisig file is written.
        bool hasSignature;
        std::string signature;
        Result expected;
        std::string reason; // the start of the reason
    };

    auto editedComment = goodLines;
    editedComment[2] = "trusted comment: file:VRQ-4700PZW_UP.upd\tfirmware:9.99";

    const std::vector<Case> cases {
        { "good", file, true, good, Result::verified, "signed by key ID " + keyId },
        { "legacy algorithm", file, true, legacySignature (trusted, file, "legacy"), Result::verified, "signed by key ID " },
        { "tampered data, CRCs made good", goodFile (true), true, good, Result::mismatch, "signature does not match" },
        { "another key", file, true, updsig::sign (other.secretKey, file.data(), file.size(), "x"), Result::unknownKey, "signed by an unknown key ID " + updsig::keyIdText (other.publicKey.keyId) },
        { "edited trusted comment", file, true, joined (editedComment), Result::mismatch, "signature does not match" },
        { "truncated signature file", file, true, good.substr (0, good.size() / 2), Result::malformed, "malformed signature: " },
        { "missing signature file", file, false, {}, Result::noSignature, "no signature" },
        { "unknown algorithm", file, true, withAlgorithm ('X'), Result::malformed, "malformed signature: unknown signature algorithm" },
    };

    ScratchFolder folder;
    const auto publicKeyFile = folder.file ("trusted.pub");
    // updtool verify reads the trusted key from this file rather than from the build, so the tool
    // sees the same single key as the direct calls.
    writeText (publicKeyFile, updsig::publicKeyFile (trusted.publicKey));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto* sig = (const uint8_t*) c.signature.data();
        // The same table entry is checked three ways: directly here, through checkUpdateFile
        // reading the .minisig file, and through updtool verify.
        const auto v = updsig::verify (c.file.data(), c.file.size(), c.hasSignature ? sig : nullptr, c.signature.size(), { trusted.publicKey });
        EXPECT_EQ (v.result, c.expected) << v.reason;
        // rfind with position 0 can only match at the start, so this tests that the reason begins
        // with the expected text; the rest of it may vary.
        EXPECT_EQ (v.reason.rfind (c.reason, 0), 0u) << v.reason;

        // The same through the files and updtool verify.
        const auto path = folder.file (std::string (c.name) + ".upd");
        writeBytes (path, c.file);
        // Clears any earlier signature beside this path, so the missing-signature case really
        // finds no file.
        std::remove ((path + ".minisig").c_str());

        if (c.hasSignature)
            writeText (path + ".minisig", c.signature);

        const updsig::TrustedKeys keys { { trusted.publicKey }, {} };
        // checkUpdateFile reads the signature from the path given, so it must reach the same
        // result as verify given the bytes directly.
        const auto checked = updsig::checkUpdateFile (c.file.data(), c.file.size(), path + ".minisig", keys);
        EXPECT_EQ (checked.result, c.expected) << checked.reason;

        const auto tool = run ({ "verify", "--public-key", publicKeyFile, path });

        if (c.expected == Result::verified)
        {
            EXPECT_EQ (tool.code, 0) << tool.err;
            EXPECT_NE (tool.out.find ("signature: good, by key ID " + keyId), std::string::npos) << tool.out;
        }
        else
        {
            EXPECT_EQ (tool.code, 1);
            // On refusal the tool prints the path, a colon and exactly the reason verify gave, so
            // both ways of checking word a refusal alike.
            EXPECT_EQ (tool.err, path + ": " + v.reason + "\n");
        }
    }
}

TEST (UpdateSignature, TrustedCommentIsShownPrintable)
{
    const KeyPair key;
    const auto file = goodFile();
    // A trusted comment may hold anything but a line break: escape
    // sequences and bad UTF-8 are shown harmless.
    const std::string comment = "file:\x1b[31mred\x1b[0m\tbad:\xff\xfe c1:\xc2\x9b end";
    const auto text = updsig::sign (key.secretKey, file.data(), file.size(), comment);
    const auto v = updsig::verify (file.data(), file.size(), (const uint8_t*) text.data(), text.size(), { key.publicKey });
    ASSERT_TRUE (v.ok()) << v.reason;
    // What verify hands back keeps no escape, tab or C1 character, yet the plain text around them,
    // such as "red", survives.
    EXPECT_EQ (v.trustedComment.find ('\x1b'), std::string::npos);
    EXPECT_EQ (v.trustedComment.find ('\t'), std::string::npos);
    EXPECT_EQ (v.trustedComment.find ("\xc2\x9b"), std::string::npos);
    EXPECT_NE (v.trustedComment.find ("red"), std::string::npos);

    // sign() refuses a comment that would break the file's lines.
    EXPECT_TRUE (updsig::sign (key.secretKey, file.data(), file.size(), "two\nlines").empty());
    // The length argument keeps the NUL inside the string; without it the literal would end at
    // "nul" and the call would sign an ordinary comment.
    EXPECT_TRUE (updsig::sign (key.secretKey, file.data(), file.size(), std::string ("nul\0byte", 8)).empty());
}

//==============================================================================
TEST (UpdateSignature, MalformedSignatureFilesAreRefusedWithTheirReason)
{
    const KeyPair key;
    const auto file = goodFile();
    const auto good = updsig::sign (key.secretKey, file.data(), file.size(), "comment");
    const auto l = linesOf (good);
    // The good signature must be exactly four lines for the cases below, built from its parts, to
    // mean what their names say.
    ASSERT_EQ (l.size(), 4u);

    // Builds a file from the good lines with its second line, the signature line, replaced by the
    // text given.
    auto line1With = [&] (std::string sigLine) { return l[0] + "\n" + sigLine + "\n" + l[2] + "\n" + l[3] + "\n"; };
    auto sigBytes = decoded (l[1]);
    // 74 bytes: two algorithm bytes, the 8-byte key ID and a 64-byte signature; shorter and longer
    // below miss that length by one byte each way.
    ASSERT_EQ (sigBytes.size(), 74u);
    auto shorter = sigBytes;
    shorter.resize (73);
    auto longer = sigBytes;
    longer.push_back (0);
    auto shortGlobal = decoded (l[3]);
    // A global signature one byte short of its 64 still decodes as base64, so only its length
    // makes it wrong.
    shortGlobal.resize (63);

    struct Case
    {
        const char* name;
        std::string text;
        const char* reason; // part of the reason; nullptr: accepted
    };

    const std::vector<Case> cases {
        { "CRLF line ends", l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n", nullptr },
        { "no final line break", good.substr (0, good.size() - 1), nullptr },
        { "empty", "", "empty" },
        { "larger than the limit", good + std::string (updsig::maxSignatureFileSize, 'x'), "larger than" },
        { "three lines", l[0] + "\n" + l[1] + "\n" + l[2] + "\n", "expected 4 lines, found 3" },
        { "an extra empty line", good + "\n", "expected 4 lines, found 5" },
        { "an extra line", good + "more\n", "expected 4 lines" },
        { "no untrusted comment", "comment: x\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n", "line 1 is not an untrusted comment" },
        { "untrusted comment too long", "untrusted comment: " + std::string (updsig::maxCommentLength + 1, 'u') + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n", "too long" },
        { "signature line with a space", line1With (" " + l[1]), "line 2 is not 74 bytes of base64" },
        { "signature line one byte short", line1With (encoded (shorter)), "line 2 is not 74 bytes" },
        { "signature line one byte long", line1With (encoded (longer)), "line 2 is not 74 bytes" },
        { "signature line with a bad character", line1With (l[1].substr (0, 10) + "*" + l[1].substr (11)), "line 2 is not" },
        { "signature line without its padding", line1With (l[1].substr (0, l[1].size() - 2)), "line 2 is not" },
        { "signature line empty", line1With (""), "line 2 is not" },
        { "no trusted comment", l[0] + "\n" + l[1] + "\ncomment: x\n" + l[3] + "\n", "line 3 is not a trusted comment" },
        { "trusted comment too long", l[0] + "\n" + l[1] + "\ntrusted comment: " + std::string (updsig::maxTrustedCommentLength + 1, 't') + "\n" + l[3] + "\n", "too long" },
        { "global signature short", l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + encoded (shortGlobal) + "\n", "line 4 is not 64 bytes" },
        { "NUL byte", l[0] + std::string (1, '\0') + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n", "NUL" },
        { "carriage return inside a line", l[0] + "\rx\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n", "carriage return" },
        { "public key instead", updsig::publicKeyFile (key.publicKey), "expected 4 lines, found 2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An exact-size copy, so that a read past the end is seen.
        std::unique_ptr<uint8_t[]> copy (new uint8_t[c.text.size() + 1]);
        std::memcpy (copy.get(), c.text.data(), c.text.size());
        const auto v = updsig::verify (file.data(), file.size(), copy.get(), c.text.size(), { key.publicKey });

        if (c.reason == nullptr)
        {
            EXPECT_TRUE (v.ok()) << v.reason;
        }
        else
        {
            EXPECT_EQ (v.result, Result::malformed);
            // The reason only needs to contain the case's text, since several cases share a prefix
            // and differ in what follows.
            EXPECT_NE (v.reason.find (c.reason), std::string::npos) << v.reason;
        }
    }
}

TEST (UpdateSignature, PublicKeysAndKeyLists)
{
    const KeyPair a, b;
    const auto lineA = updsig::publicKeyLine (a.publicKey);
    const auto lineB = updsig::publicKeyLine (b.publicKey);
    // 56 base64 characters are exactly 42 bytes, with no padding: two algorithm bytes, the 8-byte
    // key ID and the 32-byte public key.
    EXPECT_EQ (lineA.size(), 56u);
    EXPECT_EQ (lineA.rfind ("RW", 0), 0u);

    updsig::PublicKey key;
    std::string error;
    ASSERT_TRUE (updsig::parsePublicKey (lineA, key, error)) << error;
    EXPECT_EQ (key.key, a.publicKey.key);
    EXPECT_EQ (key.keyId, a.publicKey.keyId);
    // parsePublicKey takes the two-line file form as well as the bare base64 line.
    ASSERT_TRUE (updsig::parsePublicKey (updsig::publicKeyFile (b.publicKey), key, error)) << error;
    EXPECT_EQ (key.key, b.publicKey.key);
    // The file form is fixed: a comment line naming the key ID, then the same line publicKeyLine
    // gives.
    EXPECT_EQ (updsig::publicKeyFile (b.publicKey), "untrusted comment: minisign public key " + updsig::keyIdText (b.publicKey.keyId) + "\n" + lineB + "\n");

    auto wrongAlgorithm = decoded (lineA);
    // Changing the second decoded byte keeps valid base64 of the right length, so only the
    // algorithm is wrong.
    wrongAlgorithm[1] = 'D';

    // Each input must be refused with a reason: empty, one character dropped, one added, a
    // trailing space, a wrong algorithm, a first line that is not an untrusted comment, a third
    // line, and an embedded NUL that the length argument keeps.
    for (const std::string& bad : { std::string(), lineA.substr (1), lineA + "A", lineA + " ", encoded (wrongAlgorithm), "comment\n" + lineA, "untrusted comment: x\n" + lineA + "\n" + lineB, std::string ("RW\0AAAA", 7) })
    {
        SCOPED_TRACE (bad);
        EXPECT_FALSE (updsig::parsePublicKey (bad, key, error));
        EXPECT_FALSE (error.empty());
    }

    std::vector<updsig::PublicKey> keys;
    // Spaces, semicolons, line breaks and commas all separate keys, and a trailing separator is
    // allowed: this text gives exactly two keys.
    ASSERT_TRUE (updsig::parsePublicKeyList (" " + lineA + " ;\n" + lineB + ",", keys, error)) << error;
    ASSERT_EQ (keys.size(), 2u);
    EXPECT_EQ (keys[1].key, b.publicKey.key);
    // Text with nothing but spaces is a valid, empty list, not an error.
    ASSERT_TRUE (updsig::parsePublicKeyList ("  ", keys, error));
    EXPECT_TRUE (keys.empty());
    // The error names the key's position in the list, and keys stays empty: a list with one bad
    // key gives no partial result.
    EXPECT_FALSE (updsig::parsePublicKeyList (lineA + " RWnotakey", keys, error));
    EXPECT_NE (error.find ("key 2"), std::string::npos) << error;
    EXPECT_TRUE (keys.empty());

    // With no key nothing is checked, and that is said.
    const auto file = goodFile();
    // With no trusted keys, verify does not look at the signature at all; it returns noKeys even
    // though none is given.
    const auto v = updsig::verify (file.data(), file.size(), nullptr, 0, {});
    EXPECT_EQ (v.result, Result::noKeys);
    EXPECT_EQ (v.reason, "this build checks no signature");
}

//==============================================================================
TEST (UpdateSignature, SecretKeyFiles)
{
    const KeyPair key;
    // libsodium's interactive scrypt limits keep each password hash in these tests quick; the real
    // cost is whatever the caller passes.
    const updsig::PasswordCost cheap { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE };
    const std::string password = "correct horse";
    const auto protectedText = updsig::secretKeyFile (key.secretKey, &password, cheap);
    // A null password writes the key unprotected; secretKeyNeedsPassword tells the two forms apart
    // from their text alone.
    const auto plainText = updsig::secretKeyFile (key.secretKey, nullptr, cheap);
    ASSERT_FALSE (protectedText.empty());
    EXPECT_TRUE (updsig::secretKeyNeedsPassword (protectedText));
    EXPECT_FALSE (updsig::secretKeyNeedsPassword (plainText));
    // The secret key file does not carry the public key line, though publicKeyOf can still derive
    // the public key from the secret key read back.
    EXPECT_EQ (protectedText.find (updsig::publicKeyLine (key.publicKey)), std::string::npos);

    updsig::SecretKey read;
    std::string error;
    ASSERT_TRUE (updsig::readSecretKey (protectedText, password, read, error)) << error;
    EXPECT_EQ (read.key, key.secretKey.key);
    EXPECT_EQ (updsig::publicKeyOf (read).key, key.publicKey.key);
    // An unprotected key reads with an empty password.
    ASSERT_TRUE (updsig::readSecretKey (plainText, "", read, error)) << error;
    EXPECT_EQ (read.keyId, key.secretKey.keyId);

    EXPECT_FALSE (updsig::readSecretKey (protectedText, "wrong", read, error));
    EXPECT_EQ (error, "wrong password");

    // A damaged key, and a file that asks its password hash for more than
    // the limit (it is refused before any memory is asked for).
    auto lines = linesOf (plainText);
    auto blob = decoded (lines[1]);
    // One bit flipped inside the decoded key blob must be found and reported as damage, not taken
    // as a different key.
    blob[60] ^= 1;
    EXPECT_FALSE (updsig::readSecretKey (lines[0] + "\n" + encoded (blob) + "\n", "", read, error));
    EXPECT_EQ (error, "the secret key file is damaged");

    lines = linesOf (protectedText);
    blob = decoded (lines[1]);
    // Offset 6 + 32 + 8 + 7 is the last byte of the eight after the first 46, and 0x40 there is
    // 2^6 · 2^56 = 2^62 in a little-endian field.
    blob[6 + 32 + 8 + 7] = 0x40; // memory limit: 2^62 bytes
    EXPECT_FALSE (updsig::readSecretKey (lines[0] + "\n" + encoded (blob) + "\n", password, read, error));
    EXPECT_NE (error.find ("above the limits"), std::string::npos) << error;

    // Each must be refused with a reason: nothing, a comment line alone, the key line without its
    // comment, a key line with a stray character, a public key file, and 5000 characters of base64
    // on one line.
    for (const std::string& bad : { std::string(), std::string ("untrusted comment: x\n"), lines[1], lines[0] + "\n" + lines[1] + "x\n", updsig::publicKeyFile (key.publicKey), std::string (5000, 'A') })
    {
        EXPECT_FALSE (updsig::readSecretKey (bad, password, read, error));
        EXPECT_FALSE (error.empty());
    }
}

//==============================================================================
// updtool keygen writes the secret key for its owner only, never replaces a
// key without --force, and its keys sign files that verify.
TEST (UpdateSignature, UpdtoolKeygenSignAndVerify)
{
    ScratchFolder folder;
    const auto pub = folder.file ("maker.pub");
    const auto sec = folder.file ("maker.key");

    const auto made = run ({ "keygen", "--without-password", "--public-key", pub, "--secret-key", sec });
    ASSERT_EQ (made.code, 0) << made.err;
    struct stat info = {};
    ASSERT_EQ (::stat (sec.c_str(), &info), 0);
    // Only the owner may read or write the new secret key: mode 0600 exactly, with no group or
    // other bits.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    const auto secretBefore = readText (sec);
    EXPECT_EQ (made.out.find (linesOf (secretBefore)[1]), std::string::npos) << "the secret key is never printed";

    const auto again = run ({ "keygen", "--without-password", "--public-key", pub, "--secret-key", sec });
    EXPECT_EQ (again.code, 1);
    EXPECT_NE (again.err.find ("exists already"), std::string::npos) << again.err;
    // The refused run leaves the existing secret key byte for byte as it was.
    EXPECT_EQ (readText (sec), secretBefore);

    const auto forced = run ({ "keygen", "--without-password", "--force", "--public-key", pub, "--secret-key", sec });
    ASSERT_EQ (forced.code, 0) << forced.err;
    EXPECT_NE (readText (sec), secretBefore);
    ASSERT_EQ (::stat (sec.c_str(), &info), 0);
    // A key replaced with --force keeps mode 0600 too.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    // A file with an odd name: the trusted comment names it harmlessly.
    const auto path = folder.file ("fw\x1b[2J\t1.upd");
    writeBytes (path, goodFile());
    const auto signedRun = run ({ "sign", "--secret-key", sec, path });
    ASSERT_EQ (signedRun.code, 0) << signedRun.err;
    const auto sigText = readText (path + ".minisig");
    ASSERT_EQ (linesOf (sigText).size(), 4u);
    EXPECT_EQ (linesOf (sigText)[2].find ('\x1b'), std::string::npos);
    EXPECT_NE (sigText.find ("\tfirmware:1.23"), std::string::npos) << sigText;
    // The escape and the tab from the name each show as '?' in the comment, while the tab before
    // "firmware:" is kept as the field separator.
    EXPECT_NE (sigText.find ("file:fw?[2J?1.upd"), std::string::npos) << sigText;

    const auto verified = run ({ "verify", "--public-key", pub, path });
    EXPECT_EQ (verified.code, 0) << verified.err;
    // updtool's own trusted comment starts with a timestamp field, and verify prints it.
    EXPECT_NE (verified.out.find ("trusted comment: timestamp:"), std::string::npos) << verified.out;

    // Given as the base64 line, too.
    EXPECT_EQ (run ({ "verify", "--public-key", linesOf (readText (pub))[1], path }).code, 0);

    // Without keys: the build (the tests link none) checks no signature, and says so.
    const auto unchecked = run ({ "verify", path });
    EXPECT_EQ (unchecked.code, 0);
    EXPECT_NE (unchecked.out.find ("signature: not checked (this build checks no signature"), std::string::npos) << unchecked.out;

    // The signature never goes over the secret key, the file it signs or
    // another file; over an earlier signature it does.
    const auto notes = folder.file ("notes.txt");
    writeBytes (notes, { 'n', '\n' });
    const auto fileBefore = readText (path);
    const auto secretNow = readText (sec);

    // The secret key, the update file itself and an unrelated text file are all refused as -o
    // targets, and none of them is touched.
    for (const auto& target : { sec, path, notes })
    {
        SCOPED_TRACE (target);
        const auto r = run ({ "sign", "--secret-key", sec, "-o", target, path });
        EXPECT_EQ (r.code, 1);
        EXPECT_NE (r.err.find ("is not an earlier signature"), std::string::npos) << r.err;
    }

    EXPECT_EQ (readText (sec), secretNow);
    EXPECT_EQ (readText (path), fileBefore);
    EXPECT_EQ (readText (notes), "n\n");
    // An existing .minisig file, though, is an earlier signature and may be replaced.
    EXPECT_EQ (run ({ "sign", "--secret-key", sec, "-o", path + ".minisig", path }).code, 0);

    // A key pair goes to two places that can take it, checked before either
    // is written: nothing of the old pair is lost to a half-made new one.
    const auto linkedPub = folder.file ("linked.pub");
    ASSERT_EQ (::symlink (pub.c_str(), linkedPub.c_str()), 0);

    // Three pairs of places that cannot both be written: a public key path that is a symbolic
    // link, the same path for both keys, and a folder that does not exist. Each is refused before
    // either file is written.
    for (const auto& places : { std::vector<std::string> { sec, linkedPub }, { sec, sec }, { sec, folder.file ("no-such-folder/k.pub") } })
    {
        SCOPED_TRACE (places[1]);
        const auto r = run ({ "keygen", "--without-password", "--force", "--secret-key", places[0], "--public-key", places[1] });
        EXPECT_EQ (r.code, 1);
        EXPECT_NE (r.err.find ("no key was written"), std::string::npos) << r.err;
        // After every refused keygen the old secret key is unchanged, so a failed --force never
        // costs the pair already there.
        EXPECT_EQ (readText (sec), secretNow);
    }

    // A damaged file is not signed, and no signature is left behind.
    auto damaged = goodFile();
    // One bit flipped at byte 40 makes the file fail its own checks, and sign refuses a file that
    // does not pass them.
    damaged[40] ^= 1;
    const auto damagedPath = folder.file ("damaged.upd");
    writeBytes (damagedPath, damaged);
    const auto refused = run ({ "sign", "--secret-key", sec, damagedPath });
    EXPECT_EQ (refused.code, 1);
    EXPECT_NE (refused.err.find ("(not signed)"), std::string::npos) << refused.err;
    EXPECT_FALSE (std::filesystem::exists (damagedPath + ".minisig"));

    // Usage errors exit with 2: keygen without --secret-key, sign without a key, a trusted comment
    // with a line break, --without-password together with --password-fd, a password fd that is not
    // a number, a bad inline key, and verify given two files.
    for (const std::vector<std::string>& bad : { std::vector<std::string> { "keygen", "--public-key", pub },
                                                 { "sign", path },
                                                 { "sign", "--secret-key", sec, "--trusted-comment", "a\nb", path },
                                                 { "keygen", "--without-password", "--password-fd", "3", "--public-key", pub, "--secret-key", sec },
                                                 { "sign", "--secret-key", sec, "--password-fd", "x", path },
                                                 { "verify", "--public-key", "RWnotakey", path },
                                                 { "verify", path, path } })
        EXPECT_EQ (run (bad).code, 2) << bad[0];
}

// A protected key and its password given on a descriptor, as a script does.
TEST (UpdateSignature, UpdtoolSignReadsAPasswordFromADescriptor)
{
    ScratchFolder folder;
    const KeyPair key;
    // The cheap cost is stored in the key file, so signing with it later stays quick as well.
    const updsig::PasswordCost cheap { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE };
    const std::string password = "s3cret pass";
    const auto sec = folder.file ("p.key");
    writeText (sec, updsig::secretKeyFile (key.secretKey, &password, cheap));
    const auto path = folder.file ("VRQ-4700PZW_UP.upd");
    writeBytes (path, goodFile());

    // A wrong password fails with 1; the right one is accepted whether it ends in CRLF or has no
    // line end at all, so a line end is dropped before the password is used.
    for (const auto& [given, code] : std::vector<std::pair<std::string, int>> { { "wrong\n", 1 }, { password + "\r\n", 0 }, { password, 0 } })
    {
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        // Writing the few bytes all at once fits in the pipe's buffer, and closing the write end
        // lets the tool read to end-of-file instead of waiting for more.
        ASSERT_EQ (::write (fds[1], given.data(), given.size()), (ssize_t) given.size());
        ::close (fds[1]);
        // pipe() sets no close-on-exec flag, so the read end stays open under the number passed in
        // --password-fd.
        const auto r = run ({ "sign", "--secret-key", sec, "--password-fd", std::to_string (fds[0]), path });
        ::close (fds[0]);
        EXPECT_EQ (r.code, code) << r.err;

        if (code != 0)
        {
            EXPECT_NE (r.err.find ("wrong password"), std::string::npos) << r.err;
        }

        // The password appears in neither output, even on failure.
        EXPECT_EQ ((r.out + r.err).find (password), std::string::npos) << "the password is never shown";
    }

    // The signature checked here is the one the last successful run left. Both temporaries from
    // goodFile() live to the end of the full expression, so through the call.
    const auto v = updsig::checkUpdateFile (goodFile().data(), goodFile().size(), path + ".minisig", { { key.publicKey }, {} });
    EXPECT_TRUE (v.ok()) << v.reason;

    // keygen refuses an empty password (and writes nothing), and a
    // descriptor that gives none.
    for (const std::string& given : { std::string ("\n"), std::string() })
    {
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        ASSERT_EQ (::write (fds[1], given.data(), given.size()), (ssize_t) given.size());
        ::close (fds[1]);
        const auto r = run ({ "keygen", "--password-fd", std::to_string (fds[0]), "--public-key", folder.file ("e.pub"), "--secret-key", folder.file ("e.key") });
        ::close (fds[0]);
        EXPECT_EQ (r.code, 1);
        EXPECT_FALSE (r.err.empty());
        EXPECT_FALSE (std::filesystem::exists (folder.file ("e.key")));
    }
}

//==============================================================================
// minisign and updtool accept each other's signatures, both algorithms, and
// minisign signs with a password-protected key file that updtool wrote.
TEST (UpdateSignature, InteroperatesWithMinisign)
{
    // minisign is an outside program; without it the test is skipped, not failed.
    if (! haveMinisign())
        GTEST_SKIP() << "minisign is not installed (scripts/deps.sh installs it)";

    ScratchFolder folder;
    const auto dir = folder.path.string();
    const auto file = dir + "/VRQ-4700PZW_UP.upd";
    writeBytes (file, goodFile());
    const auto forged = dir + "/forged.upd";
    writeBytes (forged, goodFile (true));

    // minisign's keys and signatures, checked by updtool.
    ASSERT_EQ (shell ("minisign -G -W -p " + dir + "/m.pub -s " + dir + "/m.key > /dev/null"), 0);

    // The empty option signs in minisign's default form and "-l " in its legacy form; updtool must
    // verify both.
    for (const char* legacy : { "", "-l " })
    {
        SCOPED_TRACE (legacy);
        ASSERT_EQ (shell ("minisign -S " + std::string (legacy) + "-s " + dir + "/m.key -t 'firmware 1.23' -m " + file + " > /dev/null"), 0);
        const auto r = run ({ "verify", "--public-key", dir + "/m.pub", file });
        EXPECT_EQ (r.code, 0) << r.err;
        EXPECT_NE (r.out.find ("trusted comment: firmware 1.23"), std::string::npos) << r.out;

        // The good signature copied beside the forgery must be refused, since only the file's
        // bytes differ.
        std::filesystem::copy_file (file + ".minisig", forged + ".minisig", std::filesystem::copy_options::overwrite_existing);
        const auto f = run ({ "verify", "--public-key", dir + "/m.pub", forged });
        EXPECT_EQ (f.code, 1);
        EXPECT_NE (f.err.find ("signature does not match"), std::string::npos) << f.err;
    }

    // minisign's unprotected key (-W, no checksum in it) signs with updtool,
    // and minisign checks that signature.
    ASSERT_EQ (run ({ "sign", "--secret-key", dir + "/m.key", file }).code, 0);
    EXPECT_EQ (shell ("minisign -Vq -p " + dir + "/m.pub -m " + file), 0);

    // minisign signs with a secret key updtool wrote, the file is read by
    // minisign -S, and its signature checks with updtool's public key file.
    ASSERT_EQ (run ({ "keygen", "--without-password", "--public-key", dir + "/u.pub", "--secret-key", dir + "/u.key" }).code, 0);
    // minisign reads a secret key file that updtool wrote and signs with it, and updtool verifies
    // that signature against its own public key file.
    ASSERT_EQ (shell ("minisign -S -s " + dir + "/u.key -m " + file + " > /dev/null"), 0);
    EXPECT_EQ (run ({ "verify", "--public-key", dir + "/u.pub", file }).code, 0);

    // updtool's signatures, checked by minisign; a forged file is refused.
    ASSERT_EQ (run ({ "sign", "--secret-key", dir + "/u.key", file }).code, 0);
    EXPECT_EQ (shell ("minisign -Vq -p " + dir + "/u.pub -m " + file), 0);
    std::filesystem::copy_file (file + ".minisig", forged + ".minisig", std::filesystem::copy_options::overwrite_existing);
    // minisign must refuse updtool's signature copied onto the forged file; its error output is
    // thrown away.
    EXPECT_NE (shell ("minisign -Vq -p " + dir + "/u.pub -m " + forged + " 2> /dev/null"), 0);

    // A password-protected key file in minisign's format: minisign takes the
    // password on its standard input when that is not a terminal.  (The
    // cost is stored in the file; a cheap one keeps the test short.)
    const KeyPair key;
    const updsig::PasswordCost cheap { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE };
    const std::string password = "pw";
    // The key file is written with a password and the cheap cost, and the public key file next to
    // it is what updtool verifies with below.
    writeText (dir + "/p.key", updsig::secretKeyFile (key.secretKey, &password, cheap));
    writeText (dir + "/p.pub", updsig::publicKeyFile (key.publicKey));
    // echo puts the password and a line break on minisign's standard input: the wrong one must
    // fail, the right one must sign, and updtool must verify that signature with p.pub.
    EXPECT_NE (shell ("echo wrong | minisign -S -s " + dir + "/p.key -m " + file + " > /dev/null 2>&1"), 0);
    ASSERT_EQ (shell ("echo pw | minisign -S -s " + dir + "/p.key -m " + file + " > /dev/null"), 0);
    EXPECT_EQ (run ({ "verify", "--public-key", dir + "/p.pub", file }).code, 0);
}
