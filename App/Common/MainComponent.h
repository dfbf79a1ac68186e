/*
    The program's one panel: the wizard's screens, the update engine with its
    transfer thread, the loaded update file and the receiver of device events.

    The sources are split by concern:
      MainComponent.cpp         construction, tear-down, paint, resized,
                                screens (updateCtrl, comboBoxChanged) and the
                                instruction texts
      MainComponentEngine.cpp   status machine, buttons, device events,
                                update protocol and the transfer thread
      MainComponentLoader.cpp   checksums, descrambling and the update-file
                                loader (delegating to UpdFile)
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>
#include <string>

#include "HidHandler.h"
#include "ProgressRelay.h"
#include "UpdFile.h"

class HidCtrl;
class LangLookAndFeel;
class ProgressLookAndFeel;
class AlineButton;

enum UpdaterStatus_t : int32_t
{
    STATUS_LANGUAGE = 0,
    STATUS_NOT_CONNECTED = 1,
    STATUS_READY = 2,
    STATUS_UPDATING = 3,
    STATUS_COMPLETE = 4,
    STATUS_ERROR = 5
};

class MainComponent : public juce::Component,
                      public juce::AsyncUpdater,
                      public juce::Thread,
                      public HidHandler,
                      public juce::ComboBox::Listener,
                      public juce::Button::Listener
{
public:
    MainComponent();
    ~MainComponent() override;

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;

    bool keyPressed (const juce::KeyPress& key) override;
    bool keyStateChanged (bool isKeyDown) override;
    void focusLost (FocusChangeType cause) override;

    void handleAsyncUpdate() override;
    void run() override;

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;

    void comboBoxChanged (juce::ComboBox* comboBoxThatHasChanged) override;
    void buttonClicked (juce::Button* button) override;

    //==============================================================================
    void setUpdateStatus (UpdaterStatus_t status);
    void setUpdateStatus (bool succeeded);

    /** Message thread: the first step of a quit, taken where the quit is
        received (a quit signal, a lost display, the panel's buttons) before
        the application is asked to quit.  A running transfer is told to stop
        and woken; once this has returned, no further report reaches the
        controller (a write already under way has ended, or is the one
        report on its way when it is stuck in the system).  Returns within
        moments; the thread is waited for later, at the tear-down. */
    void requestTransferStop();

private:
    friend struct MainComponentTestAccess;

    //============================================================================== engine
    void updateSequence (UpdaterStatus_t status);
    void quitSequence();

    int recieveResponse (int timeOutMs);
    bool isAutoUpdateModeSupported();
    int sendUpdateMode();
    int recieveProgress();
    static void LogPrintf (const char* format, ...);

    //============================================================================== update file
    void initCRC32();
    uint32_t updateCRC32 (uint32_t crc, const uint8_t* data, uint32_t length) const;
    uint32_t calcCRC32 (const uint8_t* data, uint32_t length) const;
    static uint16_t calcCRC16 (const uint8_t* data, int32_t length);
    static uint32_t createEncryptionKey (const uint32_t* table, const upd_header_t& fileHeader, const firmware_header_t& blockHeader);
    static uint32_t decryptData (uint32_t data, uint32_t key);
    static uint32_t ConvertAsciiToHex (uint8_t c);
    uint32_t checkUPD (const juce::String& fileName, upd_info_t* info, fw_info_t* fw);

    //============================================================================== screens
    void updateCtrl();
    void dispHowToStart (float x, float y, int L, const juce::String& F);
    void dispHowToUpdate (float x, float y, int L, const juce::String& F, bool showHeading);

    //============================================================================== members
    juce::GlyphArrangement textArrangement;
    LangLookAndFeel* langLookAndFeel = nullptr;
    juce::ComboBox* langBox = nullptr;
    ProgressLookAndFeel* progressLookAndFeel = nullptr;
    double progress = 0.0;
    juce::ProgressBar* progressBar = nullptr;
    AlineButton* okButton = nullptr;
    AlineButton* cancelButton = nullptr;
    juce::CriticalSection statusLock;
    juce::WaitableEvent responseEvent;
    UpdaterStatus_t currentStatus = STATUS_LANGUAGE;
    int32_t pendingStatus = -1;
    int32_t deviceVersion = -1;
    double progressPercent = 0.0;
    uint32_t crcTable[256] {};
    upd_info_t updInfo {};
    fw_info_t fwInfo[maxUpdBlocks] {};
    HidCtrl* hidCtrl = nullptr;
    uint8_t responseBuffer[256] {};
    int32_t deviceType = 0;

    //============================================================================== additions
    // Members that are not part of the panel's documented state go below,
    // each area in its own block, so that the order above stays intact.

    // engine additions

    /** The progress as the transfer thread sets it; the message thread copies
        it into progress, which the bar reads. */
    ProgressRelay transferProgress { progress };

    /** Called first by the destructor: stops a running transfer thread as
        quitSequence does and waits for it to end, so that nothing it uses is
        released under it (a quit can come from the platform directly). */
    void stopTransferForShutdown();

    /** Message thread: asks a running transfer to stop (requestTransferStop)
        and waits for the thread to end.  The transfer checks the request in
        every wait (which it wakes), before every report it sends and while a
        write waits for the node, so the thread ends within moments and the
        controller receives nothing more of the update.  The wait is bounded
        (quitBoundMs from the request): a thread that has not ended by then
        is stuck in the system, and the process ends at once, saying so on
        standard error, without releasing anything the thread still uses. */
    void stopTransfer();

    /** How long a quit waits for the transfer thread, from its request. */
    static constexpr int quitBoundMs = 1000;

    /** When the pending stop was requested (message thread; 0: none). */
    double stopRequestedAtMs = 0;

    /** Makes the stop check and the write of a report one step (sendReport
        holds it across both, requestTransferStop takes it after setting the
        request, waiting a short time at most, so that a quit never waits
        long for a write that is stuck in the system). */
    std::mutex sendLock;

    /** The protocol's waits and limits.  The program always runs with these
        values; tests shorten them so that every time-out path is reached in
        seconds.  Set them only while no transfer runs. */
    struct EngineTimeouts
    {
        int probeMs = 3000;             // reports sent unasked, before the mode change
        int modeChangeAnswerMs = 10000; // answer to each mode-change send
        int modeChangeAttempts = 1000;  // mode-change sends before giving up
        int answerMs = 10000;           // start, block header and completion poll
        int firstDataAnswerMs = 180000; // first answer to a data piece
        int progressReportMs = 20000;   // each further progress report
        int pollPauseMs = 100;          // pause between completion polls
    };
    static EngineTimeouts engineTimeouts;

    /** Receives every diagnostic as its format and its formatted text.  Null
        in the program, whose diagnostics are dropped; tests install one.  It
        is called on the transfer thread. */
    using LogSink = void (*) (const char* format, const char* text);
    static LogSink logSink;

    /** Hears each wait for an answer that ran out, with the time-out it was
        given (transfer thread), so that a test can tell which wait it was.
        Null in the program. */
    using WaitSink = void (*) (int timeOutMs);
    static WaitSink waitSink;

    /** Hears every status that the status machine applies (message thread),
        with the status it replaces.  Null in the program; the diagnostic log
        and the command line install one. */
    using StatusSink = void (*) (UpdaterStatus_t from, UpdaterStatus_t to);
    static StatusSink statusSink;

    /** When set, receives the lines that the controller's re-creation writes
        to standard output, instead of standard output (the command line keeps
        its output for the user).  Called on the transfer thread. */
    using LineSink = void (*) (const char* line);
    static LineSink lineSink;

    /** Hears why Start did not start the update: another updater (of any
        user or program) is updating this controller (busy), or the controller
        could not be locked at all.  Called on the message thread.  Null in
        the window program, which shows it in a message box; the command line
        installs one. */
    using BusySink = void (*) (bool busy, const juce::String& reason);
    static BusySink busySink;

    /** The program's other hosts of the engine (the command line, the
        diagnostic files) reach it through this. */
    friend struct EngineAccess;

    /** Locks the held controller for the update (one updater per
        controller, of any user or program) and keeps every controller taken
        until the update ends locked too.  Message thread.  False, with the
        reason given to the busy sink, when another updater holds it or it
        cannot be locked. */
    bool lockControllerForUpdate();

    /** The answer the transfer thread is judging: bytes 0 and 1 of
        responseBuffer, taken when a wait on responseEvent returned signalled.
        Read and written on the transfer thread only. */
    uint8_t responseCode = 0;
    uint8_t responseValue = 0;

    /** Guards responseBuffer and responsePending: the message thread fills
        the buffer from device events and marks it pending under it (and
        signals responseEvent after leaving it), the transfer thread takes the
        mark, resets the event and takes its answer out under it (see
        takeResponse). */
    juce::CriticalSection responseLock;

    /** True while responseBuffer holds a report (or a wake) that the transfer
        thread has not taken; under responseLock. */
    bool responsePending = false;

    /** What is pending is a report (not a device event's wake); under
        responseLock. */
    bool pendingIsReport = false;

    /** A device event (the controller gone or back) came while a report was
        still pending: it must not overwrite that report (a controller that
        restarts right after its last answer would turn a complete update
        into a failure), so it wakes the transfer thread again once the
        report has been taken; under responseLock. */
    bool deviceEventFollows = false;

    /** Guards the hidCtrl pointer while the transfer thread replaces the
        controller during the mode change.  Held only for the pointer swap and
        for the message thread's short reads through the pointer, never while
        finalising, initialising or waiting for a thread. */
    juce::CriticalSection hidCtrlLock;

    /** Number of quits that quitSequence has asked for (message thread). */
    int quitRequests = 0;

    /** Mode-change answers still owed by the controller when the mode change
        succeeded (sends minus answers); the waits after it pass over that
        many 0xF6 answers.  Transfer thread only. */
    int modeChangeAnswersOwed = 0;

    /** From a mode change that succeeded until the start command's answer:
        a report of the controller's own that was already on its way (a code
        that is no answer of the protocol, and not a device event's 0) is
        passed over there.  Transfer thread only. */
    bool ownReportsOnTheirWay = false;

    /** Posts an arrival's or removal's status (message thread); never
        replaces a pending STATUS_UPDATING or final status. */
    void postDeviceStatus (UpdaterStatus_t status);

    /** Message thread: the transfer thread has posted STATUS_UPDATING (applied
        or not) and no final status has been applied. */
    bool isUpdateRunning();

    /** Message thread: STATUS_UPDATING or a final status is posted and not
        yet applied (an update has begun, or has ended, behind the screen). */
    bool updateHasBeenPosted();

    /** The update itself, between the two statuses that run posts. */
    bool runTransfer();

    void wakeTransferThread();
    bool takeResponse();
    bool blocksAreLoaded() const;
    /** False, sending nothing, once a stop has been requested. */
    bool sendReport (const uint8_t* report);
    void recreateHidCtrl();
    juce::String getDeviceName() const;
    void buildStartCommand (uint8_t* report) const;
    bool sendBlocks (uint8_t* report);
    bool pollCompletion (uint8_t* report);

    // ui additions

    /** The "no access" line under the not-recognised screen's instructions,
        when a controller is attached that this user may not open. */
    void dispNoAccess (int L, const juce::String& F);

    /** Set by the device controller's access observer (message thread, in a
        device event): the controller attached that this user may not open
        (its node, empty when there is none, and the cause), and that the
        not-recognised screen is to be rebuilt once the event is over. */
    std::string unopenableNode;
    int unopenableError = 0;
    bool accessChanged = false;

    /** Puts the visible buttons into their slots: okButton right and
        cancelButton left, or cancelButton alone on the right. */
    void placeButtons();

    /** One text box of the screen: fitted top-left into the given box,
        squeezed to 0.7 at most. */
    void addTextBox (const juce::Font& font, const juce::String& text, float x, float y, float width, float height, int maxLines);

    /** A text box from y down to the bottom of the panel, one line per 13 pixels. */
    void addTextToBottom (const juce::Font& font, const juce::String& text, float x, float y, float width);

    /** The button in the right-hand slot (the screen's primary button), or
        null while no button is shown. */
    juce::Button* primaryButton() const;

    /** Selects the language box's item at index (clamped to the list) as a
        choice in the list would; true when the selection changed. */
    bool selectLanguageItem (int index);

    /** Return or Escape that has pressed a button (0 when none): its
        auto-repeat presses nothing more.  heldKeyReleasedMs is when it was
        let go (0 while it is held down); see isAutoRepeat. */
    int heldKeyCode = 0;
    juce::uint32 heldKeyReleasedMs = 0;

    /** True for a press of the held key that belongs to its auto-repeat. */
    bool isAutoRepeat (int keyCode);

    /** Typefaces from the system's font configuration for the whole process,
        installed before the first widget is made. */
    juce::SharedResourcePointer<class SystemFonts> systemFonts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
