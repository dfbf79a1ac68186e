/*
    updtool's commands, callable in-process (the tests run them this way).
*/
#pragma once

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

    /** The text that --help prints. */
    std::string helpText();
}
