/*
 * Runs the command-line updater for one controller, and hands --all and --station to the station.
 * run parses the arguments into Options, opens the log and trace, installs the engine's sinks and
 * makes a Command, whose execute chooses --list, --doctor, the station or the single update; after
 * it returns, run undoes every global hook it set. The single update goes checkFile, then find and
 * lock the controller, compare versions, confirm, update; checkFile and confirm return -1 to go
 * on, or an exit code already reported through finish or fail. Every wait runs the JUCE message
 * loop in short slices so device events and quit signals keep being handled. runProcess builds the
 * Environment from the real descriptors and signal handling around all of this.
 */
#include "UpdateCommand.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "DiagnosticFiles.h"
#include "EngineAccess.h"
#include "Doctor.h"
#include "HidUtil.h"
#include "JsonWriter.h"
#include "DeviceAccess.h"
#include "Loader.h"
#include "OutsideText.h"
#include "QuitSignals.h"
#include "RegularFile.h"
#include "SealedCopy.h"
#include "StandardOutput.h"
#include "Station.h"
#include "UpdTool.h"
#include "UpdateFileLocation.h"

namespace vrqupdate
{
    namespace
    {
        // Indices of the built-in texts that say what the command says too.
        constexpr int textFileError = 10;
        // Built-in text indices used by this file; at their call sites textf fills
        // textCurrentVersion and textUpdateVersion with major and minor numbers, and textUpdating,
        // textNotConnected and textComplete with the device name.
        constexpr int textNotConnected = 11;
        constexpr int textCurrentVersion = 13;
        constexpr int textUpdateVersion = 14;
        constexpr int textUpdating = 15;
        constexpr int textComplete = 17;
        constexpr int textErrorOccurred = 18;
        constexpr int textNotUpdated = 19;

        // Length of each message-loop run while waiting: a finished transfer, an answer or a quit
        // is noticed at most about this many milliseconds late, and pumpUntil shortens the last
        // slice so it does not run past its deadline.
        constexpr int pumpSliceMs = 20;

        /** The engine while its update runs (message thread): a quit
            signal stops its transfer where the signal is handled, not at the
            command's next look at the quit. */
        MainComponent* updatingEngine = nullptr;

        /** Why the engine refused to start (its busy sink); message thread. */
        bool lockBusy = false;
        // Filled by rememberLockRefusal, which run installs as the engine's busy sink; refusedLock
        // reads both after a start or lock is refused, so they describe the most recent refusal.
        std::string lockRefusal;

        // Busy sink: records whether another updater holds the lock and the engine's reason
        // instead of showing it, so refusedLock can choose between exit 5 (busy) and a plain
        // failure.
        void rememberLockRefusal (bool busy, const juce::String& reason)
        {
            lockBusy = busy;
            lockRefusal = reason.toStdString();
        }

        // Everything parse reads from the command line; a default here is what a missing option
        // means, such as an empty file path that later becomes env.defaultFile.
        struct Options
        {
            bool help = false;
            bool version = false;
            bool list = false;
            bool json = false;
            bool yes = false;
            bool force = false;
            bool doctor = false;
            bool all = false;
            bool station = false;
            // 0 means no limit; parse only accepts 1 to 100000, and only together with --station.
            int max = 0;
            std::string file;
            std::string signature;
            std::string device;
            std::string logPath;
            std::string tracePath;
            // 0, the default or given explicitly, means no waiting; at most 86400.
            int waitSeconds = 0;
        };

        // Thrown by parse and the lambdas inside it, caught only in run, which prints the message
        // and turns it into exit 2.
        struct UsageError
        {
            std::string message;
        };

        //==============================================================================
        std::string versionText (int v)
        {
            // Versions are integers with two decimal digits of minor: 123 becomes "1.23", 105
            // becomes "1.05", 7 becomes "0.07".
            char text[32];
            std::snprintf (text, sizeof (text), "%d.%02d", v / 100, v % 100);
            return text;
        }

        // Looks the built-in text up through the shared loader instance, which run releases when
        // the command ends.
        std::string text (int index)
        {
            return TxtLoader::getInstance()->getString (index).toStdString();
        }

        /** A built-in text with its printf fields filled in (the texts are the
            program's own, so their fields are known). */
        template <typename... Args>
        std::string textf (int index, Args... args)
        {
            // The format is the built-in text itself; a result longer than 1023 bytes is cut off
            // by snprintf and still terminated.
            const auto format = text (index);
            char buffer[1024];
            std::snprintf (buffer, sizeof (buffer), format.c_str(), args...);
            return buffer;
        }

        // The device's name as the built-in texts give it, used in every message that names the
        // controller.
        std::string deviceName()
        {
            return text (2);
        }

        // One controller as a JSON object, shared by --list and the final result so both name the
        // same fields; the error field with the open error's text appears only for one this user
        // cannot open.
        void writeController (JsonWriter& json, const ControllerInfo& c)
        {
            json.beginObject()
                .key ("node")
                .string (c.node)
                .key ("location")
                .string (c.location)
                .key ("version")
                .string (versionText (c.version))
                .key ("access")
                .boolean (c.access);

            if (! c.access)
                json.key ("error").string (std::strerror (c.openError));

            json.endObject();
        }

        /** A command line that cannot run (exit 2).  Asked for JSON, the
            outcome is one JSON object all the same. */
        int usageFailure (bool json, Environment& env, const std::string& message)
        {
            // Only the JSON form is written here; the human-readable message was already written
            // to stderr by the caller (run's catch block or its log and trace failures).
            if (json)
            {
                JsonWriter out;
                out.beginObject().key ("result").string ("usage").key ("exitStatus").number (exitUsage).key ("message").string (message).endObject();
                *env.out << out.text() << "\n";
                env.out->flush();
            }

            return exitUsage;
        }

        /** --all and --station with --json end with their summary line, also
            when they end before any controller (their command line cannot
            run, the file is refused). */
        int endedBeforeAnyController (bool station, bool json, Environment& env, int code)
        {
            // Receives the code from usageFailure or checkFile, so in JSON mode the station's
            // summary line follows the object already printed; without --json, or outside --all
            // and --station, the code just passes through.
            if (station && json)
            {
                *env.out << stationSummaryBeforeAnyController (code) << "\n";
                env.out->flush();
            }

            return code;
        }

        /** A USB port as the device layer names it: bus and port path
            (1-1.2), or the simulated bus's name; nothing else. */
        bool isPortName (const std::string& port)
        {
            // At most 64 characters, each a digit, an ASCII letter, '-', '.', '_' or ':'; for
            // example "1-1.2" passes while "1-1/2" or an empty port fails, so a port can never
            // carry a path separator or a space.
            if (port.empty() || port.size() > 64)
                return false;

            for (const auto c : port)
                if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == ':'))
                    return false;

            return true;
        }

        // Decimal digits only, at most six, so the value stays below 1000000 and the int cannot
        // overflow; "007" gives 7, while "", "-1" or "1e3" fail. Also used for --max, and callers
        // check the range themselves.
        bool parseSeconds (const std::string& s, int& value)
        {
            if (s.empty() || s.size() > 6)
                return false;

            int v = 0;

            for (const auto c : s)
            {
                if (c < '0' || c > '9')
                    return false;

                v = v * 10 + (c - '0');
            }

            value = v;
            return true;
        }

        // Reads the arguments left to right; a repeated option overwrites the earlier value.
        // Checks that involve several options run after the loop, so their order on the line does
        // not matter.
        Options parse (const std::vector<std::string>& args)
        {
            Options o;

            for (size_t i = 0; i < args.size(); ++i)
            {
                auto arg = args[i];
                std::string value;
                bool hasInlineValue = false;

                // Only long options can carry an inline value: "--file=a=b" splits at the first
                // '=' into --file and "a=b", while "-y=1" stays one argument and is refused as
                // unknown.
                if (arg.rfind ("--", 0) == 0)
                {
                    const auto eq = arg.find ('=');

                    if (eq != std::string::npos)
                    {
                        value = arg.substr (eq + 1);
                        arg = arg.substr (0, eq);
                        hasInlineValue = true;
                    }
                }

                // Returns the option's value from the inline part or from the next argument,
                // advancing i past the latter so the loop does not read it as an option of its
                // own.
                auto takeValue = [&]() -> std::string {
                    if (hasInlineValue)
                    {
                        if (value.empty())
                            throw UsageError { arg + " needs a value" };

                        return value;
                    }

                    // A missing or empty next argument is refused, so "--file ''" cannot select an
                    // empty path.
                    if (i + 1 >= args.size() || args[i + 1].empty())
                        throw UsageError { arg + " needs a value" };

                    // "--log --yes" is a forgotten value, not a file named
                    // "--yes": a value that looks like an option is given
                    // as --log=--yes.
                    if (args[i + 1].rfind ("--", 0) == 0)
                        throw UsageError { arg + " needs a value, not '" + args[i + 1] + "' (a value that starts with -- is given as " + arg + "=VALUE)" };

                    return args[++i];
                };

                // Flags refuse an inline value, so "--yes=no" is an error instead of silently
                // meaning yes.
                auto noValue = [&] {
                    if (hasInlineValue)
                        throw UsageError { arg + " takes no value" };
                };

                if (arg == "--version")
                {
                    noValue();
                    o.version = true;
                }
                else if (arg == "--help" || arg == "-h")
                {
                    noValue();
                    o.help = true;
                }
                else if (arg == "--list")
                {
                    noValue();
                    o.list = true;
                }
                else if (arg == "--json")
                {
                    noValue();
                    o.json = true;
                }
                else if (arg == "--yes" || arg == "-y")
                {
                    noValue();
                    o.yes = true;
                }
                else if (arg == "--force")
                {
                    noValue();
                    o.force = true;
                }
                else if (arg == "--doctor")
                {
                    noValue();
                    o.doctor = true;
                }
                else if (arg == "--all")
                {
                    noValue();
                    o.all = true;
                }
                else if (arg == "--station")
                {
                    noValue();
                    o.station = true;
                }
                else if (arg == "--max")
                {
                    const auto v = takeValue();

                    // parseSeconds is reused for the count; "0" passes it but fails the lower
                    // bound here.
                    if (! parseSeconds (v, o.max) || o.max < 1 || o.max > 100000)
                        throw UsageError { "--max takes a number of controllers from 1 to 100000, not '" + v + "'" };
                }
                else if (arg == "--file")
                    o.file = takeValue();
                else if (arg == "--signature")
                    o.signature = takeValue();
                else if (arg == "--device")
                    o.device = takeValue();
                else if (arg == "--log")
                    o.logPath = takeValue();
                else if (arg == "--trace")
                    o.tracePath = takeValue();
                else if (arg == "--wait")
                {
                    const auto v = takeValue();

                    // Values above 86400 are refused here; parseSeconds alone would take up to
                    // 999999.
                    if (! parseSeconds (v, o.waitSeconds) || o.waitSeconds > 86400)
                        throw UsageError { "--wait takes a number of seconds from 0 to 86400, not '" + v + "'" };
                }
                else
                {
                    // The whole argument is quoted, not just the part before '=', so the message
                    // shows what was typed.
                    throw UsageError { "unknown argument '" + args[i] + "'" };
                }
            }

            // A --device without the usb: prefix is taken as a node path and not checked here;
            // execute reports it when no such controller is listed.
            if (! o.device.empty() && o.device.rfind ("usb:", 0) == 0 && ! isPortName (o.device.substr (4)))
                throw UsageError { "--device usb:PORT takes a USB port as --list shows it (e.g. usb:1-1.2), not '" + o.device + "'" };

            // The station gives each controller its own process with --device usb:PORT, so a
            // device, list, doctor, wait or trace choice of its own is refused; only the first
            // conflict in this order is named.
            if (o.all || o.station)
            {
                const char* other = ! o.device.empty()      ? "--device"
                                    : o.list                ? "--list"
                                    : o.doctor              ? "--doctor"
                                    : o.waitSeconds > 0     ? "--wait"
                                    : ! o.tracePath.empty() ? "--trace"
                                                            : nullptr;

                if (other != nullptr)
                    throw UsageError { std::string (o.station ? "--station" : "--all") + " cannot be combined with " + other };
            }

            // --max is refused unless --station is given, even together with --all.
            if (o.max > 0 && ! o.station)
                throw UsageError { "--max is for --station" };

            return o;
        }

    }

    // Lists the matching controllers once: the device list is refreshed when a manager already
    // exists, otherwise it is built and the manager released afterwards, so a call leaves the
    // device layer's manager as it found it. The event lock is held for the whole walk. A failure
    // to list gives an empty result, which callers read as no controller.
    std::vector<ControllerInfo> listControllers()
    {
        std::vector<ControllerInfo> result;
        const HidUtil::EventLock lock;
        const bool hadManager = hidlayer::getManager() != nullptr;

        if (hadManager ? ! hidlayer::updateDeviceList (nullptr, nullptr, 0) : ! hidlayer::buildDeviceList (0, 0))
            return result;

        for (auto d = hidlayer::getFirstDevice(); d != nullptr; d = hidlayer::getNextDevice (d))
        {
            // Only devices with the controller's vendor and product IDs are kept; every other HID
            // device is skipped.
            if (hidlayer::getVendorID (d) != HidVendorID || hidlayer::getProductID (d) != HidDeviceType[1])
                continue;

            const int error = hidlayer::getOpenError (d);
            // access is derived from the open error: 0 means the node could be opened, any other
            // value is kept for the message.
            result.push_back ({ hidlayer::getNodeName (d), hidlayer::getLocation (d), HidUtil::versionFromRelease (hidlayer::getVersionNumber (d)), error == 0, error });
        }

        if (! hadManager)
            hidlayer::releaseManager();

        return result;
    }

    // Reads whatever bytes of a line are ready without blocking (poll with a 0 timeout), appending
    // to answer across calls. Returns true at a newline, at end of input or on a read error, and
    // false when nothing more is ready yet, so the caller keeps pumping and calls again. Only the
    // first 64 characters are kept; the rest of a long line is read and dropped.
    bool takeAnswer (int fd, std::string& answer)
    {
        pollfd p { fd, POLLIN, 0 };

        while (::poll (&p, 1, 0) > 0)
        {
            char c = 0;

            if (::read (fd, &c, 1) != 1 || c == '\n')
                return true;

            if (answer.size() < 64)
                answer += c;
        }

        return false;
    }

    bool saysYes (const std::string& answer)
    {
        // Only these exact spellings confirm: "y" or "yes" are accepted but "yEs", " y" or an
        // empty line are not, so anything else declines.
        return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
    }

    namespace
    {

        //==============================================================================
        /** One run of the command: its options, its streams and what it has
            found out, for the messages and the final JSON result. */
        class Command
        {
        public:
            // Keeps the environment by reference, so env must outlive the command; the options are
            // held as a copy.
            Command (Environment& e, const Options& o)
                : env (e), options (o)
            {
            }

            int execute();

        private:
            Environment& env;
            Options options;

            // The human-readable messages: stdout, or stderr when stdout
            // carries the JSON result.
            std::ostream& say() { return options.json ? *env.err : *env.out; }

            // Without a quitRequested hook there is never a quit.
            bool quitRequested() const { return env.quitRequested && env.quitRequested(); }

            // Records the message in the diagnostics with a fixed prefix; it is not written to the
            // user's streams here.
            void note (const std::string& message)
            {
                diagnostics::note ("vrq-update: " + message);
            }

            // Ends the run with code: notes the result and, with --json, writes the single result
            // object to stdout. The file object appears once checkFile has set a path (its version
            // null until known), the controller once one was found or its version read, and
            // versionAfter only after update read it back: null when that gave 0, left out while
            // still -1. Returns code so callers can return finish(...) directly.
            int finish (int code, const std::string& result, const std::string& message)
            {
                note ("result " + result + " (exit " + std::to_string (code) + "): " + message);

                if (options.json)
                {
                    JsonWriter json;
                    json.beginObject().key ("result").string (result).key ("exitStatus").number (code);

                    if (! filePath.empty())
                    {
                        json.key ("file").beginObject().key ("path").string (filePath).key ("version");

                        if (fileVersion > 0)
                            json.string (versionText (fileVersion));
                        else
                            json.null();

                        json.endObject();
                    }

                    if (controller.node.size() > 0 || controller.version > 0)
                        writeController (json.key ("controller"), controller);

                    if (newVersion > 0)
                        json.key ("versionAfter").string (versionText (newVersion));
                    else if (newVersion == 0)
                        json.key ("versionAfter").null();

                    json.key ("message").string (message).endObject();
                    *env.out << json.text() << "\n";
                    env.out->flush();
                }

                return code;
            }

            // Like finish, but the message first goes to stderr, made printable, so a person sees
            // it even when stdout carries JSON.
            int fail (int code, const std::string& result, const std::string& message)
            {
                *env.err << env.programName << ": " << OutsideText::toPrintable (message) << "\n";
                env.err->flush();
                return finish (code, result, message);
            }

            // Runs the message loop until done() is true. A negative timeoutMs waits without
            // limit; otherwise at the deadline the result is done() once more, so a condition met
            // in the last slice still counts. With stopOnQuit a quit returns false at once.
            // Example: timeoutMs 50 runs slices of 20, 20, then at most the remaining milliseconds
            // plus one.
            bool pumpUntil (const std::function<bool()>& done, int timeoutMs, bool stopOnQuit = true)
            {
                auto* mm = juce::MessageManager::getInstance();
                const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

                while (! done())
                {
                    if (stopOnQuit && quitRequested())
                        return false;

                    const auto left = end - juce::Time::getMillisecondCounterHiRes();

                    if (timeoutMs >= 0 && left <= 0)
                        return done();

                    mm->runDispatchLoopUntil (timeoutMs >= 0 ? juce::jmin (pumpSliceMs, (int) left + 1) : pumpSliceMs);
                }

                return true;
            }

            /** Start was refused: another updater holds the controller's
                lock (exit 5), or it could not be locked. */
            int refusedLock()
            {
                // Exit 5 with result busy when another updater holds the lock, else exit 1 with
                // the engine's reason as the message.
                return lockBusy ? fail (exitBusy, "busy", lockRefusal + "; let it finish first")
                                : fail (exitFailed, "failed", lockRefusal);
            }

            /** The port of --device usb:PORT, else empty. */
            std::string devicePort() const
            {
                // "usb:1-1.2" gives "1-1.2"; a node path or an empty --device gives an empty
                // string.
                return options.device.rfind ("usb:", 0) == 0 ? options.device.substr (4) : std::string();
            }

            /** Whether a listed controller is the one --device names. */
            bool picks (const ControllerInfo& ctl) const
            {
                const auto port = devicePort();
                // A port is compared with the USB location, anything else with the node name
                // exactly.
                return port.empty() ? ctl.node == options.device : ctl.location == port;
            }

            /** --device as the messages name it. */
            std::string deviceWords() const
            {
                const auto port = devicePort();
                // "usb:1-1.2" is named "USB 1-1.2" in messages; a node path is named as given.
                return port.empty() ? options.device : "USB " + port;
            }

            /** A sealed copy of checked bytes (SealedCopy.h), closed with the
                command. */
            struct Sealed
            {
                Sealed() = default;
                // Owns the descriptor: it is closed when the command ends, which is after
                // runStation has returned, so the station can hand it to its children for the
                // whole run.
                ~Sealed()
                {
                    if (fd >= 0)
                        ::close (fd);
                }

                Sealed (Sealed&& other) noexcept
                    : fd (std::exchange (other.fd, -1)) {}

                // Swapping hands the old descriptor to the moved-from object, which closes it when
                // destroyed; with a temporary on the right, as in checkFile, the old one is closed
                // at the end of that statement.
                Sealed& operator= (Sealed&& other) noexcept
                {
                    std::swap (fd, other.fd);
                    return *this;
                }

                // Copies are refused so one descriptor is never closed twice.
                Sealed (const Sealed&) = delete;
                Sealed& operator= (const Sealed&) = delete;

                int fd = -1;
            };

            static std::string sealedPath (int fd);
            static Sealed sealedSignature (const std::string& path);

            int checkFile();
            int confirm();
            int update();
            void showProgress (int percent, bool final);

            // Set by checkFile; finish writes the file object only once this is non-empty.
            std::string filePath;
            Sealed checkedFile;
            Sealed checkedSignature;
            // 0 until known; checkFile's verify fills it and execute reads it again from the
            // engine.
            int fileVersion = 0;
            ControllerInfo controller;
            // -1: not read back, so finish leaves versionAfter out; 0: read back but unknown,
            // written as null.
            int newVersion = -1;
            std::unique_ptr<MainComponent> engine;
            // -1 until the first progress is shown; showProgress compares with it to skip repeats,
            // and the stop and error paths use it to end an open progress line.
            int shownPercent = -1;
        };

        // EACCES and EPERM are permission problems, so the device-access remedy is offered; any
        // other open error suggests reconnecting.
        std::string noAccessMessage (const std::string& node, int error)
        {
            const bool access = error == EACCES || error == EPERM;
            return "a " + deviceName() + " is attached at " + node + " but cannot be opened (" + std::strerror (error) + "). "
                   + (access ? deviceaccess::remedy() : std::string ("Disconnect and reconnect it")) + ".";
        }

        // Checks the update file and hands its bytes to the engine; returns -1 to go on, or an
        // exit code whose result has already been reported.
        int Command::checkFile()
        {
            filePath = options.file.empty() ? env.defaultFile : options.file;

            // Read once, checked as updtool verify checks it (in its words),
            // and exactly the bytes checked go to the engine: nothing is
            // read again by path, and nothing is written anywhere.
            // A build that trusts signing keys checks the signature over
            // these same bytes; without a good one they are refused here and
            // never reach the engine.
            auto image = std::make_shared<std::vector<uint8_t>>();
            std::string verdict;
            updsig::Verdict signature;
            // Without --signature the signature is looked for beside the file, under the file's
            // name with the signature suffix added.
            const auto signaturePath = options.signature.empty() ? filePath + updsig::signatureSuffix : options.signature;
            const bool manyProcesses = options.all || options.station;

            // The controllers' own processes of --all and --station are
            // handed these bytes and this signature, never the paths (which
            // may name other files by the time a controller arrives).
            if (manyProcesses && updsig::trustedKeys().checksSignatures())
                checkedSignature = sealedSignature (signaturePath);

            // When a sealed copy exists the check reads the signature through the descriptor's
            // /proc path, so the bytes it approves are exactly the ones the children get; if
            // sealing failed, the original path is checked and the check says why it cannot be
            // read.
            const auto checkedSignaturePath = checkedSignature.fd >= 0 ? sealedPath (checkedSignature.fd) : signaturePath;

            // The check reads the file once into image and sets fileVersion; a refusal prints the
            // built-in file error and exits 3 with the check's own verdict as the message.
            if (! updtool::verifyFile (filePath, updfile::maxFileSize, *image, verdict, &fileVersion, nullptr, &signature, checkedSignaturePath))
            {
                *env.err << env.programName << ": " << text (textFileError) << "\n";
                return fail (exitFileRefused, "file-refused", verdict);
            }

            note (updtool::signatureText (signature));

            if (manyProcesses)
            {
                std::string error;
                // Sealed only after a passed check and only for the station, whose children read
                // these bytes through the descriptor passed in StationSetup.
                checkedFile.fd = fileio::makeSealedCopy (updateFileName, image->data(), image->size(), error);

                if (checkedFile.fd < 0)
                    return fail (exitFailed, "failed", "the update file cannot be handed to the controllers' updaters: " + error);
            }

            // The checked bytes go to the engine's update-file slot; run clears that slot when the
            // command ends.
            setUpdateFileImage (std::move (image));
            return -1;
        }

        std::string Command::sealedPath (int fd)
        {
            // A path that opens whatever this process's descriptor fd refers to, so sealed bytes
            // can be given to code that takes a path.
            return "/proc/self/fd/" + std::to_string (fd);
        }

        // Returns an empty Sealed (fd -1) when the signature cannot be opened, read or sealed; the
        // caller then falls back to the path.
        Command::Sealed Command::sealedSignature (const std::string& path)
        {
            // Read once; what cannot be read is left to the check, which
            // says why in its words.
            updfile::RegularFile input;
            std::string error;

            // The size limit makes an oversized signature fail here as well.
            if (input.open (path.c_str(), updsig::maxSignatureFileSize, error) != updfile::Check::passed)
                return {};

            std::vector<uint8_t> bytes (input.size());
            size_t done = 0;

            // done is the count of bytes actually read; only that many are sealed.
            if (! input.read (bytes.data(), done, error))
                return {};

            Sealed copy;
            copy.fd = fileio::makeSealedCopy ("signature", bytes.data(), done, error);
            return copy;
        }

        // Returns -1 to go on; a refusal or decline ends with exit 1, or 2 when no question can be
        // asked, and nothing has been sent to the controller then.
        int Command::confirm()
        {
            if (options.yes)
                return -1;

            // Refuses instead of blocking on input no one can type; the result is not-confirmed
            // with exit 2.
            if (! env.inIsTerminal)
                return fail (exitUsage, "not-confirmed", "standard input is not a terminal, so the update cannot be confirmed; add --yes to update without a question");

            // The question goes to stderr so it shows even when stdout carries JSON or is
            // redirected.
            auto& ask = *env.err;
            ask << "Update the " << deviceName() << " from firmware " << versionText (controller.version)
                << " to " << versionText (fileVersion) << "? [y/N] ";
            ask.flush();

            std::string answer;
            // answered stays true once set, so done() keeps returning true if pumpUntil calls it
            // again, and takeAnswer is no longer called after the line ended.
            bool answered = false;

            // The answer is read while the message loop runs, so that device
            // events and a quit signal are still heard.
            pumpUntil ([&] { return answered = answered || takeAnswer (env.inFd, answer); }, -1);

            // With no timeout, pumpUntil only returns without an answer on a quit; the newline
            // ends the unanswered prompt line.
            if (! answered)
            {
                ask << "\n";
                return fail (exitFailed, "stopped", "stopped before the update; nothing was changed");
            }

            // End of input counts as an answer with empty text, so it declines.
            if (! saysYes (answer))
                return fail (exitFailed, "declined", "not confirmed; nothing was changed");

            return -1;
        }

        // On a terminal one line is redrawn in place with a carriage return; otherwise plain lines
        // are written. Both go through say(), so with --json the plain lines go to stderr.
        void Command::showProgress (int percent, bool final)
        {
            auto& out = say();

            if (env.outIsTerminal && ! options.json)
            {
                // An unchanged percent is not redrawn, except by the final call, which ends the
                // line.
                if (percent == shownPercent && ! final)
                    return;

                // "[bar] 100%" within the terminal's width, its last column
                // left free (a line that wraps is never redrawn in place).
                const int columns = env.terminalColumns ? env.terminalColumns() : 80;
                // Example: 80 columns give min(71, 40) = 40 marks, and 37% fills 37*40/100 = 14 of
                // them; the line is the bar plus seven characters, so at most columns minus two. A
                // terminal of 9 columns or fewer gets an empty bar.
                const int width = std::clamp (columns - 9, 0, 40);
                const int filled = percent * width / 100;
                out << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (width - filled), '.') << "] "
                    << percent << "%";

                if (final)
                    out << "\n";

                out.flush();
                shownPercent = percent;
                return;
            }

            // Plain lines for logs: one each tenth, and the last.
            if ((shownPercent < 0 || percent / 10 != shownPercent / 10 || final || env.progressEveryPercent) && percent != shownPercent)
            {
                out << "progress " << percent << "%\n";
                out.flush();
                shownPercent = percent;
            }
        }

        // Starts the transfer on the locked controller and follows it to its end: progress while
        // it runs, a stop on quit, then the outcome and, after a complete update, the controller's
        // version read back. Returns the exit code after reporting it.
        int Command::update()
        {
            auto& c = *engine;
            say() << textf (textUpdating, deviceName().c_str()) << "\n";
            say().flush();
            note ("starting the update");

            // Pressing OK from the ready state starts the transfer thread.
            EngineAccess::pressOk (c);

            // Start refused: the controller came back (unplugged while the
            // question was asked) and another updater has it now.
            if (! c.isThreadRunning() && EngineAccess::currentStatus (c) == STATUS_READY)
                return refusedLock();

            // The transfer thread posts STATUS_UPDATING first and a final
            // status last; it has ended when the final status shows.
            auto finished = [&c] {
                // Both the final status and the thread's end are required, so nothing is reported
                // while the thread could still post.
                const auto s = EngineAccess::currentStatus (c);
                return (s == STATUS_COMPLETE || s == STATUS_ERROR) && ! c.isThreadRunning();
            };

            // Set when a quit ends the wait; the engine is then stopped and its own outcome
            // decides the result.
            bool stopped = false;

            // Publishes the engine to the signal handler of runProcess only while this function
            // runs; the destructor clears it on every return path, so the handler finds nullptr
            // once update has returned.
            struct UpdatingEngine
            {
                explicit UpdatingEngine (MainComponent& e) { updatingEngine = &e; }
                ~UpdatingEngine() { updatingEngine = nullptr; }

                UpdatingEngine (const UpdatingEngine&) = delete;
                UpdatingEngine& operator= (const UpdatingEngine&) = delete;
            } const engineUpdating (c);

            while (! finished())
            {
                if (quitRequested())
                {
                    stopped = true;
                    break;
                }

                // Each slice lets the statuses and progress posted by the transfer thread be
                // handled before they are read below.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (pumpSliceMs);

                // Progress is shown only while updating; a fraction outside 0 to 1 is clamped, and
                // 0.374 shows as 37%.
                if (EngineAccess::currentStatus (c) == STATUS_UPDATING)
                    showProgress ((int) std::lround (juce::jlimit (0.0, 1.0, EngineAccess::progress (c)) * 100.0), false);
            }

            // The signal stops the transfer where it is handled, so the
            // engine may have ended (failed by the stop) before this loop saw
            // the request: that is still a quit, not a failure of its own.
            if (! stopped && quitRequested() && EngineAccess::currentStatus (c) != STATUS_COMPLETE)
                stopped = true;

            if (stopped)
            {
                // An open progress line on the terminal is ended first, so the stop message starts
                // on a line of its own.
                if (shownPercent >= 0 && env.outIsTerminal && ! options.json)
                    say() << "\n";

                *env.err << env.programName << ": stopping the update; waiting for the transfer to end...\n";
                env.err->flush();
                note ("quit requested during the update");

                // The window's quit: the transfer thread is stopped (it sends
                // nothing more) and waited for.
                EngineAccess::stopTransfer (c);
                // Waits at most 2 seconds for the engine's final status and ignores the quit,
                // which is already set and would otherwise end this wait at once.
                pumpUntil ([&] { return EngineAccess::currentStatus (c) == STATUS_COMPLETE || EngineAccess::currentStatus (c) == STATUS_ERROR; }, 2000, false);

                // The outcome is the engine's: a quit that came after the
                // controller had confirmed completion leaves a complete update
                // (only its version is not read back).
                if (EngineAccess::currentStatus (c) == STATUS_COMPLETE)
                {
                    say() << textf (textComplete, deviceName().c_str()) << "\n";
                    say().flush();
                    *env.err << env.programName << ": stopped after the " << deviceName() << " had confirmed the update; its new version is not read back (" << env.programName << " --list shows it)\n";
                    env.err->flush();
                    return finish (exitDone, "complete", "the update is complete (stopped after the controller confirmed it; its version was not read back)");
                }

                // Exit 1 with result interrupted; the message tells how to complete the update by
                // running the command again.
                return fail (exitFailed, "interrupted", "the update was stopped before it was complete. The " + deviceName() + " may be left in its update mode without complete firmware; it keeps waiting for an update. Run " + env.programName + " again to complete the update (if it is not found, disconnect and reconnect it first).");
            }

            // A failure of the engine's own; the built-in error texts go to stderr alongside the
            // command's message.
            if (EngineAccess::currentStatus (c) == STATUS_ERROR)
            {
                if (shownPercent >= 0 && env.outIsTerminal && ! options.json)
                    say() << "\n";

                *env.err << env.programName << ": " << text (textErrorOccurred) << " " << text (textNotUpdated) << "\n";
                return fail (exitFailed, "failed", "the update failed. The " + deviceName() + " may be in its update mode; run " + env.programName + " again (if it is not found, disconnect and reconnect it first).");
            }

            // A complete transfer always ends the progress with 100% and a newline, whatever
            // percent was last shown.
            showProgress (100, true);
            say() << textf (textComplete, deviceName().c_str()) << "\n";
            say().flush();

            // The controller restarts with its new firmware: give it a moment
            // to go and come back, then read its version again.
            bool wentAway = false;
            // done() only once the controller was first seen gone and then held again; one that is
            // never seen gone keeps the wait going until rereadWaitMs runs out.
            pumpUntil ([&] {
                const bool held = EngineAccess::controllerHeld (c);
                wentAway = wentAway || ! held;
                return wentAway && held;
            },
                       env.rereadWaitMs);

            // Read whether or not the controller came back; 0 is treated below as not back yet.
            newVersion = EngineAccess::heldControllerVersion (c);

            // All three outcomes below are exit 0 with result complete: the transfer succeeded,
            // and the warnings only concern the version read back.
            if (newVersion == fileVersion)
            {
                say() << "The " << deviceName() << " now reports firmware " << versionText (newVersion) << ".\n";
                return finish (exitDone, "complete", "the update is complete; the controller reports firmware " + versionText (newVersion));
            }

            if (newVersion == 0)
            {
                *env.err << env.programName << ": warning: the " << deviceName() << " has not come back yet; check its version later (" << env.programName << " --list)\n";
                return finish (exitDone, "complete", "the update is complete; the controller has not come back yet");
            }

            *env.err << env.programName << ": warning: the " << deviceName() << " still reports firmware " << versionText (newVersion)
                     << " (the file has " << versionText (fileVersion) << "); disconnect and reconnect it and check with " << env.programName << " --list\n";
            return finish (exitDone, "complete", "the update is complete, but the controller still reports firmware " + versionText (newVersion));
        }

        // Chooses the run: --list and --doctor need no update file; everything else checks the
        // file first, then either starts the station or updates one controller. For one controller
        // the steps keep this order: find it, lock it, read its version, decide, ask, then update.
        int Command::execute()
        {
            // --list exits 4 when none is attached, also with --json, where the array is then
            // empty.
            if (options.list)
            {
                const auto controllers = listControllers();

                if (options.json)
                {
                    JsonWriter json;
                    json.beginObject().key ("controllers").beginArray();

                    for (const auto& ctl : controllers)
                        writeController (json, ctl);

                    *env.out << json.endArray().endObject().text() << "\n";
                }
                else if (controllers.empty())
                {
                    *env.out << "no " << deviceName() << " attached\n";
                }
                else
                {
                    // Node and location come from the system, so they are made printable; an
                    // unknown location shows as '?'.
                    for (const auto& ctl : controllers)
                        *env.out << OutsideText::toPrintable (ctl.node) << "  USB " << (ctl.location.empty() ? "?" : OutsideText::toPrintable (ctl.location)) << "  firmware " << versionText (ctl.version)
                                 << (ctl.access ? std::string() : "  no access (" + std::string (std::strerror (ctl.openError)) + ")") << "\n";
                }

                env.out->flush();
                return controllers.empty() ? exitNoController : exitDone;
            }

            if (options.doctor)
            {
                DoctorSetup setup;
                // The doctor gets the file path as given or the default, but the signature only as
                // given.
                setup.file = options.file.empty() ? env.defaultFile : options.file;
                setup.signature = options.signature;
                setup.device = options.device;
                setup.programName = env.programName;
                setup.json = options.json;
                return runDoctor (setup, *env.out);
            }

            // checkFile returns -1 to go on; any other code was already reported.
            if (const auto code = checkFile(); code >= 0)
                return endedBeforeAnyController (options.all || options.station, options.json, env, code);

            if (options.all || options.station)
            {
                StationSetup setup;
                // The descriptors stay owned by this command, which outlives runStation.
                setup.fileFd = checkedFile.fd;
                setup.signatureFd = checkedSignature.fd;
                setup.fileVersion = fileVersion;
                setup.force = options.force;
                setup.yes = options.yes;
                setup.json = options.json;
                setup.keepWaiting = options.station;
                setup.max = options.max;
                return runStation (setup, env);
            }

            // The device choice is handed to the device layer before the engine is created: a port
            // as a required location, anything else as a required node.
            if (devicePort().empty())
                HidUtil::setRequiredNode (options.device);
            else
                HidUtil::setRequiredLocation (devicePort());

            // A named controller that is not listed fails at once with exit 4, unless --wait gives
            // it time to appear.
            if (! options.device.empty())
            {
                bool found = false;

                for (const auto& ctl : listControllers())
                    found = found || picks (ctl);

                if (! found && options.waitSeconds == 0)
                    return fail (exitNoController, "no-controller", "no " + deviceName() + " at " + deviceWords() + " (" + env.programName + " --list shows the attached ones)");
            }

            engine = std::make_unique<MainComponent>();
            auto& c = *engine;

            // The version is read again from the engine, which now holds the file; a device type
            // of 0 refuses the file with exit 3.
            fileVersion = EngineAccess::fileVersion (c);

            if (EngineAccess::deviceType (c) == 0)
                return fail (exitFileRefused, "file-refused", filePath + ": " + text (textFileError));

            // Past the first screen: ready or not connected.
            EngineAccess::pressOk (c);

            // Not held, but attached: this user may not open it.  Said once.
            bool noAccessSaid = false;

            // With --wait, a controller that is attached but cannot be opened is named once before
            // waiting, so the user learns of it before the wait instead of after.
            if (EngineAccess::currentStatus (c) != STATUS_READY && options.waitSeconds > 0)
            {
                if (const auto node = EngineAccess::unopenableNode (c); ! node.empty())
                {
                    *env.err << env.programName << ": " << OutsideText::toPrintable (noAccessMessage (node, EngineAccess::unopenableError (c))) << " Waiting for access.\n";
                    noAccessSaid = true;
                }
            }

            if (EngineAccess::currentStatus (c) != STATUS_READY && options.waitSeconds > 0)
            {
                say() << "Waiting up to " << options.waitSeconds << " s for the " << deviceName() << " to be connected...\n";
                say().flush();
                // Waits until ready or until --wait runs out; a quit ends the wait early and is
                // reported below.
                pumpUntil ([&c] { return EngineAccess::currentStatus (c) == STATUS_READY; }, options.waitSeconds * 1000);
            }

            if (EngineAccess::currentStatus (c) != STATUS_READY)
            {
                // A quit during the wait counts as stopped (exit 1), checked before the other
                // reasons.
                if (quitRequested())
                    return fail (exitFailed, "stopped", "stopped before the update; nothing was changed");

                if (const auto node = EngineAccess::unopenableNode (c); ! node.empty())
                {
                    const auto message = noAccessMessage (node, EngineAccess::unopenableError (c));
                    // finish instead of fail when the message was already said before the wait, so
                    // stderr does not repeat it; exit 6 either way.
                    return noAccessSaid ? finish (exitNoAccess, "no-access", message) : fail (exitNoAccess, "no-access", message);
                }

                // Without --device the built-in not-connected text is used; with it, the device as
                // --device named it.
                return fail (exitNoController, "no-controller", options.device.empty() ? textf (textNotConnected, deviceName().c_str()) : "no " + deviceName() + " at " + deviceWords());
            }

            // One updater per controller, of any user or program: the lock
            // is taken before anything is asked or sent, and kept until the
            // update is over.
            if (! EngineAccess::lockController (c))
                return refusedLock();

            // The version of the controller now locked, read before any question; used for the
            // comparison, the prompt and the result.
            controller.version = EngineAccess::heldControllerVersion (c);

            // From here on the update belongs to the port of the controller
            // it has locked: whatever node that controller comes back on
            // (mode change, restart), no other controller is ever taken.
            const auto port = HidUtil::updateLocation();

            // An empty port leaves the earlier choice in place; otherwise the node requirement is
            // cleared and only the port counts from here on.
            if (! port.empty())
            {
                HidUtil::setRequiredNode ({});
                HidUtil::setRequiredLocation (port);
            }

            // Finds the locked controller's node and location for the messages: by port when
            // known, else the --device node or the first listed. When nothing matches they stay
            // empty and print as '?'.
            for (const auto& ctl : listControllers())
            {
                if (port.empty() ? (options.device.empty() || ctl.node == options.device) : ctl.location == port)
                {
                    controller.node = ctl.node;
                    controller.location = ctl.location;
                    break;
                }
            }

            say() << deviceName() << " at " << (controller.node.empty() ? "?" : OutsideText::toPrintable (controller.node))
                  << (controller.location.empty() ? "" : " (USB " + OutsideText::toPrintable (controller.location) + ")") << "\n"
                  << textf (textCurrentVersion, controller.version / 100, controller.version % 100) << "\n"
                  << textf (textUpdateVersion, fileVersion / 100, fileVersion % 100) << "  (" << OutsideText::toPrintable (filePath) << ")\n";
            say().flush();

            // Equal or newer firmware is not updated without --force: exit 0 with result
            // up-to-date. Example: controller 124 and file 123 give the newer-firmware message.
            if (controller.version >= fileVersion && ! options.force)
            {
                const auto message = controller.version == fileVersion
                                         ? "the " + deviceName() + " already has firmware " + versionText (fileVersion) + "; nothing to do (--force updates anyway)"
                                         : "the " + deviceName() + " has firmware " + versionText (controller.version) + ", newer than the file's "
                                               + versionText (fileVersion) + "; nothing to do (--force updates anyway)";
                say() << message << "\n";
                return finish (exitDone, "up-to-date", message);
            }

            if (const auto code = confirm(); code >= 0)
                return code;

            // The controller may have gone while the question waited; nothing is started then,
            // exit 4.
            if (EngineAccess::currentStatus (c) != STATUS_READY)
                return fail (exitNoController, "no-controller", textf (textNotConnected, deviceName().c_str()));

            return update();
        }
    }

    //==============================================================================
    std::string helpText (const std::string& programName)
    {
        // The help also documents the exit statuses and the station's output produced by this file
        // and the station, so a change in either needs the matching change here.
        return "Usage: " + programName + " [OPTION]...\n"
                                         "Update the firmware of a VRQ-4700PZW controller on USB from a terminal, a\n"
                                         "script or a machine without a screen.  It checks the update file, finds\n"
                                         "the controller, shows both firmware versions, asks for confirmation and\n"
                                         "updates it, with the same engine as the updater window.\n"
                                         "\n"
                                         "Options:\n"
                                         "  --file PATH       update file to use (default: VRQ-4700PZW_UP.upd beside\n"
                                         "                    the updater window program)\n"
                                         "  --signature FILE  the update file's signature, for a build that checks\n"
                                         "                    signatures (default: the update file's name with\n"
                                         "                    .minisig added)\n"
                                         "  --wait SECONDS    wait up to SECONDS for a controller to be connected\n"
                                         "  --list            print the attached controllers (node, USB location,\n"
                                         "                    firmware version, \"no access\" for one this user may\n"
                                         "                    not open) and exit\n"
                                         "  --device NODE     update the controller at NODE (e.g. /dev/hidraw3) when\n"
                                         "                    several are attached (default: the first by location)\n"
                                         "  --device usb:PORT\n"
                                         "                    update the controller plugged into USB port PORT, as\n"
                                         "                    --list shows it (e.g. usb:1-1.2)\n"
                                         "  --all             update every attached controller that needs it, all at\n"
                                         "                    the same time, one result line each (see below)\n"
                                         "  --station         the same as --all, then keep waiting: every controller\n"
                                         "                    plugged in later is updated as it arrives\n"
                                         "  --max N           with --station: end after N controllers\n"
                                         "  --json            machine-readable output: the --list result, or one JSON\n"
                                         "                    object with the outcome (a usage error's too); other\n"
                                         "                    messages go to stderr.  Names and paths that are not\n"
                                         "                    UTF-8 show U+FFFD for each invalid sequence\n"
                                         "  --yes, -y         update without asking for confirmation\n"
                                         "  --force           update even when the controller already has the file's\n"
                                         "                    firmware version or a newer one\n"
                                         "  --doctor          check everything an update needs (the update file, the\n"
                                         "                    udev rule, each controller's node and access, this\n"
                                         "                    user's groups and session, whether shutdown and sleep\n"
                                         "                    can be held off, another updater) and say the fix for\n"
                                         "                    each problem; exit 0 only when an update could run\n"
                                         "                    now (with --json: the same as data)\n"
                                         "  --log FILE        append every diagnostic message of the update engine to\n"
                                         "                    FILE, with timestamps\n"
                                         "  --trace FILE      append every HID report sent to and received from the\n"
                                         "                    controller to FILE (time, direction, bytes in hex);\n"
                                         "                    the trace holds the firmware's bytes as they were sent\n"
                                         "  --help, -h        show this help and exit\n"
                                         "  --version         show the version and exit\n"
                                         "\n"
                                         "An option's value that starts with -- is given as --option=VALUE: after\n"
                                         "an option that takes a value (--file, --signature, --device, --wait, --log,\n"
                                         "--trace), an argument that starts with -- is refused as a missing value.\n"
                                         "\n"
                                         "A log or trace file is created readable by its owner only (mode 0600); a\n"
                                         "symbolic link, a named pipe or anything else that is not a regular file,\n"
                                         "another user's file or one with a second name (a hard link) is refused\n"
                                         "like a file that cannot be written.  Each grows to at most 64 MiB, then\n"
                                         "becomes FILE.1 (replacing an older one of this user's) and a new FILE\n"
                                         "begins.\n"
                                         "\n"
                                         "Without --yes the update is confirmed on the terminal; when standard input\n"
                                         "is not a terminal the command refuses instead of waiting.  On a terminal a\n"
                                         "live progress line is shown, otherwise one plain line per 10 percent.\n"
                                         "Ctrl-C (SIGINT), SIGTERM or SIGHUP during the update stop it: the command\n"
                                         "waits for the transfer to end and reports a failed update; run it again to\n"
                                         "complete the update.  A stop that comes after the controller has confirmed\n"
                                         "the update leaves it complete (exit 0).  One controller is never updated by\n"
                                         "two updaters at once, of any user: the one that starts second says so and\n"
                                         "ends (exit 5).\n"
                                         "Several controllers can be updated at the same time, one --device each.\n"
                                         "An update stays with the USB port of the controller it started on: while\n"
                                         "the controller switches modes and restarts (and comes back on a new node),\n"
                                         "only a controller on that port is taken, never another one attached.\n"
                                         "\n"
                                         "--all and --station update each controller in a process of its own, with\n"
                                         "its own lock, so that no failure touches another.  A controller that\n"
                                         "already has the file's version (or a newer one; without --force) is up to\n"
                                         "date and gets nothing.  On a terminal each controller has a live line\n"
                                         "(port, node, versions, percent); otherwise one plain line when it starts\n"
                                         "and one when it ends.  With --json each controller ends with one line of\n"
                                         "JSON (JSON Lines): port, node, versionBefore, versionAfter (null when not\n"
                                         "known), result (complete, up-to-date, failed, busy, no-access), seconds and\n"
                                         "message; a last line {\"summary\": true, ...} counts them and gives the\n"
                                         "exit status.  The exit status is 0 when every controller is complete or up\n"
                                         "to date, else the lowest status of a controller that is not (1 failed, 5\n"
                                         "busy, 6 no access); 4 when --all finds no controller.  --station reports a\n"
                                         "controller plugged in again once, as up to date when it has the file's\n"
                                         "version.  The first Ctrl-C (SIGINT, SIGTERM, SIGHUP) stops taking\n"
                                         "controllers and lets the running updates finish; the second stops them as\n"
                                         "a Ctrl-C stops one update.  --all and --station cannot be combined with\n"
                                         "--device, --list, --doctor, --wait or --trace; --log keeps the station's\n"
                                         "own record.\n"
                                         "\n"
                                         "Exit status:\n"
                                         "  0  the update is complete, or there was nothing to do\n"
                                         "  1  the update failed or was stopped (or was not confirmed), or the\n"
                                         "     output asked for (--json, --list, --doctor, --all, --station) could\n"
                                         "     not be written (stderr says how the run itself ended)\n"
                                         "  2  usage error, no confirmation possible, or a log/trace file that cannot\n"
                                         "     be written\n"
                                         "  3  the update file is refused (the failed check is named; a file whose\n"
                                         "     blocks hold more than 16777215 bytes, the most a controller can be\n"
                                         "     told of, is refused)\n"
                                         "  4  no controller is connected (or none at --device NODE or usb:PORT;\n"
                                         "     --list, --all: none)\n"
                                         "  5  another updater (the window or this command, of any user) is updating\n"
                                         "     this controller\n"
                                         "  6  a controller is attached but this user may not open it (see --doctor)\n";
    }

    // The timeouts are changed through a reference the engine reads, so this has to run before the
    // command creates its engine; rereadWaitMs bounds the wait for the version after a complete
    // update.
    void useShortWaits (Environment& env)
    {
        auto& t = EngineAccess::engineTimeouts();
        t.probeMs = 1500; // the demo controller talks once a second
        t.modeChangeAnswerMs = 1000;
        t.answerMs = 1000;
        t.firstDataAnswerMs = 1500;
        t.progressReportMs = 1000;
        t.pollPauseMs = 10;
        env.rereadWaitMs = 4000;
    }

    std::string defaultUpdateFile()
    {
        // By the path's own bytes: the folder's name need not be UTF-8.
        const std::filesystem::path exeFolder = std::filesystem::path (getRunningExecutablePath()).parent_path();
        const auto folder = getUpdateFileFolder(); // the demo's scenarios point it elsewhere
        const auto beside = (folder.empty() ? exeFolder : std::filesystem::path (folder)) / updateFileName;
        std::error_code error;

        // is_regular_file with an error_code does not throw; a missing or unreadable place simply
        // falls through to the installed location.
        if (std::filesystem::is_regular_file (beside, error))
            return beside.string();

        // The installed location, one folder up from the executable's, is returned unchecked;
        // checkFile then reports a missing file.
        return (exeFolder.parent_path() / VRQ_INSTALL_APPDIR / updateFileName).string();
    }

    // Runs the whole command on the calling message thread and returns its exit status. Global
    // state set here (sinks, log and trace, file image, device choice, unopenable messages) is
    // undone after the command has gone.
    int run (const std::vector<std::string>& args, Environment& env)
    {
        Options options;

        try
        {
            options = parse (args);
        }
        catch (const UsageError& e)
        {
            *env.err << env.programName << ": " << OutsideText::toPrintable (e.message) << "\n"
                     << "Try '" << env.programName << " --help' for more information.\n";

            // After a parse error the options are unknown, so --json, --all and --station are
            // looked for as exact arguments; the JSON usage object comes first, then the summary
            // line.
            const auto given = [&args] (const char* option) { return std::find (args.begin(), args.end(), option) != args.end(); };
            return endedBeforeAnyController (given ("--all") || given ("--station"), given ("--json"), env, usageFailure (given ("--json"), env, e.message));
        }

        // Runs whose stdout is the result asked for: if writing it fails, runProcess turns a
        // success into exit 1.
        env.outputIsResult = options.json || options.list || options.doctor || options.all || options.station || options.help || options.version;

        if (options.help)
        {
            *env.out << helpText (env.programName);
            return exitDone;
        }

        if (options.version)
        {
            *env.out << env.programName << " 0.0.0.1\n";
            return exitDone;
        }

        std::string error;

        // A log that cannot be kept is a usage error, exit 2, before the engine or any controller
        // is touched.
        if (! options.logPath.empty() && ! diagnostics::openLog (options.logPath, false, error))
        {
            *env.err << env.programName << ": cannot keep a log: " << OutsideText::toPrintable (error) << "\n";
            return endedBeforeAnyController (options.all || options.station, options.json, env, usageFailure (options.json, env, "cannot keep a log: " + error));
        }

        if (! options.tracePath.empty() && ! diagnostics::openTrace (options.tracePath, error))
        {
            *env.err << env.programName << ": cannot keep a trace: " << OutsideText::toPrintable (error) << "\n";
            // The log may already be open, so everything is closed before returning.
            diagnostics::closeAll();
            return endedBeforeAnyController (options.all || options.station, options.json, env, usageFailure (options.json, env, "cannot keep a trace: " + error));
        }

        // The command tells of a controller it may not open itself.
        hidlayer::setSayUnopenable (false);

        // The controller re-creation lines stay out of the user's output (in
        // the log when there is one).
        if (! diagnostics::logIsOpen())
            EngineAccess::setLineSink ([] (const char*) {});

        // Said by the command, never in a message box.
        EngineAccess::setBusySink (&rememberLockRefusal);

        int code = exitFailed;

        {
            // The command lives in its own block so its engine and sealed descriptors are gone
            // before the hooks below are removed.
            Command command (env, options);
            code = command.execute();
        }

        // Gone with the engine: its hooks, the checked bytes, the choice of device.
        EngineAccess::setLineSink (nullptr);
        EngineAccess::setBusySink (nullptr);
        HidUtil::setUpdateLockWanted (false);
        diagnostics::closeAll();
        setUpdateFileImage (nullptr);
        HidUtil::setRequiredNode ({});
        HidUtil::setRequiredLocation ({});
        hidlayer::setSayUnopenable (true);
        // The text loader goes last, after the command that used it.
        TxtLoader::releaseInstance();
        return code;
    }

    // Example: "/usr/local/bin/upd" gives "upd"; a null argv0, "" or a path ending in '/' gives
    // the fixed name.
    std::string programNameOf (const char* argv0)
    {
        // The name the command was started under (exec -a gives any bytes),
        // as valid UTF-8 with its control characters escaped, for every
        // message that names it.
        const std::string_view path (argv0 != nullptr ? argv0 : "");
        const auto slash = path.rfind ('/');
        const auto name = OutsideText::toPrintable (slash == std::string_view::npos ? path : path.substr (slash + 1));
        return name.empty() ? "vrq-update" : name;
    }

    namespace
    {
        /** The terminal's width: as the terminal says, else COLUMNS (digits
            only), else 80. */
        int terminalColumns()
        {
            // Example: COLUMNS=120 gives 120; "12x", or a value growing past 10000, gives 80, as
            // does an empty or unset COLUMNS. The check before each multiply keeps the int from
            // overflowing.
            winsize size {};

            if (::ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
                return size.ws_col;

            const char* columns = std::getenv ("COLUMNS");
            int value = 0;

            for (const char* c = columns; c != nullptr && *c != 0; ++c)
            {
                if (*c < '0' || *c > '9' || value > 10000)
                    return 80;

                value = value * 10 + (*c - '0');
            }

            return value > 0 ? value : 80;
        }
    }

    // Sets up the process for one run: the framework, the streams, the quit signals and the
    // Environment, then run with the arguments after argv[0]. setUp may change env after the
    // defaults are set and before run.
    int runProcess (int argc, char** argv, const std::function<void (Environment&)>& setUp)
    {
        // The engine's component is made but never shown, yet the framework
        // connects to an X server as soon as a component exists: to the one
        // in DISPLAY (an SSH session's forwarded display), or without one to
        // ":0" (the local desktop).  A display name without a colon is
        // refused by Xlib before it connects to anything, so the command
        // never talks to an X server and runs the same with or without one.
        ::setenv ("DISPLAY", "no-display", 1);
        ::unsetenv ("WAYLAND_DISPLAY");

        // The framework lives until the function ends, so everything made inside the inner block
        // is gone before it shuts down.
        juce::ScopedJuceInitialiser_GUI framework;
        int code = exitFailed;

        {
            // This thread is now the message thread.  Standard output is
            // written straight to its descriptor, which tells when the
            // output was lost.
            fileio::DescriptorOutput outputBuffer (STDOUT_FILENO, fileio::wasClosedAtStart (STDOUT_FILENO));
            std::ostream output (&outputBuffer);
            Environment env;
            env.out = &output;
            env.err = &std::cerr;
            // These decide the live progress line (stdout) and whether a question can be asked
            // (stdin).
            env.outIsTerminal = ::isatty (STDOUT_FILENO) == 1;
            env.terminalColumns = [] { return terminalColumns(); };
            env.inIsTerminal = ::isatty (STDIN_FILENO) == 1;
            env.inFd = STDIN_FILENO;
            env.programName = programNameOf (argc > 0 ? argv[0] : nullptr);
            env.defaultFile = defaultUpdateFile();

            // A quit during the update stops the transfer at once, where the
            // signal is handled; the command then ends as its outcome says.
            QuitSignals signals ([] (int) {
                // Runs when a quit signal is handled: only while update runs is an engine
                // published, and its transfer is then asked to stop at once; at other times only
                // the signal count changes, seen through quitRequested and quitCount.
                if (updatingEngine != nullptr)
                    EngineAccess::requestStop (*updatingEngine);
            });
            env.quitRequested = [] { return QuitSignals::lastSignal() != 0; };
            env.quitCount = [] { return QuitSignals::count(); };
            env.keepQuitHandlers = [] { QuitSignals::keepHandling(); };

            // Started by a station (--all) for one controller: it follows
            // the progress closely.
            env.progressEveryPercent = std::getenv ("VRQ_UPDATE_STATION_CHILD") != nullptr;

            // setUp runs after all other settings, so it can replace any of them.
            if (setUp)
                setUp (env);

            std::vector<std::string> args;

            // argv[0] is the program name, not an argument.
            for (int i = 1; i < argc; ++i)
                args.emplace_back (argv[i]);

            code = run (args, env);
            // Flushed here so a write error is known before the check below.
            output.flush();

            // The outcome that was asked for never arrived: the run does not
            // count as a success, whatever it did (an update that had started
            // was never stopped for it; stderr says how it ended).
            if (const auto error = outputBuffer.error(); error != 0 && env.outputIsResult)
            {
                std::cerr << env.programName << ": cannot write standard output (" << std::strerror (error)
                          << "): its output is lost; the run itself ended with exit status " << code << "\n";
                std::cerr.flush();

                // Only success becomes failure; a failing code is kept as the run's own.
                if (code == exitDone)
                    code = exitFailed;
            }
        }

        // Singletons registered for deletion at shutdown are deleted while the framework is still
        // initialised.
        juce::DeletedAtShutdown::deleteAll();
        return code;
    }
}
