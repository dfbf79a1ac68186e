/*
    The per-user folder where a program keeps what only its own user's
    copies may reach (the running copy's channel and lock):

      $XDG_RUNTIME_DIR/<program>/      when the variable names a folder of
                                       this user that nobody else can enter;
      $TMPDIR/<program>-<uid>/         otherwise (/tmp without TMPDIR).

    The folder is made 0700 if it is missing.  It is used only when it is a
    real folder (not a symbolic link; checked with the open itself) that
    belongs to this user, and is set back to 0700 if its mode lets anybody
    else in.  A name that another user has taken first is refused, never
    used: the program then has no private folder (it says so) rather than
    share one.
*/
#pragma once

#include <string>

class PrivateFolder
{
public:
    /** The folder of the program named so, from the environment. */
    static PrivateFolder forProgram (const std::string& program);

    /** The same choice with the bases given (an empty runtimeBase: no
        runtime folder). */
    static PrivateFolder choose (const std::string& runtimeBase, const std::string& tempBase, const std::string& program);

    /** Opens the folder at path, making it 0700 when missing, with the
        checks above. */
    static PrivateFolder at (const std::string& path);

    PrivateFolder() = default;
    PrivateFolder (PrivateFolder&& other) noexcept;
    PrivateFolder& operator= (PrivateFolder&& other) noexcept;
    ~PrivateFolder();

    bool isOpen() const noexcept { return fd >= 0; }

    /** An open descriptor on the folder (O_PATH-free, O_DIRECTORY), or -1. */
    int getFd() const noexcept { return fd; }

    const std::string& getPath() const noexcept { return path; }

    /** When not open: why, for a message. */
    const std::string& getError() const noexcept { return error; }

    /** A name for the file in the folder that fits a Unix socket address
        (108 bytes): its path, or, for a long one, the same file reached
        through this process's descriptor on the folder.  Empty when
        neither fits. */
    std::string socketPathFor (const std::string& file) const;

private:
    int fd = -1;
    std::string path;
    std::string error;

    PrivateFolder (const PrivateFolder&) = delete;
    PrivateFolder& operator= (const PrivateFolder&) = delete;
};
