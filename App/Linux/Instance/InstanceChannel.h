/*
    A per-user local channel that keeps the program to one running copy and
    lets a second start hand its command line to the running one.

    JUCE's own single-instance check on Linux refuses a second copy but never
    tells the running one (its message broadcast does nothing there).  This
    channel does both: the first start binds a Unix socket in the abstract
    namespace whose name holds the user id and the application name; a later
    start of the same user finds the name taken, connects, sends its command
    line and waits for the running copy to acknowledge it; only then does it
    end.  The running copy receives it on the message thread.

    A start is never lost: a copy that is shutting down stops accepting at
    once (it gives up the name), and a start that gets no acknowledgement
    waits for that copy to end and then becomes the running copy itself.
    "Ended" includes the framework's own single-instance lock, which the
    old copy holds until its very last moment.

    Peers are checked both ways by their credentials (same user id only), and
    every message is bounded in size.  Abstract names vanish with the process
    that holds them, so nothing is left behind on disk.
*/
#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <vector>

class InstanceChannel
{
public:
    enum class Claim
    {
        primary,    // this process holds the name (and any earlier copy has ended): it is the running copy
        handedOver, // a copy of this user runs and acknowledged the command line
        noAnswer,   // a copy holds the name (or the framework's lock) but neither answered nor ended in time
        unavailable // no channel (socket failure, or the name is held by another user)
    };

    /** How long a start waits, by default, for a running copy to answer or,
        when it is shutting down, to end. */
    static constexpr int defaultWaitMs = 10000;

    /** Longest command line that travels; a longer one is cut at a character
        boundary by the sender, and a longer message is ignored by the receiver. */
    static constexpr size_t maxCommandLineBytes = 16 * 1024;

    /** Connections that have not yet delivered their message; beyond this the
        oldest is dropped, so a stalled peer cannot pile up descriptors. */
    static constexpr size_t maxPendingConnections = 4;

    /** The channel name for an application of the current user. */
    static juce::String nameFor (const juce::String& applicationName);

    /** The name of the lock by which the framework itself keeps an
        application to one copy. */
    static juce::String frameworkLockNameFor (const juce::String& applicationName);

    /** frameworkLockName: when not empty, a primary claim also waits for
        that lock to be free, so that the framework does not refuse the new
        copy while an old one is still ending. */
    explicit InstanceChannel (const juce::String& channelName, const juce::String& frameworkLockName = {});
    ~InstanceChannel();

    /** Binds the channel name, or hands the command line to the copy that
        holds it and waits for its acknowledgement.  When that copy does not
        acknowledge (it is shutting down), waits up to waitMs in all for it
        to end and then binds the name.  Call once, from any thread but the
        running copy's message thread, before startListening. */
    Claim claimOrHandOver (const juce::String& commandLine, int waitMs = defaultWaitMs);

    /** Message thread, after a primary claim: from now on every command line
        handed over is passed to onMessage on the message thread.  Returns
        false when this process does not hold the name. */
    bool startListening (std::function<void (const juce::String&)> onMessage);

    /** Message thread: stops delivering and gives up the name at once, so
        that a later start is not handed to a copy that no longer listens
        (connections not yet answered are closed, which tells their senders
        to wait for this copy to end).  Harmless when not listening. */
    void stopListening();

    bool isPrimary() const noexcept { return listenFd >= 0; }

    /** Messages dropped so far: from another user, malformed or oversized. */
    int getIgnoredCount() const noexcept { return ignoredCount; }

private:
    void acceptConnections();
    void receiveFrom (int fd);
    void closePending (size_t index);

    bool waitForFrameworkLock (std::chrono::steady_clock::time_point deadline) const;

    juce::String name;
    juce::String frameworkLock;
    int listenFd = -1;
    bool listening = false;
    std::function<void (const juce::String&)> deliver;
    std::vector<int> pending;      // oldest first
    std::vector<char> buffer;
    int ignoredCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstanceChannel)
};
