#include "DiagnosticFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineAccess.h"
#include "HidLayer.h"
#include "HidNotes.h"
#include "UpdateInhibitor.h"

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
            reader would hold the program up), and only a regular file is
            taken.  -1 with the reason in error otherwise. */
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

            if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
            {
                error = cannotWrite (path, "not a regular file");
                ::close (fd);
                return -1;
            }

            return fd;
        }

        bool writeAll (int fd, const std::string& text)
        {
            size_t done = 0;

            while (done < text.size())
            {
                const auto wrote = ::write (fd, text.data() + done, text.size() - done);

                if (wrote < 0 && errno == EINTR)
                    continue;

                if (wrote <= 0)
                    return false;

                done += (size_t) wrote;
            }

            return true;
        }

        /** One open file; lines are written whole under its lock.  At the
            size limit the file becomes path.1 (replacing an older one) and a
            new file is started at path. */
        struct LineFile
        {
            std::mutex lock;
            int fd = -1;
            std::string path;
            uint64_t size = 0;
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
                size = currentSize();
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

                if (size > 0 && size + line.size() > sizeLimit.load() && ! sizeLimitReached)
                    startNewFile();

                if (fd >= 0 && writeAll (fd, line))
                    size += line.size();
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

            uint64_t currentSize() const
            {
                struct stat info = {};
                return ::fstat (fd, &info) == 0 ? (uint64_t) info.st_size : 0;
            }

            void startNewFile()
            {
                // Only the file this one still is moves aside: a file put in
                // its place meanwhile is appended to, not renamed.
                struct stat mine = {}, there = {};

                if (::fstat (fd, &mine) == 0 && ::lstat (path.c_str(), &there) == 0
                    && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino
                    && ::rename (path.c_str(), (path + ".1").c_str()) != 0)
                {
                    // Nothing is lost for want of a rename (FILE.1 a folder,
                    // say): the file grows on, and this is said once.
                    std::fprintf (stderr, "cannot move %s aside to %s.1 (%s); it grows past its limit\n", path.c_str(), path.c_str(), std::strerror (errno));
                    sizeLimitReached = true;
                    return;
                }

                closeLocked();
                std::string error;
                fd = openPrivately (path, error);

                if (fd < 0)
                {
                    std::fprintf (stderr, "%s; no more lines are written to it\n", error.c_str());
                    return;
                }

                size = currentSize();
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
