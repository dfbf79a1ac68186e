#include "DiagnosticFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "EngineAccess.h"
#include "HidLayer.h"
#include "UpdateInhibitor.h"

namespace diagnostics
{
    namespace
    {
        /** One open file; lines are written whole under its lock. */
        struct LineFile
        {
            std::mutex lock;
            std::FILE* file = nullptr;

            bool open (const std::string& path, std::string& error)
            {
                auto* f = std::fopen (path.c_str(), "ae");

                if (f == nullptr)
                {
                    error = "cannot write to " + path + ": " + std::strerror (errno);
                    return false;
                }

                const std::lock_guard<std::mutex> l (lock);

                if (file != nullptr)
                    std::fclose (file);

                file = f;
                return true;
            }

            bool isOpen()
            {
                const std::lock_guard<std::mutex> l (lock);
                return file != nullptr;
            }

            void write (const std::string& text)
            {
                const auto line = timestamp() + " " + text + "\n";
                const std::lock_guard<std::mutex> l (lock);

                if (file == nullptr)
                    return;

                std::fputs (line.c_str(), file);
                std::fflush (file);
            }

            void close()
            {
                const std::lock_guard<std::mutex> l (lock);

                if (file != nullptr)
                    std::fclose (file);

                file = nullptr;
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
        logFile.close();
        traceFile.close();
    }
}
