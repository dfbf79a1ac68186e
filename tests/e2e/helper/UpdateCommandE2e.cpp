/*
    vrq-update as the package builds it (the hidraw backend), with the
    tests' short waits: the end-to-end tests run it as a process against
    emulated nodes.  Never installed.

    A test whose outcome is success gives it VRQ_E2E_WAITS=own: the engine
    then keeps the program's own waits, so that a loaded machine (a
    sanitizer build beside it) that answers late never fails an update
    that only the short waits would end.
*/
#include "HidrawIdentity.h"
#include "UpdateCommand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{
    /** The emulated nodes are ptys, which cannot answer the node's identity
        question (HIDIOCGRAWINFO); the test's emulated host answers it in its
        own process only.  The tests that run this command emulate
        controllers only, so a pty answers as the controller; anything else
        is asked as usual. */
    bool answerForEmulatedNodes (int fd, hidraw::RawIdentity& identity, int& error)
    {
        struct stat info
        {
        };

        if (::fstat (fd, &info) != 0 || ! S_ISCHR (info.st_mode) || major (info.st_rdev) < 136 || major (info.st_rdev) > 143)
            return hidraw::queryIdentity (fd, identity, error);

        identity.busType = 3; // USB
        identity.vendorId = VRQ_USB_VENDOR_ID;
        identity.productId = VRQ_USB_PRODUCT_ID;
        return true;
    }

    /** How long the command waits for the controller to restart after the
        update: VRQ_E2E_REREAD_WAIT_MS (milliseconds, digits only) for a
        test whose controller restarts, else briefly (most of the tests'
        controllers stay as they are). */
    int rereadWaitMs()
    {
        const char* text = std::getenv ("VRQ_E2E_REREAD_WAIT_MS");
        int ms = 0;

        for (const char* c = text; c != nullptr && *c != 0; ++c)
        {
            if (*c < '0' || *c > '9' || ms > 60000)
                return 300;

            ms = ms * 10 + (*c - '0');
        }

        return ms > 0 ? std::min (ms, 60000) : 300;
    }

    bool ownWaits()
    {
        const char* text = std::getenv ("VRQ_E2E_WAITS");
        return text != nullptr && std::strcmp (text, "own") == 0;
    }
}

int main (int argc, char* argv[])
{
    hidraw::setIdentityQuery (&answerForEmulatedNodes);

    return vrqupdate::runProcess (argc, argv, [] (vrqupdate::Environment& env) {
        if (! ownWaits())
            vrqupdate::useShortWaits (env);

        env.rereadWaitMs = rereadWaitMs();
    });
}
