/*
    The keys this build trusts to sign update files, and the check of an
    update file against them.

    A build names its keys with the CMake setting VRQ_UPDATE_PUBLIC_KEYS; the
    executable links one of the key libraries (the build's, the demo's, or
    none for the tests), which defines vrqBuiltInUpdatePublicKeys().  A
    program that forgets to link one does not link at all.

    Without keys nothing is checked and every file is taken as before.  With
    keys, a file is taken only when the signature file beside it verifies over
    exactly the bytes given, by one of the keys.
*/
#pragma once

#include "UpdateSignature.h"

#include <string>
#include <vector>

/** The build's trusted public keys as one text (base64 lines separated by
    white space, ',' or ';'); empty for none. */
extern "C" const char* vrqBuiltInUpdatePublicKeys();

namespace updsig
{
    struct TrustedKeys
    {
        std::vector<PublicKey> keys;
        std::string error; // the built-in text could not be read: every file is refused

        bool checksSignatures() const noexcept { return ! keys.empty() || ! error.empty(); }
    };

    /** The keys in force: the built-in ones, or those set for a test. */
    TrustedKeys trustedKeys();

    /** Replaces the built-in keys (null restores them).  For tests only. */
    void setTrustedKeysOverride (const std::vector<PublicKey>* keys);

    /** Checks the signature file at signaturePath over the file's bytes with
        the keys in force.  Result::noKeys when this build checks no
        signature (the file is then taken as it is). */
    Verdict checkUpdateFile (const uint8_t* file, size_t size, const std::string& signaturePath);

    /** The same with the given keys. */
    Verdict checkUpdateFile (const uint8_t* file, size_t size, const std::string& signaturePath, const TrustedKeys& keys);

    /** Whether a verdict lets the file be used: verified, or no key to check with. */
    inline bool acceptable (const Verdict& v) noexcept { return v.result == Result::verified || v.result == Result::noKeys; }
}
