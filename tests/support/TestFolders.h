/*
    Removing a test's folder for good.
*/
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <juce_core/juce_core.h>

namespace testsupport
{
    /** Removes a folder and everything in it, without following links.

        The framework's own removal takes a socket for a folder (it tests the
        mode's folder bit alone) and so leaves every socket the programs made
        behind, with the folders around it; this one removes them too.
    */
    inline bool removeTree (const std::string& path)
    {
        if (path.empty())
            return true;

        std::error_code error;
        std::filesystem::remove_all (path, error);
        return ! error;
    }

    inline bool removeTree (const juce::File& folder)
    {
        return removeTree (folder.getFullPathName().toStdString());
    }
}
