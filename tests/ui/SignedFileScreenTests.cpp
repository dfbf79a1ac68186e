/*
    In a build that trusts a signing key, a forged update file (one that
    passes every check of its own, beside the signature of another file)
    shows the update-file error screen, as a damaged one does.
*/
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "UpdateTrust.h"

#include <fstream>

using Access = MainComponentTestAccess;

TEST (SignedFileScreen, AForgedFileShowsTheUpdateFileError)
{
    updsig::PublicKey key;
    updsig::SecretKey secret;
    ASSERT_TRUE (updsig::generateKeyPair (key, secret));
    const std::vector<updsig::PublicKey> keys { key };

    struct TrustedKeysForTest
    {
        explicit TrustedKeysForTest (const std::vector<updsig::PublicKey>& k) { updsig::setTrustedKeysOverride (&k); }
        ~TrustedKeysForTest() { updsig::setTrustedKeysOverride (nullptr); }
    } trusted (keys);

    {
        uitest::UpdateFileFolder updateFile;
        const std::string other = "the bytes that were signed";
        std::ofstream (getUpdateFileFolder() + "/" + updateFileName + updsig::signatureSuffix, std::ios::binary)
            << updsig::sign (secret, (const uint8_t*) other.data(), other.size(), "firmware:1.23");

        auto panel = std::make_unique<MainComponent>();
        EXPECT_EQ (Access::deviceType (*panel), 0);

        for (auto status : { STATUS_NOT_CONNECTED, STATUS_READY })
        {
            uitest::show (*panel, status, 0);
            EXPECT_EQ (uitest::textOf (Access::textArrangement (*panel)), "There is an error in the update file.");
            EXPECT_FALSE (Access::okButton (*panel)->isVisible());
        }
    }
}
