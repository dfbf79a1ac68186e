#include "CliFixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HidUtil.h"
#include "MessageLoop.h"
#include "UpdateFileLocation.h"

namespace clitest
{
    namespace
    {
        // The tests read the English texts, whatever the machine's language
        // (set before main, so before any thread reads the environment; the
        // processes started here inherit it).
        const bool englishTexts = []
        {
            ::setenv ("LANGUAGE", "en", 1);
            ::setenv ("LC_ALL", "en_US.UTF-8", 1);
            return true;
        }();
    }

    VirtualController::Behaviour talkingController()
    {
        VirtualController::Behaviour b;
        b.initialMode = VirtualController::Mode::normal;
        b.ownReportIntervalMs = 50;
        b.progressReportsPerPiece = 1;
        b.completionProgressReports = 2;
        return b;
    }

    std::vector<TestBlock> smallBlocks()
    {
        TestBlock boot;
        boot.data = enginetest::patternData (100, 1);
        boot.send = false;
        TestBlock app;
        app.data = enginetest::patternData (700, 7);
        app.id = 0x0200;
        TestBlock scrambled;
        scrambled.data = enginetest::patternData (333, 9);
        scrambled.scramble = true;
        scrambled.id = 0x0300;
        return { boot, app, scrambled };
    }

    bool receivedAsSent (const VirtualController& controller, const std::vector<TestBlock>& blocks, std::string& why)
    {
        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const auto block = controller.getBlock ((int) k + 1);

            if (! blocks[k].send)
                continue;

            if (! block.complete || ! block.crcOk || block.data != blocks[k].data)
            {
                why = "block " + std::to_string (k + 1) + " arrived " + (block.complete ? "different" : "incomplete");
                return false;
            }
        }

        return true;
    }

    //==============================================================================
    void CliTest::SetUp()
    {
        folder = juce::File::createTempFile ("vrq-cli");
        ASSERT_TRUE (folder.createDirectory().wasOk());

        auto& t = EngineAccess::engineTimeouts();
        t.probeMs = 300;
        t.modeChangeAnswerMs = 300;
        t.modeChangeAttempts = 1000;
        t.answerMs = 300;
        t.firstDataAnswerMs = 400;
        t.progressReportMs = 300;
        t.pollPauseMs = 10;
    }

    void CliTest::TearDown()
    {
        EngineAccess::engineTimeouts() = EngineAccess::EngineTimeouts();
        folder.deleteRecursively();
        testsupport::runFor (5);
    }

    std::string CliTest::writeFile (int version, const std::vector<TestBlock>& blocks, const std::string& name)
    {
        const auto bytes = enginetest::buildUpdateImage (version, blocks);
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file.getFullPathName().toStdString();
    }

    Outcome CliTest::run (const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        vrqupdate::Environment env;
        env.out = &out;
        env.err = &err;
        env.outIsTerminal = outIsTerminal;
        env.inIsTerminal = inIsTerminal;
        env.inFd = inFd;
        env.defaultFile = folder.getChildFile ("absent.upd").getFullPathName().toStdString();
        env.quitRequested = quitRequested;
        env.rereadWaitMs = rereadWaitMs;

        Outcome o;
        o.code = vrqupdate::run (args, env);
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    //==============================================================================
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
