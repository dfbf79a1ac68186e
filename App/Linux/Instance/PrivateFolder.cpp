#include "PrivateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
    const auto uid = ::geteuid();

    // $HOME when it is this user's folder (sudo -u may leave another
    // user's there), else the home the user database gives.
    std::string home;
    const char* homeVariable = std::getenv ("HOME");
    struct stat info
    {
    };

    if (homeVariable != nullptr && homeVariable[0] == '/' && ::stat (homeVariable, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == uid)
    {
        home = homeVariable;
    }
    else
    {
        std::vector<char> buffer (16384);
        passwd entry {}, *found = nullptr;

        if (::getpwuid_r (uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
            home = found->pw_dir;
    }

    Bases bases;
    bases.runtime = runtime != nullptr ? runtime : "";
    bases.userRuntime = "/run/user/" + std::to_string (uid);
    bases.temp = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    bases.home = home;
    return choose (bases, program);
}

PrivateFolder PrivateFolder::choose (const std::string& runtimeBase, const std::string& tempBase, const std::string& program)
{
    Bases bases;
    bases.runtime = runtimeBase;
    bases.temp = tempBase;
    return choose (bases, program);
}

namespace
{
    /** A folder of this user in which nobody else can make an entry: owned
        by this user, writable by nobody else, not a symbolic link. */
    bool isOwnFolderClosedToWriters (const std::string& path)
    {
        struct stat info
        {
        };

        return ::lstat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
    }

    /** <home>/.local/state, made 0700 where missing, when nobody else can
        make an entry in it or on the way to it; empty otherwise. */
    std::string stateFolderIn (const std::string& home, std::string& why)
    {
        if (home.empty() || home[0] != '/')
        {
            why = "this user has no home folder";
            return {};
        }

        auto path = withoutTrailingSlashes (home);

        for (const char* part : { "", "/.local", "/state" })
        {
            path += part;

            if (*part != 0 && ::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
            {
                why = "cannot make " + path + ": " + std::strerror (errno);
                return {};
            }

            if (! isOwnFolderClosedToWriters (path))
            {
                why = path + " is not a folder of this user's that only this user may write to";
                return {};
            }
        }

        return path;
    }
}

PrivateFolder PrivateFolder::choose (const Bases& bases, const std::string& program)
{
    for (const auto* base : { &bases.runtime, &bases.userRuntime })
    {
        if (isOwnClosedFolder (*base))
        {
            auto folder = at (withoutTrailingSlashes (*base) + "/" + program);

            if (folder.isOpen())
                return folder;
        }
    }

    auto shared = at (withoutTrailingSlashes (bases.temp) + "/" + program + "-" + std::to_string (::geteuid()));

    if (shared.isOpen() || bases.home.empty())
        return shared;

    // The shared name is taken (or unusable): the home, where no one else
    // can take it, so that every copy of this user still meets there.
    std::string why;
    const auto state = stateFolderIn (bases.home, why);

    if (state.empty())
    {
        shared.error += "; and " + why;
        return shared;
    }

    auto own = at (state + "/" + program);

    if (! own.isOpen())
    {
        own.error = shared.error + "; and " + own.error;
        return own;
    }

    own.note = shared.error + ", so " + own.path + " is used instead";
    return own;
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
    : fd (std::exchange (other.fd, -1)), path (std::move (other.path)), error (std::move (other.error)), note (std::move (other.note))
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
        note = std::move (other.note);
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
