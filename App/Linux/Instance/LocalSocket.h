/*
    Small pieces shared by the per-user local channels (the single running
    copy's channel and the updater lock): a descriptor closed on scope exit,
    an address in the abstract namespace, and the check that a peer is our
    own user.
*/
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstring>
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

    /** An abstract-namespace address: a leading zero byte, then the name
        (cut to what fits). */
    inline Address addressFor (const juce::String& name)
    {
        Address a;
        a.address.sun_family = AF_UNIX;
        const char* utf8 = name.toRawUTF8();
        const auto bytes = std::min (std::strlen (utf8), sizeof (a.address.sun_path) - 1);
        std::memcpy (a.address.sun_path + 1, utf8, bytes);
        a.length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + bytes);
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
