/*
 * Holds one process-wide note sink in an atomic pointer, so any thread may install, remove or call
 * it.
 */
#include "HidNotes.h"

#include <atomic>

namespace hidlayer
{
    namespace
    {
        std::atomic<NoteSink> noteSink { nullptr };
    }

    void setNoteSink (NoteSink sink)
    {
        noteSink.store (sink);
    }

    void note (const std::string& line)
    {
        // Loaded once per line, so a sink replaced meanwhile may still receive this one line.
        if (auto sink = noteSink.load())
            sink (line);
    }
}
