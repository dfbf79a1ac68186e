/*
    Preloaded into the shipped window program when the end-to-end tests run
    it as a process in their emulated system: the emulated nodes are ptys,
    which cannot answer the node's identity question (HIDIOCGRAWINFO) that
    the test process's emulated host answers in-process.  The tests that
    start the program emulate controllers only, so a pty answers as the
    controller; every other call goes to the C library.  Never installed.
*/
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{
    using IoctlFunction = int (*) (int, unsigned long, ...);

    bool isPty (int fd)
    {
        struct stat info
        {
        };
        return ::fstat (fd, &info) == 0 && S_ISCHR (info.st_mode) && major (info.st_rdev) >= 136 && major (info.st_rdev) <= 143;
    }
}

extern "C" int ioctl (int fd, unsigned long request, ...)
{
    va_list args;
    va_start (args, request);
    void* argument = va_arg (args, void*);
    va_end (args);

    if (request == (unsigned long) HIDIOCGRAWINFO && argument != nullptr && isPty (fd))
    {
        auto* info = static_cast<hidraw_devinfo*> (argument);
        info->bustype = 3; // USB
        info->vendor = (short) VRQ_USB_VENDOR_ID;
        info->product = (short) VRQ_USB_PRODUCT_ID;
        return 0;
    }

    static const auto next = reinterpret_cast<IoctlFunction> (::dlsym (RTLD_NEXT, "ioctl"));

    if (next == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }

    return next (fd, request, argument);
}
