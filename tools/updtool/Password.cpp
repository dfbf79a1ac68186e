/*
 * Reads the password of a secret key either as one line from a given descriptor or, with echo off,
 * from /dev/tty, and overwrites password text with sodium_memzero before it is emptied.
 * readPassword chooses the source, and readLine reads byte by byte up to a newline, bounded by
 * maxPasswordLength. On the terminal path, QuietTerminal turns echo off and installs handlers for
 * four signals; the handlers only record the signal in caught. readLine then gives up on the
 * interrupted read, and the destructor restores the terminal and the old handlers before raising
 * the signal again. The caught flag is shared by the handler, readLine and QuietTerminal, and is
 * reset before each read.
 */
#include "Password.h"

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "WriteAll.h"

namespace updtool
{
    namespace
    {
        // The limit counts the bytes before the newline, so a 1025th byte fails the read.
        constexpr size_t maxPasswordLength = 1024;

        // This is the only state the signal handler touches, hence a volatile sig_atomic_t.
        volatile std::sig_atomic_t caught = 0;

        void remember (int signal)
        {
            caught = signal;
        }

        /** Reads one line; 1 read, 0 end of input before anything, -1 error. */
        int readLine (int fd, std::string& line, std::string& error)
        {
            // Clearing first means the caller never sees an earlier value appended to.
            line.clear();

            for (;;)
            {
                char c = 0;
                // One byte per read means nothing after the newline is consumed, so later data on
                // the descriptor stays for its next reader.
                const auto got = ::read (fd, &c, 1);

                // An interrupted read is retried only when none of the watched signals arrived.
                // Once one has, the read fails with "interrupted".
                if (got < 0 && errno == EINTR && caught == 0)
                    continue;

                if (got < 0)
                {
                    error = caught != 0 ? "interrupted" : std::string ("cannot read the password: ") + std::strerror (errno);
                    return -1;
                }

                // At end of input, a partial line without a newline still counts as read; only a
                // completely empty read returns 0.
                if (got == 0)
                    return line.empty() ? 0 : 1;

                if (c == '\n')
                    break;

                // The check comes before the append, so a line of exactly 1024 bytes is taken. A
                // trailing '\r' counts toward the limit, because it is removed only afterwards.
                if (line.size() >= maxPasswordLength)
                {
                    error = "the password is longer than " + std::to_string (maxPasswordLength) + " bytes";
                    return -1;
                }

                line += c;
            }

            // One trailing carriage return is dropped, so a line ending in CRLF gives the same
            // password as one ending in LF.
            if (! line.empty() && line.back() == '\r')
                line.pop_back();

            return 1;
        }

        /** The terminal with echo off for as long as this lives; a signal
            that ends the program meanwhile restores it first. */
        struct QuietTerminal
        {
            explicit QuietTerminal (int terminal)
                : fd (terminal)
            {
                // Resetting here keeps a signal from an earlier use from being raised again by
                // this destructor.
                caught = 0;
                struct sigaction action = {};
                action.sa_handler = remember; // no SA_RESTART: read() returns
                sigemptyset (&action.sa_mask);

                // Each old disposition is kept in previous at the same index, for the destructor
                // to put back.
                for (size_t i = 0; i < sizeof (signals) / sizeof (signals[0]); ++i)
                    ::sigaction (signals[i], &action, &previous[i]);

                // When the descriptor is not a terminal, tcgetattr fails and restore stays false.
                // The prompt and the read still go ahead, with echo untouched.
                if (::tcgetattr (fd, &saved) == 0)
                {
                    auto quiet = saved;
                    // Echo of both the characters and the newline is cleared, while canonical mode
                    // stays on so the line arrives whole. TCSAFLUSH also discards anything typed
                    // ahead.
                    quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHONL);
                    quiet.c_lflag |= ICANON;
                    restore = ::tcsetattr (fd, TCSAFLUSH, &quiet) == 0;
                }
            }

            ~QuietTerminal()
            {
                if (restore)
                    ::tcsetattr (fd, TCSAFLUSH, &saved);

                for (size_t i = 0; i < sizeof (signals) / sizeof (signals[0]); ++i)
                    ::sigaction (signals[i], &previous[i], nullptr);

                // The signal is raised only after echo and the old handlers are back, so its
                // earlier disposition, such as ending the program, acts on a restored terminal.
                if (caught != 0)
                    ::raise (caught);
            }

            QuietTerminal (const QuietTerminal&) = delete;
            QuietTerminal& operator= (const QuietTerminal&) = delete;

            const int signals[4] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
            struct sigaction previous[4] = {};
            int fd;
            termios saved {};
            bool restore = false;
        };

        // The result of writeAll is discarded; a prompt that cannot be written does not stop the
        // read.
        void say (int fd, const std::string& text)
        {
            (void) fileio::writeAll (fd, text);
        }
    }

    // Zeroes the string's current bytes with sodium_memzero, which is not optimised away, then
    // empties the string. An empty string is only cleared.
    void wipe (std::string& text)
    {
        if (! text.empty())
            sodium_memzero (text.data(), text.size());

        text.clear();
    }

    bool readPassword (int fd, const std::string& prompt, bool confirm, std::string& password, std::string& error)
    {
        // Wiping first leaves the password empty on every early return.
        wipe (password);

        if (fd >= 0)
        {
            // No QuietTerminal guards this path, so caught is reset here, and a signal left over
            // from before cannot turn an EINTR into "interrupted".
            caught = 0;
            const auto read = readLine (fd, password, error);

            // An empty descriptor gets its own message; any other error keeps the text readLine
            // set.
            if (read == 0)
                error = "no password on descriptor " + std::to_string (fd);

            return read == 1;
        }

        // O_NOCTTY keeps this open from making the terminal the controlling one, and O_CLOEXEC
        // keeps the descriptor from child programs.
        const int terminal = ::open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);

        if (terminal < 0)
        {
            error = "a password is needed, and there is no terminal to ask it on; give it on a descriptor with --password-fd N";
            return false;
        }

        bool ok = false;

        {
            // This block ends QuietTerminal's life before the descriptor is closed, so echo and
            // the handlers are restored, and any caught signal raised, while the terminal is still
            // open.
            QuietTerminal quiet (terminal);
            say (terminal, prompt);
            ok = readLine (terminal, password, error) == 1;
            // With ECHONL off, the newline the user typed is not shown, so one is written by hand
            // to start the next output on a fresh line.
            say (terminal, "\n");

            if (ok && confirm)
            {
                std::string again;
                say (terminal, "Again: ");
                ok = readLine (terminal, again, error) == 1;
                say (terminal, "\n");

                if (ok && again != password)
                {
                    error = "the passwords differ";
                    ok = false;
                }

                // The second entry is overwritten whether it matched or not.
                wipe (again);
            }

            // This covers a read that hit end of input with nothing typed, because readLine sets
            // no error for that case.
            if (! ok && error.empty())
                error = "no password given";
        }

        ::close (terminal);

        // A failed attempt never leaves a partial or unconfirmed password for the caller.
        if (! ok)
            wipe (password);

        return ok;
    }
}
