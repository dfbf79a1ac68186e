/*
    A virtual VRQ-4700PZW on the simulated HID bus: a faithful peer of the
    update protocol, run on its own thread at the device end of its report
    node.  Its transport can be swapped (Transport), so that the same peer
    sits at the end of another kind of node.

    Normal mode: sends its own input reports from time to time (configurable:
    off, at a fixed or random interval, in pairs, one queued just before the
    mode change's answer) and answers only the mode change command 0xF4: with 0xF6 and
    value 0 for each configured refusal, then with 0xF6 and the switching
    value (1; any other value is a refusal that leaves it in normal mode), or
    by re-enumerating (pulled out and plugged in again, in update mode).

    Update mode: answers
      0xF4 mode change      0xF6, value 1
      0xF0 start            0xF8
      0xF1 block header     0xF9 (the block must be listed for sending)
      0xF3 data piece       optionally K x 0xF7 (progress), then 0xF9 for a
                            piece that is not the block's last, and 0xFE or
                            0xFB (configurable) for the last one, once the
                            block has arrived whole and its CRC-16/XMODEM
                            matches the start command's; values are percent of
                            the bytes announced for sending
      0xF2 completion poll  optionally N x 0xF7, then 0xFC with 100, once every
                            block listed for sending has arrived whole
    Anything it cannot accept (a piece of a block that was not announced, a
    CRC mismatch, a poll before the firmware is complete, an unknown command)
    is answered with the error code (0xFD by default).

    Every answer is a 64-byte report, zero-filled beyond code and value.
    Output reports arrive as written on the node (report-ID byte 0 followed
    by the 64 bytes); the controller drops the leading 0 like the kernel does.

    Everything it receives and sends is recorded; the accessors are
    thread-safe and may be called while it runs.  Faults (silence, wrong
    answers, pulled out and plugged in again, coming back under another
    product ID) are set up in Behaviour.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class VirtualController
{
public:
    // Command and answer codes of the update protocol.
    static constexpr uint8_t comStart = 0xF0;
    static constexpr uint8_t comBlockSend = 0xF1;
    static constexpr uint8_t comProgressCheck = 0xF2;
    static constexpr uint8_t comDataSend = 0xF3;
    static constexpr uint8_t comModeChange = 0xF4;
    static constexpr uint8_t ansModeChange = 0xF6;
    static constexpr uint8_t ansProgress = 0xF7;
    static constexpr uint8_t ansStart = 0xF8;
    static constexpr uint8_t ansReceived = 0xF9;
    static constexpr uint8_t ansRequestNext = 0xFB;
    static constexpr uint8_t ansComplete = 0xFC;
    static constexpr uint8_t ansDownloadOk = 0xFE;
    static constexpr uint8_t ansError = 0xFD;

    static constexpr int reportSize = 64;
    static constexpr int pieceSize = 62;

    enum class Mode
    {
        normal,
        update
    };

    struct Identity
    {
        uint16_t vendorId = VRQ_USB_VENDOR_ID;
        uint16_t productId = VRQ_USB_PRODUCT_ID;
        uint16_t releaseNumber = 0x0100; ///< BCD: 0x0100 is version 1.00
        uint32_t location = 0x00100000;
        int openError = 0; ///< on the simulated bus: its node cannot be opened (an errno, e.g. EACCES)
    };

    /** A fault that fires on the nth command of a kind. */
    struct Fault
    {
        enum class Kind
        {
            silence,            ///< from this command on: no answer, no own report
            wrongAnswer,        ///< answer (answerCode, answerValue) instead
            unplugBeforeAnswer, ///< go away without answering
            unplugAfterAnswer,  ///< answer, then go away
            ignoreCommands      ///< from this command on: no answer; its own reports go on
        };

        Kind kind = Kind::silence;
        uint8_t command = 0; ///< command code it applies to; 0 = any command
        int nth = 1;         ///< 1-based count of commands of that kind
        uint8_t answerCode = 0;
        uint8_t answerValue = 0;
        int replugAfterMs = -1;       ///< unplug faults: come back (in the mode it had) after this time; -1 = stay away
        uint16_t replugProductId = 0; ///< come back under this product ID; 0 = the same
    };

    struct Behaviour
    {
        Mode initialMode = Mode::normal;        ///< the mode it is made in (setMode changes it later)
        int ownReportIntervalMs = 500;          ///< normal mode: own report this often; 0 = off
        int ownReportIntervalMaxMs = 0;         ///< above ownReportIntervalMs: each interval drawn at random between the two
        bool ownReportsInPairs = false;         ///< each own report goes out twice, back to back (a knob turned, a key pressed and released)
        bool ownReportBeforeModeAnswer = false; ///< an own report is queued as the mode change arrives: it goes out before the answer
        uint8_t ownReportCode = 0x01;           ///< byte 0 of the own reports

        int modeChangeRefusals = 0;             ///< answer 0xF6 with 0 this many times first
        uint8_t modeChangeValue = 1;            ///< value of the deciding 0xF6; only 1 switches
        bool reenumerateOnModeChange = false;   ///< switch by going away and coming back in update mode
        bool answerBeforeReenumerating = false; ///< send the deciding 0xF6 before going away
        int reenumerateDelayMs = 100;           ///< time away when re-enumerating
        uint16_t reenumerateProductId = 0;      ///< come back under this product ID; 0 = the same

        int progressReportsPerPiece = 0;         ///< 0xF7 reports before each data piece's answer
        uint8_t lastPieceAnswer = ansDownloadOk; ///< 0xFE or 0xFB
        int completionProgressReports = 0;       ///< 0xF7 answers to polls before 0xFC
        bool completeWhenIncomplete = false;     ///< answer polls with 0xFC even without whole firmware

        int answerDelayMs = 0;           ///< pacing: time before each report it sends; 0 = at once
        int eraseBeforeFirstPieceMs = 0; ///< time it takes (erasing its flash) before answering the first data piece of an update
        uint8_t errorAnswer = ansError;

        std::vector<Fault> faults;
    };

    struct Record
    {
        enum class Kind
        {
            received, ///< an output report from the host
            sent,     ///< an input report to the host
            plugged,
            unplugged
        };

        Kind kind = Kind::received;
        uint8_t reportId = 0;       ///< received: the report-ID byte as written on the node
        std::vector<uint8_t> bytes; ///< the report without its report-ID byte
        double timeMs = 0;          ///< since the controller was made
    };

    struct StartInfo
    {
        bool received = false;
        int version = 0; ///< decimal, 123 = 1.23
        uint32_t totalLength = 0;
        uint32_t sendLength = 0; ///< sum of the lengths of the blocks listed for sending
        int blockCount = 0;      ///< entries in the block list
    };

    struct Block
    {
        int number = 0;        ///< block number on the wire, 1 to 16
        bool listed = false;   ///< in the start command's block list
        bool isUpdate = false; ///< listed for sending (bit 7)
        uint16_t crc16 = 0;    ///< from the start command
        bool headerReceived = false;
        uint32_t length = 0;       ///< from the block header
        std::vector<uint8_t> data; ///< reassembled from the data pieces
        bool complete = false;     ///< length bytes arrived
        bool crcOk = false;        ///< complete and CRC-16/XMODEM matches crc16
    };

    /** What carries the reports between the controller and the host: the
        simulated bus by default.  Called on the controller's thread or under
        its lock, never at the same time from two threads. */
    class Transport
    {
    public:
        virtual ~Transport() = default;

        /** Plugs the device in under these identifiers: returns a plug id
            (> 0) and the device end of its report node in deviceFd (the
            controller closes it after unplug), or 0. */
        virtual int plug (const Identity& identity, uint16_t productId, int& deviceFd) = 0;

        /** Pulls the device out: the host sees its node hang up at once. */
        virtual void unplug (int plugId, int deviceFd) = 0;

        /** Sends one input report to the host; true when it was sent whole. */
        virtual bool send (int deviceFd, const std::vector<uint8_t>& report) = 0;

        /** deviceFd is readable (or has hung up): appends every output
            report that is waiting, as written on the node (report-ID byte
            first). */
        virtual void receive (int deviceFd, std::vector<std::vector<uint8_t>>& written) = 0;

        /** A new descriptor on the host end, or -1 where there is none. */
        virtual int openHostEnd (int plugId) const = 0;
    };

    /** Makes the controller on the simulated bus and plugs it in (unless
        plugNow is false). */
    VirtualController();
    explicit VirtualController (const Behaviour& behaviour);
    VirtualController (const Behaviour& behaviour, const Identity& identity, bool plugNow = true);

    /** The same over another transport. */
    VirtualController (std::unique_ptr<Transport> transport, const Behaviour& behaviour, const Identity& identity, bool plugNow = true);

    /** Pulls the controller out and stops its thread. */
    ~VirtualController();

    void setBehaviour (const Behaviour& behaviour);
    Behaviour getBehaviour() const;

    /** Takes effect at the next plug. */
    void setIdentity (const Identity& identity);
    Identity getIdentity() const;

    bool plug();
    void unplug();

    /** Pulls out now and plugs in again after afterMs (under productId if
        it is not 0), from the controller's own thread. */
    void replug (int afterMs, uint16_t productId = 0);

    bool isPlugged() const;

    /** The bus id of the current plug, 0 when not plugged in. */
    int getDeviceId() const;

    /** A descriptor on the host end of the report node, for a plain client
        that talks to the controller without the device layer; -1 when not
        plugged in. */
    int openHostEnd() const;

    Mode getMode() const;
    void setMode (Mode mode);

    /** Stops (true) or resumes (false) every report it sends. */
    void setSilent (bool silent);

    /** Sends an arbitrary input report (any length) to the host now. */
    bool sendReport (const std::vector<uint8_t>& report);

    //==============================================================================
    std::vector<Record> getLog() const;
    std::vector<std::vector<uint8_t>> getReceived() const; ///< output reports, without report-ID byte
    std::vector<std::vector<uint8_t>> getSent() const;     ///< input reports sent
    int countReceived (uint8_t command = 0) const;         ///< 0 = every command
    int countSent (uint8_t answer = 0) const;              ///< 0 = every report
    void clearLog();

    /** Blocks the calling thread until count commands (of that code, 0 = any)
        have arrived; false on time-out.  Don't call it on a thread whose
        event loop must deliver something meanwhile. */
    bool waitForReceived (int count, int timeoutMs, uint8_t command = 0) const;

    StartInfo getStartInfo() const;
    std::map<int, Block> getBlocks() const;
    Block getBlock (int number) const;

    /** True once every block listed for sending has arrived whole with a
        matching CRC. */
    bool isFirmwareComplete() const;

    /** CRC-16/XMODEM (polynomial 0x1021, initial value 0). */
    static uint16_t crc16 (const uint8_t* data, size_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    VirtualController (const VirtualController&) = delete;
    VirtualController& operator= (const VirtualController&) = delete;
};
