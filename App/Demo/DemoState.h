/*
    The demo controller's memory between runs: with VRQ_DEMO_STATE=FILE the
    firmware version it was last updated to is kept in FILE, one line such
    as "firmware 1.23".

    The file comes from outside: it is read only when it is a regular file
    of this user (a link, a pipe or another user's file is never opened,
    nor replaced), at most a few bytes, and its line must be exactly that
    form.  It is written whole to a new file beside it that then replaces
    it, so that a run that ends at any moment leaves the old state or the
    new one, never a part.
*/
#pragma once

#include <string>

namespace demostate
{
    /** The version kept in a state file (e.g. 123 for 1.00), or -1 with the
        reason in error: a missing file is not an error (error stays empty). */
    int load (const std::string& path, std::string& error);

    /** Keeps version (0 to 9999) in the state file; false, with the reason
        in error, when it cannot. */
    bool save (const std::string& path, int version, std::string& error);

    /** The file's line for a version ("firmware 1.23\n"). */
    std::string lineFor (int version);

    /** The version in a file's contents, -1 unless it is exactly one line
        "firmware M.NN" (M one or two digits) with or without its newline. */
    int parse (const std::string& contents);
}
