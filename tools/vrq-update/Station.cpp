/*
 * Updates every attached controller, and with keepWaiting each one plugged in later, by starting
 * one copy of this program per controller as a process of its own, with the checked update file
 * handed down on fixed descriptors. Station::run lists the controllers, asks for confirmation,
 * then passes each one to consider, which either reports a result at once (no access, up to date)
 * or spawns a child. After that it loops in short slices of the message loop: handleSignals,
 * pollChildren (which reads each child's JSON stdout and its stderr progress, and reaps it through
 * endChild), a timed relist, and a redraw of live rows on a terminal. Every controller's end goes
 * through report, which prints it and stores a Result that summary later counts into the exit
 * status. The present, restartGrace and noAccessSince tables are all keyed by port, or by node
 * when the port is unknown, and together decide which listed controller counts as new.
 */
#include "Station.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "DiagnosticFiles.h"
#include "JsonWriter.h"
#include "OutsideText.h"

// The process environment, copied by spawn into each child's environment.
extern char** environ;

namespace vrqupdate
{
    namespace
    {
        // The length of each wait in the message loop, in run and in confirm, so that signals,
        // child output and redraws are seen within about this long.
        constexpr int sliceMs = 20;
        // With keepWaiting, the controller list is read again at most this often (four times a
        // second).
        constexpr double relistSeconds = 0.25;

        /** A controller just plugged in may be listed before the system has
            given this user access to it: it counts as "no access" only once
            it has stayed so this long. */
        constexpr double accessGraceSeconds = 3.0;

        /** A controller's process that a second quit signal has asked to
            stop and that has not ended this long after is ended for good
            (its update stops within the engine's quit bound). */
        constexpr double stopGraceSeconds = 15.0;

        /** Where a controller's process finds the checked update file and
            its signature (the sealed copies are numbered above these). */
        constexpr int childFileFd = 3;
        // Used only when the station has a signature descriptor (setup.signatureFd >= 0).
        constexpr int childSignatureFd = 4;

        /** Caps on what is kept of a controller process's output. */
        constexpr size_t maxResultBytes = 1 << 20;
        // Each stderr line keeps at most this many bytes; the rest of a longer line is dropped up
        // to its newline.
        constexpr size_t maxLineBytes = 4096;

        // v counts hundredths: 123 gives "1.23" and 5 gives "0.05".
        std::string versionText (int v)
        {
            char text[32];
            std::snprintf (text, sizeof (text), "%d.%02d", v / 100, v % 100);
            return text;
        }

        // Seconds from a millisecond counter; used only for differences between two calls, never
        // as a time of day.
        double now()
        {
            return juce::Time::getMillisecondCounterHiRes() / 1000.0;
        }

        // The order matters: summary and summaryJson cast an Outcome to int to index counts[5],
        // and summary's text line prints the counts in this order.
        enum class Outcome
        {
            complete,
            upToDate,
            failed,
            busy,
            noAccess
        };

        // These names are the JSON "result" words that outcomeOf matches, so a name read back
        // gives the same Outcome; failed falls out of the switch so it is the default name.
        const char* nameOf (Outcome o)
        {
            switch (o)
            {
                case Outcome::complete:
                    return "complete";
                case Outcome::upToDate:
                    return "up-to-date";
                case Outcome::busy:
                    return "busy";
                case Outcome::noAccess:
                    return "no-access";
                case Outcome::failed:
                    break;
            }

            return "failed";
        }

        /** A controller's process's outcome, by its JSON result and its
            exit status.  Whatever else ended it (the controller gone before
            the process found it, a refusal, a stop), the controller has
            failed. */
        Outcome outcomeOf (const std::string& result, int code)
        {
            // complete and up-to-date count only when the exit code is also exitDone, so
            // "complete" with any other code counts as failed; busy and no-access count whatever
            // the code.
            if (result == "complete" && code == exitDone)
                return Outcome::complete;

            if (result == "up-to-date" && code == exitDone)
                return Outcome::upToDate;

            if (result == "busy")
                return Outcome::busy;

            if (result == "no-access")
                return Outcome::noAccess;

            return Outcome::failed;
        }

        /** The single command's exit status for an outcome. */
        int exitStatusOf (Outcome o)
        {
            switch (o)
            {
                case Outcome::complete:
                case Outcome::upToDate:
                    return exitDone;
                case Outcome::busy:
                    return exitBusy;
                case Outcome::noAccess:
                    return exitNoAccess;
                case Outcome::failed:
                    break;
            }

            return exitFailed;
        }

        /** The columns a line of valid UTF-8 takes on a terminal (one per
            character). */
        int columnsOf (const std::string& line)
        {
            // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is 0xC3 0xA9
            // and counts as one column. Wide characters also count as one.
            int count = 0;

            for (const auto c : line)
                count += ((unsigned char) c & 0xC0) != 0x80 ? 1 : 0;

            return count;
        }

        /** The line cut to at most this many columns, between characters. */
        std::string fitted (const std::string& line, int columns)
        {
            // Counts lead bytes and cuts just before the lead byte that would be column number
            // columns+1. For "abcd" with 2 columns the count reaches 2 at i = 2, which gives "ab".
            // A cut never falls on a continuation byte, so no character is split, and 0 columns
            // gives "".
            int count = 0;

            for (size_t i = 0; i < line.size(); ++i)
            {
                if (((unsigned char) line[i] & 0xC0) != 0x80 && count++ == columns)
                    return line.substr (0, i);
            }

            return line;
        }

        /** The last line of --json: the counts of the results and the exit
            status. */
        std::string summaryJson (const int counts[5], int controllers, double seconds, int status)
        {
            // "summary": true lets a reader tell this line from the per-controller objects, which
            // have no such key.
            JsonWriter json;
            json.beginObject()
                .key ("summary")
                .boolean (true)
                .key ("controllers")
                .number (controllers)
                .key ("complete")
                .number (counts[(int) Outcome::complete])
                .key ("upToDate")
                .number (counts[(int) Outcome::upToDate])
                .key ("failed")
                .number (counts[(int) Outcome::failed])
                .key ("busy")
                .number (counts[(int) Outcome::busy])
                .key ("noAccess")
                .number (counts[(int) Outcome::noAccess])
                .key ("seconds")
                .fixed (seconds, 1)
                .key ("exitStatus")
                .number (status)
                .endObject();
            return json.text();
        }

        /** One controller's line. */
        struct Result
        {
            std::string port;
            std::string node;
            std::string versionBefore; ///< empty: not known
            std::string versionAfter;  ///< empty: not known (null)
            Outcome outcome = Outcome::failed;
            double seconds = 0.0;
            std::string message;
            // The status summary folds together: the smallest status that is not exitDone wins.
            int exitStatus = exitFailed; ///< the single command's status for this outcome
        };

        /** A controller's own process. */
        struct Child
        {
            // Compared with keyOf of each listed controller in relist, so a controller whose
            // process is still running is never taken a second time.
            std::string key; ///< its port (or its node when the port is not known)
            std::string port;
            std::string node;
            int versionBefore = 0;
            // -1 until spawn succeeds.
            pid_t pid = -1;
            // -1 once closed, and each reading step skips a closed descriptor.
            int outFd = -1;
            int errFd = -1;
            std::string out;      ///< its standard output: the JSON outcome
            std::string errLine;  ///< the part of a line on stderr not yet complete
            std::string lastSaid; ///< its last line on stderr that was no progress
            // -1 until the first progress line; liveLine draws it as 0%.
            int percent = -1;
            double started = 0.0;
            // 0.0 while no SIGTERM has been sent; pollChildren moves it far into the future once
            // SIGKILL is sent.
            double stopSentAt = 0.0;
        };

        /** Reads what is there without waiting; false once the writer has
            closed its end. */
        bool readAvailable (int fd, std::string& into, size_t cap)
        {
            // Loops until a read would block (true), until end of file (false), or until another
            // error (false, so the caller closes the descriptor as at end of file). Bytes past cap
            // are still read and then dropped, so the pipe keeps draining and the child is not
            // left blocked on a full pipe.
            char buffer[4096];

            for (;;)
            {
                const auto n = ::read (fd, buffer, sizeof (buffer));

                if (n > 0)
                {
                    if (into.size() < cap)
                        into.append (buffer, (size_t) std::min<ssize_t> (n, (ssize_t) (cap - into.size())));

                    continue;
                }

                if (n == 0)
                    return false;

                if (errno == EINTR)
                    continue;

                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
        }

        class Station
        {
        public:
            // Holds references only: setup and env must outlive the station.
            Station (const StationSetup& s, Environment& e)
                : setup (s), env (e) {}

            ~Station()
            {
                // Only reached with processes left on an early return: they
                // are stopped as a second signal stops them, and waited for.
                for (auto& c : children)
                {
                    ::kill (c.pid, SIGTERM);
                    // Waits for each process with no time limit.
                    int status = 0;
                    ::waitpid (c.pid, &status, 0);
                    closeChild (c);
                }
            }

            int run();

        private:
            const StationSetup& setup;
            Environment& env;

            std::vector<Child> children;
            std::vector<Result> results;
            std::set<std::string> present;               ///< ports handled while their controller stayed attached
            std::map<std::string, double> restartGrace;  ///< ports whose updated controller has not come back yet, until when
            std::map<std::string, double> noAccessSince; ///< ports whose new controller this user may not open yet, since when
            // Counted before any check in consider, so controllers reported at once as up to date
            // or no access also use up --max.
            int taken = 0;                               ///< controllers counted against --max
            // The quit count already acted on, so that each new signal is handled once.
            int quitsSeen = 0;
            // Set by the first quit; consider and run's relist then take no more controllers.
            bool stopping = false;
            double startedAt = 0.0;

            // The live lines on a terminal.
            bool live = false;
            // The number of live rows that redraw must move the cursor up over. It is set to 0
            // after a message is written below them, so that message is not drawn over.
            int drawnLines = 0;
            // Lines from report waiting for the next redraw, which writes them once above the live
            // rows.
            std::vector<std::string> finishedLines;
            // Set whenever a row changes; run redraws only when this is set.
            bool dirty = false;

            // With --json, stdout carries only JSON lines, so human text goes to stderr.
            std::ostream& say() { return setup.json ? *env.err : *env.out; }

            // Prefers the signal counter. Without it, a bare quit flag counts as one signal, so
            // the second-signal stop of the running updates cannot happen in that case.
            int quitCount() const
            {
                if (env.quitCount)
                    return env.quitCount();

                return env.quitRequested && env.quitRequested() ? 1 : 0;
            }

            // A max of 0 or less means no limit.
            bool maxReached() const { return setup.max > 0 && taken >= setup.max; }

            // The port when it is known, else the node, so that a controller coming back on the
            // same port after its restart gets the same key whatever its node.
            static std::string keyOf (const ControllerInfo& ctl) { return ctl.location.empty() ? ctl.node : ctl.location; }

            // Both parts pass through toPrintable because they come from outside; a missing port
            // shows as "USB ?".
            std::string where (const std::string& port, const std::string& node) const
            {
                return (port.empty() ? std::string ("USB ?") : "USB " + OutsideText::toPrintable (port)) + "  " + OutsideText::toPrintable (node);
            }

            bool confirm (const std::vector<ControllerInfo>& attached);
            void consider (const ControllerInfo& ctl);
            bool spawn (Child& c);
            void pollChildren();
            void endChild (Child& c, int waitStatus);
            static void closeChild (Child& c);
            void report (Result r);
            void relist();
            void handleSignals();
            void redraw();
            std::string liveLine (const Child& c, int columns) const;

            /** The summary (JSON and a line); endedEarly: the run ended
                before any controller with this status. */
            int summary (int endedEarly = -1);
        };

        //==============================================================================
        bool Station::confirm (const std::vector<ControllerInfo>& attached)
        {
            // --yes skips the question entirely, even without a terminal.
            if (setup.yes)
                return true;

            // Without a terminal no answer can come. With --json, a not-confirmed object is
            // written to stdout before run's summary line.
            if (! env.inIsTerminal)
            {
                const std::string message = "standard input is not a terminal, so the update cannot be confirmed; add --yes to update without a question";
                *env.err << env.programName << ": " << message << "\n";

                if (setup.json)
                {
                    JsonWriter json;
                    json.beginObject().key ("result").string ("not-confirmed").key ("exitStatus").number (exitUsage).key ("message").string (message).endObject();
                    *env.out << json.text() << "\n";
                    env.out->flush();
                }

                return false;
            }

            // Counts only the controllers that can be opened and are older than the file, or every
            // openable one with --force. With 3 attached, one that cannot be opened and one
            // already current, the question reads "Update 1 of 3".
            int due = 0;

            for (const auto& ctl : attached)
                due += ctl.access && (setup.force || ctl.version < setup.fileVersion) ? 1 : 0;

            auto& ask = *env.err;

            if (setup.keepWaiting)
                ask << "Update every VRQ-4700PZW attached now (" << due << " to update) and every one plugged in later to firmware "
                    << versionText (setup.fileVersion) << "? [y/N] ";
            else
                ask << "Update " << due << " of " << attached.size() << " attached VRQ-4700PZW to firmware " << versionText (setup.fileVersion) << "? [y/N] ";

            ask.flush();

            std::string answer;
            bool answered = false;
            // takeAnswer is tried without blocking, with a 20 ms turn of the message loop between
            // tries, so a quit signal (quitCount() > 0) ends the wait with no answer.
            auto* mm = juce::MessageManager::getInstance();

            while (! answered && quitCount() == 0)
            {
                answered = takeAnswer (env.inFd, answer);

                if (! answered)
                    mm->runDispatchLoopUntil (sliceMs);
            }

            // Ends the prompt's line so the "stopped" message starts on a line of its own.
            if (! answered)
                ask << "\n";

            // Only an answer that saysYes accepts; anything else, an empty answer included, is
            // "not confirmed".
            if (answered && saysYes (answer))
                return true;

            *env.err << env.programName << ": " << (answered ? "not confirmed" : "stopped") << "; nothing was changed\n";
            return false;
        }

        void Station::consider (const ControllerInfo& ctl)
        {
            // After a stop, or once --max is reached, a controller is ignored entirely: it gets no
            // result and is not counted.
            if (stopping || maxReached())
                return;

            ++taken;

            Result r;
            r.port = ctl.location;
            r.node = ctl.node;
            r.versionBefore = versionText (ctl.version);

            // A controller that cannot be opened is reported at once with the open error, and no
            // process is started for it.
            if (! ctl.access)
            {
                r.outcome = Outcome::noAccess;
                r.exitStatus = exitNoAccess;
                r.message = "the controller cannot be opened (" + std::string (std::strerror (ctl.openError)) + "); " + env.programName + " --doctor says why";
                report (std::move (r));
                return;
            }

            // At or above the file's version without --force nothing is started. The message tells
            // an equal version from a newer one, and versionAfter repeats versionBefore.
            if (ctl.version >= setup.fileVersion && ! setup.force)
            {
                r.outcome = Outcome::upToDate;
                r.exitStatus = exitDone;
                r.versionAfter = r.versionBefore;
                r.message = ctl.version == setup.fileVersion ? "already has firmware " + versionText (setup.fileVersion)
                                                             : "has firmware " + r.versionBefore + ", newer than the file's " + versionText (setup.fileVersion);
                report (std::move (r));
                return;
            }

            Child c;
            c.key = keyOf (ctl);
            c.port = ctl.location;
            c.node = ctl.node;
            c.versionBefore = ctl.version;
            // Stamped before spawning, so Result.seconds covers the time from start to reaping.
            c.started = now();

            // r keeps its defaults (failed, exitFailed); spawn leaves errno set to the error that
            // stopped it.
            if (! spawn (c))
            {
                r.message = "its updater could not be started (" + std::string (std::strerror (errno)) + ")";
                report (std::move (r));
                return;
            }

            diagnostics::note ("vrq-update: station: updating " + where (c.port, c.node) + " (process " + std::to_string (c.pid) + ")");

            // Without live rows the start is printed once here; with them, the child shows up in
            // redraw's rows through dirty.
            if (! live)
            {
                say() << where (c.port, c.node) << "  updating from " << versionText (c.versionBefore) << " to " << versionText (setup.fileVersion) << "\n";
                say().flush();
            }

            children.push_back (std::move (c));
            dirty = true;
        }

        bool Station::spawn (Child& c)
        {
            int out[2] = { -1, -1 };
            int err[2] = { -1, -1 };

            // The pipes are close-on-exec so no later child inherits another's ends; the dup2
            // copies onto descriptors 1 and 2 drop that flag, so only those copies reach the
            // child.
            if (::pipe2 (out, O_CLOEXEC) != 0)
                return false;

            if (::pipe2 (err, O_CLOEXEC) != 0)
            {
                // errno is saved across the closes so the caller's strerror names the pipe
                // failure.
                const int saved = errno;
                ::close (out[0]);
                ::close (out[1]);
                errno = saved;
                return false;
            }

            // A port name never starts with "--" (it was checked, or it is
            // the device layer's own), so no value is ever read as an
            // option.  The update file (and its signature) are the sealed
            // copies of the bytes checked, on descriptors of their own: the
            // process checks them again, and they are exactly these.
            std::vector<std::string> words { env.programName, "--device", c.port.empty() ? c.node : "usb:" + c.port, "--json", "--yes", "--file=/proc/self/fd/" + std::to_string (childFileFd) };

            // Without a station signature descriptor, no --signature is passed.
            if (setup.signatureFd >= 0)
                words.emplace_back ("--signature=/proc/self/fd/" + std::to_string (childSignatureFd));

            if (setup.force)
                words.emplace_back ("--force");

            // argv points into words, and envp into environ and mark; all of these stay alive
            // until posix_spawn returns.
            std::vector<char*> argv;

            for (auto& w : words)
                argv.push_back (w.data());

            argv.push_back (nullptr);

            // Its environment is this one's, with the mark that makes it
            // report each percent.
            std::string mark = "VRQ_UPDATE_STATION_CHILD=1";
            std::vector<char*> envp;

            // Any VRQ_UPDATE_STATION_CHILD entry already present is dropped, so the child sees
            // exactly one. 25 is the length of "VRQ_UPDATE_STATION_CHILD=".
            for (char** e = environ; e != nullptr && *e != nullptr; ++e)
                if (std::strncmp (*e, "VRQ_UPDATE_STATION_CHILD=", 25) != 0)
                    envp.push_back (*e);

            envp.push_back (mark.data());
            envp.push_back (nullptr);

            // Standard input becomes /dev/null so the child never reads the station's input; it is
            // given --yes anyway.
            posix_spawn_file_actions_t actions;
            posix_spawnattr_t attributes;
            ::posix_spawn_file_actions_init (&actions);
            ::posix_spawnattr_init (&attributes);

            ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
            ::posix_spawn_file_actions_adddup2 (&actions, err[1], 2);
            ::posix_spawn_file_actions_adddup2 (&actions, setup.fileFd, childFileFd);

            // The sealed copies go to descriptors 3 and 4. dup2 clears close-on-exec on the copy,
            // so they survive the exec whatever flags the originals have.
            if (setup.signatureFd >= 0)
                ::posix_spawn_file_actions_adddup2 (&actions, setup.signatureFd, childSignatureFd);

            // A process group of its own: a Ctrl-C at the terminal reaches
            // the station only, which decides what the controllers'
            // processes hear.  Their quit signals start with the default
            // action, so that each installs its own handling.
            sigset_t defaults;
            sigemptyset (&defaults);
            sigaddset (&defaults, SIGINT);
            sigaddset (&defaults, SIGTERM);
            sigaddset (&defaults, SIGHUP);
            // An empty mask, so the child starts with no signal blocked, whatever this thread
            // blocks.
            sigset_t none;
            sigemptyset (&none);
            ::posix_spawnattr_setpgroup (&attributes, 0);
            ::posix_spawnattr_setsigdefault (&attributes, &defaults);
            ::posix_spawnattr_setsigmask (&attributes, &none);
            ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

            pid_t pid = -1;
            // Starts this same program, at env.selfPath, with the words above.
            const int result = ::posix_spawn (&pid, env.selfPath.c_str(), &actions, &attributes, argv.data(), envp.data());

            ::posix_spawn_file_actions_destroy (&actions);
            ::posix_spawnattr_destroy (&attributes);
            ::close (out[1]);
            ::close (err[1]);

            // The write ends were closed above in both cases, so only the child holds them and a
            // read sees end of file once it exits. posix_spawn returns its error rather than
            // setting errno, so it is copied to errno for consider's message.
            if (result != 0)
            {
                ::close (out[0]);
                ::close (err[0]);
                errno = result;
                return false;
            }

            ::fcntl (out[0], F_SETFL, ::fcntl (out[0], F_GETFL) | O_NONBLOCK);
            ::fcntl (err[0], F_SETFL, ::fcntl (err[0], F_GETFL) | O_NONBLOCK);
            // The read ends are non-blocking so that readAvailable in pollChildren returns at
            // once.
            c.pid = pid;
            c.outFd = out[0];
            c.errFd = err[0];
            return true;
        }

        // Can be called more than once: it leaves both descriptors at -1.
        void Station::closeChild (Child& c)
        {
            if (c.outFd >= 0)
                ::close (c.outFd);

            if (c.errFd >= 0)
                ::close (c.errFd);

            c.outFd = c.errFd = -1;
        }

        void Station::pollChildren()
        {
            // Indexed, because a reaped child is erased in the loop; i advances only when nothing
            // was erased.
            for (size_t i = 0; i < children.size();)
            {
                auto& c = children[i];

                // Stdout is only gathered here; the outcome is parsed after reaping, in endChild.
                if (c.outFd >= 0 && ! readAvailable (c.outFd, c.out, maxResultBytes))
                {
                    ::close (c.outFd);
                    c.outFd = -1;
                }

                if (c.errFd >= 0)
                {
                    std::string chunk;
                    // Each call reads at most 64 KiB into a fresh chunk, which is split on
                    // newlines; an unfinished line stays in errLine until the next call.
                    const bool open = readAvailable (c.errFd, chunk, 1 << 16);

                    for (const auto ch : chunk)
                    {
                        if (ch != '\n')
                        {
                            if (c.errLine.size() < maxLineBytes)
                                c.errLine += ch;

                            continue;
                        }

                        int percent = -1;

                        // "progress 42%" sets 42. The percent sign is not needed ("progress 42"
                        // also gives sscanf 1), but the rfind test demands that the line start
                        // with exactly "progress ". Out-of-range percents are ignored, and
                        // progress lines are never kept as lastSaid.
                        if (std::sscanf (c.errLine.c_str(), "progress %d%%", &percent) == 1 && c.errLine.rfind ("progress ", 0) == 0)
                        {
                            if (percent >= 0 && percent <= 100 && percent != c.percent)
                            {
                                c.percent = percent;
                                dirty = true;
                            }
                        }
                        else if (! c.errLine.empty())
                        {
                            c.lastSaid = c.errLine;
                        }

                        c.errLine.clear();
                    }

                    if (! open)
                    {
                        ::close (c.errFd);
                        c.errFd = -1;
                    }
                }

                int status = 0;

                // Reaped without waiting; endChild takes what the pipes still hold, and the child
                // is erased without advancing i.
                if (::waitpid (c.pid, &status, WNOHANG) == c.pid)
                {
                    endChild (c, status);
                    children.erase (children.begin() + (std::ptrdiff_t) i);
                    dirty = true;
                    continue;
                }

                // A child that got SIGTERM and is still running 15 s later gets SIGKILL. Moving
                // stopSentAt 1e9 s ahead keeps this from repeating.
                if (c.stopSentAt > 0.0 && now() - c.stopSentAt > stopGraceSeconds)
                {
                    ::kill (c.pid, SIGKILL);
                    c.stopSentAt = now() + 1.0e9; // once
                }

                ++i;
            }
        }

        void Station::endChild (Child& c, int waitStatus)
        {
            // What is still in the pipes (the process has ended: the rest is
            // there, or the ends are closed).
            if (c.outFd >= 0)
                readAvailable (c.outFd, c.out, maxResultBytes);

            if (c.errFd >= 0)
            {
                std::string rest;
                readAvailable (c.errFd, rest, 1 << 16);
                // The unfinished errLine, the rest of the pipe and a closing "\n" are joined, so a
                // last line without a newline is still seen. Progress lines here no longer move
                // percent; they are only kept out of lastSaid.
                const auto unread = std::exchange (c.errLine, {}) + rest + "\n";

                for (const auto ch : unread)
                {
                    if (ch == '\n')
                    {
                        if (! c.errLine.empty() && c.errLine.rfind ("progress ", 0) != 0)
                            c.lastSaid = c.errLine;

                        c.errLine.clear();
                    }
                    else if (c.errLine.size() < maxLineBytes)
                    {
                        c.errLine += ch;
                    }
                }
            }

            closeChild (c);

            Result r;
            r.port = c.port;
            r.node = c.node;
            r.versionBefore = versionText (c.versionBefore);
            r.seconds = now() - c.started;

            const bool exited = WIFEXITED (waitStatus);
            // -1 when the child ended by a signal; it never equals exitDone, so outcomeOf cannot
            // give complete or up-to-date then.
            const int code = exited ? WEXITSTATUS (waitStatus) : -1;

            // Its outcome: the last line of its standard output, one JSON
            // object.
            std::string line;

            {
                auto text = c.out;

                // Trailing newlines are stripped first, so output ending in "}\n" yields the
                // object rather than an empty last line.
                while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();

                const auto lastBreak = text.rfind ('\n');
                line = lastBreak == std::string::npos ? text : text.substr (lastBreak + 1);
            }

            const auto parsed = juce::JSON::parse (OutsideText::toString (line));
            const auto result = parsed.getProperty ("result", {}).toString().toStdString();

            // Only an object with a non-empty result is trusted; unparsable or empty output takes
            // the else branch.
            if (parsed.isObject() && ! result.empty())
            {
                r.message = parsed.getProperty ("message", {}).toString().toStdString();

                const auto controller = parsed.getProperty ("controller", {});

                if (controller.isObject())
                {
                    // The child's own view of its node and version replaces the listed one; a
                    // version of "0.00" is not taken.
                    if (const auto node = controller.getProperty ("node", {}).toString().toStdString(); ! node.empty())
                        r.node = node;

                    if (const auto v = controller.getProperty ("version", {}).toString().toStdString(); ! v.empty() && v != "0.00")
                        r.versionBefore = v;
                }

                const auto after = parsed.getProperty ("versionAfter", {});

                // Set only for a string, so a JSON null leaves it empty.
                if (after.isString())
                    r.versionAfter = after.toString().toStdString();

                r.outcome = outcomeOf (result, code);
                r.exitStatus = exitStatusOf (r.outcome);

                if (r.outcome == Outcome::upToDate)
                    r.versionAfter = r.versionBefore;

                // A result word that is not "failed" but still counts as failed (an unknown word,
                // or "complete" with a non-done exit code) is kept in front of the message.
                if (r.outcome == Outcome::failed && result != "failed")
                    r.message = result + ": " + r.message;
            }
            else
            {
                r.outcome = Outcome::failed;
                r.exitStatus = exitFailed;
                // Names the exit status or the signal, followed by the child's last stderr line
                // that was not progress, if there was one.
                r.message = "its updater ended without a result ("
                            + (exited ? "exit status " + std::to_string (code) : "signal " + std::to_string (WIFSIGNALED (waitStatus) ? WTERMSIG (waitStatus) : 0)) + ")"
                            + (c.lastSaid.empty() ? std::string() : ": " + c.lastSaid);
            }

            // A controller updated but not back yet: its return is the
            // restart, not a controller plugged in.
            if (r.outcome == Outcome::complete && r.versionAfter.empty())
                restartGrace[c.key] = now() + std::max (2.0, 2.0 * env.rereadWaitMs / 1000.0);

            // The grace set just above lasts twice env.rereadWaitMs, but at least 2 s: 1500 ms
            // gives 3 s and 500 ms gives 2 s. If the controller reappears within it at the file's
            // version, relist does not take it again.
            report (std::move (r));
        }

        void Station::report (Result r)
        {
            diagnostics::note ("vrq-update: station: " + where (r.port, r.node) + ": " + nameOf (r.outcome) + ": " + r.message);

            // Empty versions are written as JSON null.
            if (setup.json)
            {
                JsonWriter json;
                json.beginObject().key ("port").string (r.port).key ("node").string (r.node).key ("versionBefore");

                if (r.versionBefore.empty())
                    json.null();
                else
                    json.string (r.versionBefore);

                json.key ("versionAfter");

                if (r.versionAfter.empty())
                    json.null();
                else
                    json.string (r.versionAfter);

                json.key ("result").string (nameOf (r.outcome)).key ("seconds").fixed (r.seconds, 1).key ("message").string (r.message).endObject();
                *env.out << json.text() << "\n";
                env.out->flush();
            }

            const bool good = r.outcome == Outcome::complete || r.outcome == Outcome::upToDate;
            char seconds[32];
            std::snprintf (seconds, sizeof (seconds), "%.1f s", r.seconds);
            // " -> " appears only for complete, with the file's version when the child gave none.
            // The message is appended for every outcome except complete.
            std::string line = where (r.port, r.node) + "  " + (r.versionBefore.empty() ? std::string ("?") : r.versionBefore)
                               + (r.outcome == Outcome::complete ? " -> " + (r.versionAfter.empty() ? versionText (setup.fileVersion) : r.versionAfter) : std::string())
                               + "  " + nameOf (r.outcome) + "  " + seconds + (good && r.outcome != Outcome::upToDate ? std::string() : ": " + OutsideText::toPrintable (r.message));

            // On a live terminal the line waits for redraw. In plain text it goes to stdout. With
            // --json, stdout already has the object, so only results that are not good are
            // repeated on stderr.
            if (live)
            {
                finishedLines.push_back (line);
                dirty = true;
            }
            else if (! setup.json)
            {
                *env.out << line << "\n";
                env.out->flush();
            }
            else if (! good)
            {
                *env.err << env.programName << ": " << line << "\n";
                env.err->flush();
            }

            // Kept for summary's counts and exit status.
            results.push_back (std::move (r));
        }

        void Station::relist()
        {
            const auto attached = listControllers();
            const auto t = now();
            std::set<std::string> keys;

            for (const auto& ctl : attached)
            {
                const auto key = keyOf (ctl);
                keys.insert (key);

                // Already handled while it stayed attached.
                if (present.count (key) != 0)
                    continue;

                if (std::any_of (children.begin(), children.end(), [&] (const Child& c) { return c.key == key; }))
                    continue;

                if (! ctl.access)
                {
                    // emplace keeps an existing entry, so since is the time this key was first
                    // seen unopenable. Seen first at t = 10.0, it is skipped until t = 13.0 and
                    // then reported as no access; if access comes sooner, it is taken at once.
                    const auto since = noAccessSince.emplace (key, t).first->second;

                    if (t - since < accessGraceSeconds)
                        continue;
                }

                noAccessSince.erase (key);
                present.insert (key);

                // The updated controller coming back from its restart: it
                // has its result already.
                if (const auto grace = restartGrace.find (key); grace != restartGrace.end())
                {
                    // Counts as the restart only inside the grace and at the file's version;
                    // otherwise it is considered as any new controller would be. The entry is
                    // erased either way.
                    const bool restart = t < grace->second && ctl.version == setup.fileVersion;
                    restartGrace.erase (grace);

                    if (restart)
                        continue;
                }

                consider (ctl);
            }

            // A controller that has gone: the next one on its port is new.
            for (auto it = present.begin(); it != present.end();)
            {
                // A key that is no longer listed and has no running process leaves present, so the
                // next controller on that port counts as new.
                const bool running = std::any_of (children.begin(), children.end(), [&] (const Child& c) { return c.key == *it; });

                if (keys.count (*it) == 0 && ! running)
                {
                    diagnostics::note ("vrq-update: station: the controller at " + OutsideText::toUtf8 (*it) + " has gone");
                    it = present.erase (it);
                }
                else
                {
                    ++it;
                }
            }

            // Grace entries whose time has passed are dropped.
            for (auto it = restartGrace.begin(); it != restartGrace.end();)
                it = t >= it->second ? restartGrace.erase (it) : std::next (it);

            // Entries for keys that are no longer listed are dropped, so a replugged controller
            // starts its 3 s again.
            for (auto it = noAccessSince.begin(); it != noAccessSince.end();)
                it = keys.count (it->first) == 0 ? noAccessSince.erase (it) : std::next (it);
        }

        void Station::handleSignals()
        {
            // The count grows with each quit signal; only counts above quitsSeen are acted on.
            const int count = quitCount();

            if (count <= quitsSeen)
                return;

            quitsSeen = count;

            if (! stopping)
            {
                stopping = true;
                diagnostics::note ("vrq-update: station: quit requested; no new controllers are taken");

                // The rows are brought up to date before the message; drawnLines = 0 below means
                // the next redraw starts fresh under the message instead of moving up over it.
                if (live)
                    redraw();

                if (children.empty())
                    *env.err << env.programName << ": stopping: no new controllers are taken\n";
                else
                    *env.err << env.programName << ": stopping: no new controllers are taken; waiting for " << children.size()
                             << " running update" << (children.size() == 1 ? "" : "s") << " to finish (Ctrl-C again stops "
                             << (children.size() == 1 ? "it" : "them") << ")\n";

                env.err->flush();
                drawnLines = 0;

                // When two signals arrived before the first was seen (the count jumps from 0 to
                // 2), this falls through and stops the updates at once.
                if (count < 2)
                    return;
            }

            bool sent = false;

            // SIGTERM goes only to children not yet signalled, so a later quit sends nothing new;
            // pollChildren's grace then ends them with SIGKILL.
            for (auto& c : children)
            {
                if (c.stopSentAt == 0.0)
                {
                    ::kill (c.pid, SIGTERM);
                    c.stopSentAt = now();
                    sent = true;
                }
            }

            if (sent)
            {
                diagnostics::note ("vrq-update: station: stopping the running updates");

                if (live)
                    redraw();

                *env.err << env.programName << ": stopping the running updates; waiting for them to end...\n";
                env.err->flush();
                drawnLines = 0;
            }
        }

        std::string Station::liveLine (const Child& c, int columns) const
        {
            constexpr int width = 20;
            const int percent = std::max (0, c.percent);
            // With a width of 20, 45% fills 9 '#' and leaves 11 '.'.
            const int filled = percent * width / 100;
            const auto head = where (c.port, c.node) + "  " + versionText (c.versionBefore) + " -> " + versionText (setup.fileVersion) + "  ";
            const auto bar = "[" + std::string ((size_t) filled, '#') + std::string ((size_t) (width - filled), '.') + "] ";
            const auto tail = std::to_string (percent) + "%";

            // Never wider than the terminal, whose last column is left
            // free (some terminals wrap on it): the bar goes first, then
            // the end of the line.
            const auto line = head + bar + tail;

            // A line fits only when strictly narrower than the terminal, which keeps the last
            // column free.
            if (columnsOf (line) < columns)
                return line;

            // One column is for the space before the tail and one is the free last column. With 40
            // columns and a tail of "45%", room is 35: the head is cut to 35 columns, its trailing
            // spaces are trimmed and " 45%" follows, so the bar is dropped.
            const int room = columns - 2 - columnsOf (tail);

            // Too narrow for any head: only the tail, cut to columns - 1.
            if (room <= 0)
                return fitted (tail, columns - 1);

            auto cut = fitted (head, room);

            while (! cut.empty() && cut.back() == ' ')
                cut.pop_back();

            return cut + " " + tail;
        }

        void Station::redraw()
        {
            std::string text;
            // 80 columns when no width is known; at least 2, so fitting to columns - 1 still
            // leaves one column.
            const int columns = std::max (2, env.terminalColumns ? env.terminalColumns() : 80);

            // Back to the first live line and everything below it cleared,
            // then every line anew: the finished ones stay above (whole),
            // the running ones below them, one row each.
            if (drawnLines > 0)
                text += "\r\x1b[" + std::to_string (drawnLines) + "A";

            // Clears from the cursor to the end of the screen, removing the old rows before they
            // are drawn again.
            text += "\x1b[J";

            for (const auto& line : finishedLines)
                text += line + "\n";

            // Finished lines are written once and then scroll above the live rows.
            finishedLines.clear();

            for (const auto& c : children)
                text += liveLine (c, columns) + "\n";

            drawnLines = (int) children.size();
            say() << text;
            say().flush();
            dirty = false;
        }

        int Station::summary (int endedEarly)
        {
            int counts[5] = {};
            int status = exitDone;

            for (const auto& r : results)
            {
                // Outcome indexes counts, in the order of the enum.
                ++counts[(int) r.outcome];

                // The smallest status that is not exitDone wins. With one busy and one no-access
                // result, the lower of exitBusy and exitNoAccess is returned.
                if (r.exitStatus != exitDone && (status == exitDone || r.exitStatus < status))
                    status = r.exitStatus;
            }

            // Nothing handled without keepWaiting means exitNoController; with keepWaiting and
            // nothing handled, the run ends with exitDone.
            if (results.empty() && ! setup.keepWaiting)
                status = exitNoController;

            if (endedEarly >= 0)
                status = endedEarly;

            const double seconds = now() - startedAt;

            // The JSON summary is written even for a run that ended early; only the text line
            // below is skipped then.
            if (setup.json)
            {
                *env.out << summaryJson (counts, (int) results.size(), seconds, status) << "\n";
                env.out->flush();
            }

            // Ended before any controller (not confirmed): said already.
            if (endedEarly >= 0)
                return status;

            char line[256];
            std::snprintf (line, sizeof (line), "%d controller%s: %d complete, %d up to date, %d failed, %d busy, %d no access (%.1f s)", (int) results.size(), results.size() == 1 ? "" : "s", counts[0], counts[1], counts[2], counts[3], counts[4], seconds);
            say() << line << "\n";
            say().flush();
            diagnostics::note (std::string ("vrq-update: station: ") + line + ", exit " + std::to_string (status));
            return status;
        }

        int Station::run()
        {
            startedAt = now();
            // Live rows are drawn only when stdout is a terminal and the output is not JSON.
            live = env.outIsTerminal && ! setup.json;

            // From now on every quit signal is the station's to handle: the
            // first stops taking controllers, the second stops the updates.
            if (env.keepQuitHandlers)
                env.keepQuitHandlers();

            const auto attached = listControllers();

            if (! setup.keepWaiting && attached.empty())
            {
                *env.err << env.programName << ": no VRQ-4700PZW attached\n";
                env.err->flush();
                // results is empty here, so summary returns exitNoController.
                return summary();
            }

            // Not confirmed: a usage error without a terminal to ask on, a
            // failure (nothing changed) when the answer was no.
            if (! confirm (attached))
                return summary (env.inIsTerminal ? exitFailed : exitUsage);

            for (const auto& ctl : attached)
            {
                // Marked present before consider, even when --max skips it, so relist never takes
                // it again while it stays attached.
                present.insert (keyOf (ctl));
                consider (ctl);
            }

            if (setup.keepWaiting && ! maxReached())
            {
                *env.err << env.programName << ": waiting for controllers to be plugged in (Ctrl-C stops taking new ones"
                         << (setup.max > 0 ? ", or after " + std::to_string (setup.max) + (setup.max == 1 ? " controller" : " controllers") : std::string()) << ")\n";
                env.err->flush();
            }

            auto* mm = juce::MessageManager::getInstance();
            double nextList = now() + relistSeconds;

            for (;;)
            {
                // Signals come first in each turn, so a stop is seen before relist can take new
                // controllers.
                handleSignals();
                pollChildren();

                if (setup.keepWaiting && ! stopping && ! maxReached() && now() >= nextList)
                {
                    relist();
                    nextList = now() + relistSeconds;
                }

                if (live && dirty)
                    redraw();

                // Ends only once no process is left, and no more controllers can come: the run
                // does not keep waiting, or a stop or --max has ended the waiting.
                if (children.empty() && (! setup.keepWaiting || stopping || maxReached()))
                    break;

                mm->runDispatchLoopUntil (sliceMs);
            }

            // A last redraw writes any finished lines still queued.
            if (live && (dirty || ! finishedLines.empty()))
                redraw();

            return summary();
        }
    }

    // The JSON summary with every count at zero, for a run that ends before the station starts.
    std::string stationSummaryBeforeAnyController (int exitStatus)
    {
        const int none[5] = {};
        return summaryJson (none, 0, 0.0, exitStatus);
    }

    // The name and exit status the station would give a child's result word and exit code.
    StationCount countedAs (const std::string& result, int exitCode)
    {
        const auto outcome = outcomeOf (result, exitCode);
        return { nameOf (outcome), exitStatusOf (outcome) };
    }

    int runStation (const StationSetup& setup, Environment& env)
    {
        // On the stack, so its destructor stops and waits for any process still listed when run
        // returns.
        Station station (setup, env);
        return station.run();
    }
}
