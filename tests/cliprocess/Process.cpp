#include "Process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest
{
    Process::Process (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, const juce::File& outputFolder)
    {
        static int counter = 0;
        ++counter;
        outFile = outputFolder.getChildFile ("out" + juce::String (counter));
        errFile = outputFolder.getChildFile ("err" + juce::String (counter));

        // Everything the child needs is made before the fork: after it only
        // async-signal-safe calls may run (the test process has threads).
        std::vector<std::string> envStrings;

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

        if (status != -1)
            return status;

        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        for (;;)
        {
            int s = 0;
            const auto r = ::waitpid (pid, &s, WNOHANG);

            if (r == pid)
            {
                status = WIFEXITED (s) ? WEXITSTATUS (s) : 128 + WTERMSIG (s);
                return status;
            }

            if (juce::Time::getMillisecondCounterHiRes() > end)
            {
                ::kill (-pid, SIGKILL);
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &s, 0);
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
            if (out().find (text) != std::string::npos || err().find (text) != std::string::npos)
                return true;

            juce::Thread::sleep (20);
        }

        return false;
    }

    std::string cliDemoPath() { return VRQ_CLI_DEMO; }
    std::string windowDemoPath() { return VRQ_WINDOW_DEMO; }
}
