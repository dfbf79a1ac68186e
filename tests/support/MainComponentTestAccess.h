/*
    Test access to the main component's private state (the class names this
    struct its friend).  Shared by the test areas: add accessors, never change
    or remove one that a test uses.
*/
#pragma once

#include <vector>

#include "AlineButton.h"
#include "MainComponent.h"

struct MainComponentTestAccess
{
    //============================================================================== engine state
    static UpdaterStatus_t currentStatus (const MainComponent& c)   { return c.currentStatus; }

    static int32_t pendingStatus (MainComponent& c)
    {
        const juce::ScopedLock sl (c.statusLock);
        return c.pendingStatus;
    }

    static int32_t deviceVersion (const MainComponent& c)           { return c.deviceVersion; }
    static int32_t deviceType (const MainComponent& c)              { return c.deviceType; }
    static double progress (const MainComponent& c)                 { return c.transferProgress.get(); }
    static double shownProgress (const MainComponent& c)            { return c.progress; }
    static double progressPercent (const MainComponent& c)          { return c.progressPercent; }
    static void setProgressPercent (MainComponent& c, double value) { c.progressPercent = value; }
    static const upd_info_t& updInfo (const MainComponent& c)       { return c.updInfo; }
    static const fw_info_t* fwInfo (const MainComponent& c)         { return c.fwInfo; }
    static int quitRequests (const MainComponent& c)                { return c.quitRequests; }
    static void setTotalLength (MainComponent& c, uint32_t length)  { c.updInfo.totalLength = length; }

    /** Runs the component's update-file loader on a file of the update-file
        folder, into records of the caller's. */
    static uint32_t checkUPD (MainComponent& c, const juce::String& fileName, upd_info_t* info, fw_info_t* fw)
    {
        return c.checkUPD (fileName, info, fw);
    }

    /** The controller object currently held (it changes during the mode change). */
    static HidCtrl* hidCtrl (MainComponent& c)
    {
        const juce::ScopedLock sl (c.hidCtrlLock);
        return c.hidCtrl;
    }

    /** A copy of the first bytes of responseBuffer. */
    static std::vector<uint8_t> responseBuffer (MainComponent& c, size_t count = 256)
    {
        const juce::ScopedLock sl (c.responseLock);
        count = juce::jmin (count, sizeof (c.responseBuffer));
        return std::vector<uint8_t> (c.responseBuffer, c.responseBuffer + count);
    }

    /** True when responseEvent is signalled; a signal found is consumed. */
    static bool takeResponseSignal (MainComponent& c)               { return c.responseEvent.wait (0); }

    static juce::Button* okButton (const MainComponent& c)          { return c.okButton; }
    static juce::Button* cancelButton (const MainComponent& c)      { return c.cancelButton; }

    //============================================================================== engine operations
    static void updateSequence (MainComponent& c, UpdaterStatus_t s) { c.updateSequence (s); }
    static void quitSequence (MainComponent& c)                      { c.quitSequence(); }
    static void stopTransferForShutdown (MainComponent& c)           { c.stopTransferForShutdown(); }
    static bool stopRequested (const MainComponent& c)               { return c.threadShouldExit(); }
    static void removalCallBack (MainComponent& c)                   { c.removalCallBack(); }
    static void matchingCallBack (MainComponent& c)                  { c.matchingCallBack(); }
    using LineSink = MainComponent::LineSink;
    static void setLineSink (LineSink sink)                          { MainComponent::lineSink = sink; }

    /** Runs recieveProgress as if a wait had just returned with this answer. */
    static int recieveProgressAfter (MainComponent& c, uint8_t code, uint8_t value)
    {
        c.responseCode = code;
        c.responseValue = value;
        return c.recieveProgress();
    }

    /** Waits for an answer as the transfer thread does (call it on a thread
        of its own while the message loop runs). */
    static int recieveResponse (MainComponent& c, int timeOutMs)     { return c.recieveResponse (timeOutMs); }

    /** Signals responseEvent with no report behind the signal, as a signal
        that arrives after its report was taken with an earlier one. */
    static void signalResponseEvent (MainComponent& c)              { c.responseEvent.signal(); }
    static bool responsePending (MainComponent& c)
    {
        const juce::ScopedLock sl (c.responseLock);
        return c.responsePending;
    }

    /** The lock under which the transfer thread takes an answer: a test
        that holds it keeps the thread from taking one (the message thread
        may still take it, it is recursive). */
    static juce::CriticalSection& responseLock (MainComponent& c)   { return c.responseLock; }

    /** An input report as the message thread delivers one during an update:
        copied into responseBuffer and marked pending under responseLock,
        then the transfer thread is woken. */
    static void deliverReport (MainComponent& c, uint8_t code, uint8_t value)
    {
        {
            const juce::ScopedLock sl (c.responseLock);
            c.responseBuffer[0] = code;
            c.responseBuffer[1] = value;
            c.responsePending = true;
            c.pendingIsReport = true;
        }

        c.responseEvent.signal();
    }

    static int quitBoundMs()                                        { return MainComponent::quitBoundMs; }

    static uint8_t responseCode (const MainComponent& c)            { return c.responseCode; }
    static uint8_t responseValue (const MainComponent& c)           { return c.responseValue; }

    //============================================================================== seams
    using EngineTimeouts = MainComponent::EngineTimeouts;
    using LogSink = MainComponent::LogSink;
    static EngineTimeouts& engineTimeouts()                          { return MainComponent::engineTimeouts; }

    /** Short waits for tests, written out rather than derived from the
        program's (a wrong value there must not carry over into the tests,
        which pin the program's own values separately).  They keep the
        program's order, and no two are alike, so that a test can tell which
        one ran out; a controller's timing in a test is set against them in
        the ratio a real controller has to the real waits.  The probe, which
        nearly every update passes and which a test's controller must reach
        in time however loaded the machine, is the longest of the short
        ones; it runs out only where a controller is silent on purpose. */
    static EngineTimeouts fastEngineTimeouts()
    {
        EngineTimeouts t;
        t.probeMs = 500;            // program: 3000
        t.modeChangeAnswerMs = 250; // program: 10000
        t.modeChangeAttempts = 1000;
        t.answerMs = 200;           // program: 10000
        t.firstDataAnswerMs = 3600; // program: 180000
        t.progressReportMs = 400;   // program: 20000
        t.pollPauseMs = 2;          // program: 100
        return t;
    }

    /** The waits of a test whose controller is meant to answer, the tests'
        default.  The waits that only a missing answer or a silent controller
        runs out get room, so that a loaded machine (a sanitizer build, the
        next build beside it) cannot turn an answer or a report that is
        merely late into a failure.  The mode change's answer gets less: a
        controller that leaves the bus to re-enumerate does not answer, and
        a good update runs that wait out, so each re-enumeration costs it
        whole; it is still forty times what a test's controller takes to
        leave (a tenth of the short wait).  A test that makes one of the
        waits run out asks for the short ones (a controller silent in its
        update mode from the start: the short probe).  Still in the
        program's order, and different from every short wait. */
    static EngineTimeouts answeringEngineTimeouts()
    {
        auto t = fastEngineTimeouts();
        t.probeMs = 2500;            // program: 3000
        t.modeChangeAnswerMs = 1000; // program: 10000
        t.answerMs = 4000;           // program: 10000
        t.firstDataAnswerMs = 72000; // program: 180000
        t.progressReportMs = 8000;   // program: 20000
        return t;
    }

    /** The waits of a test whose controller answers through an emulated
        hidraw node (a pty).  What the program writes to the node reaches
        the controller only once a kernel worker has carried it across the
        pty, and that worker can be kept off the cores by the busy
        processes beside the test while the test's own threads run on time:
        beside the stress script's load a write to a pty has taken up to
        3.3 s to come out at the other end, and with two more busy loops
        beside it the worker was traced ready to run for 6.3 s while both
        cores ran the busy loops.  Nothing in the program or the
        controller is slow then; the answer comes late only because its
        question did.  So every wait that an answer through the node must
        meet gets room close to the program's own, where the simulated bus,
        with no such worker between program and controller, needs less.
        The mode change's wait is still run out whole by a controller that
        leaves to re-enumerate and is not back in time, so it gets a little
        less than the others.  Still in the program's order, and unlike
        every other wait. */
    static EngineTimeouts nodeAnsweringEngineTimeouts()
    {
        auto t = answeringEngineTimeouts();
        t.modeChangeAnswerMs = 8500; // program: 10000
        t.answerMs = 9500;           // program: 10000
        t.progressReportMs = 12000;  // program: 20000
        return t;
    }

    static void setWaitSink (MainComponent::WaitSink sink)          { MainComponent::waitSink = sink; }
    static void setLogSink (LogSink sink)            { MainComponent::logSink = sink; }

    //============================================================================== panel
    static const juce::GlyphArrangement& textArrangement (const MainComponent& c) { return c.textArrangement; }
    static juce::ComboBox* langBox (const MainComponent& c)          { return c.langBox; }
    static juce::ProgressBar* progressBar (const MainComponent& c)   { return c.progressBar; }
    static AlineButton* okAlineButton (const MainComponent& c)       { return c.okButton; }
    static AlineButton* cancelAlineButton (const MainComponent& c)   { return c.cancelButton; }
    static void updateCtrl (MainComponent& c)                        { c.updateCtrl(); }
    static void setDeviceVersion (MainComponent& c, int32_t v)       { c.deviceVersion = v; }
    static void setUpdateVersion (MainComponent& c, int32_t v)       { c.updInfo.version = v; }
    static void setProgress (MainComponent& c, double value)         { c.progress = value; }

    /** As if every key had been let go a while ago: the next press of
        Return or Escape is a press, not a repeat of the last one. */
    static void letKeysRest (MainComponent& c)
    {
        c.heldKeyCode = 0;
        c.heldKeyReleasedMs = 0;
    }

    /** Shows a status's screen directly, as an applied status would
        (without the state machine's rules). */
    static void showStatus (MainComponent& c, UpdaterStatus_t s)
    {
        c.currentStatus = s;
        c.updateCtrl();
    }
};
