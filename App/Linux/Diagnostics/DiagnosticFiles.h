/*
    Diagnostics on demand, for support: a log of everything the update engine
    says and a trace of every HID report, each written to a file the user
    names (--log FILE, --trace FILE; for the window program also the
    environment variables VRQ_LOG_FILE and VRQ_TRACE_FILE).

      log    one line per message, with a UTC timestamp: the engine's
             diagnostics (status machine, mode change, transfer), each status
             the status machine applies, the controller re-creation lines and
             whatever the host adds (note)
      trace  one line per HID report: timestamp, direction ("out" for a
             report written to the controller, "out-failed" for one whose
             write failed, "in" for one read from it) and the bytes in hex

    Lines are written whole under a lock and flushed at once (a crash loses
    nothing), from whichever thread makes them; a line costs one small write,
    which never holds up an update noticeably.  Files are appended to, so an
    earlier log is never lost.  Without open files nothing is installed and
    nothing changes.

    The trace holds the firmware as it was sent, so both files are private:
    a new file is created with mode 0600, a symbolic link at the path is not
    followed, and anything but a regular file of this user with a single link
    (a named pipe, a device, another user's file, a hard link) is refused at
    once, as a path that cannot be written is, with the reason.  Each file
    grows to at most 64 MiB (the trace of a whole update of 5 MiB of firmware
    fits); then it becomes FILE.1, replacing an older one of this user's
    (never anybody else's), and a new FILE begins, so at most twice the limit
    is kept.  Writers that share a path (the log named as the trace, or both
    programs) lock the file for each line and for the move, so no line goes
    into a file that is being replaced.
*/
#pragma once

#include <cstdint>
#include <string>

namespace diagnostics
{
    /** The largest a log or trace file grows before it is moved to FILE.1. */
    constexpr uint64_t defaultSizeLimit = 64ull << 20;

    /** Changes the size limit (0 restores the default).  For tests. */
    void setSizeLimit (uint64_t bytes);
    /** Opens (appends to) the log file and installs the engine's sinks.
        linesAlsoToStdout keeps the controller re-creation lines on standard
        output as well (the window program); otherwise they go to the log
        only.  False with a message in error when the file cannot be opened for
        writing; nothing is installed then. */
    bool openLog (const std::string& path, bool linesAlsoToStdout, std::string& error);

    /** Opens (appends to) the trace file and installs the HID layer's report
        trace.  False with a message in error when it cannot be opened. */
    bool openTrace (const std::string& path, std::string& error);

    /** Adds a line of the host's to the log, if one is open (any thread). */
    void note (const std::string& text);

    bool logIsOpen();

    /** Removes the sinks and closes both files.  Call once no transfer runs. */
    void closeAll();

    /** The timestamp that starts each line: UTC, microseconds
        (2026-12-16T17:01:02.123456Z). */
    std::string timestamp();

    /** The trace line of one report, without the timestamp: "out f0 00 ...". */
    std::string traceText (bool output, bool ok, const unsigned char* bytes, long length);
}
