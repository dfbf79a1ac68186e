/*
    The built programs run as processes by the tests: output kept in files,
    exit status, signals.
*/
#pragma once

#include <map>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace clitest
{
    /** A program run as a process, its output kept in files. */
    class Process
    {
    public:
        Process (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, const juce::File& outputFolder);
        ~Process();

        bool started() const { return pid > 0; }
        int getPid() const { return pid; }

        /** Waits for the end; the exit status, 128 + signal when killed, -1
            on time-out (the process is then killed). */
        int wait (int timeoutMs);

        void signal (int signalNumber);

        std::string out() const;
        std::string err() const;

        /** Waits until the output (both streams) contains text. */
        bool waitForOutput (const std::string& text, int timeoutMs) const;

    private:
        int pid = -1;
        int status = -1;
        juce::File outFile, errFile;
    };

    /** The wall clock now, in ns since 1970 (the clock of the programs'
        log timestamps). */
    long long wallClockNs();

    /** The time in ms from fromNs (wallClockNs) to the timestamp of the
        first line of a program's log that contains text; a negative value
        when no such line has a readable timestamp.  For a time measured in
        the program itself, which neither the start nor the end of the
        process (both slow on a loaded machine) is part of. */
    double msFromToLogLine (long long fromNs, const juce::String& logText, const juce::String& text);

    /** The time the quit of the scripts' send_quit went out, from their
        "quit_at_ns=" line; 0 when there is none. */
    long long quitSentNs (const std::string& scriptOutput);

    /** Expects the log of a program that was sent a quit at quitNs
        (wallClockNs) to say that the transfer stopped for the quit, within
        the program's quit bound of a second from the quit.  Timed by the
        program's own log: how long the process then takes to end (its
        tear-down, and on a loaded machine its turn) is not part of it. */
    void expectTransferEndedWithinTheQuitBound (long long quitNs, const juce::String& logText);

    /** The built programs (beside the demo update file). */
    std::string cliDemoPath();
    std::string windowDemoPath();
}
