/*
    Standard output that tells when it was lost.

    A command whose output is read by another program must not end as if all
    went well when that output never arrived: on a full disk (/dev/full), a
    pipe whose reader has gone (SIGPIPE is ignored, so the write fails with
    EPIPE) or a standard output that was closed.  DescriptorOutput writes to a
    descriptor and keeps the first error; the program checks it at its end.

    A standard descriptor (0, 1, 2) that is closed when the program starts is
    opened on /dev/null before anything else runs, so that no file, pipe or
    device the program opens later takes its number (text meant for standard
    output would otherwise be written into it).  That standard output still
    counts as lost (EBADF) once anything is written to it.
*/
#pragma once

#include <streambuf>

namespace fileio
{
    /** Whether the standard descriptor fd (0, 1 or 2) was closed when the
        program started. */
    bool wasClosedAtStart (int fd) noexcept;

    class DescriptorOutput : public std::streambuf
    {
    public:
        /** Writes to fd, which stays the caller's.  closed: fd stands for a
            descriptor that was closed, so every write fails with EBADF. */
        explicit DescriptorOutput (int fd, bool closed = false);
        ~DescriptorOutput() override;

        /** The errno of the first write that failed; 0 while none has.
            Whatever is written after it is dropped. */
        int error() const noexcept { return firstError; }

        DescriptorOutput (const DescriptorOutput&) = delete;
        DescriptorOutput& operator= (const DescriptorOutput&) = delete;

    protected:
        int_type overflow (int_type c) override;
        std::streamsize xsputn (const char* text, std::streamsize count) override;
        int sync() override;

    private:
        bool writeOut (const char* text, size_t count);
        bool flushBuffer();

        int fd;
        bool closed;
        int firstError = 0;
        char buffer[4096];
    };
}
