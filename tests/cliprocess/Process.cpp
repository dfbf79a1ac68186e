/*
 * Runs a program as a child process in its own process group, with its standard output and error
 * sent to numbered files in a given folder and its input taken from /dev/null. A test can then
 * wait for the exit with a time limit, send a signal, read both outputs at any time, or poll them
 * for a piece of text. If the process was never waited for, destruction kills the whole group. The
 * free functions read the nanosecond time a script prints after "quit_at_ns=" and the UTC
 * timestamp of a log line, and check that the transfer stopped less than a second after the quit.
 */
#include "Process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace clitest
{
    // The counter numbers the output files, so several processes in one test write to out1/err1,
    // out2/err2 and so on in the same folder.
    Process::Process (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, const juce::File& outputFolder)
    {
        static int counter = 0;
        ++counter;
        outFile = outputFolder.getChildFile ("out" + juce::String (counter));
        errFile = outputFolder.getChildFile ("err" + juce::String (counter));

        // Everything the child needs is made before the fork: after it only
        // async-signal-safe calls may run (the test process has threads).
        std::vector<std::string> envStrings;

        // Inherited variables are kept unless the caller names them; a named variable is then
        // added only if its value is not empty. For example, passing DISPLAY as "" leaves DISPLAY
        // out of the child's environment altogether.
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto name = entry.substr (0, entry.find ('='));

            if (environment.count (name) == 0)
                envStrings.push_back (entry);
        }

        for (const auto& [name, value] : environment)
            if (! value.empty())
                envStrings.push_back (name + "=" + value);

        // The char pointers point into envStrings and argStrings, which live until the exec, so
        // the child calls nothing that allocates.
        std::vector<char*> envp, args;

        for (auto& e : envStrings)
            envp.push_back (e.data());

        envp.push_back (nullptr);

        std::vector<std::string> argStrings (argv);

        for (auto& a : argStrings)
            args.push_back (a.data());

        args.push_back (nullptr);

        const std::string outPath = outFile.getFullPathName().toStdString();
        const std::string errPath = errFile.getFullPathName().toStdString();

        pid = ::fork();

        // The parent returns at once; pid is -1 if the fork failed, and wait and signal do nothing
        // for a pid that is not positive.
        if (pid != 0)
            return;

        // Child: its own process group, output to the files, input from nothing.
        ::setpgid (0, 0);
        const int in = ::open ("/dev/null", O_RDONLY);
        const int o = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (in, 0);
        ::dup2 (o, 1);
        ::dup2 (e, 2);

        // Signal dispositions and mask of the test process are not the
        // program's to inherit.
        struct sigaction defaultAction
        {
        };
        defaultAction.sa_handler = SIG_DFL;

        // Only these three signals are reset to their default action, and the mask is cleared, so
        // the program starts as it would from a shell.
        for (int s : { SIGINT, SIGTERM, SIGHUP })
            ::sigaction (s, &defaultAction, nullptr);

        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        ::execve (args[0], args.data(), envp.data());
        ::_exit (127);
    }

    Process::~Process()
    {
        // Runs only when the child was never reaped. The group and the pid are both killed because
        // the group does not exist until the child has called setpgid.
        if (pid > 0 && status == -1)
        {
            ::kill (-pid, SIGKILL);
            ::kill (pid, SIGKILL);
            int s = 0;
            ::waitpid (pid, &s, 0);
        }
    }

    int Process::wait (int timeoutMs)
    {
        if (pid <= 0)
            return -1;

        // Once the child has been reaped, its status is kept and returned on every later call.
        if (status != -1)
            return status;

        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        for (;;)
        {
            int s = 0;
            const auto r = ::waitpid (pid, &s, WNOHANG);

            if (r == pid)
            {
                // A normal exit gives its exit code; a death by signal gives 128 plus the signal
                // number, so SIGTERM gives 143.
                status = WIFEXITED (s) ? WEXITSTATUS (s) : 128 + WTERMSIG (s);
                return status;
            }

            if (juce::Time::getMillisecondCounterHiRes() > end)
            {
                ::kill (-pid, SIGKILL);
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &s, 0);
                // After a timeout, this call returns -1 and later calls return -2, and the
                // destructor does not kill the reaped child again.
                status = -2;
                return -1;
            }

            juce::Thread::sleep (10);
        }
    }

    void Process::signal (int signalNumber)
    {
        if (pid > 0)
            ::kill (pid, signalNumber);
    }

    std::string Process::out() const { return outFile.loadFileAsString().toStdString(); }
    std::string Process::err() const { return errFile.loadFileAsString().toStdString(); }

    bool Process::waitForOutput (const std::string& text, int timeoutMs) const
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            // Both files are read again on each pass, every 20 ms, until the text shows up in
            // either one or the time runs out.
            if (out().find (text) != std::string::npos || err().find (text) != std::string::npos)
                return true;

            juce::Thread::sleep (20);
        }

        return false;
    }

    long long wallClockNs()
    {
        timespec now {};
        clock_gettime (CLOCK_REALTIME, &now);
        return (long long) now.tv_sec * 1000000000LL + now.tv_nsec;
    }

    double msFromToLogLine (long long fromNs, const juce::String& logText, const juce::String& text)
    {
        // A line starts with its time, as 2026-12-17T21:05:49.237900Z.
        for (const auto& line : juce::StringArray::fromLines (logText))
        {
            if (! line.contains (text))
                continue;

            tm parts {};
            int microseconds = 0;

            // Only the first line containing the text is used. It gives -1.0 if that line does not
            // start with a timestamp, as does the case where no line contains the text.
            if (std::sscanf (line.toRawUTF8(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &microseconds) != 7)
                return -1.0;

            parts.tm_year -= 1900;
            parts.tm_mon -= 1;
            // timegm reads the fields as UTC, matching the trailing Z. For example, microseconds
            // 237900 adds 237900000 ns, and dividing the difference by 1e6 gives milliseconds.
            const auto lineNs = (long long) timegm (&parts) * 1000000000LL + (long long) microseconds * 1000LL;
            return (double) (lineNs - fromNs) / 1.0e6;
        }

        return -1.0;
    }

    long long quitSentNs (const std::string& scriptOutput)
    {
        const auto at = scriptOutput.find ("quit_at_ns=");
        // 11 is the length of "quit_at_ns=". If the marker is missing the result is 0, which the
        // check below refuses.
        return at == std::string::npos ? 0 : std::atoll (scriptOutput.c_str() + at + 11);
    }

    void expectTransferEndedWithinTheQuitBound (long long quitNs, const juce::String& logText)
    {
        ASSERT_GT (quitNs, 0) << "the time of the quit is not known";
        const auto stoppedMs = msFromToLogLine (quitNs, logText, "stopped: the program is quitting.");
        ASSERT_GE (stoppedMs, 0.0) << "no line says the transfer stopped for the quit:\n"
                                   << logText.getLastCharacters (2000);
        // Measured from the quit time the script recorded to the log line saying the transfer
        // stopped for the quit.
        EXPECT_LT (stoppedMs, 1000.0) << "the transfer ends within a second of the quit:\n"
                                      << logText.getLastCharacters (2000);
    }

    std::string cliDemoPath() { return VRQ_CLI_DEMO; }
    std::string windowDemoPath() { return VRQ_WINDOW_DEMO; }
}
