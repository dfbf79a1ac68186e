/*
    The per-user folder where a program keeps what only its own user's
    copies may reach (the running copy's channel and lock), the first of:

      $XDG_RUNTIME_DIR/<program>/      when the variable names a folder of
                                       this user that nobody else can enter;
      /run/user/<uid>/<program>/       the same folder, found without the
                                       variable (su, sudo -u, cron, SSH
                                       without logind), when it is this
                                       user's and private;
      $TMPDIR/<program>-<uid>/         a shared folder (/tmp without TMPDIR);
      ~/.local/state/<program>/        when another user has taken that name
                                       first: a folder in this user's home,
                                       where nobody else can make one.

    Copies started with and without the variable so meet in the same folder
    whenever /run/user/<uid> exists, and a name taken in the shared folder
    cannot switch the one-copy rule off: every copy then meets in the home.

    The folder is made 0700 if it is missing.  It is used only when it is a
    real folder (not a symbolic link; checked with the open itself) that
    belongs to this user, and is set back to 0700 if its mode lets anybody
    else in.  A name that another user has taken first is refused, never
    used.
*/
#pragma once

#include <string>

class PrivateFolder
{
public:
    /** The folder of the program named so, from the environment. */
    static PrivateFolder forProgram (const std::string& program);

    /** Where to look, in order; an empty one is skipped. */
    struct Bases
    {
        std::string runtime;     ///< $XDG_RUNTIME_DIR
        std::string userRuntime; ///< /run/user/<uid>
        std::string temp;        ///< $TMPDIR, else /tmp
        std::string home;        ///< this user's home folder (from the user database)
    };

    /** The choice above with the bases given. */
    static PrivateFolder choose (const Bases& bases, const std::string& program);

    /** The same with a runtime and a shared folder only. */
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

    /** When the shared folder was taken and another one is used: which,
        and why, for a message; empty otherwise. */
    const std::string& getNote() const noexcept { return note; }

    /** A name for the file in the folder that fits a Unix socket address
        (108 bytes): its path, or, for a long one, the same file reached
        through this process's descriptor on the folder.  Empty when
        neither fits. */
    std::string socketPathFor (const std::string& file) const;

private:
    int fd = -1;
    std::string path;
    std::string error;
    std::string note;

    PrivateFolder (const PrivateFolder&) = delete;
    PrivateFolder& operator= (const PrivateFolder&) = delete;
};
