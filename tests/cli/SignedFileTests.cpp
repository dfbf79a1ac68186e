/*
    vrq-update in a build that trusts a signing key: a file without a good
    signature by it is refused (exit 3, with the reason) and nothing reaches
    the controller; the signed file updates it.
*/
#include "CliFixture.h"
#include "UpdateTrust.h"

#include <fstream>

using namespace clitest;
using VC = VirtualController;

namespace
{
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
    std::vector<uint8_t> readBytes (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        return std::vector<uint8_t> ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    }

    // Truncates first, so each call leaves exactly the given text, replacing any earlier
    // signature.
    void writeText (const std::string& path, const std::string& text)
    {
        std::ofstream file (path, std::ios::binary | std::ios::trunc);
        file << text;
    }

    /** The keys in force for one test. */
    struct TrustedKeysForTest
    {
        // Sets the key override when constructed and clears it when destroyed, so the keys apply
        // only for the scope of one test.
        explicit TrustedKeysForTest (const std::vector<updsig::PublicKey>& keys) { updsig::setTrustedKeysOverride (&keys); }
        ~TrustedKeysForTest() { updsig::setTrustedKeysOverride (nullptr); }
    };
}

TEST_F (CliTest, WithATrustedKeyOnlyAFileItSignedReachesTheController)
{
    updsig::PublicKey trusted, other;
    updsig::SecretKey trustedSecret, otherSecret;
    ASSERT_TRUE (updsig::generateKeyPair (trusted, trustedSecret));
    ASSERT_TRUE (updsig::generateKeyPair (other, otherSecret));
    const TrustedKeysForTest keys ({ trusted });

    const auto blocks = smallBlocks();
    const auto path = writeFile (123, blocks);
    const auto bytes = readBytes (path);
    auto forgedBytes = bytes;
    // Flipping one bit of the middle byte gives contents the file does not have, so a signature
    // made by the trusted key over them cannot match the real file.
    forgedBytes[forgedBytes.size() / 2] ^= 0x40;

    struct Case
    {
        const char* name;
        bool withSignature;
        std::string signature;
        std::string reason;
    };

    // Each reason is expected in the error output right after the file's path and ": ".
    const Case cases[] = {
        { "no signature", false, {}, "no signature" },
        { "another key", true, updsig::sign (otherSecret, bytes.data(), bytes.size(), "x"), "signed by an unknown key ID " + updsig::keyIdText (other.keyId) },
        { "the signature of other bytes", true, updsig::sign (trustedSecret, forgedBytes.data(), forgedBytes.size(), "x"), "signature does not match" },
        { "not a signature", true, "untrusted comment: x\n", "malformed signature: expected 4 lines, found 1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Removes the signature left by the previous case, so each case sees only its own
        // signature or none.
        std::remove ((path + ".minisig").c_str());

        if (c.withSignature)
            writeText (path + ".minisig", c.signature);

        // A new controller for each run, so its count of received messages covers that run only.
        VC controller (talkingController());
        const auto o = run ({ "--yes", "--file", path });
        EXPECT_EQ (o.code, vrqupdate::exitFileRefused) << o.err;
        EXPECT_NE (o.err.find (path + ": " + c.reason), std::string::npos) << o.err;
        EXPECT_EQ (controller.countReceived(), 0) << "nothing is sent for a file without a good signature";
    }

    // --signature names the signature file instead of the one beside it:
    // the good one elsewhere is taken, and another one named is refused
    // even with the good one beside the file.
    const auto elsewhere = folder.getChildFile ("elsewhere.sig").getFullPathName().toStdString();
    // The good signature is put elsewhere and a wrong one beside the file, so success shows that
    // --signature replaced the file beside it.
    writeText (elsewhere, updsig::sign (trustedSecret, bytes.data(), bytes.size(), "x"));
    writeText (path + ".minisig", updsig::sign (otherSecret, bytes.data(), bytes.size(), "x"));
    {
        VC named (talkingController());
        const auto taken = run ({ "--yes", "--file", path, "--signature", elsewhere });
        EXPECT_EQ (taken.code, vrqupdate::exitDone) << taken.err;
        std::string why;
        EXPECT_TRUE (receivedAsSent (named, blocks, why)) << why;
    }

    // The reverse arrangement: failure shows the good signature beside the file was not used, and
    // the "--signature=value" form is accepted as well.
    writeText (path + ".minisig", updsig::sign (trustedSecret, bytes.data(), bytes.size(), "x"));
    writeText (elsewhere, updsig::sign (otherSecret, bytes.data(), bytes.size(), "x"));
    {
        VC named (talkingController());
        const auto refused = run ({ "--yes", "--file", path, "--signature=" + elsewhere });
        EXPECT_EQ (refused.code, vrqupdate::exitFileRefused) << refused.err;
        EXPECT_NE (refused.err.find ("signed by an unknown key ID " + updsig::keyIdText (other.keyId)), std::string::npos) << refused.err;
        EXPECT_EQ (named.countReceived(), 0);
    }

    // The last argument of sign is the trusted comment, which --doctor reports below; it contains
    // a tab.
    writeText (path + ".minisig", updsig::sign (trustedSecret, bytes.data(), bytes.size(), "file:update.upd\tfirmware:1.23"));
    VC controller (talkingController());
    const auto o = run ({ "--yes", "--file", path });
    ASSERT_EQ (o.code, vrqupdate::exitDone) << o.err;
    std::string why;
    EXPECT_TRUE (receivedAsSent (controller, blocks, why)) << why;

    // --doctor names the signer and the trusted comment.
    const auto doctor = run ({ "--doctor", "--file", path });
    // The tab in the trusted comment is expected to appear as '?' in the doctor output.
    EXPECT_NE (doctor.out.find ("update signature: good, by key ID " + updsig::keyIdText (trusted.keyId) + "; trusted comment: file:update.upd?firmware:1.23"),
               std::string::npos)
        << doctor.out;
}
