/*
    Who may open the controller's node, and what to tell a user who may not.

    The package's udev rule gives the node to the user at the seat (uaccess)
    and to the members of one system group, for sessions without a seat
    (SSH, a headless or rack machine, a factory station).
*/
#pragma once

#include <string>

namespace deviceaccess
{
    /** The udev rule's file name, and where the package installs it. */
    constexpr const char* udevRuleName = "70-vrq-4700pzw.rules";
    constexpr const char* installedRulePath = "/usr/lib/udev/rules.d/70-vrq-4700pzw.rules";

    /** The group whose members may open the controller from any session. */
    constexpr const char* accessGroup = VRQ_ACCESS_GROUP;

    /** The one-line fix for a user without access to the controller. */
    std::string remedy();
}
