/*
    A per-user local channel that keeps the program to one running copy and
    lets a second start hand its command line to the running one.

    JUCE's own single-instance check on Linux refuses a second copy but never
    tells the running one (its message broadcast does nothing there).  This
    channel does both: the first start binds a Unix socket in the abstract
    namespace whose name holds the user id and the application name; a later
    start of the same user finds the name taken, connects, sends its command
    line and ends.  The running copy receives it on the message thread.

    Peers are checked both ways by their credentials (same user id only), and
    every message is bounded in size.  Abstract names vanish with the process
    that holds them, so nothing is left behind on disk.
*/
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

class InstanceChannel
{
public:
    enum class Claim
    {
        primary,     // this process holds the name: it is the running copy
        handedOver,  // a copy of this user runs; the command line was sent to it
        unavailable  // no channel (socket failure, or the name is held by another user)
    };

    /** Longest command line that travels; a longer one is cut at a character
        boundary by the sender, and a longer message is ignored by the receiver. */
    static constexpr size_t maxCommandLineBytes = 16 * 1024;

    /** Connections that have not yet delivered their message; beyond this the
        oldest is dropped, so a stalled peer cannot pile up descriptors. */
    static constexpr size_t maxPendingConnections = 4;

    /** The channel name for an application of the current user. */
    static juce::String nameFor (const juce::String& applicationName);

    explicit InstanceChannel (const juce::String& channelName);
    ~InstanceChannel();

    /** Binds the channel name, or hands the command line to the copy that
        holds it.  Call once, from any thread, before startListening. */
    Claim claimOrHandOver (const juce::String& commandLine);

    /** Message thread, after a primary claim: from now on every command line
        handed over is passed to onMessage on the message thread.  Returns
        false when this process does not hold the name. */
    bool startListening (std::function<void (const juce::String&)> onMessage);

    /** Message thread: stops delivering.  Harmless when not listening. */
    void stopListening();

    bool isPrimary() const noexcept { return listenFd >= 0; }

    /** Messages dropped so far: from another user, malformed or oversized. */
    int getIgnoredCount() const noexcept { return ignoredCount; }

private:
    void acceptConnections();
    void receiveFrom (int fd);
    void closePending (size_t index);

    juce::String name;
    int listenFd = -1;
    bool listening = false;
    std::function<void (const juce::String&)> deliver;
    std::vector<int> pending;      // oldest first
    std::vector<char> buffer;
    int ignoredCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstanceChannel)
};
