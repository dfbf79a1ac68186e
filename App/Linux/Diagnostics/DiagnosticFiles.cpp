#include "DiagnosticFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineAccess.h"
#include "HidLayer.h"
#include "HidNotes.h"
#include "UpdateInhibitor.h"
#include "WriteAll.h"

namespace diagnostics
{
    namespace
    {
        std::atomic<uint64_t> sizeLimit { defaultSizeLimit };

        std::string cannotWrite (const std::string& path, const std::string& why)
        {
            return "cannot write to " + path + ": " + why;
        }

        /** Opens path for appending, as a private file: created 0600, never
            through a symbolic link, never blocking (a named pipe without a
            reader would hold the program up), and only a regular file of
            this user with one link is taken: another user's file would let
            that user read (and edit) every line, and a second name of a
            file would carry the lines wherever that name lies.  The checks
            are made on the opened descriptor.  -1 with the reason in error
            otherwise. */
        int openPrivately (const std::string& path, std::string& error)
        {
            const int fd = ::open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);

            if (fd < 0)
            {
                const int openError = errno;
                struct stat info = {};

                // O_NOFOLLOW and O_NONBLOCK fail with codes that name the
                // flag rather than what lies at the path: say what lies there.
                if (::lstat (path.c_str(), &info) == 0 && ! S_ISREG (info.st_mode) && ! S_ISDIR (info.st_mode))
                    error = cannotWrite (path, S_ISLNK (info.st_mode) ? "a symbolic link, which is not followed" : "not a regular file");
                else
                    error = cannotWrite (path, std::strerror (openError));

                return -1;
            }

            struct stat info = {};
            std::string why;

            if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
                why = "not a regular file";
            else if (info.st_uid != ::geteuid())
                why = "it belongs to another user (uid " + std::to_string (info.st_uid) + "), who could read every line";
            else if (info.st_nlink != 1)
                why = "it has " + std::to_string ((unsigned long long) info.st_nlink) + " links (hard links), so its lines would also be found elsewhere";

            if (! why.empty())
            {
                error = cannotWrite (path, why);
                ::close (fd);
                return -1;
            }

            return fd;
        }

        /** A flock on the open file, waited for.  Only this user's processes
            can open these files, so no one else can hold it up. */
        void lockFile (int fd, int operation)
        {
            while (::flock (fd, operation) != 0 && errno == EINTR)
            {
            }
        }

        bool sameFile (const struct stat& a, const struct stat& b)
        {
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        }

        /** One open file; lines are written whole under its lock.  At the
            size limit the file becomes path.1 (replacing an older one of
            this user's) and a new file is started at path.

            Several writers may share one path: the log and the trace named
            alike, or both programs.  Each line is written under a shared
            flock on the file, after a look at the file's real size and at
            whether it is still the file at path; moving a file aside takes
            the exclusive flock of the file at path and of the older path.1
            it replaces, so no writer is still writing into a file that goes.
            A writer whose file has been moved aside (or removed) meanwhile
            goes on in the file at path. */
        struct LineFile
        {
            std::mutex lock;
            int fd = -1;
            std::string path;
            bool sizeLimitReached = false; // FILE could not be moved aside

            bool open (const std::string& newPath, std::string& error)
            {
                const int opened = openPrivately (newPath, error);

                if (opened < 0)
                    return false;

                const std::lock_guard<std::mutex> l (lock);
                closeLocked();
                fd = opened;
                path = newPath;
                sizeLimitReached = false;
                return true;
            }

            bool isOpen()
            {
                const std::lock_guard<std::mutex> l (lock);
                return fd >= 0;
            }

            void write (const std::string& text)
            {
                const auto line = timestamp() + " " + text + "\n";
                const std::lock_guard<std::mutex> l (lock);

                if (fd < 0)
                    return;

                lockFile (fd, LOCK_SH);

                if (! sizeLimitReached)
                {
                    // A file another writer has moved aside is no longer
                    // written to: the next move would replace it.
                    struct stat info = {}, there = {};
                    const bool mine = ::fstat (fd, &info) == 0;
                    const bool full = mine && info.st_size > 0 && (uint64_t) info.st_size + line.size() > sizeLimit.load();
                    const bool movedAside = mine && (::lstat (path.c_str(), &there) != 0 || ! sameFile (info, there));

                    if (full || movedAside)
                    {
                        lockFile (fd, LOCK_UN);
                        startNewFile();

                        if (fd < 0)
                            return;

                        lockFile (fd, LOCK_SH);
                    }
                }

                fileio::writeAll (fd, line);
                lockFile (fd, LOCK_UN);
            }

            void close()
            {
                const std::lock_guard<std::mutex> l (lock);
                closeLocked();
            }

        private:
            void closeLocked()
            {
                if (fd >= 0)
                    ::close (fd);

                fd = -1;
            }

            void growsOn (const std::string& why)
            {
                // Nothing is lost for want of a move: the file grows on, and
                // this is said once.
                std::fprintf (stderr, "cannot move %s aside to %s.1 (%s); it grows past its limit\n", path.c_str(), path.c_str(), why.c_str());
                sizeLimitReached = true;
            }

            /** Moves the full file at path aside (under its exclusive lock)
                unless another writer has done so already, and opens the new
                file at path. */
            void startNewFile()
            {
                lockFile (fd, LOCK_EX);
                struct stat mine = {}, there = {};
                const bool stillThere = ::fstat (fd, &mine) == 0 && ::lstat (path.c_str(), &there) == 0 && sameFile (mine, there);

                if (stillThere && (uint64_t) mine.st_size > 0 && ! moveAside())
                {
                    lockFile (fd, LOCK_UN);
                    return;
                }

                // Our file is at path.1 now (or went elsewhere): the file at
                // path, new or made by another writer, takes our lines.  The
                // lock on the old one goes with its descriptor, after the new
                // file exists.
                std::string error;
                const int opened = openPrivately (path, error);
                closeLocked();
                fd = opened;

                if (fd < 0)
                    std::fprintf (stderr, "%s; no more lines are written to it\n", error.c_str());
            }

            /** path becomes path.1.  An older path.1 is replaced only when it
                is a file of this user's, and only once every writer is done
                with it; anything else there is left alone (the file grows
                on).  False when the file stays where it is. */
            bool moveAside()
            {
                const auto older = path + ".1";
                struct stat info = {};
                int olderFd = -1;

                if (::lstat (older.c_str(), &info) == 0)
                {
                    if (! S_ISREG (info.st_mode))
                    {
                        growsOn (older + " is not a regular file");
                        return false;
                    }

                    if (info.st_uid != ::geteuid())
                    {
                        growsOn (older + " belongs to another user (uid " + std::to_string (info.st_uid) + ")");
                        return false;
                    }

                    olderFd = ::open (older.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
                    struct stat opened = {};

                    if (olderFd < 0 || ::fstat (olderFd, &opened) != 0 || ! sameFile (opened, info))
                    {
                        if (olderFd >= 0)
                            ::close (olderFd);

                        growsOn (older + " changed while it was being replaced");
                        return false;
                    }

                    // A writer still at work in the older file finishes first.
                    lockFile (olderFd, LOCK_EX);
                }

                // Where nothing was found, nothing may be replaced either.
                int moved = olderFd >= 0 ? ::rename (path.c_str(), older.c_str())
                                         : ::renameat2 (AT_FDCWD, path.c_str(), AT_FDCWD, older.c_str(), RENAME_NOREPLACE);

                // A file system without that flag: the look above must do.
                if (moved != 0 && olderFd < 0 && errno == EINVAL)
                    moved = ::rename (path.c_str(), older.c_str());

                const int moveError = errno;

                if (olderFd >= 0)
                    ::close (olderFd);

                if (moved != 0)
                {
                    growsOn (moveError == EEXIST ? older + " appeared meanwhile" : std::string (std::strerror (moveError)));
                    return false;
                }

                return true;
            }
        };

        LineFile logFile;
        LineFile traceFile;
        bool linesToStdout = false;

        std::string withoutTrailingNewlines (const char* text)
        {
            std::string s (text != nullptr ? text : "");

            while (! s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();

            return s;
        }

        const char* statusName (UpdaterStatus_t s)
        {
            switch (s)
            {
                case STATUS_LANGUAGE:
                    return "LANGUAGE";
                case STATUS_NOT_CONNECTED:
                    return "NOT_CONNECTED";
                case STATUS_READY:
                    return "READY";
                case STATUS_UPDATING:
                    return "UPDATING";
                case STATUS_COMPLETE:
                    return "COMPLETE";
                case STATUS_ERROR:
                    return "ERROR";
            }

            return "?";
        }

        void engineMessage (const char*, const char* text)
        {
            logFile.write ("engine: " + withoutTrailingNewlines (text));
        }

        void statusApplied (UpdaterStatus_t from, UpdaterStatus_t to)
        {
            logFile.write (std::string ("status: ") + statusName (from) + " -> " + statusName (to));
        }

        void controllerLine (const char* line)
        {
            logFile.write ("controller: " + withoutTrailingNewlines (line));

            if (linesToStdout)
            {
                std::fputs (line, stdout);
                std::fflush (stdout);
            }
        }

        void hidNote (const std::string& line)
        {
            logFile.write (line);
        }

        void reportTraced (hidlayer::ReportType type, const uint8_t* report, long length, bool ok)
        {
            traceFile.write (traceText (type == hidlayer::ReportType::output, ok, report, length));
        }
    }

    std::string timestamp()
    {
        timespec now {};
        clock_gettime (CLOCK_REALTIME, &now);
        tm parts {};
        gmtime_r (&now.tv_sec, &parts);

        char text[96];
        std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000);
        return text;
    }

    std::string traceText (bool output, bool ok, const unsigned char* bytes, long length)
    {
        static const char* digits = "0123456789abcdef";
        std::string s = output ? (ok ? "out" : "out-failed") : "in";

        for (long i = 0; bytes != nullptr && i < length; ++i)
        {
            s += ' ';
            s += digits[bytes[i] >> 4];
            s += digits[bytes[i] & 0xF];
        }

        return s;
    }

    bool openLog (const std::string& path, bool linesAlsoToStdout, std::string& error)
    {
        if (! logFile.open (path, error))
            return false;

        linesToStdout = linesAlsoToStdout;
        EngineAccess::setLogSink (&engineMessage);
        EngineAccess::setStatusSink (&statusApplied);
        EngineAccess::setLineSink (&controllerLine);
        hidlayer::setNoteSink (&hidNote);
        UpdateInhibitor::setNoteSink (&note);
        return true;
    }

    bool openTrace (const std::string& path, std::string& error)
    {
        if (! traceFile.open (path, error))
            return false;

        hidlayer::setReportTrace (&reportTraced);
        return true;
    }

    void setSizeLimit (uint64_t bytes)
    {
        sizeLimit.store (bytes == 0 ? defaultSizeLimit : bytes);
    }

    void note (const std::string& text)
    {
        logFile.write (text);
    }

    bool logIsOpen()
    {
        return logFile.isOpen();
    }

    void closeAll()
    {
        if (EngineAccess::getLogSink() == &engineMessage)
        {
            EngineAccess::setLogSink (nullptr);
            EngineAccess::setStatusSink (nullptr);
            EngineAccess::setLineSink (nullptr);
            UpdateInhibitor::setNoteSink (nullptr);
        }

        hidlayer::setReportTrace (nullptr);
        hidlayer::setNoteSink (nullptr);
        logFile.close();
        traceFile.close();
    }
}
