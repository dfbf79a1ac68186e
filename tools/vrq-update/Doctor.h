/*
    vrq-update --doctor: a checklist of everything an update needs, for the
    user and for support.  Each line is ok or a problem with its one-line
    fix: the update file, the udev rule and udev itself, each attached
    controller's node (owner, mode, ACL, and whether this user can open it),
    this user's groups, this session's seat, whether this session can hold
    off shutdown and sleep during an update, and another updater.

    It changes nothing and sends nothing to a controller: a node is opened
    only to learn whether it can be, and closed at once; logind's shutdown
    and sleep inhibitors are taken only to learn whether they can be, and
    let go at once; another updater is found in the system's lock list,
    never by trying the controller's update lock (which would refuse a Start
    falling in that moment).  The rule is reported as udev reads it: the
    file of that name in the first rule folder that has one, which may mask
    (a link to /dev/null, an empty file) or override the installed one.
*/
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vrqupdate
{
    struct DoctorSetup
    {
        std::string file;      ///< the update file to check
        std::string signature; ///< its signature file (empty: FILE.minisig)
        std::string device;    ///< only this node (--device), or every controller
        std::string programName = "vrq-update";
        bool json = false;

        /** Where udev reads rules from, in its order of precedence. */
        std::vector<std::string> ruleDirs { "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d" };

        /** Exists while udev runs. */
        std::string udevControl = "/run/udev/control";
    };

    /** Runs the checks on the message thread and prints them (text or JSON)
        to out.  Returns 0 when an update could run now, else the exit status
        of what stands in the way first: 3 the update file, 4 no controller,
        6 no access, 5 another updater. */
    int runDoctor (const DoctorSetup& setup, std::ostream& out);
}
