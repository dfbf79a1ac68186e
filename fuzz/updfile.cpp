/*
    libFuzzer entry point: the update-file loader and the inspection walk on
    arbitrary bytes.  Besides the sanitizers' checks, a file the loader takes
    must hold up: its records add up and every block's CRC-16 matches.

    The same bytes are also read as a signature file (checked over a fixed
    file with a fixed key; corpus/updfile/signature.minisig is a good one),
    as a public key and as a secret key file.
*/
#include "UpdFile.h"
#include "UpdateSignature.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
    const uint32_t* table()
    {
        static uint32_t entries[256];
        static const bool filled = (updfile::fillCrc32Table (entries), true);
        (void) filled;
        return entries;
    }

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** Loads the bytes, checks what a taken file must satisfy, loads them
        again into the filled table, and walks them for inspection. */
    void exercise (const uint8_t* bytes, size_t size)
    {
        upd_info_t info {};
        fw_info_t blocks[maxUpdBlocks] {};
        const auto outcome = updfile::loadImage (table(), bytes, size, info, blocks);

        require ((outcome.result == 0) == (outcome.check != updfile::Check::passed));

        if (outcome.result != 0)
        {
            require (info.blockCount <= maxUpdBlocks);
            uint64_t total = 0;

            for (int i = 0; i < info.blockCount; ++i)
            {
                require (blocks[i].data != nullptr);
                require (blocks[i].crc16 == updfile::calcCrc16 (blocks[i].data, blocks[i].length));
                total += blocks[i].length;
            }

            require (total == outcome.result);
            require (outcome.result == info.totalLength);
        }

        // Loading the same bytes again into the filled table must not leak.
        const auto again = updfile::loadImage (table(), bytes, size, info, blocks);
        require (again.result == outcome.result && again.check == outcome.check);
        updfile::releaseBlocks (blocks);

        const auto view = updfile::inspectImage (table(), bytes, size);

        if (outcome.result != 0)
        {
            require (view.crc32OfAll == 0);
            require (view.blocks.size() == info.blockCount);

            for (const auto& block : view.blocks)
                require (block.complete && block.storedCrc16 == block.computedCrc16);
        }
    }
}

namespace
{
    /** The fuzzer's key, from a fixed seed, and the file it signed. */
    const updsig::PublicKey& fuzzKey()
    {
        static const updsig::PublicKey key = [] {
            updsig::PublicKey k;
            uint8_t seed[crypto_sign_SEEDBYTES] = { 'v', 'r', 'q' };
            uint8_t secret[crypto_sign_SECRETKEYBYTES];
            require (updsig::ready());
            crypto_sign_seed_keypair (k.key.data(), secret, seed);
            k.keyId = { 1, 2, 3, 4, 5, 6, 7, 8 };
            return k;
        }();

        return key;
    }

    constexpr char signedText[] = "VRQ fuzz";

    void exerciseSignature (const uint8_t* bytes, size_t size)
    {
        const auto v = updsig::verify ((const uint8_t*) signedText, sizeof (signedText) - 1, bytes, size, { fuzzKey() });

        // A verified file's comment is one printable line.
        if (v.ok())
            for (const auto c : v.trustedComment)
                require ((unsigned char) c >= 0x20 && c != 0x7F);

        updsig::Signature parsed;
        std::string error;
        if (bytes != nullptr)
            require (updsig::parseSignature (bytes, size, parsed, error) == (v.result != updsig::Result::malformed));

        const std::string_view text ((const char*) bytes, size);
        updsig::PublicKey key;
        updsig::parsePublicKey (text, key, error);

        // Only unprotected keys: a protected one would run the password
        // hash at whatever cost the bytes ask (up to the limit).
        updsig::SecretKey secret;

        if (! updsig::secretKeyNeedsPassword (text))
            updsig::readSecretKey (text, {}, secret, error);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> bytes (new uint8_t[size == 0 ? 1 : size]);

    if (size > 0)
        std::memcpy (bytes.get(), data, size);

    exercise (size == 0 ? nullptr : bytes.get(), size);
    exerciseSignature (size == 0 ? nullptr : bytes.get(), size);

    // Mutations almost never keep the whole-file CRC-32 right; give the
    // input a correct trailer too, so that the checks behind it are reached.
    if (size >= updfile::fileTrailerSize)
    {
        const auto body = size - updfile::fileTrailerSize;
        const auto crc = updfile::calcCrc32 (table(), bytes.get(), body);

        for (size_t i = 0; i < 4; ++i)
            bytes[body + i] = (uint8_t) (crc >> (24 - 8 * i));

        exercise (bytes.get(), size);
    }

    return 0;
}
