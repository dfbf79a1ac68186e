/*
 * Simulates a controller on the HID bus whose firmware-update protocol the tests drive. A worker
 * thread polls the device end of the report node and an eventfd: each output report is logged,
 * checked against the scripted faults and answered by queuing send actions on a timeline. Answers
 * are paced through lastAnswerDue, and unplug and plug actions are placed on the same timeline.
 * Every field of Impl is guarded by one mutex, which both the thread and the public methods take;
 * a method that changes timing writes the eventfd so the thread recomputes its poll timeout.
 */
#include "VirtualController.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{
    using Clock = std::chrono::steady_clock;

    // onStart reads at most this many three-byte block entries from byte 10 on, so the last entry
    // ends at byte 57.
    constexpr int maxBlocks = 16;
    // Longest poll wait when nothing is scheduled, so the loop still rechecks its state once a
    // second.
    constexpr int idlePollMs = 1000;
}

struct VirtualController::Impl
{
    // A deferred step run by the thread once its due time has passed; actions run in order of due
    // time, and ties run in the order they were scheduled.
    struct Action
    {
        enum class Kind
        {
            send,
            unplug,
            plug
        };

        Clock::time_point due;
        // Tie-breaker given by schedule(): an answer queued before another with the same due time
        // is sent first.
        uint64_t order = 0;
        Kind kind = Kind::send;
        std::vector<uint8_t> bytes;
        uint16_t productId = 0; // plug: 0 = the identity's
    };

    std::unique_ptr<Transport> transport;

    // Guards every field of Impl, including the log, the timeline and the descriptors.
    mutable std::mutex lock;
    // Notified on every record, of any kind; waitForReceived filters with its own predicate.
    mutable std::condition_variable received;

    Behaviour behaviour;
    Identity identity;
    Mode mode = Mode::normal;
    bool silent = false;
    bool ignoringCommands = false; // Fault::Kind::ignoreCommands has fired

    int deviceId = 0;
    int deviceFd = -1;
    std::vector<int> retiredFds; // shut down, closed by the thread once it no longer polls them
    // Eventfd written by wake() to cut the thread's poll short; the thread drains it after each
    // poll.
    int wakeFd = -1;
    bool stopping = false;
    std::thread thread;
    // Set on every pass of the loop. Until the thread first runs it is a default id, so schedule()
    // from any caller then always wakes.
    std::thread::id loopThread; // the thread running run(), once it runs

    const Clock::time_point startTime = Clock::now();
    std::vector<Record> log;

    std::map<uint8_t, int> commandCounts;
    int commandTotal = 0;
    int refusalsSent = 0;
    int completionPollsAnswered = 0;
    // Second byte of each report the controller sends unprompted; as a uint8_t it wraps from 255
    // to 0.
    uint8_t ownReportCounter = 0;
    Clock::time_point nextOwnReport = Clock::now();
    std::minstd_rand random { std::random_device {}() };

    StartInfo start;
    // Keyed by block number (entry & 0x7F), so a number listed twice keeps only the later entry.
    std::map<int, Block> blocks;
    // Sum of the data held by all blocks; a resent header subtracts its block's old data.
    uint32_t bytesReceived = 0;
    bool anyPieceReceived = false;
    int lastPercent = 0;

    std::vector<Action> timeline;
    uint64_t nextOrder = 0;
    // Pacing point: each answer is due answerDelayMs after this time, and erase time pushes it
    // back too.
    Clock::time_point lastAnswerDue = Clock::now();

    //==============================================================================
    double msSinceStart() const
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - startTime).count();
    }

    // Stamps the entry with milliseconds since construction and wakes every waitForReceived
    // caller.
    void record (Record::Kind kind, std::vector<uint8_t> bytes, uint8_t reportId = 0)
    {
        Record r;
        r.kind = kind;
        r.reportId = reportId;
        r.bytes = std::move (bytes);
        r.timeMs = msSinceStart();
        log.push_back (std::move (r));
        received.notify_all();
    }

    // Adds 1 to the eventfd counter; the result is ignored because one pending count is enough to
    // wake the poll.
    void wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }

    void schedule (Action action)
    {
        action.order = nextOrder++;
        timeline.push_back (std::move (action));

        // The controller's own thread runs what is due before it polls
        // again: only another thread needs to wake it (a write and a read
        // less for every answer).
        if (std::this_thread::get_id() != loopThread)
            wake();
    }

    //============================================================================== plugging
    bool doPlug (uint16_t productId)
    {
        if (deviceId != 0)
            return true;

        int fd = -1;
        const int id = transport->plug (identity, productId != 0 ? productId : identity.productId, fd);

        if (id == 0)
            return false;

        deviceId = id;
        deviceFd = fd;
        lastAnswerDue = Clock::now();
        nextOwnReport = Clock::now() + ownReportInterval();
        record (Record::Kind::plugged, {});
        wake();
        return true;
    }

    // The device end is only listed for closing, since the thread may still be polling it. Queued
    // plug and unplug actions survive, so a scheduled replug still happens.
    void doUnplug()
    {
        if (deviceId == 0)
            return;

        // The host sees the hang-up at once; the descriptor itself is closed
        // by the thread, which may be polling it right now.
        transport->unplug (deviceId, deviceFd);
        retiredFds.push_back (deviceFd);
        deviceFd = -1;
        deviceId = 0;

        // Answers not yet sent are lost with the device.
        timeline.erase (std::remove_if (timeline.begin(), timeline.end(), [] (const Action& a) { return a.kind == Action::Kind::send; }),
                        timeline.end());

        record (Record::Kind::unplugged, {});
        wake();
    }

    //============================================================================== sending
    std::chrono::milliseconds ownReportInterval()
    {
        const int low = std::max (0, behaviour.ownReportIntervalMs);
        const int high = behaviour.ownReportIntervalMaxMs;

        if (high <= low)
            return std::chrono::milliseconds (low);

        return std::chrono::milliseconds (std::uniform_int_distribution<int> (low, high) (random));
    }

    /** One report of its own (two with ownReportsInPairs), at once. */
    void sendOwnReport()
    {
        for (int i = behaviour.ownReportsInPairs ? 2 : 1; i > 0; --i)
            sendNow (makeReport (behaviour.ownReportCode, ownReportCounter++));
    }

    /** One report of its own (two with ownReportsInPairs), in line with the
        answers (after those already due). */
    void queueOwnReport()
    {
        for (int i = behaviour.ownReportsInPairs ? 2 : 1; i > 0; --i)
        {
            Action action;
            action.due = std::max (Clock::now(), lastAnswerDue);
            action.kind = Action::Kind::send;
            action.bytes = makeReport (behaviour.ownReportCode, ownReportCounter++);
            schedule (std::move (action));
        }
    }

    // Fails when unplugged, silent or when the transport refuses the report; only reports actually
    // sent are logged.
    bool sendNow (const std::vector<uint8_t>& report)
    {
        if (deviceFd < 0 || silent)
            return false;

        if (! transport->send (deviceFd, report))
            return false;

        record (Record::Kind::sent, report);
        return true;
    }

    // A full-size report: the code in byte 0, the value in byte 1, all other bytes zero.
    static std::vector<uint8_t> makeReport (uint8_t code, uint8_t value)
    {
        std::vector<uint8_t> report ((size_t) reportSize, 0);
        report[0] = code;
        report[1] = value;
        return report;
    }

    /** Paced: each answer is due answerDelayMs after the previous one. */
    Clock::time_point answer (uint8_t code, uint8_t value)
    {
        const auto now = Clock::now();
        const auto due = std::max (now, lastAnswerDue) + std::chrono::milliseconds (std::max (0, behaviour.answerDelayMs));
        lastAnswerDue = due;

        Action action;
        action.due = due;
        action.kind = Action::Kind::send;
        action.bytes = makeReport (code, value);
        schedule (std::move (action));
        return due;
    }

    // A negative replugAfterMs means no replug. The plug is scheduled after the unplug, so with a
    // delay of 0 the order still runs the unplug first.
    void scheduleUnplug (Clock::time_point when, int replugAfterMs, uint16_t productId)
    {
        Action unplug;
        unplug.due = when;
        unplug.kind = Action::Kind::unplug;
        schedule (std::move (unplug));

        if (replugAfterMs >= 0)
        {
            Action plug;
            plug.due = when + std::chrono::milliseconds (replugAfterMs);
            plug.kind = Action::Kind::plug;
            plug.productId = productId;
            schedule (std::move (plug));
        }
    }

    //============================================================================== protocol
    int percentReceived() const
    {
        if (start.sendLength == 0)
            return 100;

        return (int) std::min<uint64_t> (100, (uint64_t) bytesReceived * 100 / start.sendLength);
    }

    // Blocks not flagged as update are ignored. After a start that lists no update blocks, the
    // firmware counts as complete.
    bool firmwareComplete() const
    {
        if (! start.received)
            return false;

        for (auto& [number, block] : blocks)
            if (block.isUpdate && ! (block.complete && block.crcOk))
                return false;

        return true;
    }

    // The CRC of an empty block is 0, so a zero-length block passes only when its listed CRC is 0.
    void finishBlock (Block& block)
    {
        block.complete = true;
        block.crcOk = crc16 (block.data.data(), block.data.size()) == block.crc16;
    }

    // A new start discards every block and all progress. It does not reset the command counts or
    // refusalsSent.
    void onStart (const std::vector<uint8_t>& r)
    {
        start = {};
        blocks.clear();
        bytesReceived = 0;
        anyPieceReceived = false;
        lastPercent = 0;
        completionPollsAnswered = 0;

        start.received = true;
        // Twelve bits: all of byte 2, then the high nibble of byte 3; 0x12 and 0x3F give 0x123.
        start.version = (r[2] << 4) | (r[3] >> 4);
        // 24-bit little-endian lengths in bytes 4–6 and 7–9.
        start.totalLength = (uint32_t) r[4] | ((uint32_t) r[5] << 8) | ((uint32_t) r[6] << 16);
        start.sendLength = (uint32_t) r[7] | ((uint32_t) r[8] << 8) | ((uint32_t) r[9] << 16);

        for (int k = 0; k < maxBlocks; ++k)
        {
            // Each entry is three bytes: the block number with bit 7 as the update flag, then the
            // listed CRC, low byte first.
            const auto entry = r[(size_t) (10 + 3 * k)];

            // A zero entry ends the list before maxBlocks is reached.
            if (entry == 0)
                break;

            Block block;
            block.number = entry & 0x7F;
            block.listed = true;
            block.isUpdate = (entry & 0x80) != 0;
            block.crc16 = (uint16_t) (r[(size_t) (11 + 3 * k)] | (r[(size_t) (12 + 3 * k)] << 8));
            blocks[block.number] = block;
            ++start.blockCount;
        }

        answer (ansStart, 0);
    }

    // The header is refused with errorAnswer before any start, for a block not listed, or for a
    // block not flagged as update.
    void onBlockHeader (const std::vector<uint8_t>& r)
    {
        const auto it = blocks.find (r[1]);

        if (! start.received || it == blocks.end() || ! it->second.isUpdate)
        {
            answer (behaviour.errorAnswer, 0);
            return;
        }

        auto& block = it->second;
        bytesReceived -= (uint32_t) block.data.size(); // a block sent again starts over
        block.data.clear();
        block.headerReceived = true;
        block.length = (uint32_t) r[2] | ((uint32_t) r[3] << 8) | ((uint32_t) r[4] << 16);
        block.complete = false;
        block.crcOk = false;

        // A zero-length block is complete as soon as its header arrives.
        if (block.length == 0)
            finishBlock (block);

        answer (ansReceived, 0);
    }

    // A piece is refused unless its block's header has been received and the block is still
    // incomplete.
    void onDataPiece (const std::vector<uint8_t>& r)
    {
        const auto it = blocks.find (r[1]);

        if (! start.received || it == blocks.end() || ! it->second.isUpdate || ! it->second.headerReceived || it->second.complete)
        {
            answer (behaviour.errorAnswer, 0);
            return;
        }

        auto& block = it->second;

        // The flash is erased once, before the first piece is written.
        if (bytesReceived == 0 && ! anyPieceReceived && behaviour.eraseBeforeFirstPieceMs > 0)
            lastAnswerDue = std::max (Clock::now(), lastAnswerDue) + std::chrono::milliseconds (behaviour.eraseBeforeFirstPieceMs);

        anyPieceReceived = true;
        // A piece adds at most pieceSize bytes and never more than the block still lacks; any
        // extra bytes in the report are dropped.
        const auto take = std::min<size_t> ((size_t) pieceSize, block.length - block.data.size());
        block.data.insert (block.data.end(), r.begin() + 2, r.begin() + 2 + (long) take);
        bytesReceived += (uint32_t) take;

        if (block.data.size() == block.length)
            finishBlock (block);

        const int percent = percentReceived();
        const int reports = std::max (0, behaviour.progressReportsPerPiece);

        // Interpolated progress between the last and current percentages; from 10 to 20 with one
        // report per piece this sends 15.
        for (int i = 1; i <= reports; ++i)
            answer (ansProgress, (uint8_t) (lastPercent + (percent - lastPercent) * i / (reports + 1)));

        lastPercent = percent;

        // The piece that completes a block gets lastPieceAnswer if the CRC matches and errorAnswer
        // otherwise.
        if (! block.complete)
            answer (ansReceived, (uint8_t) percent);
        else if (block.crcOk)
            answer (behaviour.lastPieceAnswer, (uint8_t) percent);
        else
            answer (behaviour.errorAnswer, (uint8_t) percent);
    }

    // With completionProgressReports set to 3, the first three polls are answered with progress
    // 25, 50 and 75, and the fourth and every later one with complete. A new start resets this
    // count.
    void onProgressCheck()
    {
        if (! firmwareComplete() && ! behaviour.completeWhenIncomplete)
        {
            answer (behaviour.errorAnswer, 0);
            return;
        }

        const int reports = std::max (0, behaviour.completionProgressReports);

        if (completionPollsAnswered < reports)
        {
            ++completionPollsAnswered;
            answer (ansProgress, (uint8_t) (completionPollsAnswered * 100 / (reports + 1)));
            return;
        }

        answer (ansComplete, 100);
    }

    void onModeChangeInNormalMode()
    {
        if (behaviour.ownReportBeforeModeAnswer)
            queueOwnReport();

        // refusalsSent is never reset here, so the refusals are spent once per controller.
        if (refusalsSent < behaviour.modeChangeRefusals)
        {
            ++refusalsSent;
            answer (ansModeChange, 0);
            return;
        }

        // The mode switches at once, so commands that arrive before the unplug are already handled
        // in update mode. The unplug comes after the answer if one is sent, and the replug always
        // follows after reenumerateDelayMs (negative reads as 0).
        if (behaviour.reenumerateOnModeChange)
        {
            auto when = Clock::now();

            if (behaviour.answerBeforeReenumerating)
                when = answer (ansModeChange, behaviour.modeChangeValue);

            mode = Mode::update;
            scheduleUnplug (when, std::max (0, behaviour.reenumerateDelayMs), behaviour.reenumerateProductId);
            return;
        }

        answer (ansModeChange, behaviour.modeChangeValue);

        // Only the value 1 enters update mode; any other value is answered while the controller
        // stays in normal mode.
        if (behaviour.modeChangeValue == 1)
            mode = Mode::update;
    }

    void answerProperly (const std::vector<uint8_t>& r)
    {
        const auto code = r[0];

        if (mode == Mode::normal)
        {
            // In normal mode only the switch is understood.
            if (code == comModeChange)
                onModeChangeInNormalMode();

            return;
        }

        switch (code)
        {
            // In update mode a repeated switch request is answered with 1 and changes nothing.
            case comModeChange:
                answer (ansModeChange, 1);
                break;

            case comStart:
                onStart (r);
                break;

            case comBlockSend:
                onBlockHeader (r);
                break;

            case comDataSend:
                onDataPiece (r);
                break;

            case comProgressCheck:
                onProgressCheck();
                break;

            default:
                answer (behaviour.errorAnswer, 0);
                break;
        }
    }

    // A fault with command 0 matches the nth command of any kind. Otherwise it matches the nth
    // command with that code, counting from 1 because the counts are raised before the lookup. The
    // first match in list order wins.
    const Fault* findFault (uint8_t code) const
    {
        for (auto& fault : behaviour.faults)
        {
            if (fault.command == 0 && fault.nth == commandTotal)
                return &fault;

            if (fault.command == code && commandCounts.count (code) != 0 && fault.nth == commandCounts.at (code))
                return &fault;
        }

        return nullptr;
    }

    // The report is logged before the silent and ignore checks, so commands reach the log even
    // when they go unanswered.
    void onOutputReport (const std::vector<uint8_t>& written)
    {
        if (written.empty())
            return;

        // Like the kernel for an unnumbered report: a leading report ID 0 is
        // not part of what the device receives.
        const uint8_t reportId = written[0];
        std::vector<uint8_t> report (written.begin() + (reportId == 0 ? 1 : 0), written.end());
        record (Record::Kind::received, report, reportId);

        // A lone report ID 0 is logged but is not counted as a command.
        if (report.empty())
            return;

        // Short reports read as zero-filled to the full size.
        if (report.size() < (size_t) reportSize)
            report.resize ((size_t) reportSize, 0);

        const auto code = report[0];
        // Counts rise even while the controller is silent or ignoring, so a fault's nth still
        // counts the unanswered commands.
        ++commandTotal;
        ++commandCounts[code];

        if (silent || ignoringCommands)
            return;

        if (const auto* fault = findFault (code))
        {
            const auto f = *fault;

            switch (f.kind)
            {
                case Fault::Kind::silence:
                    // silent also makes sendNow fail, so answers already queued are dropped when
                    // they fall due.
                    silent = true;
                    return;

                case Fault::Kind::ignoreCommands:
                    ignoringCommands = true;
                    return;

                case Fault::Kind::wrongAnswer:
                    answer (f.answerCode, f.answerValue);
                    return;

                case Fault::Kind::unplugBeforeAnswer:
                    scheduleUnplug (Clock::now(), f.replugAfterMs, f.replugProductId);
                    return;

                case Fault::Kind::unplugAfterAnswer:
                    answerProperly (report);
                    // The unplug falls due with the last answer and has a later order, so all the
                    // answers go out before the hang-up.
                    scheduleUnplug (std::max (Clock::now(), lastAnswerDue), f.replugAfterMs, f.replugProductId);
                    return;
            }
        }

        answerProperly (report);
    }

    //============================================================================== the thread
    void runDueActions()
    {
        for (;;)
        {
            const auto now = Clock::now();
            auto next = std::min_element (timeline.begin(), timeline.end(), [] (const Action& a, const Action& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });

            if (next == timeline.end() || next->due > now)
                break;

            const auto action = *next;
            timeline.erase (next);

            switch (action.kind)
            {
                case Action::Kind::send:
                    sendNow (action.bytes);
                    break;

                case Action::Kind::unplug:
                    doUnplug();
                    break;

                case Action::Kind::plug:
                    doPlug (action.productId);
                    break;
            }
        }

        const auto now = Clock::now();

        if (mode == Mode::normal && behaviour.ownReportIntervalMs > 0 && deviceFd >= 0 && now >= nextOwnReport)
        {
            sendOwnReport();
            nextOwnReport = now + ownReportInterval();
        }
    }

    int msUntilNextWork() const
    {
        auto next = Clock::now() + std::chrono::milliseconds (idlePollMs);

        for (auto& action : timeline)
            next = std::min (next, action.due);

        if (mode == Mode::normal && behaviour.ownReportIntervalMs > 0 && deviceFd >= 0)
            next = std::min (next, nextOwnReport);

        // duration_cast truncates (2.7 ms becomes 2), so 1 ms is added to keep the poll from
        // ending just before the action is due.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (next - Clock::now()).count();
        return (int) std::max<long long> (0, ms + 1);
    }

    void run()
    {
        std::vector<std::vector<uint8_t>> written;

        for (;;)
        {
            // The device slot holds -1 while unplugged, and poll ignores a negative descriptor.
            pollfd fds[2] = { { wakeFd, POLLIN, 0 }, { -1, POLLIN, 0 } };
            int timeoutMs = 0;

            {
                std::unique_lock<std::mutex> guard (lock);
                loopThread = std::this_thread::get_id();

                // Descriptors retired since the last pass are closed here because the previous
                // poll may have been watching them.
                for (const int fd : retiredFds)
                    ::close (fd);

                retiredFds.clear();

                if (stopping)
                    return;

                runDueActions();
                fds[1].fd = deviceFd;
                timeoutMs = msUntilNextWork();
            }

            ::poll (fds, 2, timeoutMs);

            if ((fds[0].revents & POLLIN) != 0)
            {
                uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read (wakeFd, &count, sizeof (count));
            }

            // Any event counts, a hang-up or an error included, so the transport's receive is
            // called for it as well.
            if (fds[1].fd >= 0 && fds[1].revents != 0)
            {
                std::unique_lock<std::mutex> guard (lock);

                // Still the same plug?  (Only this thread closes descriptors.)
                if (deviceFd != fds[1].fd)
                    continue;

                written.clear();
                transport->receive (deviceFd, written);

                for (auto& report : written)
                    onOutputReport (report);
            }
        }
    }
};

//==============================================================================
VirtualController::VirtualController (std::unique_ptr<Transport> transport, const Behaviour& behaviour, const Identity& identity, bool plugNow)
    : impl (std::make_unique<Impl>())
{
    impl->transport = std::move (transport);
    impl->behaviour = behaviour;
    impl->identity = identity;
    impl->mode = behaviour.initialMode;
    // Nonblocking, so the drain after a poll never waits.
    impl->wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (plugNow)
        plug();

    // Started last, after every field is set; a plug made above has already written the eventfd,
    // so the first poll returns at once.
    impl->thread = std::thread ([this] { impl->run(); });
}

VirtualController::~VirtualController()
{
    {
        // Unplugging first lets the host see the hang-up; the thread then closes the retired
        // descriptor on its last pass before it returns.
        const std::lock_guard<std::mutex> guard (impl->lock);
        impl->doUnplug();
        impl->stopping = true;
        impl->wake();
    }

    impl->thread.join();

    // Closes any descriptors that are still listed once the thread has ended.
    for (const int fd : impl->retiredFds)
        ::close (fd);

    ::close (impl->wakeFd);
}

// The wake makes the thread use the new intervals; the own-report time already set stays as it is.
void VirtualController::setBehaviour (const Behaviour& behaviour)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->behaviour = behaviour;
    impl->wake();
}

VirtualController::Behaviour VirtualController::getBehaviour() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->behaviour;
}

// Used only by the next plug; an attached device keeps its identity.
void VirtualController::setIdentity (const Identity& identity)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->identity = identity;
}

VirtualController::Identity VirtualController::getIdentity() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->identity;
}

bool VirtualController::plug()
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->doPlug (0);
}

void VirtualController::unplug()
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->doUnplug();
}

// A productId of 0 plugs back with the identity's. Answers not yet sent are lost with the unplug.
void VirtualController::replug (int afterMs, uint16_t productId)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->doUnplug();

    Impl::Action plug;
    plug.due = Clock::now() + std::chrono::milliseconds (std::max (0, afterMs));
    plug.kind = Impl::Action::Kind::plug;
    plug.productId = productId;
    impl->schedule (std::move (plug));
}

bool VirtualController::isPlugged() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->deviceId != 0;
}

int VirtualController::getDeviceId() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->deviceId;
}

int VirtualController::openHostEnd() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->deviceId != 0 ? impl->transport->openHostEnd (impl->deviceId) : -1;
}

VirtualController::Mode VirtualController::getMode() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->mode;
}

// Restarts the own-report timer, so the first own report comes one interval after the change.
void VirtualController::setMode (Mode mode)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->mode = mode;
    impl->nextOwnReport = Clock::now() + impl->ownReportInterval();
    impl->wake();
}

void VirtualController::setSilent (bool silent)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->silent = silent;
    impl->wake();
}

// Sent at once, ahead of any paced answers, and fails while unplugged or silent.
bool VirtualController::sendReport (const std::vector<uint8_t>& report)
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->sendNow (report);
}

//==============================================================================
std::vector<VirtualController::Record> VirtualController::getLog() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->log;
}

// The bytes as the device received them, without a leading report ID 0.
std::vector<std::vector<uint8_t>> VirtualController::getReceived() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    std::vector<std::vector<uint8_t>> result;

    for (auto& r : impl->log)
        if (r.kind == Record::Kind::received)
            result.push_back (r.bytes);

    return result;
}

std::vector<std::vector<uint8_t>> VirtualController::getSent() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    std::vector<std::vector<uint8_t>> result;

    for (auto& r : impl->log)
        if (r.kind == Record::Kind::sent)
            result.push_back (r.bytes);

    return result;
}

namespace
{
    // A code of 0 counts every record of the kind; otherwise only records whose first byte is that
    // code.
    int countOf (const std::vector<VirtualController::Record>& log, VirtualController::Record::Kind kind, uint8_t code)
    {
        return (int) std::count_if (log.begin(), log.end(), [kind, code] (const VirtualController::Record& r) { return r.kind == kind && (code == 0 || (! r.bytes.empty() && r.bytes[0] == code)); });
    }
}

int VirtualController::countReceived (uint8_t command) const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return countOf (impl->log, Record::Kind::received, command);
}

int VirtualController::countSent (uint8_t answerCode) const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return countOf (impl->log, Record::Kind::sent, answerCode);
}

// Command counts and refusals are kept, so faults keyed to the nth command are not moved by
// clearing.
void VirtualController::clearLog()
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    impl->log.clear();
}

bool VirtualController::waitForReceived (int count, int timeoutMs, uint8_t command) const
{
    std::unique_lock<std::mutex> guard (impl->lock);
    // The predicate is checked again on every record; it counts the log, so a clearLog while
    // waiting moves the target.
    return impl->received.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return countOf (impl->log, Record::Kind::received, command) >= count; });
}

VirtualController::StartInfo VirtualController::getStartInfo() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->start;
}

std::map<int, VirtualController::Block> VirtualController::getBlocks() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->blocks;
}

VirtualController::Block VirtualController::getBlock (int number) const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    const auto it = impl->blocks.find (number);
    // An unknown number yields a default-built Block.
    return it != impl->blocks.end() ? it->second : Block {};
}

bool VirtualController::isFirmwareComplete() const
{
    const std::lock_guard<std::mutex> guard (impl->lock);
    return impl->firmwareComplete();
}

// CRC-16 with polynomial 0x1021, starting from 0, processing each byte MSB first, with no
// reflection or final XOR (the XMODEM variant); empty input gives 0.
uint16_t VirtualController::crc16 (const uint8_t* data, size_t length)
{
    uint16_t crc = 0;

    for (size_t i = 0; i < length; ++i)
    {
        crc = (uint16_t) (crc ^ (data[i] << 8));

        for (int bit = 0; bit < 8; ++bit)
            crc = (uint16_t) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }

    return crc;
}
