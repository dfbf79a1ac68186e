/*
    The window program in a build that trusts a signing key: the update file
    is taken only with a good signature by it beside it.  Any other file is a
    damaged one (device type 0, the update-file error screen, the reason in
    the log) and nothing ever reaches the controller.
*/
#include "EngineFixture.h"
#include "UpdateTrust.h"

using namespace enginetest;
using VC = VirtualController;

namespace
{
    std::vector<TestBlock> signedFirmware()
    {
        TestBlock b;
        b.data = patternData (150, 9);
        return { b };
    }

    struct TrustedKeysForTest
    {
        explicit TrustedKeysForTest (const std::vector<updsig::PublicKey>& keys) { updsig::setTrustedKeysOverride (&keys); }
        ~TrustedKeysForTest() { updsig::setTrustedKeysOverride (nullptr); }
    };
}

TEST_F (EngineTest, WithATrustedKeyOnlyASignedFileIsTaken)
{
    updsig::PublicKey trusted, other;
    updsig::SecretKey trustedSecret, otherSecret;
    ASSERT_TRUE (updsig::generateKeyPair (trusted, trustedSecret));
    ASSERT_TRUE (updsig::generateKeyPair (other, otherSecret));
    const TrustedKeysForTest keys ({ trusted });

    writeFile (123, signedFirmware());
    const auto file = folder.getChildFile (updateFileName);
    const auto signatureFile = folder.getChildFile (juce::String (updateFileName) + updsig::signatureSuffix);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto* data = static_cast<const uint8_t*> (bytes.getData());

    // A forgery that passes every other check: the same blocks as version 1.24.
    writeFile (124, signedFirmware());
    juce::MemoryBlock forged;
    ASSERT_TRUE (file.loadFileAsData (forged));

    struct Case
    {
        const char* name;
        const juce::MemoryBlock* file;
        bool withSignature;
        std::string signature;
        std::string reason; // "" for a file that is taken
    };

    const auto good = updsig::sign (trustedSecret, data, bytes.getSize(), "firmware:1.23");
    const Case cases[] = {
        { "signed", &bytes, true, good, "" },
        { "no signature", &bytes, false, {}, "no signature" },
        { "another key", &bytes, true, updsig::sign (otherSecret, data, bytes.getSize(), "x"), "signed by an unknown key ID " + updsig::keyIdText (other.keyId) },
        { "forged file beside the good signature", &forged, true, good, "signature does not match" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (file.replaceWithData (c.file->getData(), c.file->getSize()));
        signatureFile.deleteFile();

        if (c.withSignature)
        {
            ASSERT_TRUE (signatureFile.replaceWithData (c.signature.data(), c.signature.size()));
        }

        LogCapture::clear();
        VC vc (normalModeController());
        auto mc = makeComponent();
        pressOk (*mc);

        if (c.reason.empty())
        {
            EXPECT_EQ (Access::deviceType (*mc), 1);
            EXPECT_EQ (Access::currentStatus (*mc), STATUS_READY);
            EXPECT_TRUE (LogCapture::containsText ("the update file is signed by key ID " + updsig::keyIdText (trusted.keyId) + " (trusted comment: firmware:1.23)\n"));
            continue;
        }

        EXPECT_EQ (Access::deviceType (*mc), 0);
        EXPECT_EQ (Access::currentStatus (*mc), STATUS_NOT_CONNECTED) << "device type 0 never takes the controller";
        EXPECT_TRUE (LogCapture::containsText ("the update file is refused: " + c.reason + "\n"));

        // Start does nothing here; the one button quits, and not one report
        // reached the controller.
        Access::updateSequence (*mc, STATUS_READY);
        pressOk (*mc);
        EXPECT_EQ (Access::quitRequests (*mc), 1);
        EXPECT_FALSE (mc->isThreadRunning());
        EXPECT_EQ (vc.countReceived(), 0);
    }
}
