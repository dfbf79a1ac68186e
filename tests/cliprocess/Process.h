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

    /** The built programs (beside the demo update file). */
    std::string cliDemoPath();
    std::string windowDemoPath();
}
