/*
    Where the program looks for its update file: the folder of the running
    executable.  Tests and the demo can point the loader at another folder.
*/
#pragma once

#include <juce_core/juce_core.h>

/** The folder the update file is looked up in: the override when one is set,
    else the folder of the running executable. */
juce::File getUpdateFileFolder();

/** Makes the loader look in the given folder instead of the executable's.
    An empty File clears the override.  For tests and the demo only. */
void setUpdateFileFolderOverride (const juce::File& folder);
