/*
    Reading the password of a secret key: from the terminal without echo, or
    from a file descriptor that a script hands over (--password-fd N).  A
    password is never taken from the command line or the environment, where
    other processes and logs can see it.
*/
#pragma once

#include <string>

namespace updtool
{
    /** One line from fd when fd >= 0 (at most 1024 bytes, without its line
        break); else from the controlling terminal with echo off, after the
        prompt, asked twice when confirm is set.  False with the reason. */
    bool readPassword (int fd, const std::string& prompt, bool confirm, std::string& password, std::string& error);

    /** Overwrites the text before it is let go. */
    void wipe (std::string& text);
}
