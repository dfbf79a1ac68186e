/*
 * Builds the one-line advice for a user who cannot open the controller: it names the installed
 * udev rule, the access group and the command that adds the user to that group.
 */
#include "DeviceAccess.h"

namespace deviceaccess
{
    std::string remedy()
    {
        return std::string ("The rule ") + installedRulePath + " gives access to the user at the seat and to the group " + accessGroup
               + ": reconnect the controller once the package is installed, or, for a remote or headless session, run 'sudo adduser $USER "
               + accessGroup + "' and log in again";
    }
}
