/*
    Running updtool's commands in-process, and writing test files, for the
    tool's tests.
*/
#pragma once

#include "UpdTool.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fixtures
{
    /** What one updtool command returned and printed. */
    struct Run
    {
        int code = -1;
        std::string out, err;
    };

    inline Run run (std::vector<std::string> args)
    {
        std::ostringstream out, err;
        Run r;
        r.code = updtool::run (args, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    inline void writeBytes (const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream file (path, std::ios::binary | std::ios::trunc);
        file.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
    }
}
