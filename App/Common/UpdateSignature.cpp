/*
    Signed update files: parsing and checking minisign signatures with
    libsodium, and the signing side that updtool uses.
*/
#include "UpdateSignature.h"
#include "TxtParser.h"

#include <sodium.h>

#include <cstring>

namespace updsig
{
    namespace
    {
        // Byte-exact prefixes of a key file's first line and of a signature's first and third
        // lines; startsWith compares case-sensitively, and the text after each prefix is the
        // comment itself.
        constexpr char untrustedPrefix[] = "untrusted comment: ";
        constexpr char trustedPrefix[] = "trusted comment: ";

        // 42 bytes: 'E','d', the 8-byte key ID and the 32-byte Ed25519 key, which is 56 base64
        // characters.
        constexpr size_t publicKeySize = 2 + 8 + 32; // algorithm, key ID, key
        // 74 bytes, which is 100 base64 characters; the first two bytes are 'E','D' for the hashed
        // form or 'E','d' for the legacy form.
        constexpr size_t signatureSize = 2 + 8 + 64; // algorithm, key ID, signature
        // The global signature is made over the 64-byte signature followed by the trusted
        // comment's bytes.
        constexpr size_t globalSize = 64;
        // 158 bytes: algorithm at 0, derivation at 2, check algorithm at 4, salt at 6, ops limit
        // at 38, memory limit at 46, then key ID at 54, secret key at 62 and check at 126.
        constexpr size_t secretBlobSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
        // The 104 bytes from offset 54 to the end of the blob, which are XORed with the password
        // stream when the key is protected.
        constexpr size_t secretCipherSize = 8 + 64 + 32; // key ID, key, check
        // Caps the key file text before it is split or decoded.
        constexpr size_t maxSecretKeyFileSize = 4096;

        // The most a secret key file may ask of its password hash: twice what
        // minisign uses.  A file asking more is refused, not obeyed.
        constexpr uint64_t maxOpsLimit = 2ull * crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
        // The limits are checked against the 64-bit values read from a file before scrypt runs, so
        // a file cannot make it use more time or memory than this.
        constexpr uint64_t maxMemLimit = 2ull * crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

        // An empty prefix always matches.
        bool startsWith (std::string_view text, std::string_view prefix)
        {
            return text.size() >= prefix.size() && text.compare (0, prefix.size(), prefix) == 0;
        }

        /** Exactly `expected` bytes from a base64 text with nothing else in
            it (no white space, no padding errors, no trailing characters). */
        bool decodeBase64 (std::string_view text, uint8_t* out, size_t expected)
        {
            // Padded base64 of n bytes is 4 * ceil(n / 3) characters, e.g. 42 bytes give 56, so
            // longer text is refused before decoding, and so is empty text.
            if (text.empty() || text.size() > 4 * ((expected + 2) / 3))
                return false;

            size_t length = 0;
            const char* end = nullptr;

            // A null ignore set means any white space fails the decode, and the output capacity of
            // exactly `expected` bytes makes a longer payload fail too.
            if (sodium_base642bin (out, expected, text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
                return false;

            // Needs both the exact byte count, so a short payload fails, and that decoding
            // consumed the whole text, so trailing characters fail.
            return length == expected && end == text.data() + text.size();
        }

        std::string encodeBase64 (const uint8_t* bytes, size_t length)
        {
            // The encoded length counts a terminating NUL, e.g. 57 for 42 bytes, so the string is
            // cut back to strlen afterwards, giving 56.
            std::string text (sodium_base64_ENCODED_LEN (length, sodium_base64_VARIANT_ORIGINAL), '\0');
            sodium_bin2base64 (text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
            text.resize (std::strlen (text.c_str()));
            return text;
        }

        /** Splits a small text file into its lines: '\n' ends a line, one
            '\r' before it is dropped, the last line may lack its '\n' (an
            empty line at the end counts as a line).  No NUL byte and no
            other '\r' is allowed. */
        bool splitLines (std::string_view text, std::vector<std::string_view>& lines, std::string& error)
        {
            lines.clear();

            // A NUL anywhere refuses the whole text before any line is cut.
            if (text.find ('\0') != std::string_view::npos)
            {
                error = "it holds a NUL byte";
                return false;
            }

            size_t start = 0;

            // Ends when start reaches the end, so "a\nb" and "a\nb\n" both give two lines, "a\n\n"
            // gives "a" and an empty line, and empty text gives none.
            while (start < text.size())
            {
                auto end = text.find ('\n', start);
                // Where the next line starts: past the '\n', or the end of the text for a last
                // line without one.
                const auto next = end == std::string_view::npos ? text.size() : end + 1;

                if (end == std::string_view::npos)
                    end = text.size();

                auto line = text.substr (start, end - start);

                // Only one '\r' is dropped, so "x\r\r\n" keeps a '\r' and is refused by the next
                // test.
                if (! line.empty() && line.back() == '\r')
                    line.remove_suffix (1);

                if (line.find ('\r') != std::string_view::npos)
                {
                    error = "a line holds a carriage return";
                    return false;
                }

                // The views point into text, which must outlive lines.
                lines.push_back (line);
                start = next;
            }

            return true;
        }

        // Least significant byte first; loadLe64 reads in[7] down to in[0] so in[0] ends as the
        // low byte, making the two inverses.
        void storeLe64 (uint8_t* out, uint64_t value)
        {
            for (int i = 0; i < 8; ++i)
                out[i] = (uint8_t) (value >> (8 * i));
        }

        uint64_t loadLe64 (const uint8_t* in)
        {
            uint64_t value = 0;

            for (int i = 7; i >= 0; --i)
                value = (value << 8) | in[i];

            return value;
        }

        /** BLAKE2b-256 over the algorithm, key ID and key: the check that a
            secret key file was decrypted right. */
        void secretKeyCheck (const uint8_t* algorithm, const uint8_t* keyId, const uint8_t* key, uint8_t* check)
        {
            // Unkeyed BLAKE2b with crypto_generichash_BYTES (32) of output, the size of the check
            // field in the blob.
            crypto_generichash_state state;
            crypto_generichash_init (&state, nullptr, 0, crypto_generichash_BYTES);
            // The callers pass the blob's start as `algorithm`, so the two bytes hashed are
            // 'E','d'.
            crypto_generichash_update (&state, algorithm, 2);
            crypto_generichash_update (&state, keyId, 8);
            crypto_generichash_update (&state, key, 64);
            crypto_generichash_final (&state, check, crypto_generichash_BYTES);
        }

        /** The 104-byte stream that the secret part of a key file is XORed
            with, from the password. */
        bool passwordStream (const std::string& password, const uint8_t* salt, uint64_t ops, uint64_t mem, uint8_t* stream)
        {
            // scrypt gives exactly 104 bytes; a nonzero return, e.g. when the memory cannot be
            // had, makes this false.
            return crypto_pwhash_scryptsalsa208sha256 (stream, secretCipherSize, password.data(), password.size(), salt, (unsigned long long) ops, (size_t) mem)
                   == 0;
        }

        // Every refusal leaves the verdict's trusted comment empty.
        Verdict refused (Result result, std::string reason, std::string keyId = {})
        {
            Verdict v;
            v.result = result;
            v.reason = std::move (reason);
            v.keyId = std::move (keyId);
            return v;
        }
    }

    //==============================================================================
    SecretKey::~SecretKey()
    {
        // The secret key bytes are wiped when the object goes, whichever path released it.
        sodium_memzero (key.data(), key.size());
    }

    bool ready() noexcept
    {
        // A function-local static, so sodium_init runs once even when several threads call this
        // first; a negative result means the library cannot be used, and every later call returns
        // the same answer.
        static const bool initialised = sodium_init() >= 0;
        return initialised;
    }

    std::string keyIdText (const KeyId& id)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string text;

        // Bytes are printed from index 7 down to 0, so the ID reads as a little-endian 64-bit
        // number in 16 uppercase hex digits, e.g. bytes 01 00 00 00 00 00 00 00 give
        // "0000000000000001".
        for (int i = 7; i >= 0; --i)
        {
            text += digits[id[(size_t) i] >> 4];
            text += digits[id[(size_t) i] & 15];
        }

        return text;
    }

    std::string printable (std::string_view text)
    {
        // The text is first passed through TxtParser::toValidUtf8, and only then are control
        // characters replaced.
        const auto valid = TxtParser::toValidUtf8 (text.data(), text.size());
        std::string out;
        out.reserve (valid.size());

        for (size_t i = 0; i < valid.size(); ++i)
        {
            const auto c = (unsigned char) valid[i];

            // C0 controls and DEL become '?'.
            if (c < 0x20 || c == 0x7F)
                out += '?';
            else if (c == 0xC2 && i + 1 < valid.size() && (unsigned char) valid[i + 1] >= 0x80 && (unsigned char) valid[i + 1] <= 0x9F)
            {
                // C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; both
                // bytes become a single '?'.
                out += '?'; // a C1 control character, which a terminal may obey
                ++i;
            }
            else
                out += (char) c;
        }

        return out;
    }

    //==============================================================================
    bool parsePublicKey (std::string_view text, PublicKey& key, std::string& error)
    {
        if (! ready())
        {
            error = "the cryptography library cannot be used";
            return false;
        }

        // Leaves room for an untrusted comment line plus the 56-character key line.
        if (text.size() > maxCommentLength + 256)
        {
            error = "too long for a public key";
            return false;
        }

        std::vector<std::string_view> lines;

        if (! splitLines (text, lines, error))
            return false;

        std::string_view line;

        // One line is the bare base64 key; two lines need the comment first. A trailing '\n' adds
        // no line, but a blank line after the key makes two lines with no comment, and that is
        // refused.
        if (lines.size() == 1)
            line = lines[0];
        else if (lines.size() == 2 && startsWith (lines[0], untrustedPrefix))
            line = lines[1];
        else
        {
            error = "not a public key (expected its base64 line, or an untrusted comment line and the base64 line)";
            return false;
        }

        uint8_t bytes[publicKeySize];

        if (! decodeBase64 (line, bytes, sizeof (bytes)))
        {
            error = "not a public key (the key line is not " + std::to_string (publicKeySize) + " bytes of base64)";
            return false;
        }

        // Only 'E','d' (lowercase d) is accepted for a public key.
        if (bytes[0] != 'E' || bytes[1] != 'd')
        {
            error = "not an Ed25519 public key";
            return false;
        }

        // The key ID is bytes 2 to 9 and the key is bytes 10 to 41.
        std::memcpy (key.keyId.data(), bytes + 2, 8);
        std::memcpy (key.key.data(), bytes + 10, 32);
        return true;
    }

    bool parsePublicKeyList (std::string_view text, std::vector<PublicKey>& keys, std::string& error)
    {
        keys.clear();
        size_t i = 0;

        while (i < text.size())
        {
            // Newlines are separators here too, so only bare base64 keys can be listed; the
            // two-line commented form would split at its spaces and fail.
            auto isSeparator = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';'; };

            while (i < text.size() && isSeparator (text[i]))
                ++i;

            const auto start = i;

            while (i < text.size() && ! isSeparator (text[i]))
                ++i;

            // Reached only when separators run to the end of the text.
            if (i == start)
                break;

            PublicKey key;

            if (! parsePublicKey (text.substr (start, i - start), key, error))
            {
                // The error names the failing key by its 1-based position, and the keys parsed so
                // far are dropped, so a failure never leaves a partial list.
                error = "key " + std::to_string (keys.size() + 1) + ": " + error;
                keys.clear();
                return false;
            }

            keys.push_back (key);
        }

        return true;
    }

    std::string publicKeyLine (const PublicKey& key)
    {
        // The inverse of parsePublicKey: 'E','d', the ID and the key, as one 56-character base64
        // line.
        uint8_t bytes[publicKeySize] = { 'E', 'd' };
        std::memcpy (bytes + 2, key.keyId.data(), 8);
        std::memcpy (bytes + 10, key.key.data(), 32);
        return encodeBase64 (bytes, sizeof (bytes));
    }

    std::string publicKeyFile (const PublicKey& key)
    {
        // Writes the two-line form, which parsePublicKey reads back.
        return std::string (untrustedPrefix) + "minisign public key " + keyIdText (key.keyId) + "\n" + publicKeyLine (key) + "\n";
    }

    //==============================================================================
    bool parseSignature (const uint8_t* bytes, size_t size, Signature& signature, std::string& error)
    {
        if (! ready())
        {
            error = "the cryptography library cannot be used";
            return false;
        }

        // Null or empty input is refused before the size and line checks.
        if (bytes == nullptr || size == 0)
        {
            error = "the signature file is empty";
            return false;
        }

        // The size cap is checked before splitting, so splitLines only ever sees bounded text.
        if (size > maxSignatureFileSize)
        {
            error = "the signature file is larger than " + std::to_string (maxSignatureFileSize) + " bytes";
            return false;
        }

        std::vector<std::string_view> lines;

        if (! splitLines (std::string_view ((const char*) bytes, size), lines, error))
            return false;

        // Exactly four lines: a final '\n' adds none, but a blank line after the fourth makes five
        // and is refused.
        if (lines.size() != 4)
        {
            error = "expected 4 lines, found " + std::to_string (lines.size());
            return false;
        }

        if (! startsWith (lines[0], untrustedPrefix))
        {
            error = "line 1 is not an untrusted comment";
            return false;
        }

        // startsWith has just succeeded, so the subtraction cannot wrap around.
        if (lines[0].size() - std::strlen (untrustedPrefix) > maxCommentLength)
        {
            error = "the untrusted comment is too long";
            return false;
        }

        uint8_t sig[signatureSize];

        if (! decodeBase64 (lines[1], sig, sizeof (sig)))
        {
            error = "line 2 is not " + std::to_string (signatureSize) + " bytes of base64";
            return false;
        }

        // 'E','D' signs the BLAKE2b-512 hash of the file; 'E','d' signs the file's bytes directly.
        if (sig[0] == 'E' && sig[1] == 'D')
            signature.algorithm = Algorithm::hashed;
        else if (sig[0] == 'E' && sig[1] == 'd')
            signature.algorithm = Algorithm::legacy;
        else
        {
            error = "unknown signature algorithm";
            return false;
        }

        if (! startsWith (lines[2], trustedPrefix))
        {
            error = "line 3 is not a trusted comment";
            return false;
        }

        if (lines[2].size() - std::strlen (trustedPrefix) > maxTrustedCommentLength)
        {
            error = "the trusted comment is too long";
            return false;
        }

        if (! decodeBase64 (lines[3], signature.globalSignature.data(), globalSize))
        {
            error = "line 4 is not " + std::to_string (globalSize) + " bytes of base64";
            return false;
        }

        // The key ID is bytes 2 to 9 of the decoded line, and the signature is bytes 10 to 73.
        std::memcpy (signature.keyId.data(), sig + 2, 8);
        std::memcpy (signature.signature.data(), sig + 10, 64);
        // Both comments are kept without their prefixes; only the trusted one is covered by the
        // global signature.
        signature.untrustedComment = std::string (lines[0].substr (std::strlen (untrustedPrefix)));
        signature.trustedComment = std::string (lines[2].substr (std::strlen (trustedPrefix)));
        return true;
    }

    //==============================================================================
    Verdict verify (const uint8_t* file, size_t fileSize, const uint8_t* signatureBytes, size_t signatureSize_, const std::vector<PublicKey>& keys)
    {
        // Checked first, so a build without keys answers noKeys even when the signature is missing
        // or malformed.
        if (keys.empty())
            return refused (Result::noKeys, "this build checks no signature");

        // An unusable library is reported as a mismatch, so the file is not accepted.
        if (! ready())
            return refused (Result::mismatch, "signature not checked: the cryptography library cannot be used");

        if (signatureBytes == nullptr)
            return refused (Result::noSignature, "no signature");

        Signature signature;
        std::string error;

        if (! parseSignature (signatureBytes, signatureSize_, signature, error))
            return refused (Result::malformed, "malformed signature: " + error);

        const auto id = keyIdText (signature.keyId);
        const PublicKey* key = nullptr;

        // Every key is compared, in constant time; when several share the ID, the last one in the
        // list is used.
        for (const auto& k : keys)
            if (sodium_memcmp (k.keyId.data(), signature.keyId.data(), 8) == 0)
                key = &k;

        if (key == nullptr)
            return refused (Result::unknownKey, "signed by an unknown key ID " + id, id);

        static const uint8_t none = 0;
        // Gives libsodium a valid address when an empty file comes with a null pointer.
        const uint8_t* data = file != nullptr ? file : &none;
        int checked = -1;

        if (signature.algorithm == Algorithm::hashed)
        {
            // crypto_generichash_BYTES_MAX is 64, so the hashed form verifies over the BLAKE2b-512
            // digest, the same digest that sign() produces.
            uint8_t hash[crypto_generichash_BYTES_MAX];
            crypto_generichash (hash, sizeof (hash), data, fileSize, nullptr, 0);
            checked = crypto_sign_verify_detached (signature.signature.data(), hash, sizeof (hash), key->key.data());
        }
        else
        {
            checked = crypto_sign_verify_detached (signature.signature.data(), data, fileSize, key->key.data());
        }

        // The file signature is checked before the global one, so a changed file is reported as a
        // plain mismatch.
        if (checked != 0)
            return refused (Result::mismatch, "signature does not match", id);

        // The same bytes that sign() covers: the 64-byte signature followed by the trusted comment
        // as parsed, without its prefix.
        std::vector<uint8_t> covered (signature.signature.begin(), signature.signature.end());
        covered.insert (covered.end(), signature.trustedComment.begin(), signature.trustedComment.end());

        if (crypto_sign_verify_detached (signature.globalSignature.data(), covered.data(), covered.size(), key->key.data()) != 0)
            return refused (Result::mismatch, "signature does not match (the trusted comment is not the one signed)", id);

        Verdict v;
        v.result = Result::verified;
        v.keyId = id;
        // Only a verified result carries the trusted comment, passed through printable so it can
        // be shown safely.
        v.trustedComment = printable (signature.trustedComment);
        v.reason = "signed by key ID " + id;
        return v;
    }

    //==============================================================================
    bool generateKeyPair (PublicKey& publicKey, SecretKey& secretKey)
    {
        if (! ready())
            return false;

        // The key pair is random; the 8-byte key ID is drawn separately and is not derived from
        // the key, then copied into the secret key.
        if (crypto_sign_keypair (publicKey.key.data(), secretKey.key.data()) != 0)
            return false;

        randombytes_buf (publicKey.keyId.data(), publicKey.keyId.size());
        secretKey.keyId = publicKey.keyId;
        return true;
    }

    PasswordCost sensitiveCost() noexcept
    {
        return { crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE };
    }

    std::string secretKeyFile (const SecretKey& key, const std::string* password, PasswordCost cost)
    {
        // The same limits readSecretKey enforces, so any file written here can be read back. An
        // empty string means failure.
        if (! ready() || cost.opsLimit > maxOpsLimit || cost.memLimit > maxMemLimit)
            return {};

        uint8_t blob[secretBlobSize] = {};
        uint8_t* p = blob;
        p[0] = 'E';
        p[1] = 'd';

        // Without a password, bytes 2 and 3 stay zero, which decodeSecretKeyFile takes as an
        // unprotected key.
        if (password != nullptr)
        {
            p[2] = 'S';
            p[3] = 'c';
        }

        p[4] = 'B';
        p[5] = '2';
        uint8_t* salt = p + 6;
        // Skips the 32-byte salt and the two 8-byte limits, so the secret part starts at offset
        // 54.
        uint8_t* secret = salt + 32 + 16;
        randombytes_buf (salt, 32);
        // An unprotected key stores limits of zero.
        storeLe64 (salt + 32, password != nullptr ? cost.opsLimit : 0);
        storeLe64 (salt + 40, password != nullptr ? cost.memLimit : 0);
        std::memcpy (secret, key.keyId.data(), 8);
        std::memcpy (secret + 8, key.key.data(), 64);
        // The check is computed over the plain key ID and key before any XOR, which is what
        // readSecretKey recomputes after undoing it.
        secretKeyCheck (blob, secret, secret + 8, secret + 72);

        bool ok = true;

        if (password != nullptr)
        {
            uint8_t stream[secretCipherSize];
            // If the hash fails, the XOR still runs but ok stays false, so the text stays empty
            // and no file is produced.
            ok = passwordStream (*password, salt, cost.opsLimit, cost.memLimit, stream);

            for (size_t i = 0; i < secretCipherSize; ++i)
                secret[i] ^= stream[i];

            sodium_memzero (stream, sizeof (stream));
        }

        std::string text;

        if (ok)
            text = std::string (untrustedPrefix) + (password != nullptr ? "minisign encrypted secret key" : "minisign secret key") + "\n"
                   + encodeBase64 (blob, sizeof (blob)) + "\n";

        // The blob is wiped on both paths.
        sodium_memzero (blob, sizeof (blob));
        return text;
    }

    namespace
    {
        /** The decoded blob of a secret key file, wiped when it goes. */
        struct SecretBlob
        {
            // Zeroed at construction and wiped in the destructor, so every return path of its
            // users clears the decoded key.
            uint8_t bytes[secretBlobSize] = {};
            ~SecretBlob() { sodium_memzero (bytes, sizeof (bytes)); }
        };

        bool decodeSecretKeyFile (std::string_view text, SecretBlob& blob, std::string& error)
        {
            if (! ready())
            {
                error = "the cryptography library cannot be used";
                return false;
            }

            if (text.size() > maxSecretKeyFileSize)
            {
                error = "too large for a secret key file";
                return false;
            }

            std::vector<std::string_view> lines;

            if (! splitLines (text, lines, error))
                return false;

            // The first line is the comment and the second must decode to exactly 158 bytes.
            if (lines.size() != 2 || ! startsWith (lines[0], untrustedPrefix) || ! decodeBase64 (lines[1], blob.bytes, secretBlobSize))
            {
                error = "not a minisign secret key file";
                return false;
            }

            const auto* b = blob.bytes;

            if (b[0] != 'E' || b[1] != 'd' || b[4] != 'B' || b[5] != '2')
            {
                error = "not an Ed25519 secret key with a BLAKE2b check";
                return false;
            }

            // Only 'S','c' (scrypt) or two zero bytes (no password) are accepted.
            const bool scrypt = b[2] == 'S' && b[3] == 'c';
            const bool plain = b[2] == 0 && b[3] == 0;

            if (! scrypt && ! plain)
            {
                error = "unknown key derivation in the secret key file";
                return false;
            }

            return true;
        }
    }

    bool secretKeyNeedsPassword (std::string_view text)
    {
        SecretBlob blob;
        std::string error;
        // Decoding has already limited byte 2 to 'S' or 0, so testing it alone is enough; a file
        // that fails to decode answers false.
        return decodeSecretKeyFile (text, blob, error) && blob.bytes[2] == 'S';
    }

    bool readSecretKey (std::string_view text, const std::string& password, SecretKey& key, std::string& error)
    {
        SecretBlob blob;

        if (! decodeSecretKeyFile (text, blob, error))
            return false;

        // The same offsets secretKeyFile writes: salt at 6, secret part at 54.
        uint8_t* salt = blob.bytes + 6;
        uint8_t* secret = salt + 32 + 16;
        const bool protectedKey = blob.bytes[2] == 'S';

        if (protectedKey)
        {
            const auto ops = loadLe64 (salt + 32);
            const auto mem = loadLe64 (salt + 40);

            // The limits come from the file, so they are bounded before scrypt is asked to honour
            // them.
            if (ops > maxOpsLimit || mem > maxMemLimit)
            {
                error = "the secret key file asks for a password hash above the limits";
                return false;
            }

            uint8_t stream[secretCipherSize];

            if (! passwordStream (password, salt, ops, mem, stream))
            {
                sodium_memzero (stream, sizeof (stream));
                error = "the password hash failed (out of memory?)";
                return false;
            }

            // Decrypted in place inside the blob, which SecretBlob wipes on return.
            for (size_t i = 0; i < secretCipherSize; ++i)
                secret[i] ^= stream[i];

            sodium_memzero (stream, sizeof (stream));
        }

        uint8_t check[crypto_generichash_BYTES];
        secretKeyCheck (blob.bytes, secret, secret + 8, check);
        // Compared in constant time. With the wrong password the XOR gives wrong bytes, so the
        // check fails.
        bool good = sodium_memcmp (check, secret + 72, sizeof (check)) == 0;
        sodium_memzero (check, sizeof (check));

        // minisign writes no checksum (zeros) into a key it does not protect
        // (-W): such a key is checked by its halves instead, the public half
        // being the one its seed gives.
        if (! good && ! protectedKey && sodium_is_zero (secret + 72, crypto_generichash_BYTES) == 1)
        {
            uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
            // Regenerates the key pair from the first 32 bytes of the stored secret key, its seed,
            // and requires the whole 64-byte secret key to match what the seed gives.
            good = crypto_sign_seed_keypair (pk, sk, secret + 8) == 0 && sodium_memcmp (sk, secret + 8, sizeof (sk)) == 0;
            sodium_memzero (sk, sizeof (sk));
        }

        if (! good)
        {
            // Only a protected key reports a wrong password; a failing unprotected key is reported
            // as damaged.
            error = protectedKey ? "wrong password" : "the secret key file is damaged";
            return false;
        }

        // Bytes 0 to 7 of the secret part are the key ID and bytes 8 to 71 are the key.
        std::memcpy (key.keyId.data(), secret, 8);
        std::memcpy (key.key.data(), secret + 8, 64);
        return true;
    }

    PublicKey publicKeyOf (const SecretKey& key)
    {
        PublicKey pk;
        pk.keyId = key.keyId;

        // When the library cannot be used, the key is left as constructed and only the ID is
        // copied.
        if (ready())
            crypto_sign_ed25519_sk_to_pk (pk.key.data(), key.key.data());

        return pk;
    }

    std::string sign (const SecretKey& key, const uint8_t* file, size_t fileSize, std::string_view trustedComment, std::string_view untrustedComment)
    {
        // Comments over the limits, or holding CR, LF or NUL, would break the four-line layout
        // parseSignature needs, so they give an empty string.
        if (! ready() || trustedComment.size() > maxTrustedCommentLength || untrustedComment.size() > maxCommentLength
            || trustedComment.find_first_of (std::string_view ("\r\n\0", 3)) != std::string_view::npos
            || untrustedComment.find_first_of (std::string_view ("\r\n\0", 3)) != std::string_view::npos)
            return {};

        static const uint8_t none = 0;
        uint8_t hash[crypto_generichash_BYTES_MAX];
        // The file is always signed in the hashed 'E','D' form, over its BLAKE2b-512 digest.
        crypto_generichash (hash, sizeof (hash), file != nullptr ? file : &none, fileSize, nullptr, 0);

        uint8_t sig[signatureSize] = { 'E', 'D' };
        std::memcpy (sig + 2, key.keyId.data(), 8);

        if (crypto_sign_detached (sig + 10, nullptr, hash, sizeof (hash), key.key.data()) != 0)
            return {};

        // The global signature covers the 64-byte signature and then the trusted comment, matching
        // what verify rebuilds.
        std::vector<uint8_t> covered (sig + 10, sig + 10 + 64);
        covered.insert (covered.end(), trustedComment.begin(), trustedComment.end());
        uint8_t global[globalSize];

        if (crypto_sign_detached (global, nullptr, covered.data(), covered.size(), key.key.data()) != 0)
            return {};

        // Four lines, each ending in '\n', in the order parseSignature expects.
        return std::string (untrustedPrefix) + std::string (untrustedComment) + "\n" + encodeBase64 (sig, sizeof (sig)) + "\n"
               + trustedPrefix + std::string (trustedComment) + "\n" + encodeBase64 (global, sizeof (global)) + "\n";
    }
}
