/*
    updtool's commands: verify, info and pack.
*/
#include "UpdTool.h"
#include "UpdWriter.h"
#include "RegularFile.h"
#include "Password.h"
#include "UpdateTrust.h"
#include "TxtParser.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <new>

namespace updtool
{
    namespace
    {
        /** A bad command line; run() turns it into the usage message and exit 2. */
        struct UsageError
        {
            // run() prints this text after "updtool: ", followed by the usage lines.
            std::string message;
        };

        std::string hex (uint32_t value, int digits)
        {
            char text[16];
            // digits is the minimum width, padded with zeros, so hex (0x5A, 4) gives "0x005A". The
            // 16-byte buffer holds "0x", eight digits and the terminator.
            std::snprintf (text, sizeof (text), "0x%0*X", digits, (unsigned) value);
            return text;
        }

        /** A path or a message that may hold one, for a line on a terminal:
            control characters escaped, never sent as they are. */
        std::string shown (const std::string& text)
        {
            return TxtParser::toPrintable (text.data(), text.size());
        }

        /** 123 -> "1.23" */
        std::string versionText (int32_t version)
        {
            // The value is widened to 64 bits before negating, so INT32_MIN still has a magnitude.
            // For example, 123 gives "1.23", 7 gives "0.07" and -5 gives "-0.05".
            const auto magnitude = version < 0 ? -(int64_t) version : (int64_t) version;
            char text[32];
            std::snprintf (text, sizeof (text), "%s%lld.%02lld", version < 0 ? "-" : "", (long long) (magnitude / 100), (long long) (magnitude % 100));
            return text;
        }

        /** Header bytes as a quoted string, anything unprintable escaped. */
        std::string quoted (const uint8_t* bytes, size_t count)
        {
            std::string text = "\"";

            // A quote or backslash gets a backslash in front, bytes 0x20 to 0x7E pass as they are,
            // and every other byte becomes \xHH. For example, 'A' followed by a zero byte gives
            // "A\x00".
            for (size_t i = 0; i < count; ++i)
            {
                const auto c = bytes[i];

                if (c == '"' || c == '\\')
                {
                    text += '\\';
                    text += (char) c;
                }
                else if (c >= 0x20 && c < 0x7F)
                {
                    text += (char) c;
                }
                else
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\x%02X", (unsigned) c);
                    text += escaped;
                }
            }

            return text + "\"";
        }

        //==============================================================================
        /** A file read and run through the program's own loader. */
        struct LoadedFile
        {
            LoadedFile() = default;
            // Copying is deleted because the destructor releases the loaded blocks; two copies
            // would release the same blocks twice.
            LoadedFile (const LoadedFile&) = delete;
            LoadedFile& operator= (const LoadedFile&) = delete;
            ~LoadedFile() { updfile::releaseBlocks (blocks); }

            /** Reads and checks the file; its signature, beside it or at
                signaturePath, with the given keys or else the build's. */
            void load (const std::string& path, uint64_t maxSize = updfile::maxFileSize, const updsig::TrustedKeys* keys = nullptr, const std::string& signaturePath = {})
            {
                // On a read failure the outcome and the verdict both take the read's result.
                // Loading and the signature check are skipped, so signature keeps its default
                // value.
                readCheck = readFile (path, bytes, readError, maxSize);

                if (readCheck != updfile::Check::passed)
                {
                    outcome.check = readCheck;
                    verdict = readCheck;
                    return;
                }

                // The verdict is derived from the loader's outcome together with the header info
                // it filled in.
                outcome = updfile::loadImage (crcTable(), bytes.data(), bytes.size(), info, blocks);
                verdict = updfile::verdict (outcome, info);

                // The program checks the signature first: a file without a
                // good one is refused for that, whatever else is wrong.
                signature = updsig::checkUpdateFile (bytes.data(), bytes.size(), signaturePath.empty() ? path + updsig::signatureSuffix : signaturePath, keys != nullptr ? *keys : updsig::trustedKeys());

                // A refused signature replaces whatever verdict the loader gave, so failure()
                // reports the signature's reason ahead of any other check.
                if (! updsig::acceptable (signature))
                    verdict = updfile::Check::signature;
            }

            /** "signature: ..." for a file that was read. */
            std::string signatureLine() const { return signatureText (signature); }

            int blocksToSend() const
            {
                int count = 0;

                // The count stops at maxUpdBlocks as well as blockCount, so a header announcing
                // more blocks than the array holds never indexes past blocks.
                for (int i = 0; i < info.blockCount && i < maxUpdBlocks; ++i)
                    if (blocks[i].isUpdate)
                        ++count;

                return count;
            }

            std::string summary() const
            {
                // For example, version 123 with 3 blocks (2 sent) and 12345 bytes gives "version
                // 1.23, 3 blocks (2 to send), 12345 bytes". A count of 1 takes the singular noun.
                return "version " + versionText (info.version) + ", "
                       + std::to_string ((int) info.blockCount) + (info.blockCount == 1 ? " block" : " blocks")
                       + " (" + std::to_string (blocksToSend()) + " to send), "
                       + std::to_string (info.totalLength) + (info.totalLength == 1 ? " byte" : " bytes");
            }

            /** One line naming the first check that failed. */
            std::string failure() const
            {
                using updfile::Check;
                // A block number below 0 in the outcome selects the messages that name no block.
                const auto block = std::to_string (outcome.block);

                switch (verdict)
                {
                    case Check::unreadable:
                        return "file unreadable: " + readError;

                    case Check::tooLarge:
                        // With a block number, the size failure comes from the loader: the data
                        // total passed maxDataLength at that block. Without one, it comes from
                        // reading, and readError is used when it is set.
                        if (outcome.block >= 0)
                            return "file too large: its blocks hold more than " + std::to_string (updfile::maxDataLength)
                                   + " bytes of data (the most the controller can be told), from block " + block + " on";

                        return "file too large (" + (readError.empty() ? "larger than " + std::to_string (updfile::maxFileSize) + " bytes" : readError) + ")";

                    case Check::noMemory:
                        return outcome.block >= 0 ? "out of memory (block " + block + ")" : "out of memory";

                    case Check::truncated:
                        return outcome.block >= 0
                                   ? "truncated: block " + block + " runs past the end of the data"
                                   : "truncated: shorter than the 28-byte header and the 4-byte trailer";

                    case Check::blockCrc16:
                    {
                        // An index outside the blocks array falls back to the plain message
                        // instead of reading a record.
                        if (outcome.block < 0 || outcome.block >= maxUpdBlocks)
                            return "block CRC-16 mismatch";

                        const auto& record = blocks[outcome.block];
                        // The CRC is computed again over the loaded record, so that the stored and
                        // the computed values can be shown side by side.
                        const auto computed = updfile::calcCrc16 (record.data, record.length);
                        return "block " + block + " CRC-16 mismatch (stored " + hex (record.crc16, 4)
                               + ", computed " + hex (computed, 4) + ")";
                    }

                    case Check::blockCount:
                        // Header byte 24 is shown as the announced block count.
                        return "block count " + std::to_string ((int) bytes[24]) + " is more than "
                               + std::to_string (maxUpdBlocks);

                    case Check::signature:
                        return signature.reason;

                    case Check::zeroVersion:
                        return info.version == 0 ? "version 0 (the program does not accept it)"
                                                 : "version " + versionText (info.version) + " is not above 0";

                    // These checks, and any later ones, fall through to the generic text from
                    // describe.
                    case Check::passed:
                    case Check::crc32:
                    case Check::magic:
                    case Check::formatVersion:
                    case Check::modelCode:
                    case Check::noData:
                        break;
                }

                return updfile::describe (verdict);
            }

            std::vector<uint8_t> bytes;
            updfile::Check readCheck = updfile::Check::passed;
            std::string readError;
            upd_info_t info {};
            fw_info_t blocks[maxUpdBlocks] {};
            updfile::LoadOutcome outcome;
            updfile::Check verdict = updfile::Check::passed;
            updsig::Verdict signature;
        };

        //==============================================================================
        bool parseNumber (const std::string& text, int base, uint64_t maximum, uint64_t& value)
        {
            // The text is copied so that a "0x" or "0X" prefix can be cut off in base 16.
            auto digits = text;

            if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits = digits.substr (2);

            // An empty text, or one with more than 16 digits, is refused before any digit is read.
            if (digits.empty() || digits.size() > 16)
                return false;

            uint64_t result = 0;

            for (const auto c : digits)
            {
                const auto d = updfile::convertAsciiToHex ((uint8_t) c);
                // A decimal digit passes by its character. In base 16, any other character passes
                // only when convertAsciiToHex gives it a non-zero value, and every value must be
                // below base.
                const bool isDigit = (c >= '0' && c <= '9') || (base == 16 && d != 0);

                if (! isDigit || d >= base)
                    return false;

                result = result * (uint64_t) base + d;

                // The bound is checked after each digit, so "256" in base 10 with a maximum of 255
                // fails at the third digit and value stays unchanged.
                if (result > maximum)
                    return false;
            }

            value = result;
            return true;
        }

        /** DATAFILE[,id=HHHH][,send][,scramble=KEYINDEX:KEYWORD]; options are
            taken from the right, so a data file name may itself hold commas. */
        BlockSpec parseBlockSpec (const std::string& text, int index, std::string& path)
        {
            BlockSpec block;
            // Without id=, the block's id is its index among the blocks, so the third block gets
            // 0x0002.
            block.id = (uint16_t) index;
            bool seenId = false, seenSend = false, seenScramble = false;
            auto rest = text;

            for (;;)
            {
                // Options are peeled off from the right until a segment is not a known option;
                // that segment and everything to its left form the path. For example,
                // "fw,v2.bin,send" gives the option send and the path "fw,v2.bin".
                const auto comma = rest.find_last_of (',');

                if (comma == std::string::npos)
                    break;

                const auto option = rest.substr (comma + 1);
                uint64_t value = 0;

                if (option == "send")
                {
                    if (seenSend)
                        throw UsageError { "'send' given twice in block '" + text + "'" };

                    seenSend = true;
                    block.send = true;
                }
                else if (option.rfind ("id=", 0) == 0)
                {
                    if (seenId)
                        throw UsageError { "'id=' given twice in block '" + text + "'" };

                    // At most four characters may follow "id=", and an explicit "0x" prefix, which
                    // parseNumber would otherwise strip, is refused.
                    if (option.size() > 3 + 4 || ! parseNumber (option.substr (3), 16, 0xFFFF, value)
                        || option.substr (3).rfind ("0x", 0) == 0)
                        throw UsageError { "bad block id in '" + text + "' (1 to 4 hex digits)" };

                    seenId = true;
                    block.id = (uint16_t) value;
                }
                else if (option.rfind ("scramble=", 0) == 0)
                {
                    if (seenScramble)
                        throw UsageError { "'scramble=' given twice in block '" + text + "'" };

                    const auto layout = option.substr (9);
                    const auto colon = layout.find (':');
                    uint64_t keyWord = 0;

                    // KEYINDEX is decimal from 0 to 255. KEYWORD may take up to ten characters, so
                    // an "0x" prefix and eight hex digits fit. For example, scramble=3:1A2B3C4D
                    // gives key index 3 and key word 0x1A2B3C4D.
                    if (colon == std::string::npos
                        || ! parseNumber (layout.substr (0, colon), 10, 255, value)
                        || layout.size() - colon - 1 > 10
                        || ! parseNumber (layout.substr (colon + 1), 16, 0xFFFFFFFFu, keyWord))
                        throw UsageError { "bad scramble option in '" + text
                                           + "' (scramble=KEYINDEX:KEYWORD, KEYINDEX 0-255, KEYWORD up to 8 hex digits)" };

                    seenScramble = true;
                    block.scramble = true;
                    block.keyIndex = (uint8_t) value;
                    block.keyWord = (uint32_t) keyWord;
                }
                else
                {
                    break;
                }

                rest = rest.substr (0, comma);
            }

            // A block such as ",send" leaves nothing for the path and is refused; a bare "send"
            // has no comma and is taken as a file name.
            if (rest.empty())
                throw UsageError { "block '" + text + "' names no data file" };

            path = rest;
            return block;
        }

        std::string takeValue (const std::vector<std::string>& args, size_t& i, const std::string& option)
        {
            // A --name=value argument yields the text after its first '='. Every other form uses
            // the next argument and advances i past it, so "-o=x" is not split.
            const auto& arg = args[i];
            const auto equals = arg.find ('=');

            if (arg.rfind ("--", 0) == 0 && equals != std::string::npos)
                return arg.substr (equals + 1);

            if (i + 1 >= args.size())
                throw UsageError { option + " needs a value" };

            return args[++i];
        }

        bool isOption (const std::string& arg, const char* name)
        {
            const auto length = std::strlen (name);
            // The name=value form is recognised only for names beginning with "--", so
            // "--model=ABC" matches --model while "-o=ABC" does not match -o.
            return arg == name || (arg.compare (0, length, name) == 0 && arg.size() > length && arg[length] == '=' && name[1] == '-');
        }

        //==============================================================================
        std::string onePath (const std::vector<std::string>& args, const char* command)
        {
            // The command name must be followed by exactly one non-empty argument.
            if (args.size() != 2 || args[1].empty())
                throw UsageError { std::string (command) + " takes exactly one FILE" };

            return args[1];
        }

        /** A public key given on the command line: its base64 line, or the
            path of a .pub file. */
        updsig::PublicKey publicKeyArgument (const std::string& value)
        {
            updsig::PublicKey key;
            std::string error;

            // The value is tried first as a key line. Only when that fails is it read as a file of
            // at most 4096 bytes and its contents parsed. When neither works, both errors are
            // reported.
            if (updsig::parsePublicKey (value, key, error))
                return key;

            std::vector<uint8_t> text;
            std::string readError;

            if (readFile (value, text, readError, 4096) != updfile::Check::passed)
                throw UsageError { "--public-key: not a key (" + error + "), nor a key file that can be read (" + readError + ")" };

            if (! updsig::parsePublicKey (std::string_view ((const char*) text.data(), text.size()), key, error))
                throw UsageError { "--public-key: " + value + ": " + error };

            return key;
        }

        /** An option's numeric file descriptor. */
        int descriptorArgument (const std::string& value, const std::string& option)
        {
            char* end = nullptr;
            errno = 0;
            // strtol with an end pointer refuses empty text, trailing characters and overflow. The
            // range check then limits the number to 0 through 1048576.
            const auto fd = std::strtol (value.c_str(), &end, 10);

            if (value.empty() || *end != 0 || errno != 0 || fd < 0 || fd > 1 << 20)
                throw UsageError { option + " needs a file descriptor number" };

            return (int) fd;
        }

        int verify (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            std::string path, signaturePath;
            bool keysGiven = false;
            updsig::TrustedKeys keys;

            // Options may come before or after FILE, and --public-key may be repeated. A second
            // plain argument, or an empty one, is a usage error.
            for (size_t i = 1; i < args.size(); ++i)
            {
                const auto& arg = args[i];

                if (isOption (arg, "--public-key"))
                {
                    keys.keys.push_back (publicKeyArgument (takeValue (args, i, "--public-key")));
                    keysGiven = true;
                }
                else if (isOption (arg, "--signature"))
                    signaturePath = takeValue (args, i, "--signature");
                else if (arg.size() > 1 && arg[0] == '-')
                    throw UsageError { "verify: unknown option '" + arg + "'" };
                else if (path.empty() && ! arg.empty())
                    path = arg;
                else
                    throw UsageError { "verify takes exactly one FILE" };
            }

            if (path.empty())
                throw UsageError { "verify takes exactly one FILE" };

            std::vector<uint8_t> bytes;
            std::string verdict;
            updsig::Verdict signature;

            // Only when no --public-key was given is a null pointer passed, so the build's trusted
            // keys are used. Given keys replace those keys; they are not added to them.
            if (! verifyFile (path, updfile::maxFileSize, bytes, verdict, nullptr, keysGiven ? &keys : nullptr, &signature, signaturePath))
            {
                // A refusal prints one line on standard error, while acceptance prints the summary
                // and the signature line on standard output.
                err << verdict << "\n";
                return exitRefused;
            }

            out << verdict << "\n"
                << signatureText (signature) << "\n";
            return exitOk;
        }

        //==============================================================================
        /** Why the key pair cannot go to these two places, or nothing: the
            same file for both, something but a regular file at either, or a
            folder this user cannot write to. */
        std::string keyPairPlacesRefused (const std::string& secretPath, const std::string& publicPath)
        {
            struct stat a = {}, b = {};

            // The two paths are compared as text, and also by device and inode when both already
            // exist, so "a" and "./a", or two hard links, count as the same file.
            if (secretPath == publicPath
                || (::stat (secretPath.c_str(), &a) == 0 && ::stat (publicPath.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino))
                return "the secret and the public key cannot be the same file";

            for (const auto* p : { &secretPath, &publicPath })
            {
                // lstat is used so that a symbolic link at either path counts as something other
                // than a regular file.
                if (::lstat (p->c_str(), &a) == 0 && ! S_ISREG (a.st_mode))
                    return "output path is not a regular file (a device, pipe, link or folder): " + *p;

                const auto slash = p->find_last_of ('/');
                // The folder is the part before the last slash: "keys/sec" gives "keys", "/sec"
                // gives "/" and "sec" gives ".". It must allow both writing and searching.
                const auto folder = slash == std::string::npos ? std::string (".") : (slash == 0 ? std::string ("/") : p->substr (0, slash));

                if (::access (folder.c_str(), W_OK | X_OK) != 0)
                    return folder + ": " + std::strerror (errno);
            }

            return {};
        }

        int keygen (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            std::string publicPath, secretPath;
            bool force = false, withoutPassword = false;
            int passwordFd = -1;

            for (size_t i = 1; i < args.size(); ++i)
            {
                const auto& arg = args[i];

                // The short forms -p and -s always take the next argument, because isOption only
                // matches the long names.
                if (isOption (arg, "--public-key") || arg == "-p")
                    publicPath = takeValue (args, i, "--public-key");
                else if (isOption (arg, "--secret-key") || arg == "-s")
                    secretPath = takeValue (args, i, "--secret-key");
                else if (isOption (arg, "--password-fd"))
                    passwordFd = descriptorArgument (takeValue (args, i, "--password-fd"), "--password-fd");
                else if (arg == "--without-password")
                    withoutPassword = true;
                else if (arg == "--force")
                    force = true;
                else
                    throw UsageError { "keygen: unknown argument '" + arg + "'" };
            }

            if (publicPath.empty() || secretPath.empty())
                throw UsageError { "keygen needs --public-key PUBFILE and --secret-key SECFILE" };

            if (withoutPassword && passwordFd >= 0)
                throw UsageError { "keygen: --without-password and --password-fd exclude each other" };

            // Refused before the password is asked for; the write below
            // refuses again should a file appear meanwhile.
            struct stat existing = {};

            // Any existing entry, including a dangling link, stops the command unless --force is
            // given.
            for (const auto* p : { &secretPath, &publicPath })
                if (! force && ::lstat (p->c_str(), &existing) == 0)
                {
                    err << "updtool: " << shown (*p) << " exists already; give --force to replace it\n";
                    return exitRefused;
                }

            // Both places are checked before either is written, so that a
            // public key that cannot be written never leaves a new secret
            // key (or, with --force, none of the old pair) behind.
            if (const auto why = keyPairPlacesRefused (secretPath, publicPath); ! why.empty())
            {
                err << "updtool: " << shown (why) << "; no key was written\n";
                return exitRefused;
            }

            std::string password, error;

            // A confirmation is asked only on the terminal. A password from a descriptor is read
            // once.
            if (! withoutPassword && ! readPassword (passwordFd, "Password for the new secret key: ", passwordFd < 0, password, error))
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            // Even an empty line read successfully is refused as a password.
            if (! withoutPassword && password.empty())
            {
                err << "updtool: the password is empty; give one, or --without-password for a key that is not protected\n";
                return exitRefused;
            }

            updsig::PublicKey publicKey;
            updsig::SecretKey secretKey;

            if (! updsig::generateKeyPair (publicKey, secretKey))
            {
                wipe (password);
                err << "updtool: cannot make a key pair\n";
                return exitRefused;
            }

            // A null password gives an unprotected secret key. The password is wiped as soon as
            // the key text is made, and an empty result means the protection failed.
            auto secretText = updsig::secretKeyFile (secretKey, withoutPassword ? nullptr : &password, updsig::sensitiveCost());
            wipe (password);

            if (secretText.empty())
            {
                err << "updtool: cannot protect the secret key (out of memory?)\n";
                return exitRefused;
            }

            // The writer takes a vector, so the text is copied. The string is wiped at once and
            // the copy is zeroed right after the write, whatever the write's result.
            std::vector<uint8_t> secretBytes (secretText.begin(), secretText.end());
            wipe (secretText);
            // The secret key is written first, with mode 0600, and force lets it replace an
            // existing file. The public key follows with mode 0666.
            const bool wroteSecret = writeFileAtomically (secretPath, secretBytes, error, 0600, force);
            sodium_memzero (secretBytes.data(), secretBytes.size());

            if (! wroteSecret)
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            const auto publicText = updsig::publicKeyFile (publicKey);

            if (! writeFileAtomically (publicPath, std::vector<uint8_t> (publicText.begin(), publicText.end()), error, 0666, force))
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            // The key ID and the public key line go to standard output; the path is passed through
            // printable.
            out << "key ID " << updsig::keyIdText (publicKey.keyId) << "\n"
                << "public key " << updsig::publicKeyLine (publicKey) << "\n"
                << "secret key written to " << updsig::printable (secretPath) << (withoutPassword ? " (not protected by a password)" : "") << "\n";
            return exitOk;
        }

        int sign (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            std::string secretPath, path, outPath, comment;
            bool commentGiven = false;
            int passwordFd = -1;

            for (size_t i = 1; i < args.size(); ++i)
            {
                const auto& arg = args[i];

                // -s always takes the next argument as the secret key path. A repeated option
                // simply keeps the last value.
                if (isOption (arg, "--secret-key") || arg == "-s")
                    secretPath = takeValue (args, i, "--secret-key");
                else if (isOption (arg, "--password-fd"))
                    passwordFd = descriptorArgument (takeValue (args, i, "--password-fd"), "--password-fd");
                else if (isOption (arg, "--trusted-comment"))
                {
                    comment = takeValue (args, i, "--trusted-comment");
                    commentGiven = true;
                }
                else if (arg == "-o")
                    outPath = takeValue (args, i, "-o");
                else if (arg.size() > 1 && arg[0] == '-')
                    throw UsageError { "sign: unknown option '" + arg + "'" };
                else if (path.empty() && ! arg.empty())
                    path = arg;
                else
                    throw UsageError { "sign takes exactly one FILE" };
            }

            if (secretPath.empty() || path.empty())
                throw UsageError { "sign needs --secret-key SECFILE and one FILE" };

            // The comment must have no CR, LF or NUL, which is why the search string is built with
            // an explicit length of 3. It must also stay within maxTrustedCommentLength.
            if (commentGiven && (comment.find_first_of (std::string ("\r\n\0", 3)) != std::string::npos || comment.size() > updsig::maxTrustedCommentLength))
                throw UsageError { "--trusted-comment must be one line of at most " + std::to_string (updsig::maxTrustedCommentLength) + " bytes" };

            // By default the signature goes next to FILE, under FILE's name plus the signature
            // suffix.
            if (outPath.empty())
                outPath = path + updsig::signatureSuffix;

            // The signature replaces an earlier signature only: never the
            // file it signs, the secret key, or another file that is there.
            if (struct stat there = {}; ::lstat (outPath.c_str(), &there) == 0)
            {
                const auto sameAs = [&there] (const std::string& other) {
                    struct stat s = {};
                    return ::stat (other.c_str(), &s) == 0 && s.st_dev == there.st_dev && s.st_ino == there.st_ino;
                };
                const std::string suffix (updsig::signatureSuffix);
                // An existing output may be replaced only if its name is longer than the suffix
                // and ends in it, and if it is neither FILE nor the secret key by device and
                // inode.
                const bool signatureName = outPath.size() > suffix.size() && outPath.compare (outPath.size() - suffix.size(), suffix.size(), suffix) == 0;

                if (sameAs (path) || sameAs (secretPath) || ! signatureName)
                {
                    err << "updtool: " << shown (outPath) << " exists and is not an earlier signature (*" << suffix << "), so it is not replaced\n";
                    return exitRefused;
                }
            }

            // Only a file the program would take, apart from its signature,
            // is signed, and exactly the bytes that were checked.
            LoadedFile file;
            const updsig::TrustedKeys noKeys;
            // The file is loaded against an empty key set instead of the build's keys. It is
            // signed only when the resulting verdict is passed.
            file.load (path, updfile::maxFileSize, &noKeys);

            if (file.verdict != updfile::Check::passed)
            {
                err << shown (path) << ": " << file.failure() << " (not signed)\n";
                return exitRefused;
            }

            std::vector<uint8_t> secretBytes;
            std::string error;

            // The secret key file is read with a 4096-byte cap.
            if (readFile (secretPath, secretBytes, error, 4096) != updfile::Check::passed)
            {
                err << "updtool: " << shown (secretPath) << ": " << shown (error) << "\n";
                return exitRefused;
            }

            const std::string_view secretText ((const char*) secretBytes.data(), secretBytes.size());
            std::string password;
            updsig::SecretKey key;

            // A password is asked only when the key text says it is protected, and without
            // confirmation. On failure the raw key bytes are zeroed before returning.
            if (updsig::secretKeyNeedsPassword (secretText) && ! readPassword (passwordFd, "Password for " + updsig::printable (secretPath) + ": ", false, password, error))
            {
                sodium_memzero (secretBytes.data(), secretBytes.size());
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            // The password and the raw key bytes are wiped whether or not the key could be read.
            const bool read = updsig::readSecretKey (secretText, password, key, error);
            wipe (password);
            sodium_memzero (secretBytes.data(), secretBytes.size());

            if (! read)
            {
                err << "updtool: " << shown (secretPath) << ": " << shown (error) << "\n";
                return exitRefused;
            }

            if (! commentGiven)
            {
                const auto slash = path.find_last_of ('/');
                // The default comment takes the form
                // "timestamp:<seconds>\tfile:fw.upd\tfirmware:1.23". Only the part after the last
                // slash names the file.
                comment = "timestamp:" + std::to_string ((long long) std::time (nullptr)) + "\tfile:"
                          + updsig::printable (slash == std::string::npos ? path : path.substr (slash + 1))
                          + "\tfirmware:" + versionText (file.info.version);
            }

            // Exactly the bytes that load() checked are signed; the file is not read a second
            // time.
            const auto text = updsig::sign (key, file.bytes.data(), file.bytes.size(), comment);

            if (text.empty())
            {
                err << "updtool: cannot sign\n";
                return exitRefused;
            }

            if (! writeFileAtomically (outPath, std::vector<uint8_t> (text.begin(), text.end()), error))
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            out << "signed " << shown (path) << " (" << file.summary() << ") with key ID " << updsig::keyIdText (key.keyId)
                << " into " << outPath << "\n";
            return exitOk;
        }

        int info (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            const auto path = onePath (args, "info");
            LoadedFile file;
            // Unlike verify, info goes on to print the fields of a file that fails its checks.
            // Only a failed read stops it early.
            file.load (path);

            if (file.readCheck != updfile::Check::passed)
            {
                err << shown (path) << ": " << file.failure() << "\n";
                return exitRefused;
            }

            // The bytes are inspected separately from load(), so that fields can be shown even
            // where loading stopped.
            const auto view = updfile::inspectImage (crcTable(), file.bytes.data(), file.bytes.size());

            out << "file            " << shown (path) << " (" << view.size << " bytes)\n";

            // The trailer line needs at least a trailer's worth of bytes. The code prints "whole
            // file checks" when the CRC-32 over everything comes out 0.
            if (view.size >= updfile::fileTrailerSize)
                out << "CRC-32 trailer  " << hex (view.storedTrailer, 8)
                    << (view.crc32OfAll == 0 ? " (whole file checks)" : " (whole file does not check)") << "\n";

            if (! view.hasHeader)
            {
                out << "header          missing (the file is shorter than 32 bytes)\n";
            }
            else
            {
                const auto& h = view.header;
                out << "magic           " << quoted (h.magic, 4) << "\n"
                    << "format version  " << quoted (h.formatVersion, 4) << "\n"
                    << "model code      " << quoted (h.modelCode, 8) << "\n"
                    << "version         " << quoted (h.versionDigits, 3) << " = " << versionText (view.version) << "\n"
                    << "key byte 23     " << hex (h.reserved1, 2) << "\n"
                    << "block count     " << (int) h.blockCount << "\n";

                if (! view.blocks.empty())
                {
                    out << "\n  #  id      send  scrambled  key  keyword     length      stored  computed  check\n";

                    for (size_t i = 0; i < view.blocks.size(); ++i)
                    {
                        const auto& b = view.blocks[i];
                        char line[256];
                        // Fixed-width columns match the heading above; the 256-byte buffer holds
                        // one row.
                        std::snprintf (line, sizeof (line), "%3u  %-6s  %-4s  %-9s  %3u  %s  %10u  ", (unsigned) i, hex (b.blockId, 4).c_str(), b.isUpdate ? "yes" : "no", b.isEncrypted ? "yes" : "no", (unsigned) b.keyIndex, hex (b.keyWord, 8).c_str(), (unsigned) b.length);
                        out << line;

                        // A block that runs past the end of the data has no CRC to show, so dashes
                        // fill those columns.
                        if (b.complete)
                            out << hex (b.storedCrc16, 4) << "  " << hex (b.computedCrc16, 4) << "    "
                                << (b.storedCrc16 == b.computedCrc16 ? "ok" : "CRC-16 mismatch") << "\n";
                        else
                            out << "-       -         runs past the end of the data\n";
                    }
                }

                // When fewer blocks were found than the header announces, the difference is shown.
                if (view.blocks.size() < h.blockCount)
                    out << "(" << (h.blockCount - view.blocks.size()) << " of the announced blocks do not start before the trailer)\n";
            }

            out << "\n"
                << file.signatureLine() << "\n";

            // The exit status follows the full verdict, including the signature.
            if (file.verdict == updfile::Check::passed)
            {
                out << "verdict         ok: " << file.summary() << "\n";
                return exitOk;
            }

            out << "verdict         refused: " << file.failure() << "\n";
            return exitRefused;
        }

        int pack (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            std::string output, versionArg, model = "VRQ4700P";
            bool haveModel = false;
            std::vector<std::string> blockArgs;
            bool optionsDone = false;

            // Until "--", arguments starting with '-' are options, and each one given twice is
            // refused. After "--", every argument is a BLOCK, even one starting with '-'.
            for (size_t i = 1; i < args.size(); ++i)
            {
                const auto& arg = args[i];

                if (! optionsDone && arg == "--")
                {
                    optionsDone = true;
                }
                else if (! optionsDone && (arg == "-o" || isOption (arg, "--output")))
                {
                    if (! output.empty())
                        throw UsageError { "-o given twice" };

                    output = takeValue (args, i, "-o");

                    if (output.empty())
                        throw UsageError { "-o needs a file name" };
                }
                else if (! optionsDone && isOption (arg, "--version"))
                {
                    if (! versionArg.empty())
                        throw UsageError { "--version given twice" };

                    versionArg = takeValue (args, i, "--version");

                    if (versionArg.empty())
                        throw UsageError { "--version needs a value" };
                }
                else if (! optionsDone && isOption (arg, "--model"))
                {
                    if (haveModel)
                        throw UsageError { "--model given twice" };

                    haveModel = true;
                    model = takeValue (args, i, "--model");
                }
                else if (! optionsDone && arg.size() > 1 && arg[0] == '-')
                {
                    throw UsageError { "unknown option '" + arg + "' for pack" };
                }
                else
                {
                    blockArgs.push_back (arg);
                }
            }

            if (output.empty())
                throw UsageError { "pack needs -o OUT" };

            uint64_t version = 0;

            // Up to three decimal digits are allowed, so "0123" is refused by its length even
            // though its value is below 999.
            if (versionArg.empty() || versionArg.size() > 3 || ! parseNumber (versionArg, 10, 999, version))
                throw UsageError { "pack needs --version NNN (0 to 999, e.g. 123 for version 1.23)" };

            if (model.size() != 8)
                throw UsageError { "--model must be exactly 8 characters" };

            if (blockArgs.empty())
                throw UsageError { "pack needs at least one BLOCK" };

            // The block count is checked before any BLOCK text is parsed, so an overlong list
            // fails fast.
            if (blockArgs.size() > (size_t) maxUpdBlocks)
                throw UsageError { "at most " + std::to_string (maxUpdBlocks) + " blocks fit an update file" };

            FileSpec layout;
            layout.version = (int) version;
            layout.model = model;
            std::vector<std::string> paths;

            for (size_t i = 0; i < blockArgs.size(); ++i)
            {
                std::string path;
                layout.blocks.push_back (parseBlockSpec (blockArgs[i], (int) i, path));
                paths.push_back (path);
            }

            // Usage is settled; from here on failures are about files.  Every
            // input is opened and measured before any is read, so inputs that
            // cannot make a loadable file (more data than the controller can
            // be told of) are refused without reading them.
            const uint64_t dataLimit = updfile::maxDataLength;
            // Each input stays open from measuring to reading. Each is capped at dataLimit on its
            // own, and then by the total.
            std::vector<std::unique_ptr<updfile::RegularFile>> inputs;
            uint64_t dataTotal = 0;

            for (const auto& path : paths)
            {
                std::string error;
                inputs.push_back (std::make_unique<updfile::RegularFile>());

                if (inputs.back()->open (path.c_str(), dataLimit, error) != updfile::Check::passed)
                {
                    err << "updtool: cannot read data file " << shown (path) << ": " << shown (error) << "\n";
                    return exitRefused;
                }

                dataTotal += inputs.back()->size();
            }

            // Two files that are each within the limit are still refused when together they exceed
            // it.
            if (dataTotal > dataLimit)
            {
                err << "updtool: the data files hold " << dataTotal << " bytes in all; an update file of "
                    << layout.blocks.size() << (layout.blocks.size() == 1 ? " block" : " blocks")
                    << " holds at most " << dataLimit << "\n";
                return exitRefused;
            }

            for (size_t i = 0; i < layout.blocks.size(); ++i)
            {
                std::string error;
                auto& data = layout.blocks[i].data;
                // The buffer is sized by the measured length, then cut to the number of bytes
                // actually read.
                data.assign (inputs[i]->size(), 0);
                size_t done = 0;

                if (! inputs[i]->read (data.data(), done, error))
                {
                    err << "updtool: cannot read data file " << shown (paths[i]) << ": " << shown (error) << "\n";
                    return exitRefused;
                }

                data.resize (done);
            }

            // All inputs are closed before the image is built.
            inputs.clear();

            std::vector<uint8_t> image;
            std::string error;

            if (! buildImage (layout, image, error))
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            // Read back what we are about to write, the way the program will.
            upd_info_t info {};
            fw_info_t blocks[maxUpdBlocks] {};
            const auto outcome = updfile::loadImage (crcTable(), image.data(), image.size(), info, blocks);
            updfile::releaseBlocks (blocks);
            const auto verdict = updfile::verdict (outcome, info);

            // A loader result of 0 stops the command, unless the check is noData. Like version 0,
            // noData only leads to the warning below.
            if (outcome.result == 0 && outcome.check != updfile::Check::noData)
            {
                err << "updtool: internal error: the written file would not load ("
                    << updfile::describe (outcome.check) << ")\n";
                return exitRefused;
            }

            if (! writeFileAtomically (output, image, error))
            {
                err << "updtool: " << shown (error) << "\n";
                return exitRefused;
            }

            // The printed counts come from the layout that was packed, not from the read-back.
            int toSend = 0;

            for (const auto& block : layout.blocks)
                toSend += block.send ? 1 : 0;

            uint64_t total = 0;

            for (const auto& block : layout.blocks)
                total += block.data.size();

            out << "wrote " << output << ": version " << versionText ((int32_t) version) << ", "
                << layout.blocks.size() << (layout.blocks.size() == 1 ? " block" : " blocks")
                << " (" << toSend << " to send), " << total << (total == 1 ? " byte" : " bytes")
                << ", " << image.size() << " bytes in all\n";

            // The warning goes to standard error and leaves the exit status at success.
            if (verdict != updfile::Check::passed)
                err << "updtool: warning: the program will not accept this file ("
                    << (verdict == updfile::Check::zeroVersion ? "version 0" : updfile::describe (verdict)) << ")\n";

            return exitOk;
        }

        // The usual "Usage: ... or: ..." form, which the manual page is made from.
        const char* const usageLine =
            "Usage: updtool verify [--public-key KEY]... [--signature SIGFILE] FILE\n"
            "  or:  updtool info FILE\n"
            "  or:  updtool pack -o OUT --version NNN [--model CODE] BLOCK...\n"
            "  or:  updtool keygen --public-key PUBFILE --secret-key SECFILE [--without-password] [--password-fd N] [--force]\n"
            "  or:  updtool sign --secret-key SECFILE [--password-fd N] [--trusted-comment TEXT] [-o SIGFILE] FILE\n"
            "  or:  updtool --help\n";
    }

    //==============================================================================
    std::string signatureText (const updsig::Verdict& signature)
    {
        // There are three forms: not checked when the build trusts no key, good with the key ID
        // and trusted comment, or refused with the reason.
        if (signature.result == updsig::Result::noKeys)
            return "signature: not checked (this build checks no signature: it trusts no signing key)";

        if (signature.ok())
            return "signature: good, by key ID " + signature.keyId + "; trusted comment: " + signature.trustedComment;

        return "signature: refused: " + signature.reason;
    }

    bool verifyFile (const std::string& path, uint64_t maxSize, std::vector<uint8_t>& bytes, std::string& verdict, int32_t* version, const updsig::TrustedKeys* keys, updsig::Verdict* signature, const std::string& signaturePath)
    {
        LoadedFile file;
        // The signature result is handed back even when the file is refused. bytes always receives
        // what was read, moved out of the loaded file.
        file.load (path, maxSize, keys, signaturePath);

        if (signature != nullptr)
            *signature = file.signature;

        const bool passed = file.verdict == updfile::Check::passed;
        // On success, verdict holds "ok: " and the summary; on failure, it holds the printable
        // path and the first failed check.
        verdict = passed ? "ok: " + file.summary() : shown (path) + ": " + file.failure();

        // The version is set only for an accepted file.
        if (passed && version != nullptr)
            *version = file.info.version;

        bytes = std::move (file.bytes);
        return passed;
    }

    std::string helpText()
    {
        // The usage lines come first, followed by the description of every command and the exit
        // statuses.
        return std::string (usageLine) + "\n"
                                         "Inspect, verify and write VRQ-4700PZW firmware update files.\n"
                                         "\n"
                                         "Commands:\n"
                                         "  verify [--public-key KEY]... [--signature SIGFILE] FILE\n"
                                         "                Check FILE as the updater program does at start-up. Prints\n"
                                         "                'ok: version 1.23, 3 blocks (2 to send), 12345 bytes' and a\n"
                                         "                'signature: ...' line and exits 0 when the program would accept\n"
                                         "                it; otherwise prints one line on standard error naming the first\n"
                                         "                check that failed (the signature, file unreadable, CRC-32, magic,\n"
                                         "                format version, model code, block count, truncated, block N\n"
                                         "                CRC-16, no data, version 0) and exits 1.  A build that trusts\n"
                                         "                signing keys (VRQ_UPDATE_PUBLIC_KEYS) takes a file only with a\n"
                                         "                good minisign signature by one of them in FILE.minisig (or\n"
                                         "                SIGFILE): \"no signature\", \"signed by an unknown key ID ...\"\n"
                                         "                and \"signature does not match\" are refusals.  --public-key\n"
                                         "                checks with the given keys instead (a base64 key line or a .pub\n"
                                         "                file; may be repeated).\n"
                                         "\n"
                                         "  info FILE     Print the header fields, a table of the blocks (index, id, send\n"
                                         "                flag, scrambled, key index, key word, length, stored and computed\n"
                                         "                CRC-16) and the verdict, also for a file that fails. Exits 0 when\n"
                                         "                the program would accept the file, else 1.\n"
                                         "\n"
                                         "  pack -o OUT --version NNN [--model CODE] BLOCK...\n"
                                         "                Write an update file with 1 to 16 blocks. NNN is the version as\n"
                                         "                0 to 999 (123 stands for 1.23); CODE the 8-character model code\n"
                                         "                (default VRQ4700P). Each BLOCK is\n"
                                         "                    DATAFILE[,id=HHHH][,send][,scramble=KEYINDEX:KEYWORD]\n"
                                         "                DATAFILE holds the block's plain firmware bytes; id is the block\n"
                                         "                id in 1 to 4 hex digits (default: the block's index); send marks\n"
                                         "                the block to be sent to the controller; scramble stores the\n"
                                         "                block scrambled with the key built from KEYINDEX (0-255, an entry\n"
                                         "                of the CRC-32 table) and KEYWORD (a 32-bit hex number). The file\n"
                                         "                is written to a temporary file next to OUT and renamed, so a\n"
                                         "                failure never leaves a partial OUT. Warns when the program would\n"
                                         "                not accept the result (version 0 or no data).\n"
                                         "\n"
                                         "  keygen --public-key PUBFILE --secret-key SECFILE [--without-password]\n"
                                         "         [--password-fd N] [--force]\n"
                                         "                Make a signing key pair in minisign's format.  The secret key\n"
                                         "                is protected by a password (scrypt, as minisign does), asked\n"
                                         "                twice on the terminal without echo, or read as one line from\n"
                                         "                file descriptor N; it is written with mode 0600.  Existing files\n"
                                         "                are not replaced without --force.  Prints the key ID and the\n"
                                         "                public key line to build with (VRQ_UPDATE_PUBLIC_KEYS).\n"
                                         "\n"
                                         "  sign --secret-key SECFILE [--password-fd N] [--trusted-comment TEXT]\n"
                                         "       [-o SIGFILE] FILE\n"
                                         "                Sign FILE, which must pass the checks of verify, into\n"
                                         "                FILE.minisig (or SIGFILE): minisign's format, Ed25519 over the\n"
                                         "                BLAKE2b-512 hash; minisign -V checks it too.  The trusted\n"
                                         "                comment names the file and its firmware version unless given.\n"
                                         "                Reads minisign secret keys; the password of a protected one is\n"
                                         "                asked on the terminal or read from descriptor N, never taken\n"
                                         "                from the command line or the environment.\n"
                                         "\n"
                                         "  --help, -h    Show this text.\n"
                                         "\n"
                                         "Exit status: 0 done/accepted, 1 file refused or an I/O failure, 2 bad arguments.\n";
    }

    int run (const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
    {
        try
        {
            try
            {
                // The inner try turns usage errors into the usage message and exitUsage. The outer
                // try catches out-of-memory and any other exception, which give exitRefused.
                if (args.empty())
                    throw UsageError { "no command given" };

                const auto& command = args[0];

                if (command == "--help" || command == "-h" || command == "help")
                {
                    out << helpText();
                    return exitOk;
                }

                // Help anywhere after the command wins before the command runs, even as an
                // option's value: "sign --trusted-comment --help FILE" prints the help.
                for (size_t i = 1; i < args.size(); ++i)
                {
                    if (args[i] == "--help" || args[i] == "-h")
                    {
                        out << helpText();
                        return exitOk;
                    }
                }

                if (command == "verify")
                    return verify (args, out, err);

                if (command == "info")
                    return info (args, out, err);

                if (command == "pack")
                    return pack (args, out, err);

                if (command == "keygen")
                    return keygen (args, out, err);

                if (command == "sign")
                    return sign (args, out, err);

                // An unknown command gets the same usage message and exit status as any other
                // usage error.
                throw UsageError { "unknown command '" + command + "'" };
            }
            catch (const UsageError& e)
            {
                err << "updtool: " << e.message << "\n"
                    << usageLine << "Try 'updtool --help' for more.\n";
                return exitUsage;
            }
        }
        catch (const std::bad_alloc&)
        {
            err << "updtool: out of memory\n";
        }
        catch (...)
        {
            err << "updtool: unexpected failure\n";
        }

        return exitRefused;
    }
}
