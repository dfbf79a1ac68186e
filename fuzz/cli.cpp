/*
    libFuzzer entry point: vrq-update's command line on the simulated bus.

    The input is cut at NUL bytes into the program name, a file name and the
    arguments.  Each input goes through the parsing of those arguments (run
    as a whole command, without anything that writes files or waits), the
    help text, --doctor --json and --list --json, and an update of a good
    file stored under the file name, whose JSON outcome is checked too.
    Every JSON output must be strict JSON in UTF-8 (RFC 8259), and nothing
    may trip the sanitizers.
*/
#include <juce_gui_basics/juce_gui_basics.h>
#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "EngineAccess.h"
#include "UpdWriter.h"
#include "UpdateCommand.h"
#include "VirtualController.h"

namespace
{
    void require (bool condition, const std::string& what)
    {
        if (! condition)
        {
            std::fprintf (stderr, "fuzz_cli: %s\n", what.c_str());
            std::abort();
        }
    }

    struct Outcome
    {
        int code = -1;
        std::string out, err;
    };

    std::string programName;
    std::string scratch; // a folder of this process's, the working directory

    Outcome run (const std::vector<std::string>& args, int rereadWaitMs = 0)
    {
        std::ostringstream out, err;
        vrqupdate::Environment env;
        env.out = &out;
        env.err = &err;
        env.programName = programName;
        env.defaultFile = scratch + "/absent.upd";
        env.quitRequested = [] { return false; };
        env.rereadWaitMs = rereadWaitMs;

        Outcome o;
        o.code = vrqupdate::run (args, env);
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    void requireJson (const Outcome& o, const std::string& what)
    {
        require (! o.out.empty() && o.out.back() == '\n', what + ": no line of JSON");
        require (nlohmann::json::accept (o.out), what + ": not strict JSON: " + o.out);
    }

    bool isOption (const std::string& arg, const char* name)
    {
        return arg.substr (0, arg.find ('=')) == name;
    }

    /** A good update file of version 1.23 under the fuzzed name (one part
        of a path: no slash, not . or ..) in the scratch folder. */
    std::string writeUpdateFile (std::string name)
    {
        std::replace (name.begin(), name.end(), '/', '_');
        name = "u" + name.substr (0, 200);

        updtool::FileSpec layout;
        layout.version = 123;
        updtool::BlockSpec block;
        block.data.assign (130, 0x5A);
        block.send = true;
        layout.blocks.push_back (block);

        std::vector<uint8_t> image;
        std::string error;
        require (updtool::buildImage (layout, image, error), "cannot build a file: " + error);

        const auto path = scratch + "/" + name;
        FILE* f = std::fopen (path.c_str(), "wb");
        require (f != nullptr && std::fwrite (image.data(), 1, image.size(), f) == image.size(), "cannot write " + path);
        std::fclose (f);
        return path;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The engine's component is never shown and needs no X server; the
    // texts are the English ones.
    ::setenv ("DISPLAY", "no-display", 1);
    ::unsetenv ("WAYLAND_DISPLAY");
    ::setenv ("LANGUAGE", "en", 1);

    char folder[] = "/tmp/vrq-fuzz-cli-XXXXXX";
    require (::mkdtemp (folder) != nullptr, "no scratch folder");
    scratch = folder;
    require (::chdir (folder) == 0, "cannot enter the scratch folder");

    // Nothing stays behind: the files of each input go with it, the folder
    // at the end of the run.
    std::atexit ([] {
        if (::chdir ("/") == 0)
            ::rmdir (scratch.c_str());
    });

    // This thread is the message thread from now on (for the whole run:
    // kept where the leak check at the end still finds it).
    static auto* framework = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (framework);

    auto& t = EngineAccess::engineTimeouts();
    t.probeMs = 40;
    t.modeChangeAnswerMs = 200;
    t.answerMs = 200;
    t.firstDataAnswerMs = 400;
    t.progressReportMs = 200;
    t.pollPauseMs = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;

    const uint8_t scenario = data[0];
    std::vector<std::string> fields (1);

    for (size_t i = 1; i < size; ++i)
    {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += (char) data[i];
    }

    programName = vrqupdate::programNameOf (fields[0].c_str());
    const std::string fileName = fields.size() > 1 ? fields[1] : std::string();

    // The name in every message, and the help text, are valid UTF-8.
    require (utf8::is_valid (programName.begin(), programName.end()), "program name not UTF-8");
    const auto help = vrqupdate::helpText (programName);
    require (utf8::is_valid (help.begin(), help.end()), "help not UTF-8");

    // The arguments as a whole command, but for those that would write a
    // file anywhere or wait: no controller is attached.
    std::vector<std::string> args;

    for (size_t i = 2; i < fields.size() && args.size() < 12; ++i)
        if (! isOption (fields[i], "--log") && ! isOption (fields[i], "--trace") && ! isOption (fields[i], "--wait"))
            args.push_back (fields[i]);

    const auto parsed = run (args);
    const auto has = [&args] (const char* name) { return std::find (args.begin(), args.end(), name) != args.end(); };

    if (has ("--json") && ! has ("--help") && ! has ("-h") && ! has ("--version"))
        requireJson (parsed, "the command line");

    // --doctor on the file name as given.
    requireJson (run ({ "--doctor", "--json", "--file", fileName }), "--doctor --json");

    // With a controller on the bus: the list, and an update's outcome.
    const bool attached = (scenario & 3) != 0;
    std::unique_ptr<VirtualController> controller;

    if (attached)
    {
        VirtualController::Behaviour behaviour;
        behaviour.ownReportIntervalMs = 0;
        VirtualController::Identity identity;
        identity.releaseNumber = (scenario & 3) == 1 ? 0x0100 : 0x0123; // older, or as new as the file
        controller = std::make_unique<VirtualController> (behaviour, identity, true);
    }

    requireJson (run ({ "--list", "--json" }), "--list --json");

    const auto path = writeUpdateFile (fileName);
    const auto updated = run ({ "--yes", "--json", "--file", path }, 20);
    requireJson (updated, "the update's outcome");
    ::unlink (path.c_str());

    return 0;
}
