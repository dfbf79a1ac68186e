/*
    Where the program looks for its update file: the folder of the running
    executable.  Tests and the demo can point the loader at another folder,
    and the command-line updater hands it the bytes it has already checked.
*/
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/** The running executable's real path (from /proc/self/exe, so neither the
    working directory nor a link it was started through matters), as the
    system's bytes: for opening files beside it. */
std::string getRunningExecutablePath();

/** The same as a file object, its name through the checked conversion: for
    showing, not for opening. */
juce::File getRunningExecutableFile();

/** The folder the update file is looked up in, as bytes: the override when
    one is set, else the folder of the running executable. */
std::string getUpdateFileFolder();

/** Makes the loader look in the given folder instead of the executable's.
    An empty File clears the override.  For tests and the demo only. */
void setUpdateFileFolderOverride (const juce::File& folder);

/** Makes the loader take these bytes as the update file instead of reading
    it from the folder: the command-line updater reads and checks its file
    once and hands over exactly those bytes.  Null clears it. */
void setUpdateFileImage (std::shared_ptr<const std::vector<uint8_t>> image);
