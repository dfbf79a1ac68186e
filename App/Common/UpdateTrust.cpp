/*
    The keys this build trusts, and the check of an update file against them.
*/
#include "UpdateTrust.h"
#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace updsig
{
    namespace
    {
        struct KeyStore
        {
            std::mutex lock;
            // This flag, not an empty overrideKeys, tells an override apart from none, so a test
            // can set an empty key list and get Result::noKeys even when built-in keys exist.
            bool overridden = false;
            std::vector<PublicKey> overrideKeys;
        };

        // Made on first use, so that it is there whatever runs first.
        KeyStore& store()
        {
            static KeyStore s;
            return s;
        }

        const TrustedKeys& builtInKeys()
        {
            // Parsed once, on the first call, and thread-safe as a function-local static. A null
            // text leaves both keys and error empty, so nothing is checked. A text that fails to
            // parse sets error, which makes checksSignatures() true and every file refused.
            static const TrustedKeys keys = [] {
                TrustedKeys k;
                const char* text = vrqBuiltInUpdatePublicKeys();

                if (text != nullptr && ! parsePublicKeyList (text, k.keys, k.error))
                    k.error = "the trusted keys built into this program cannot be read (" + k.error + ")";

                return k;
            }();

            return keys;
        }
    }

    TrustedKeys trustedKeys()
    {
        {
            auto& s = store();
            const std::lock_guard<std::mutex> l (s.lock);

            // The override is copied while the lock is held, so the caller keeps its own keys
            // after it is released.
            if (s.overridden)
                return TrustedKeys { s.overrideKeys, {} };
        }

        // Returned outside the lock: the built-in keys never change once made.
        return builtInKeys();
    }

    void setTrustedKeysOverride (const std::vector<PublicKey>* keys)
    {
        auto& s = store();
        const std::lock_guard<std::mutex> l (s.lock);
        s.overridden = keys != nullptr;
        // The keys are copied, so the caller's vector need not outlive this call.
        s.overrideKeys = keys != nullptr ? *keys : std::vector<PublicKey>();
    }

    Verdict checkUpdateFile (const uint8_t* file, size_t size, const std::string& signaturePath)
    {
        return checkUpdateFile (file, size, signaturePath, trustedKeys());
    }

    Verdict checkUpdateFile (const uint8_t* file, size_t size, const std::string& signaturePath, const TrustedKeys& keys)
    {
        Verdict v;

        // Unreadable built-in keys end as mismatch, which acceptable() rejects: no file is taken.
        if (! keys.error.empty())
        {
            v.result = Result::mismatch;
            v.reason = keys.error;
            return v;
        }

        // The signature file is not even opened. verify, given the empty key set, makes the no-key
        // verdict.
        if (keys.keys.empty())
            return verify (file, size, nullptr, 0, keys.keys);

        updfile::RegularFile input;
        std::string error;
        const auto opened = input.open (signaturePath.c_str(), maxSignatureFileSize, error);

        if (opened != updfile::Check::passed)
        {
            // A missing file, or a path through a non-directory, is recognised by its strerror
            // text and handed to verify as no signature file (null). Any other unreadable file
            // keeps its own reason.
            if (opened == updfile::Check::unreadable && (error == std::strerror (ENOENT) || error == std::strerror (ENOTDIR)))
                return verify (file, size, nullptr, 0, keys.keys);

            v.result = opened == updfile::Check::tooLarge ? Result::malformed : Result::noSignature;
            v.reason = opened == updfile::Check::tooLarge ? "malformed signature: the signature file is " + error
                                                          : "no signature (the signature file cannot be read: " + error + ")";
            return v;
        }

        std::vector<uint8_t> signature (input.size());
        size_t done = 0;

        if (! input.read (signature.data(), done, error))
        {
            v.result = Result::noSignature;
            v.reason = "no signature (the signature file cannot be read: " + error + ")";
            return v;
        }

        // Only the bytes actually read are kept.
        signature.resize (done);
        static const uint8_t none = 0;
        // An empty signature file still passes a non-null pointer, so verify treats it as present
        // but empty, not as missing.
        return verify (file, size, signature.empty() ? &none : signature.data(), signature.size(), keys.keys);
    }
}
