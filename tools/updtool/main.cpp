/*
    updtool: inspect, verify and write update files.
*/
#include "UpdTool.h"

#include <iostream>

// Passes the arguments after the program name to updtool::run, flushes standard output, and turns
// a failed write there into exit 1, keeping a usage error's 2.
int main (int argc, char* argv[])
{
    std::vector<std::string> args;

    for (int i = 1; i < argc; ++i)
        args.emplace_back (argv[i]);

    const auto code = updtool::run (args, std::cout, std::cerr);
    std::cout.flush();

    if (! std::cout)
    {
        std::cerr << "updtool: cannot write to standard output\n";
        return code == updtool::exitUsage ? code : updtool::exitRefused;
    }

    return code;
}
