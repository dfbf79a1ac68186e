/*
    Lines of the HID layer for the diagnostic log: what it decided about a
    device that the user would otherwise never hear of (a node that is let
    go).  Without a sink (no log kept) they go nowhere.
*/
#pragma once

#include <string>

namespace hidlayer
{
    /** Receives each line; must be quick and thread-safe. */
    using NoteSink = void (*) (const std::string& line);

    /** Installs the sink (null removes it). */
    void setNoteSink (NoteSink sink);

    /** Hands one line to the sink, if there is one. */
    void note (const std::string& line);
}
