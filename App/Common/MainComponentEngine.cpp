/*
    The update engine of the main component: the status machine behind the
    screens and buttons, the device events, the HID update protocol with its
    waits and the mode change, and the transfer thread that carries out one
    update.

    Threads.  The message thread runs the buttons, the device events and the
    application of posted statuses.  The transfer thread (this component's own
    Thread) runs run() once per update.  They meet in:
      - responseBuffer/responseEvent: the message thread copies each input
        report into the buffer (under responseLock) and then wakes the
        transfer thread, which takes bytes 0 and 1 out of it (takeResponse)
        right after its wait returned;
      - pendingStatus, under statusLock (setUpdateStatus/handleAsyncUpdate);
      - progress, shown by the progress bar: the transfer thread sets
        transferProgress, and the message thread copies it into progress;
      - hidCtrl, see recreateHidCtrl.
*/
#include "MainComponent.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlineButton.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "Loader.h"
#include "OutsideText.h"
#include "UpdateInhibitor.h"

namespace
{
    constexpr int hidReportSize = 64;
    constexpr int dataPieceSize = hidReportSize - 2;

    // Commands (byte 0 of an output report).
    constexpr uint8_t HID_UPDATE_COM_START = 0xF0;
    constexpr uint8_t HID_UPDATE_COM_BLOCK_SEND = 0xF1;
    constexpr uint8_t HID_UPDATE_COM_PROGRESS_CHK = 0xF2;
    constexpr uint8_t HID_UPDATE_COM_DATA_SEND = 0xF3;
    constexpr uint8_t HID_UPDATE_COM_MODE_CHANGE = 0xF4;

    // Answers (byte 0 of an input report).
    constexpr uint8_t HID_UPDATE_ANS_MODE_CHANGE = 0xF6;
    constexpr uint8_t HID_UPDATE_ANS_PRGRESS_CHK = 0xF7;
    constexpr uint8_t HID_UPDATE_ANS_START = 0xF8;
    constexpr uint8_t HID_UPDATE_ANS_RCV_OK = 0xF9;
    constexpr uint8_t HID_UPDATE_ANS_REQ_NEXT = 0xFB;
    constexpr uint8_t HID_UPDATE_ANS_COMPLETE = 0xFC;
    constexpr uint8_t HID_UPDATE_ANS_DL_OK = 0xFE;

    // Values of HID_UPDATE_ANS_MODE_CHANGE.
    constexpr uint8_t modeChangeRefused = 0;
    constexpr uint8_t modeChangeDone = 1;

    constexpr uint32_t low24Bits = 0x00FFFFFF;

    struct ReleaseUpdateLockAtEnd
    {
        ReleaseUpdateLockAtEnd() = default;
        ~ReleaseUpdateLockAtEnd() { HidUtil::setUpdateLockWanted (false); }

        ReleaseUpdateLockAtEnd (const ReleaseUpdateLockAtEnd&) = delete;
        ReleaseUpdateLockAtEnd& operator= (const ReleaseUpdateLockAtEnd&) = delete;
    };

    /** Writes the low 24 bits of a value, least significant byte first. */
    void putLength24 (uint8_t* dest, uint32_t value)
    {
        dest[0] = (uint8_t) (value & 0xFF);
        dest[1] = (uint8_t) ((value >> 8) & 0xFF);
        dest[2] = (uint8_t) ((value >> 16) & 0xFF);
    }

    /** The controller re-creation is the one thing the program tells the
        outside; each line goes out at once (to the host's line sink instead,
        when one is installed). */
    template <typename Sink>
    void printLine (Sink sink, const char* line)
    {
        if (sink != nullptr)
        {
            sink (line);
            return;
        }

        std::fputs (line, stdout);
        std::fflush (stdout);
    }
}

MainComponent::EngineTimeouts MainComponent::engineTimeouts;
MainComponent::LogSink MainComponent::logSink = nullptr;
MainComponent::WaitSink MainComponent::waitSink = nullptr;
MainComponent::StatusSink MainComponent::statusSink = nullptr;
MainComponent::LineSink MainComponent::lineSink = nullptr;
MainComponent::BusySink MainComponent::busySink = nullptr;

//==============================================================================
// Status machine

void MainComponent::setUpdateStatus (UpdaterStatus_t status)
{
    const juce::ScopedLock sl (statusLock);
    pendingStatus = status;
    triggerAsyncUpdate();
}

void MainComponent::setUpdateStatus (bool succeeded)
{
    setUpdateStatus (succeeded ? STATUS_COMPLETE : STATUS_ERROR);
}

void MainComponent::postDeviceStatus (UpdaterStatus_t status)
{
    // An arrival or removal is posted by the message thread; the transfer
    // thread's STATUS_UPDATING or its final status, posted and not yet
    // applied, outranks it (it would otherwise be replaced, last post wins,
    // and the update would run on a screen that never learnt of it).
    const juce::ScopedLock sl (statusLock);

    if (pendingStatus == STATUS_UPDATING || pendingStatus == STATUS_COMPLETE || pendingStatus == STATUS_ERROR)
        return;

    pendingStatus = status;
    triggerAsyncUpdate();
}

bool MainComponent::isUpdateRunning()
{
    // From the moment the transfer thread has posted STATUS_UPDATING, also
    // before the message thread has applied it.
    if (currentStatus == STATUS_UPDATING)
        return true;

    const juce::ScopedLock sl (statusLock);
    return pendingStatus == STATUS_UPDATING;
}

void MainComponent::handleAsyncUpdate()
{
    // The first screen stays until OK is pressed; what was posted meanwhile
    // is dropped.
    if (currentStatus <= STATUS_LANGUAGE)
        return;

    const juce::ScopedLock sl (statusLock);
    const bool accessLineChanged = std::exchange (accessChanged, false);

    if (pendingStatus == -1)
    {
        // Only the "no access" line has changed.
        if (accessLineChanged && currentStatus == STATUS_NOT_CONNECTED)
            updateCtrl();

        return;
    }

    updateSequence ((UpdaterStatus_t) pendingStatus);
    pendingStatus = -1;
}

void MainComponent::updateSequence (UpdaterStatus_t status)
{
    // Without a usable update file the status leaves the first screen once
    // and then stays.
    if (currentStatus != STATUS_LANGUAGE && deviceType == 0)
        return;

    if (currentStatus == STATUS_COMPLETE || currentStatus == STATUS_ERROR)
        return;

    const auto previous = currentStatus;
    currentStatus = status;

    if (auto sink = statusSink)
        sink (previous, status);

    updateCtrl();
}

void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == nullptr)
        return;

    if (button == okButton)
    {
        if (currentStatus == STATUS_LANGUAGE)
        {
            int state = 0;
            int version = -1;

            {
                const juce::ScopedLock sl (hidCtrlLock);

                if (hidCtrl != nullptr)
                {
                    state = hidCtrl->getState();
                    if (state != 0)
                        version = hidCtrl->getVersion();
                }
            }

            deviceVersion = version;
            updateSequence (state != 0 ? STATUS_READY : STATUS_NOT_CONNECTED);
        }
        else if (currentStatus == STATUS_READY && deviceType != 0)
        {
            // A second press before STATUS_UPDATING has been applied does
            // nothing at all: the report the probe may be waiting for stays
            // where it is.  So does a press after an update that ended before
            // its final status was applied.
            if (isThreadRunning() || updateHasBeenPosted())
                return;

            // One updater per controller: another one's update goes on
            // undisturbed, and this screen stays.
            if (! lockControllerForUpdate())
                return;

            {
                const juce::ScopedLock sl (responseLock);
                responsePending = false;
                deviceEventFollows = false;
            }

            responseEvent.reset();

            // Without a transfer thread there is no update: the lock goes
            // back, and the run ends as a failed update would.
            if (! startThread())
            {
                HidUtil::setUpdateLockWanted (false);
                LogPrintf ("ERROR: the transfer thread cannot be started.\n");
                setUpdateStatus (false);
            }
        }
        else
        {
            quitSequence();
        }
    }
    else if (button == cancelButton)
    {
        quitSequence();
    }
}

bool MainComponent::lockControllerForUpdate()
{
    // No transfer thread runs here, and only that thread replaces hidCtrl:
    // the pointer is read under its lock and used without it, so that the
    // device layer's event lock is never taken inside hidCtrlLock (device
    // events take the two the other way round).
    HidCtrl* ctrl = nullptr;

    {
        const juce::ScopedLock sl (hidCtrlLock);
        ctrl = hidCtrl;
    }

    std::string holder;
    auto result = hidlayer::UpdateLock::absent;
    HidUtil::setUpdateLockWanted (true);

    if (ctrl != nullptr)
        result = ctrl->lockForUpdate (holder);

    // With no controller held (it went between the ready screen and Start)
    // the update runs as it always has and fails by its waits; a controller
    // that the monitor takes meanwhile is locked as it is taken.
    if (result == hidlayer::UpdateLock::held || result == hidlayer::UpdateLock::absent)
        return true;

    HidUtil::setUpdateLockWanted (false);

    const auto reason = result == hidlayer::UpdateLock::busy
                            ? "another updater is updating this controller" + (holder.empty() ? juce::String() : " (" + OutsideText::toString (holder) + ")")
                            : "the controller cannot be locked for the update: " + OutsideText::toString (holder);

    LogPrintf ("%s\n", reason.toRawUTF8());

    if (auto sink = busySink)
    {
        sink (result == hidlayer::UpdateLock::busy, reason);
        return false;
    }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (getDeviceName())
                                      .withMessage ("The " + getDeviceName() + " cannot be updated now: " + reason
                                                    + ". Wait until that update has finished, then press Start again.")
                                      .withButton ("OK"),
                                  nullptr);
    return false;
}

void MainComponent::quitSequence()
{
    stopTransfer();

    ++quitRequests;

    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainComponent::stopTransferForShutdown()
{
    // The platform's Quit (and a quit signal) deletes the window without
    // passing through quitSequence; the transfer is stopped the same way.
    stopTransfer();
}

bool MainComponent::updateHasBeenPosted()
{
    const juce::ScopedLock sl (statusLock);
    return pendingStatus == STATUS_UPDATING || pendingStatus == STATUS_COMPLETE || pendingStatus == STATUS_ERROR;
}

void MainComponent::requestTransferStop()
{
    if (! isThreadRunning())
        return;

    if (! threadShouldExit())
        stopRequestedAtMs = juce::Time::getMillisecondCounterHiRes();

    // The request comes first, so that the wake below is read as a stop and
    // not as an answer.  A write that waits for room on the node gives up as
    // soon as it sees the request; one under way is waited for (briefly), so
    // that from here on no report leaves.  A write stuck in the system is
    // the one report already on its way: the quit goes on without it.
    signalThreadShouldExit();

    const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + quitBoundMs / 4;
    bool writeOver = sendLock.try_lock();

    while (! writeOver && juce::Time::getMillisecondCounterHiRes() < giveUpAt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        writeOver = sendLock.try_lock();
    }

    if (writeOver)
        sendLock.unlock();

    wakeTransferThread();
    notify(); // the pause between completion polls
}

void MainComponent::stopTransfer()
{
    // The thread leaves at its next check, which every wait makes as soon as
    // it wakes; it never waits for the message thread.  The request stays
    // set until the next start.
    requestTransferStop();

    if (! isThreadRunning())
    {
        stopThread (-1);
        return;
    }

    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - stopRequestedAtMs;
    const auto left = juce::jmax (0, (int) std::ceil (quitBoundMs - elapsed));

    if (waitForThreadToExit (left))
        return;

    // Stuck in the system (a write that the node does not take and that
    // cannot be interrupted): nothing the thread uses may be released under
    // it, so the process ends here, as it is.
    auto* app = juce::JUCEApplicationBase::getInstance();
    std::fprintf (stderr, "%s: the update's transfer did not end within %d ms of the quit (a write to the controller is stuck); ending at once\n", app != nullptr ? app->getApplicationName().toRawUTF8() : "vrq-update", quitBoundMs);
    std::fflush (stderr);
    std::fflush (stdout);
    std::_Exit (1);
}

void MainComponent::wakeTransferThread()
{
    {
        const juce::ScopedLock sl (responseLock);

        // A report not yet taken is never overwritten: the wake follows it.
        if (responsePending && pendingIsReport)
        {
            deviceEventFollows = true;
        }
        else
        {
            std::memset (responseBuffer, 0, sizeof (responseBuffer));
            responsePending = true;
            pendingIsReport = false;
        }
    }

    // Signalled after the lock is left, see takeResponse.
    responseEvent.signal();
}

//==============================================================================
// Device events (message thread)

void MainComponent::removalCallBack()
{
    deviceVersion = -1;

    if (isUpdateRunning())
        wakeTransferThread();
    else
        postDeviceStatus (STATUS_NOT_CONNECTED);
}

void MainComponent::matchingCallBack()
{
    {
        const juce::ScopedLock sl (hidCtrlLock);

        // Null only in the instant of the controller's replacement.
        deviceVersion = hidCtrl != nullptr ? hidCtrl->getVersion() : -1;
    }

    if (isUpdateRunning())
        wakeTransferThread();
    else
        postDeviceStatus (STATUS_READY);
}

void MainComponent::inputCallBack()
{
    bool wake = false;
    const bool updating = isUpdateRunning();

    {
        const juce::ScopedLock sl (hidCtrlLock);

        if (hidCtrl == nullptr)
            return;

        const auto* data = hidCtrl->getData();
        auto length = (size_t) hidCtrl->getLength();
        length = juce::jmin (length, sizeof (responseBuffer));

        if (data == nullptr || length == 0)
            return;

        // The bytes after the report keep their values.  The copy and the
        // mark go together under responseLock, see takeResponse.
        const juce::ScopedLock rl (responseLock);
        std::memcpy (responseBuffer, data, length);

        if (updating)
        {
            responsePending = true;
            pendingIsReport = true;
            wake = true;
        }
    }

    // Signalled with no lock held: the transfer thread, woken, takes
    // responseLock at once and must not find it still held here.
    if (wake)
        responseEvent.signal();
}

//==============================================================================
// Update protocol (transfer thread)

void MainComponent::LogPrintf (const char* format, ...)
{
    // The program keeps no log: diagnostics are made and dropped, unless a
    // test has installed a sink.
    auto sink = logSink;

    if (sink == nullptr || format == nullptr)
        return;

    char text[1024];
    va_list args;
    va_start (args, format);
    std::vsnprintf (text, sizeof (text), format, args);
    va_end (args);

    sink (format, text);
}

/*  Called right after a wait on responseEvent returned signalled.  The
    message thread copies a report and marks it pending under responseLock,
    and signals after leaving the lock; here the mark is taken, the event
    reset and the answer read under the same lock.  A report that comes in
    meanwhile either replaces the answer before it is read (its mark is taken
    with it, and a signal of it that comes later finds nothing pending) or
    lands after it (and stays pending, with its signal, for the next wait).
    So a burst of reports (progress reports followed by the answer) never
    makes a report count twice.  Returns false for such a leftover signal. */
bool MainComponent::takeResponse()
{
    const juce::ScopedLock sl (responseLock);

    if (! responsePending)
        return false;

    responsePending = false;
    responseEvent.reset();
    responseCode = responseBuffer[0];
    responseValue = responseBuffer[1];

    // A device event that came while this report was pending wakes the
    // next wait.
    if (std::exchange (deviceEventFollows, false))
    {
        std::memset (responseBuffer, 0, sizeof (responseBuffer));
        responsePending = true;
        pendingIsReport = false;
        responseEvent.signal();
    }

    return true;
}

/** A wait that ran out: heard by the sink (if any), then a time-out. */
static int waitRanOut (void (*sink) (int), int timeOutMs)
{
    if (sink != nullptr)
        sink (timeOutMs);

    return -1;
}

int MainComponent::recieveResponse (int timeOutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeOutMs;
    int waitMs = timeOutMs;

    for (;;)
    {
        // A stop request wakes every wait and ends it as a time-out; one
        // made before the wait began ends it at once.
        if (threadShouldExit())
            return -1;

        const bool signalled = responseEvent.wait (waitMs);

        if (threadShouldExit())
            return -1;

        if (! signalled)
            return waitRanOut (waitSink, timeOutMs);

        if (takeResponse())
        {
            // The answer to a mode-change command sent while the controller
            // already had an answer or a report of its own on the way: the
            // mode change is over, so it is passed over and the wait goes on
            // for this command's answer, within the same time.
            if (responseCode == HID_UPDATE_ANS_MODE_CHANGE && modeChangeAnswersOwed > 0)
            {
                --modeChangeAnswersOwed;
                LogPrintf ("passed over HID_UPDATE_ANS_MODE_CHANGE(0x%x, %d), the answer to an earlier mode change send. @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
            }
            // A report of the controller's own that left it just as it
            // switched (its normal firmware still had it queued): no answer
            // to anything, so passed over in the same way.
            else if (ownReportsOnTheirWay && responseCode != 0
                     && (responseCode < HID_UPDATE_ANS_MODE_CHANGE || responseCode > HID_UPDATE_ANS_DL_OK))
            {
                LogPrintf ("passed over a report of the controller's own (0x%x), sent as it changed to Update mode. @%d\n", (unsigned int) responseCode, __LINE__);
            }
            else
            {
                return 0;
            }
        }

        // A signal whose report was taken with an earlier one, or a passed
        // over answer: wait on for the rest of the time (a wait without
        // limit stays without limit).
        if (timeOutMs < 0)
            continue;

        waitMs = (int) std::ceil (end - juce::Time::getMillisecondCounterHiRes());

        if (waitMs <= 0)
            return waitRanOut (waitSink, timeOutMs);
    }
}

bool MainComponent::isAutoUpdateModeSupported()
{
    // A report within the probe time means the controller runs its normal
    // firmware and must be asked to switch; silence means it is in its
    // update mode already.
    return recieveResponse (engineTimeouts.probeMs) == 0;
}

bool MainComponent::sendReport (const uint8_t* report)
{
    // Once a stop has been requested nothing more goes to the controller:
    // the check and the write are one step under sendLock, which the stop
    // request takes after setting the request.
    const std::lock_guard<std::mutex> sl (sendLock);

    if (threadShouldExit())
        return false;

    // Only this thread replaces hidCtrl, so it reads the pointer without the
    // lock.  A report that cannot be sent draws no answer; the wait decides.
    uint8_t buffer[hidReportSize];
    std::memcpy (buffer, report, sizeof (buffer));

    if (hidCtrl != nullptr)
        hidCtrl->setData (buffer, (unsigned int) hidReportSize);

    return true;
}

juce::String MainComponent::getDeviceName() const
{
    return TxtLoader::getInstance()->getString (deviceType + 1);
}

/*  The controller object is replaced on the transfer thread while the message
    thread may read hidCtrl in its device events and button handler.

    The device layer delivers the new monitor's events on the message thread
    and runs no event of a monitor once its finalize has returned.  The
    message thread only reads through hidCtrl with hidCtrlLock held; this
    thread holds the lock only to change the pointer.  So:
      - finalize runs with the old object still published and alive (an event
        of it that is being delivered right now may still read it), without
        the lock, since finalize may have to wait for such an event;
      - the pointer is cleared under the lock, after which nobody can reach
        the old object, and the object is deleted;
      - the new object is published under the lock and initialised without
        it, so an event that the new monitor delivers early finds it.
    Neither thread ever waits for the other while holding the lock. */
void MainComponent::recreateHidCtrl()
{
    HidCtrl* old = hidCtrl;

    if (old != nullptr)
        old->finalize();
    printLine (lineSink, "hid finalize.\n");

    {
        const juce::ScopedLock sl (hidCtrlLock);
        hidCtrl = nullptr;
    }
    delete old;
    printLine (lineSink, "delete hid.\n");

    auto* fresh = new HidCtrl();
    {
        const juce::ScopedLock sl (hidCtrlLock);
        hidCtrl = fresh;
    }
    printLine (lineSink, "new hid.\n");

    fresh->initialize (this, deviceType);
    printLine (lineSink, "hid initialize.\n");
}

int MainComponent::sendUpdateMode()
{
    const bool heard = isAutoUpdateModeSupported();

    // A quit during the probe must not be read as a report: it never
    // switches the controller.
    if (threadShouldExit())
        return -1;

    if (! heard)
    {
        LogPrintf ("%s has been already Update mode.\n", getDeviceName().toRawUTF8());
        return 0;
    }

    uint8_t report[hidReportSize] {};
    report[0] = HID_UPDATE_COM_MODE_CHANGE;

    // Every send is answered by a controller that hears it, also the sends
    // that a report of the controller's own (or a device event) made: the
    // answers still owed when the mode change ends are passed over later.
    int sends = 0;
    int answers = 0;

    for (int attempt = 0; attempt < engineTimeouts.modeChangeAttempts; ++attempt)
    {
        if (! sendReport (report))
            return -1;

        ++sends;
        LogPrintf ("send HID_UPDATE_COM_MODE_CHANGE to request for update. @%d\n", __LINE__);

        if (recieveResponse (engineTimeouts.modeChangeAnswerMs) != 0)
        {
            if (threadShouldExit())
                return -1;

            // No answer: start over with a fresh controller object and ask
            // once more.
            recreateHidCtrl();

            if (! sendReport (report))
                return -1;

            ++sends;
            printLine (lineSink, "hid setData.\n");

            if (recieveResponse (engineTimeouts.modeChangeAnswerMs) != 0)
            {
                if (threadShouldExit())
                    return -1;

                LogPrintf ("ERROR: timeout error\n");
                return -1;
            }
        }

        if (responseCode == HID_UPDATE_ANS_MODE_CHANGE)
        {
            ++answers;

            if (responseValue == modeChangeDone)
            {
                LogPrintf ("succeeded to change to Update mode.\n");
                modeChangeAnswersOwed = sends - answers;
                ownReportsOnTheirWay = true;
                return 0;
            }

            if (responseValue != modeChangeRefused)
            {
                LogPrintf ("failed to change to Update mode by unexpected response(0x%0x).\n", (unsigned int) responseValue);
                return -1;
            }

            LogPrintf ("failed to change to Update mode.\n");
        }
        else
        {
            LogPrintf ("unexpected response(0x%0x).\n", (unsigned int) responseCode);
        }
    }

    LogPrintf ("ERROR: retry error\n");
    return -1;
}

int MainComponent::recieveProgress()
{
    while (responseCode == HID_UPDATE_ANS_PRGRESS_CHK)
    {
        if (progressPercent != (double) responseValue)
            LogPrintf ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);

        progressPercent = responseValue;
        transferProgress.set (progressPercent / 100.0);

        if (recieveResponse (engineTimeouts.progressReportMs) != 0)
        {
            if (threadShouldExit())
                return -1;

            LogPrintf ("ERROR: no response from %s. @%d\n", getDeviceName().toRawUTF8(), __LINE__);
            return -1;
        }
    }

    return 0;
}

//==============================================================================
// Transfer thread

bool MainComponent::blocksAreLoaded() const
{
    const auto blockCount = juce::jmin ((int) updInfo.blockCount, maxUpdBlocks);

    for (int k = 0; k < blockCount; ++k)
        if (fwInfo[k].isUpdate && fwInfo[k].length != 0 && fwInfo[k].data == nullptr)
            return false;

    return true;
}

void MainComponent::buildStartCommand (uint8_t* report) const
{
    std::memset (report, 0, hidReportSize);

    const auto blockCount = juce::jmin ((int) updInfo.blockCount, maxUpdBlocks);
    const auto version = (uint32_t) updInfo.version;

    uint32_t sentLength = 0;
    for (int k = 0; k < blockCount; ++k)
        if (fwInfo[k].isUpdate)
            sentLength += fwInfo[k].length;

    report[0] = HID_UPDATE_COM_START;
    report[1] = 0;
    report[2] = (uint8_t) ((version >> 4) & 0xFF);
    report[3] = (uint8_t) ((version & 0x0F) << 4);
    putLength24 (report + 4, updInfo.totalLength & low24Bits);
    putLength24 (report + 7, sentLength & low24Bits);

    for (int k = 0; k < blockCount; ++k)
    {
        auto* entry = report + 10 + 3 * k;
        entry[0] = (uint8_t) ((k + 1) | (fwInfo[k].isUpdate ? 0x80 : 0x00));
        entry[1] = (uint8_t) (fwInfo[k].crc16 & 0xFF);
        entry[2] = (uint8_t) ((fwInfo[k].crc16 >> 8) & 0xFF);
    }
}

bool MainComponent::sendBlocks (uint8_t* report)
{
    const auto blockCount = juce::jmin ((int) updInfo.blockCount, maxUpdBlocks);
    const auto deviceName = getDeviceName();

    for (int k = 0; k < blockCount; ++k)
    {
        const auto& block = fwInfo[k];
        const auto blockNumber = (uint8_t) (k + 1);

        if (! block.isUpdate)
        {
            LogPrintf ("Skip to update %d.\n", k);
            continue;
        }

        // Block header.
        std::memset (report, 0, hidReportSize);
        report[0] = HID_UPDATE_COM_BLOCK_SEND;
        report[1] = blockNumber;
        putLength24 (report + 2, block.length & low24Bits);

        if (! sendReport (report))
            return false;

        LogPrintf ("send HID_UPDATE_COM_BLOCK_SEND. @%d\n", __LINE__);

        if (recieveResponse (engineTimeouts.answerMs) != 0)
        {
            if (threadShouldExit())
                return false;

            LogPrintf ("ERROR: no response from %s. @%d\n", deviceName.toRawUTF8(), __LINE__);
            return false;
        }

        if (responseCode != HID_UPDATE_ANS_RCV_OK)
        {
            LogPrintf ("ERROR: unexpected response(0x%x). @%d\n", (unsigned int) responseCode, __LINE__);
            return false;
        }

        // Data, in 62-byte pieces; the last one is padded with zeros.
        report[0] = HID_UPDATE_COM_DATA_SEND;
        report[1] = blockNumber;

        const uint32_t pieces = (block.length + (uint32_t) dataPieceSize - 1) / (uint32_t) dataPieceSize;

        for (uint32_t j = 0; j < pieces; ++j)
        {
            const auto offset = j * (uint32_t) dataPieceSize;
            const auto count = juce::jmin ((uint32_t) dataPieceSize, block.length - offset);
            const bool isLastPiece = (j + 1 == pieces);

            std::memset (report + 2, 0, (size_t) dataPieceSize);
            std::memcpy (report + 2, block.data + offset, (size_t) count);

            if (! sendReport (report))
                return false;

            LogPrintf ("send HID_UPDATE_COM_DATA_SEND. @%d\n", __LINE__);

            if (recieveResponse (engineTimeouts.firstDataAnswerMs) != 0)
            {
                if (threadShouldExit())
                    return false;

                LogPrintf ("ERROR: no response from %s. @%d\n", deviceName.toRawUTF8(), __LINE__);
                return false;
            }

            if (recieveProgress() != 0)
                return false;

            if (isLastPiece)
            {
                if (responseCode == HID_UPDATE_ANS_DL_OK)
                {
                    LogPrintf ("HID_UPDATE_ANS_DL_OK(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
                    progressPercent = responseValue;
                }
                else if (responseCode == HID_UPDATE_ANS_REQ_NEXT)
                {
                    progressPercent = responseValue;
                    LogPrintf ("HID_UPDATE_ANS_REQ_NEXT(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
                }
                else
                {
                    LogPrintf ("ERROR: unexpected response(0x%x). @%d\n", (unsigned int) responseCode, __LINE__);
                    return false;
                }
            }
            else
            {
                if (responseCode == HID_UPDATE_ANS_RCV_OK)
                {
                    LogPrintf ("HID_UPDATE_ANS_RCV_OK(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
                    progressPercent = responseValue;
                }
                else
                {
                    LogPrintf ("ERROR: unexpected response(0x%x). @%d\n", (unsigned int) responseCode, __LINE__);
                    return false;
                }
            }

            transferProgress.set (progressPercent / 100.0);
        }
    }

    return true;
}

bool MainComponent::pollCompletion (uint8_t* report)
{
    std::memset (report, 0, hidReportSize);
    report[0] = HID_UPDATE_COM_PROGRESS_CHK;

    bool done = false;

    while (! done)
    {
        if (! sendReport (report))
            return false;

        LogPrintf ("send HID_UPDATE_COM_PROGRESS_CHK. @%d\n", __LINE__);

        if (recieveResponse (engineTimeouts.answerMs) != 0)
        {
            if (threadShouldExit())
                return false;

            LogPrintf ("ERROR: no response from %s. @%d\n", getDeviceName().toRawUTF8(), __LINE__);
            return false;
        }

        if (responseCode == HID_UPDATE_ANS_COMPLETE)
        {
            transferProgress.set (responseValue / 100.0);
            LogPrintf ("HID_UPDATE_ANS_COMPLETE(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
            done = true;
        }
        else if (responseCode == HID_UPDATE_ANS_PRGRESS_CHK)
        {
            transferProgress.set (responseValue / 100.0);
            LogPrintf ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n", (unsigned int) responseCode, (int) responseValue, __LINE__);
        }
        else
        {
            LogPrintf ("ERROR: unexpected response(0x%x). @%d\n", (unsigned int) responseCode, __LINE__);
            return false;
        }

        // Also after the last answer.  A stop request cuts the pause short.
        wait (engineTimeouts.pollPauseMs);

        if (! done && threadShouldExit())
            return false;
    }

    return true;
}

/*  The one place where an update begins and ends: everything that must
    hold for exactly the length of an update goes around runTransfer here. */
void MainComponent::run()
{
    // However the update ends, the controller's update lock is given back
    // when it is over.
    const ReleaseUpdateLockAtEnd releaseUpdateLock;

    // Shutdown, sleep and (for the window) logout wait while the transfer
    // runs; released however it ends.  Without it the update runs all the
    // same: every run ends with a final status.
    std::optional<UpdateInhibitor> inhibitor;

    try
    {
        inhibitor.emplace();
    }
    catch (const std::exception& e)
    {
        LogPrintf ("inhibitor: not taken: %s\n", e.what());
    }

    setUpdateStatus (STATUS_UPDATING);
    transferProgress.set (0.0);

    bool succeeded = false;

    try
    {
        succeeded = runTransfer();
    }
    catch (const std::exception& e)
    {
        LogPrintf ("ERROR: the transfer ended on %s.\n", e.what());
        succeeded = false;
    }

    if (threadShouldExit())
        LogPrintf ("stopped: the program is quitting.\n");

    setUpdateStatus (succeeded);
}

bool MainComponent::runTransfer()
{
    uint8_t report[hidReportSize] {};
    modeChangeAnswersOwed = 0;
    ownReportsOnTheirWay = false;

    // A table whose sent blocks lack their data is never sent either, nor
    // one whose lengths the start command could not carry whole.
    if (updInfo.totalLength == 0 || updInfo.totalLength > updfile::maxDataLength || ! blocksAreLoaded())
        return false;

    if (sendUpdateMode() != 0)
        return false;

    buildStartCommand (report);

    if (! sendReport (report))
        return false;

    LogPrintf ("send HID_UPDATE_COM_START. @%d\n", __LINE__);

    const bool started = recieveResponse (engineTimeouts.answerMs) == 0 && responseCode == HID_UPDATE_ANS_START;
    ownReportsOnTheirWay = false;

    if (! started)
        return false;

    // A failure inside the blocks still goes through the completion polls;
    // a quit does not.
    bool succeeded = sendBlocks (report);

    if (threadShouldExit())
        return false;

    if (! pollCompletion (report))
        succeeded = false;

    return succeeded;
}
