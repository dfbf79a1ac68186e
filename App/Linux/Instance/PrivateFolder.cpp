#include "PrivateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace
{
    /** A folder named by the user's environment may be used as a base: an
        absolute path to a folder of this user that only this user can
        enter. */
    bool isOwnClosedFolder (const std::string& base)
    {
        struct stat info
        {
        };

        return ! base.empty() && base[0] == '/' && ::stat (base.c_str(), &info) == 0
               && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    }

    std::string withoutTrailingSlashes (std::string path)
    {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();

        return path;
    }
}

PrivateFolder PrivateFolder::forProgram (const std::string& program)
{
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
    const char* temp = std::getenv ("TMPDIR");
    return choose (runtime != nullptr ? runtime : "",
                   temp != nullptr && temp[0] == '/' ? temp : "/tmp",
                   program);
}

PrivateFolder PrivateFolder::choose (const std::string& runtimeBase, const std::string& tempBase, const std::string& program)
{
    if (isOwnClosedFolder (runtimeBase))
    {
        auto folder = at (withoutTrailingSlashes (runtimeBase) + "/" + program);

        if (folder.isOpen())
            return folder;
    }

    return at (withoutTrailingSlashes (tempBase) + "/" + program + "-" + std::to_string (::geteuid()));
}

PrivateFolder PrivateFolder::at (const std::string& path)
{
    PrivateFolder folder;
    folder.path = path;

    if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        folder.error = "cannot make the folder " + path + ": " + std::strerror (errno);
        return folder;
    }

    // O_NOFOLLOW: a symbolic link planted under the name is not followed.
    const int fd = ::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (fd < 0)
    {
        const int error = errno;
        folder.error = path + (error == ELOOP || error == ENOTDIR ? std::string (" is not a folder (a symbolic link or a file)") : ": " + std::string (std::strerror (error)));
        return folder;
    }

    struct stat info
    {
    };

    if (::fstat (fd, &info) != 0 || ! S_ISDIR (info.st_mode))
    {
        folder.error = path + " is not a folder";
        ::close (fd);
        return folder;
    }

    if (info.st_uid != ::geteuid())
    {
        folder.error = path + " belongs to another user (uid " + std::to_string (info.st_uid) + ")";
        ::close (fd);
        return folder;
    }

    // Ours, but open to others: closed again before anything is put in it.
    if ((info.st_mode & 077) != 0 && ::fchmod (fd, 0700) != 0)
    {
        folder.error = "cannot make " + path + " private: " + std::strerror (errno);
        ::close (fd);
        return folder;
    }

    folder.fd = fd;
    return folder;
}

PrivateFolder::PrivateFolder (PrivateFolder&& other) noexcept
    : fd (std::exchange (other.fd, -1)), path (std::move (other.path)), error (std::move (other.error))
{
}

PrivateFolder& PrivateFolder::operator= (PrivateFolder&& other) noexcept
{
    if (this != &other)
    {
        if (fd >= 0)
            ::close (fd);

        fd = std::exchange (other.fd, -1);
        path = std::move (other.path);
        error = std::move (other.error);
    }

    return *this;
}

PrivateFolder::~PrivateFolder()
{
    if (fd >= 0)
        ::close (fd);
}

std::string PrivateFolder::socketPathFor (const std::string& file) const
{
    if (fd < 0)
        return {};

    const auto direct = path + "/" + file;

    if (direct.size() < sizeof (sockaddr_un::sun_path))
        return direct;

    auto throughDescriptor = "/proc/self/fd/" + std::to_string (fd) + "/" + file;

    if (throughDescriptor.size() < sizeof (sockaddr_un::sun_path))
        return throughDescriptor;

    return {};
}
