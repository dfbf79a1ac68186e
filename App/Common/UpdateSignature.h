/*
    Signed update files: detached Ed25519 signatures in minisign's format.

    A signature file (VRQ-4700PZW_UP.upd.minisig) holds four lines:

        untrusted comment: <free text, not covered by any signature>
        <base64: algorithm "ED" or "Ed" (2), key ID (8), signature (64)>
        trusted comment: <text covered by the global signature>
        <base64: global signature (64) over the signature and the trusted comment>

    "ED" signs the BLAKE2b-512 hash of the file, the legacy "Ed" the file
    itself.  A public key is the base64 line "Ed" (2), key ID (8), key (32),
    alone or under its own untrusted comment line (a .pub file).

    All cryptography is libsodium's.  Everything read here comes from outside
    and is parsed strictly: a size limit, exactly the lines above, base64
    without stray characters and of exactly the expected length.  Pure C++
    (no JUCE).
*/
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updsig
{
    using KeyId = std::array<uint8_t, 8>;

    /** The largest signature file that is read at all. */
    constexpr size_t maxSignatureFileSize = 16384;
    /** The longest untrusted and trusted comment (as minisign has them). */
    constexpr size_t maxCommentLength = 1024;
    constexpr size_t maxTrustedCommentLength = 8192;

    /** The name of the signature file beside an update file. */
    constexpr const char* signatureSuffix = ".minisig";

    struct PublicKey
    {
        KeyId keyId {};
        std::array<uint8_t, 32> key {};
    };

    struct SecretKey
    {
        KeyId keyId {};
        std::array<uint8_t, 64> key {}; // libsodium's form: seed and public key

        ~SecretKey(); // wipes the key
    };

    enum class Algorithm : uint8_t
    {
        hashed, // "ED": the BLAKE2b-512 hash of the file is signed
        legacy  // "Ed": the file itself is signed
    };

    struct Signature
    {
        Algorithm algorithm = Algorithm::hashed;
        KeyId keyId {};
        std::array<uint8_t, 64> signature {};
        std::string untrustedComment; // without "untrusted comment: "
        std::string trustedComment;   // without "trusted comment: "
        std::array<uint8_t, 64> globalSignature {};
    };

    /** Prepares libsodium once; false when it cannot be used (then nothing
        verifies).  Every function below calls it. */
    bool ready() noexcept;

    /** The key ID as minisign prints it: 16 upper-case hex digits, the last
        byte first. */
    std::string keyIdText (const KeyId& id);

    /** Text from outside made safe to print on one line: well-formed UTF-8,
        control characters (tabs and line breaks too) shown as '?'. */
    std::string printable (std::string_view text);

    //==============================================================================
    /** A public key: its base64 line alone, or a whole .pub file (an
        untrusted comment line, then the base64 line).  False with the reason. */
    bool parsePublicKey (std::string_view text, PublicKey& key, std::string& error);

    /** One or more base64 key lines separated by white space, ',' or ';'
        (how a build names the keys it trusts).  An empty list is no key. */
    bool parsePublicKeyList (std::string_view text, std::vector<PublicKey>& keys, std::string& error);

    /** The .pub file of a key, as minisign writes it. */
    std::string publicKeyFile (const PublicKey& key);
    /** The base64 line of a key. */
    std::string publicKeyLine (const PublicKey& key);

    /** A signature file; false with the reason when it is not one. */
    bool parseSignature (const uint8_t* bytes, size_t size, Signature& signature, std::string& error);

    //==============================================================================
    /** The outcome of checking a file against a set of keys. */
    enum class Result : uint8_t
    {
        verified,    // signed by one of the keys; both signatures hold
        noKeys,      // the key set is empty: nothing was checked
        noSignature, // the signature file is missing
        malformed,   // the signature file is not one
        unknownKey,  // signed by a key that is not in the set
        mismatch     // the signature or the trusted comment does not verify
    };

    struct Verdict
    {
        Result result = Result::noKeys;
        std::string reason;         // one line, printable: "no signature", "signed by an unknown key ID ...", ...
        std::string keyId;          // of the signature, when it could be read
        std::string trustedComment; // printable, once verified
        bool ok() const noexcept { return result == Result::verified; }
    };

    /** Checks a signature file's bytes over exactly the file's bytes.
        signatureBytes null means that there is no signature file. */
    Verdict verify (const uint8_t* file, size_t fileSize, const uint8_t* signatureBytes, size_t signatureSize, const std::vector<PublicKey>& keys);

    //==============================================================================
    /** A new key pair with a random key ID. */
    bool generateKeyPair (PublicKey& publicKey, SecretKey& secretKey);

    /** The cost of the password hash that protects a secret key file. */
    struct PasswordCost
    {
        uint64_t opsLimit;
        uint64_t memLimit;
    };

    /** What minisign uses (scrypt, 1 GiB). */
    PasswordCost sensitiveCost() noexcept;

    /** The secret key file in minisign's format: protected by password with
        scrypt (when password is not null), else unprotected.  Empty on
        failure. */
    std::string secretKeyFile (const SecretKey& key, const std::string* password, PasswordCost cost);

    /** Whether a secret key file asks for a password (false also for a file
        that is not one; readSecretKey tells why). */
    bool secretKeyNeedsPassword (std::string_view text);

    /** Reads a secret key file; password is used when the file is protected.
        False with the reason (a wrong password is "wrong password"). */
    bool readSecretKey (std::string_view text, const std::string& password, SecretKey& key, std::string& error);

    /** The public half of a secret key. */
    PublicKey publicKeyOf (const SecretKey& key);

    /** A signature file over the bytes, algorithm "ED"; trustedComment must
        be one line. */
    std::string sign (const SecretKey& key, const uint8_t* file, size_t fileSize, std::string_view trustedComment, std::string_view untrustedComment = "signature from updtool secret key");
}
