/*
    Never two updaters on one controller: a per-user lock that the window
    program and the command-line updater both take before they touch a
    controller, and that tells a later updater which one holds it.

    The lock is a Unix socket bound in the abstract namespace under a name
    that holds the user id.  Binding succeeds for exactly one process at a
    time, and the name vanishes with its holder, however it ends.  A process
    that finds the name taken connects to it: the peer's credentials
    (SO_PEERCRED) must be of the same user (anyone can bind an abstract
    name), and the holder answers with a short description of itself (its
    role and process id).  A holder too busy to answer is described by its
    process name.
*/
#pragma once

#include <juce_core/juce_core.h>

class UpdaterLock
{
public:
    enum class Result
    {
        acquired,    // this process holds the lock
        heldByOther, // another updater of this user holds it: see getHolder
        unavailable  // no lock could be made (socket failure, or another user holds our name)
    };

    /** role describes this process to a later updater, e.g. "the
        command-line updater vrq-update". */
    explicit UpdaterLock (const juce::String& role);
    ~UpdaterLock();

    /** The lock's name for the current user. */
    static juce::String nameForCurrentUser();

    /** Takes the lock or finds out who holds it.  Any thread; call once. */
    Result acquire();

    /** After heldByOther: the holder's description and process id, e.g. "the
        updater window VRQUpdateProgram (process 1234)".  After unavailable:
        why. */
    juce::String getHolder() const { return holder; }

    /** Message thread, after acquired: answers later updaters that ask who
        holds the lock.  Harmless otherwise. */
    void startAnswering();

    bool isHeld() const noexcept { return listenFd >= 0; }

private:
    void answerConnections();

    juce::String role;
    juce::String holder;
    int listenFd = -1;
    bool answering = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdaterLock)
};
