/*
    Bytes handed to another process exactly as they are: a copy in memory
    (a memfd) that is sealed, so that nobody can change it any more, not even
    this process.  A child inherits the descriptor and reads the copy through
    it (or as /proc/self/fd/N); no file on disk can be swapped under it.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fileio
{
    /** Makes the sealed copy and returns its descriptor (close-on-exec,
        numbered 10 or above so that it never sits on a number that a child
        is given; its offset is at the end), or -1 with the reason.  name
        only labels it (in /proc/PID/fd). */
    int makeSealedCopy (const char* name, const uint8_t* data, size_t size, std::string& error);

    /** Whether fd is a copy that makeSealedCopy made: its content can no
        longer be written, grown or shrunk, and the seals are final. */
    bool isSealedCopy (int fd);
}
