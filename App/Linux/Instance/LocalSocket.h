/*
    Small pieces of the single running copy's local channel: a descriptor
    closed on scope exit, the address of a socket file, and the check that a
    peer is our own user.
*/
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace localsocket
{
    struct ScopedFd
    {
        explicit ScopedFd (int f)
            : fd (f) {}
        ~ScopedFd()
        {
            if (fd >= 0)
                ::close (fd);
        }
        ScopedFd (const ScopedFd&) = delete;
        ScopedFd& operator= (const ScopedFd&) = delete;

        int fd;
    };

    struct Address
    {
        sockaddr_un address {};
        socklen_t length = 0;
    };

    /** The address of the socket file at path; its length is 0 when the
        path does not fit. */
    inline Address addressFor (const std::string& path)
    {
        Address a;
        a.address.sun_family = AF_UNIX;

        if (path.empty() || path.size() >= sizeof (a.address.sun_path))
            return a;

        std::memcpy (a.address.sun_path, path.data(), path.size());
        a.length = (socklen_t) (offsetof (sockaddr_un, sun_path) + path.size() + 1);
        return a;
    }

    inline const sockaddr* asSockaddr (const Address& a)
    {
        return reinterpret_cast<const sockaddr*> (&a.address);
    }

    /** The peer's effective user id at connect or listen time is ours. */
    inline bool peerIsSameUser (int fd)
    {
        ucred credentials {};
        socklen_t length = sizeof (credentials);

        return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
               && length == sizeof (credentials)
               && credentials.uid == geteuid();
    }
}
