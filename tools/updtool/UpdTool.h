/*
    updtool's commands, callable in-process (the tests run them this way).
*/
#pragma once

#include "UpdateTrust.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace updtool
{
    /** Exit codes: 0 done (verify/info: the program would accept the file),
        1 the file is refused or a file could not be read or written,
        2 bad arguments. */
    enum ExitCode
    {
        exitOk = 0,
        exitRefused = 1,
        exitUsage = 2
    };

    /** Runs one command line (without the program name).  Never throws. */
    int run (const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    /** Reads the file once (a regular file of at most maxSize bytes) and
        checks it as `updtool verify` does.  True when the program would
        accept it, with verdict "ok: version 1.23, ..."; false with verdict
        "PATH: <the first check that failed>".  bytes holds exactly the bytes
        that were checked (empty when the file could not be read); version,
        when given, receives the file's version (hundredths) once it passed.
        The signature (FILE.minisig, or signaturePath) is checked with keys,
        or with the build's trusted keys when keys is null; a refusal is the
        verdict "PATH: no signature" and the like.  signature, when given,
        receives what came of it. */
    bool verifyFile (const std::string& path, uint64_t maxSize, std::vector<uint8_t>& bytes, std::string& verdict, int32_t* version = nullptr, const updsig::TrustedKeys* keys = nullptr, updsig::Verdict* signature = nullptr, const std::string& signaturePath = {});

    /** "signature: good, by key ID ...; trusted comment: ...", "signature:
        not checked (...)" or "signature: refused: <reason>". */
    std::string signatureText (const updsig::Verdict& signature);

    /** The text that --help prints. */
    std::string helpText();
}
