/*
    A per-user local channel that keeps the program to one running copy and
    lets a second start hand its command line to the running one.

    It lives in the user's private folder (PrivateFolder.h), which no other
    user can enter, as two files named after the application:

      <name>.lock  locked (flock) by the running copy for as long as its
                   process lives, so the lock goes with it however it ends;
      <name>.sock  the Unix socket on which the running copy takes command
                   lines; only the holder of the lock makes or removes it.

    The first start takes the lock and listens on the socket.  A later start
    of the same user finds the lock taken, connects, sends its command line
    and waits for the running copy to acknowledge it; only then does it end.
    The running copy receives it on the message thread.

    A start is never lost: a copy that is shutting down stops accepting at
    once (it removes its socket), and a start that gets no acknowledgement
    waits for that copy's process to end (its lock to be free) and then
    becomes the running copy itself.  The lock is held until the very end, so
    everything the old copy held (the controller among it) has been let go
    by then.

    Peers are checked both ways by their credentials (same user id only), and
    every message is bounded in size.
*/
#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PrivateFolder.h"

class InstanceChannel
{
public:
    enum class Claim
    {
        primary,    // this process holds the lock and listens: it is the running copy
        handedOver, // a copy of this user runs and acknowledged the command line
        noAnswer,   // a copy holds the lock but neither answered nor ended in time
        unavailable // no channel (no private folder, or a file or socket failure): see getProblem
    };

    /** How long a start waits, by default, for a running copy to answer. */
    static constexpr int defaultWaitMs = 10000;

    /** How long a start waits, by default, for a copy that is shutting down
        (it has stopped listening) to end: such a copy first waits for its
        transfer to wind down and lets go of the controller. */
    static constexpr int defaultEndingWaitMs = 60000;

    /** Longest command line that travels; a longer one is cut at a character
        boundary by the sender, and a longer message is ignored by the receiver. */
    static constexpr size_t maxCommandLineBytes = 16 * 1024;

    /** Connections that have not yet delivered their message; beyond this the
        oldest is dropped, so a stalled peer cannot pile up descriptors. */
    static constexpr size_t maxPendingConnections = 4;

    /** The channel of the application named so, in folder. */
    InstanceChannel (PrivateFolder folder, const juce::String& applicationName);
    ~InstanceChannel();

    /** Takes the lock and listens, or hands the command line to the copy
        that holds the lock and waits for its acknowledgement.  When that
        copy does not acknowledge (it is starting up or shutting down), tries
        again until it ends: up to waitMs in all, or endingWaitMs once the
        copy is seen shutting down.  Call once, from any thread but the
        running copy's message thread, before startListening. */
    Claim claimOrHandOver (const juce::String& commandLine, int waitMs = defaultWaitMs, int endingWaitMs = defaultEndingWaitMs);

    /** Message thread, after a primary claim: from now on every command line
        handed over is passed to onMessage on the message thread.  Returns
        false when this process is not the running copy. */
    bool startListening (std::function<void (const juce::String&)> onMessage);

    /** Stops delivering and removes the socket at once, so that a later
        start is not handed to a copy that no longer listens (connections not
        yet answered are closed, which tells their senders to wait for this
        copy to end).  The lock is kept until this object is destroyed.
        Harmless when not listening. */
    void stopListening();

    bool isPrimary() const noexcept { return listenFd >= 0; }

    /** After unavailable: why.  After noAnswer: the copy that holds the lock
        ("process 1234, VRQUpdateProgram") when it can be named. */
    juce::String getProblem() const { return problem; }

    /** Messages dropped so far: from another user, malformed or oversized. */
    int getIgnoredCount() const noexcept { return ignoredCount; }

    /** The file names in the folder, for the tests. */
    std::string getSocketName() const { return socketName; }
    std::string getLockName() const { return lockName; }

private:
    bool openLock();
    bool listenOnSocket();
    void acceptConnections();
    void receiveFrom (int fd);
    void closePending (size_t index);

    PrivateFolder folder;
    std::string socketName, lockName, socketPath;
    int lockFd = -1;
    int listenFd = -1;
    bool listening = false;
    std::function<void (const juce::String&)> deliver;
    std::vector<int> pending; // oldest first
    std::vector<char> buffer;
    int ignoredCount = 0;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstanceChannel)
};
