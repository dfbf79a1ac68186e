/*
 * Before other constructors run, standard descriptors 0 to 2 are kept occupied, and the ones that
 * were closed are remembered. DescriptorOutput is a stream buffer over one descriptor. Short
 * writes collect in a 4096-byte buffer that is flushed on overflow, sync or destruction, and
 * longer ones go straight out. The errno of the first failed write is kept, and every later write
 * is refused.
 */
#include "StandardOutput.h"
#include "WriteAll.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace fileio
{
    namespace
    {
        // Written only by the constructor below, before main, and only read afterwards.
        bool closedAtStart[3] = {};

        // Before every other constructor of the program (and so before
        // anything opens a file), each closed standard descriptor is taken
        // by /dev/null.
        [[gnu::constructor (101)]] void keepStandardDescriptorsTaken()
        {
            for (int fd = 0; fd < 3; ++fd)
            {
                // Only a descriptor that is really closed (EBADF) is taken; an open one, or any
                // other error, leaves it alone.
                if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
                    continue;

                closedAtStart[fd] = true;
                const int opened = ::open ("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);

                // The lowest free number is this one; anything else is not
                // kept.
                if (opened >= 0 && opened != fd)
                    ::close (opened);
            }
        }
    }

    bool wasClosedAtStart (int fd) noexcept
    {
        return fd >= 0 && fd < 3 && closedAtStart[fd];
    }

    DescriptorOutput::DescriptorOutput (int f, bool wasClosed)
        : fd (f), closed (wasClosed)
    {
        setp (buffer, buffer + sizeof (buffer));
    }

    DescriptorOutput::~DescriptorOutput()
    {
        flushBuffer();
    }

    bool DescriptorOutput::writeOut (const char* text, size_t count)
    {
        if (firstError != 0)
            return false;

        // An empty write still succeeds on a closed descriptor; any bytes fail once, and that
        // error then sticks.
        if (closed && count > 0)
        {
            firstError = EBADF;
            return false;
        }

        if (writeAll (fd, text, count))
            return true;

        firstError = errno;
        return false;
    }

    bool DescriptorOutput::flushBuffer()
    {
        const auto count = (size_t) (pptr() - pbase());
        // The put area is reset before the write, so buffered bytes are discarded even when the
        // write fails.
        setp (buffer, buffer + sizeof (buffer));
        return count == 0 || writeOut (buffer, count);
    }

    DescriptorOutput::int_type DescriptorOutput::overflow (int_type c)
    {
        if (! flushBuffer())
            return traits_type::eof();

        // An eof argument only asks for a flush, and not_eof reports that the flush worked.
        if (traits_type::eq_int_type (c, traits_type::eof()))
            return traits_type::not_eof (c);

        *pptr() = traits_type::to_char_type (c);
        // The flush has just emptied the buffer, so the character always fits.
        pbump (1);
        return c;
    }

    std::streamsize DescriptorOutput::xsputn (const char* text, std::streamsize count)
    {
        if (count <= 0)
            return 0;

        // What fits is buffered; a longer text goes out at once.
        if (count <= epptr() - pptr())
        {
            std::memcpy (pptr(), text, (size_t) count);
            pbump ((int) count);
            return count;
        }

        // Buffered text goes out first to keep the order; returning 0 tells the stream that the
        // write failed.
        if (! flushBuffer() || ! writeOut (text, (size_t) count))
            return 0;

        return count;
    }

    int DescriptorOutput::sync()
    {
        // Returning -1 lets the stream's flush set badbit.
        return flushBuffer() ? 0 : -1;
    }
}
