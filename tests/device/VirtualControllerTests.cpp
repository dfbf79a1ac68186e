/*
    The virtual controller as a protocol peer, driven by a plain synchronous
    client on the host end of its node (write a report, wait for the answer),
    the way the benchmark's reference client talks to it.
*/
#include "DeviceTestHelpers.h"
#include "HidReportNode.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace devicetest;
using VC = VirtualController;

namespace
{
    class Client
    {
    public:
        explicit Client (const VC& vc) : fd (vc.openHostEnd()) {}
        ~Client() { close(); }

        void reopen (const VC& vc)
        {
            close();
            fd = vc.openHostEnd();
        }

        bool isOpen() const { return fd >= 0; }

        bool send (std::vector<uint8_t> command)
        {
            // Every command is zero-padded to 64 bytes, so a one-byte command such as { comStart }
            // still goes out as a full report; the test after the firmware transfer checks that
            // each received record is exactly 64 bytes.
            command.resize (64, 0);
            return hidnode::writeReport (fd, 0, command.data(), command.size(), 1000);
        }

        /** The next report, or -1 on time-out, -2 when the node hung up. */
        long receive (std::vector<uint8_t>& report, int timeoutMs = 3000)
        {
            // The buffer starts at maxReportSize so any report fits. It is then cut to the length
            // actually read, or emptied when the result is a time-out or hang-up code.
            report.assign (hidnode::maxReportSize, 0);
            const long length = hidnode::readReportWait (fd, report.data(), report.size(), timeoutMs);
            report.resize (length > 0 ? (size_t) length : 0);
            return length;
        }

        /** Sends and returns (code << 8) | value of the answer, -1 if none. */
        int exchange (std::vector<uint8_t> command, int timeoutMs = 3000)
        {
            if (! send (std::move (command)))
                return -1;

            return next (timeoutMs);
        }

        // Reads one more answer without sending anything, for the progress reports that follow a
        // data piece. A report shorter than two bytes counts as no answer; for example, bytes
        // 0xF6, 0x01 give 0xF601.
        int next (int timeoutMs = 3000)
        {
            std::vector<uint8_t> r;
            return receive (r, timeoutMs) >= 2 ? (r[0] << 8) | r[1] : -1;
        }

    private:
        int fd = -1;

        void close()
        {
            // Setting fd back to -1 keeps reopen followed by the destructor from closing the same
            // descriptor twice.
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }
    };

    // Packs the same way exchange does, so results can be compared directly: answer (0xF6, 1) is
    // 0xF601.
    constexpr int answer (uint8_t code, uint8_t value) { return (code << 8) | value; }

    // One block of the test firmware. A block with send false is listed, with its CRC, in the
    // start command, but no header or data is sent for it.
    struct SourceBlock
    {
        bool send;
        std::vector<uint8_t> data;
    };

    // Fills the block with seed + 7·i, truncated to a byte: seed 2 gives 2, 9, 16, and so on,
    // wrapping modulo 256. The content is deterministic, so reassembled blocks can be compared
    // byte for byte.
    std::vector<uint8_t> pattern (size_t size, uint8_t seed)
    {
        std::vector<uint8_t> data (size);

        for (size_t i = 0; i < size; ++i)
            data[i] = (uint8_t) (seed + i * 7);

        return data;
    }

    // Byte 1 stays 0. The version is split as 8 high bits in byte 2 and the low nibble in the top
    // of byte 3: 123 (0x7B) gives 0x07, 0xB0. The total and sent lengths follow as 24-bit
    // little-endian values.
    std::vector<uint8_t> startCommand (int version, const std::vector<SourceBlock>& blocks, uint16_t crcDelta = 0)
    {
        std::vector<uint8_t> r (64, 0);
        uint32_t total = 0, sent = 0;

        for (auto& b : blocks)
        {
            // Every listed block counts toward the total, but only blocks marked for sending count
            // toward sent. For the reassembly source, 10 + 100 + 62 + 0 gives 172 in total and 162
            // sent.
            total += (uint32_t) b.data.size();
            sent += b.send ? (uint32_t) b.data.size() : 0;
        }

        r[0] = VC::comStart;
        r[2] = (uint8_t) ((version >> 4) & 0xFF);
        r[3] = (uint8_t) ((version & 0x0F) << 4);
        r[4] = (uint8_t) total;
        r[5] = (uint8_t) (total >> 8);
        r[6] = (uint8_t) (total >> 16);
        r[7] = (uint8_t) sent;
        r[8] = (uint8_t) (sent >> 8);
        r[9] = (uint8_t) (sent >> 16);

        for (size_t k = 0; k < blocks.size(); ++k)
        {
            // crcDelta is added to every block's checksum so a test can list a CRC that will not
            // match; the mismatch case uses 1.
            const auto crc = (uint16_t) (VC::crc16 (blocks[k].data.data(), blocks[k].data.size()) + crcDelta);
            // Block numbers are 1-based, with bit 7 set for blocks that will be sent, so source[k]
            // is block k + 1 wherever the tests loop.
            r[10 + 3 * k] = (uint8_t) ((k + 1) | (blocks[k].send ? 0x80 : 0));
            r[11 + 3 * k] = (uint8_t) crc;
            r[12 + 3 * k] = (uint8_t) (crc >> 8);
        }

        return r;
    }

    // Five bytes: the command, the block number, and the length as 24 bits little-endian, so 200
    // becomes C8 00 00. send pads the rest.
    std::vector<uint8_t> blockHeader (int number, size_t length)
    {
        return { VC::comBlockSend, (uint8_t) number, (uint8_t) length, (uint8_t) (length >> 8), (uint8_t) (length >> 16) };
    }

    // Two header bytes plus 62 payload bytes fill the 64-byte report, and piece p carries bytes
    // p·62 onward. For a 100-byte block, piece 1 copies 38 bytes and leaves zeros after them. The
    // piece index must be below piecesOf (data).
    std::vector<uint8_t> dataPiece (int number, const std::vector<uint8_t>& data, size_t piece)
    {
        std::vector<uint8_t> r (64, 0);
        r[0] = VC::comDataSend;
        r[1] = (uint8_t) number;
        const auto from = piece * 62;
        const auto count = std::min<size_t> (62, data.size() - from);
        std::copy (data.begin() + (long) from, data.begin() + (long) (from + count), r.begin() + 2);
        return r;
    }

    // Ceiling division by 62: 100 bytes give 2 pieces, 62 give 1, 200 give 4 and an empty block
    // gives 0.
    size_t piecesOf (const std::vector<uint8_t>& data) { return (data.size() + 61) / 62; }

    // Starting in update mode lets transfer commands be understood at once, without a mode-change
    // exchange first.
    VC::Behaviour inUpdateMode()
    {
        auto b = quiet();
        b.initialMode = VC::Mode::update;
        return b;
    }
}

TEST (VirtualController, Crc16IsXmodem)
{
    const std::string check = "123456789";
    // 0x31C3 is the standard XMODEM check value for "123456789"; an empty input gives the initial
    // value 0.
    EXPECT_EQ (VC::crc16 (reinterpret_cast<const uint8_t*> (check.data()), check.size()), 0x31C3);
    EXPECT_EQ (VC::crc16 (nullptr, 0), 0);
}

TEST (VirtualController, InNormalModeItSendsItsOwnReportsOnlyWhenAskedTo)
{
    auto chatty = quiet();
    chatty.ownReportIntervalMs = 10;
    chatty.ownReportCode = 0x3C;
    VC vc (chatty, identity (0x3100));
    Client client (vc);

    std::vector<uint8_t> r;
    // An own report is a full 64-byte report with the configured code in byte 0.
    ASSERT_EQ (client.receive (r), 64);
    EXPECT_EQ (r[0], 0x3C);

    // Off, and in update mode, it stays silent.
    vc.setBehaviour (quiet());
    // After the pause, a fresh client listens for 200 ms, which is twenty intervals of the chatty
    // setting, so silence there shows the own reports have stopped.
    settle (50);
    Client fresh (vc);
    EXPECT_EQ (fresh.receive (r, 200), hidnode::nothingToRead);

    vc.setBehaviour (chatty);
    vc.setMode (VC::Mode::update);
    Client updating (vc);
    EXPECT_EQ (updating.receive (r, 200), hidnode::nothingToRead);

    // Commands other than the mode change are not understood in normal mode.
    VC normal (quiet(), identity (0x3110));
    Client c2 (normal);
    // -1 here means no answer arrived within 200 ms: the start command is ignored in normal mode
    // rather than refused.
    EXPECT_EQ (c2.exchange ({ VC::comStart }, 200), -1);
}

TEST (VirtualController, ModeChangeAnswers)
{
    struct Case
    {
        const char* name;
        int refusals;
        uint8_t value;
        std::vector<int> answers;
        VC::Mode modeAfter;
    };

    // refusals is the number of 0xF6 answers with value 0 before the switch succeeds with value 1.
    // Value 2 reports failure and leaves the mode normal.
    const Case cases[] = {
        { "switches at once", 0, 1, { answer (0xF6, 1) }, VC::Mode::update },
        { "three refusals first", 3, 1, { answer (0xF6, 0), answer (0xF6, 0), answer (0xF6, 0), answer (0xF6, 1) }, VC::Mode::update },
        { "fails with value 2", 0, 2, { answer (0xF6, 2) }, VC::Mode::normal },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto b = quiet();
        b.modeChangeRefusals = c.refusals;
        b.modeChangeValue = c.value;
        VC vc (b, identity (0x3200));
        Client client (vc);

        // Each refusal answers one command, so each expected answer needs its own mode-change
        // exchange.
        for (auto expected : c.answers)
            EXPECT_EQ (client.exchange ({ VC::comModeChange }), expected);

        EXPECT_EQ (vc.getMode(), c.modeAfter);
    }

    // Already in update mode: switched at once.
    VC updating (inUpdateMode(), identity (0x3210));
    Client client (updating);
    EXPECT_EQ (client.exchange ({ VC::comModeChange }), answer (0xF6, 1));
}

TEST (VirtualController, ModeChangeByReenumerating)
{
    auto b = quiet();
    b.reenumerateOnModeChange = true;
    b.reenumerateDelayMs = 30;
    VC vc (b, identity (0x3300));
    const int firstId = vc.getDeviceId();
    Client client (vc);

    ASSERT_TRUE (client.send ({ VC::comModeChange }));
    std::vector<uint8_t> r;
    // With re-enumeration, the mode change gets no answer: the pending read ends with nodeGone
    // (-2), not a time-out (-1).
    EXPECT_EQ (client.receive (r), hidnode::nodeGone) << "it goes away without answering";

    // After the 30 ms delay the controller is back under a new device ID and already in update
    // mode.
    ASSERT_TRUE (pumpUntil ([&] { return vc.isPlugged(); }));
    EXPECT_NE (vc.getDeviceId(), firstId);
    EXPECT_EQ (vc.getMode(), VC::Mode::update);

    // The old descriptor belongs to the removed node, so the client must open the new host end
    // before it can talk again.
    client.reopen (vc);
    EXPECT_EQ (client.exchange ({ VC::comModeChange }), answer (0xF6, 1));

    // Coming back under another product ID.
    auto other = b;
    other.reenumerateProductId = 0x7777;
    VC moving (other, identity (0x3310));
    Client c2 (moving);
    ASSERT_TRUE (c2.send ({ VC::comModeChange }));
    // First waits until the device is plugged and has a nonzero ID. Then it polls the simulated
    // bus until the attached entry with that ID shows product 0x7777.
    ASSERT_TRUE (pumpUntil ([&] { return moving.isPlugged() && moving.getDeviceId() != 0; }));
    ASSERT_TRUE (pumpUntil ([&]
    {
        for (auto& d : SimHidBus::getInstance().getAttached())
            if (d.id == moving.getDeviceId())
                return d.info.productId == 0x7777;
        return false;
    }));
}

TEST (VirtualController, ReassemblesTheFirmwareAndChecksEveryBlock)
{
    const std::vector<SourceBlock> source = {
        { false, pattern (10, 1) },  // listed, not sent
        { true, pattern (100, 2) },  // two pieces, the last one short
        { true, pattern (62, 3) },   // exactly one piece
        { true, {} },                // length 0: header only
    };

    struct Case
    {
        const char* name;
        int progressPerPiece;
        uint8_t lastPieceAnswer;
        int completionReports;
    };

    // The plain case answers the last piece with ansDownloadOk and sends no extra reports. The
    // second case sends two progress reports before each piece's own answer, answers the last
    // piece with ansRequestNext, and answers three progress checks with progress before the final
    // ansComplete.
    const Case cases[] = {
        { "plain", 0, VC::ansDownloadOk, 0 },
        { "progress reports and request-next", 2, VC::ansRequestNext, 3 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto b = inUpdateMode();
        b.progressReportsPerPiece = c.progressPerPiece;
        b.lastPieceAnswer = c.lastPieceAnswer;
        b.completionProgressReports = c.completionReports;
        VC vc (b, identity (0x3400));
        Client client (vc);

        // Shifting by 8 keeps only the answer code and drops the value byte.
        EXPECT_EQ (client.exchange (startCommand (123, source)) >> 8, VC::ansStart);

        // Starts at index 1 because block 1 is listed but never sent. The empty block gets its
        // header exchange and no pieces.
        for (size_t k = 1; k < source.size(); ++k)
        {
            const auto& data = source[k].data;
            const int number = (int) k + 1;
            EXPECT_EQ (client.exchange (blockHeader (number, data.size())) >> 8, VC::ansReceived);

            for (size_t piece = 0; piece < piecesOf (data); ++piece)
            {
                ASSERT_TRUE (client.send (dataPiece (number, data, piece)));

                // Progress reports arrive before the piece's own answer, so they are read first.
                for (int i = 0; i < c.progressPerPiece; ++i)
                    EXPECT_EQ (client.next() >> 8, VC::ansProgress);

                const bool last = piece + 1 == piecesOf (data);
                EXPECT_EQ (client.next() >> 8, last ? c.lastPieceAnswer : VC::ansReceived);
            }
        }

        for (int i = 0; i < c.completionReports; ++i)
            EXPECT_EQ (client.exchange ({ VC::comProgressCheck }) >> 8, VC::ansProgress);

        EXPECT_EQ (client.exchange ({ VC::comProgressCheck }), answer (VC::ansComplete, 100));

        const auto start = vc.getStartInfo();
        EXPECT_TRUE (start.received);
        EXPECT_EQ (start.version, 123);
        // These are the totals worked out in startCommand from the four listed blocks.
        EXPECT_EQ (start.totalLength, 172u);
        EXPECT_EQ (start.sendLength, 162u);
        EXPECT_EQ (start.blockCount, 4);

        EXPECT_TRUE (vc.isFirmwareComplete());
        // Block 1 was only listed, so no header was ever recorded for it.
        EXPECT_FALSE (vc.getBlock (1).headerReceived);
        EXPECT_FALSE (vc.getBlock (1).isUpdate);

        for (size_t k = 1; k < source.size(); ++k)
        {
            const auto block = vc.getBlock ((int) k + 1);
            EXPECT_TRUE (block.complete && block.crcOk) << k;
            EXPECT_EQ (block.data, source[k].data) << k;
        }

        // Every command arrived as exactly 64 bytes behind a report-ID 0.
        for (auto& record : vc.getLog())
        {
            if (record.kind == VC::Record::Kind::received)
            {
                EXPECT_EQ (record.reportId, 0);
                EXPECT_EQ (record.bytes.size(), 64u);
            }
        }
    }
}

TEST (VirtualController, RefusesWhatItCannotAccept)
{
    const std::vector<SourceBlock> source = { { true, pattern (70, 5) }, { false, pattern (5, 6) } };

    {
        SCOPED_TRACE ("CRC mismatch");
        VC vc (inUpdateMode(), identity (0x3500));
        Client client (vc);
        // The listed CRC is one off, yet the first piece of the 70-byte block is still accepted.
        // The error comes with the second piece, which completes the block and triggers the
        // checksum comparison; after that, the progress check also reports the error.
        client.exchange (startCommand (100, source, 1));
        client.exchange (blockHeader (1, 70));
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 0)) >> 8, VC::ansReceived);
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 1)) >> 8, VC::ansError);
        EXPECT_FALSE (vc.isFirmwareComplete());
        EXPECT_EQ (client.exchange ({ VC::comProgressCheck }) >> 8, VC::ansError);
    }

    {
        SCOPED_TRACE ("out of order");
        VC vc (inUpdateMode(), identity (0x3510));
        Client client (vc);
        EXPECT_EQ (client.exchange (blockHeader (1, 70)) >> 8, VC::ansError) << "no start command yet";
        client.exchange (startCommand (100, source));
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 0)) >> 8, VC::ansError) << "no block header yet";
        // Block 2 is listed with send false, so a header for it is refused.
        EXPECT_EQ (client.exchange (blockHeader (2, 5)) >> 8, VC::ansError) << "block not listed for sending";
        EXPECT_EQ (client.exchange ({ 0xEE }) >> 8, VC::ansError) << "unknown command";
    }
}

TEST (VirtualController, FaultsOnDemand)
{
    const std::vector<SourceBlock> source = { { true, pattern (200, 9) } }; // four pieces

    {
        SCOPED_TRACE ("wrong answer to the second data piece");
        auto b = inUpdateMode();
        VC::Fault fault;
        fault.kind = VC::Fault::Kind::wrongAnswer;
        fault.command = VC::comDataSend;
        // nth = 2 leaves the first data piece answered normally and replaces the answer to the
        // second with ansDownloadOk and value 50.
        fault.nth = 2;
        fault.answerCode = VC::ansDownloadOk;
        fault.answerValue = 50;
        b.faults = { fault };
        VC vc (b, identity (0x3600));
        Client client (vc);
        client.exchange (startCommand (100, source));
        client.exchange (blockHeader (1, 200));
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 0)) >> 8, VC::ansReceived);
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 1)), answer (VC::ansDownloadOk, 50));
    }

    {
        SCOPED_TRACE ("silent from the first block header on");
        auto b = inUpdateMode();
        VC::Fault fault;
        fault.kind = VC::Fault::Kind::silence;
        fault.command = VC::comBlockSend;
        b.faults = { fault };
        VC vc (b, identity (0x3610));
        Client client (vc);
        EXPECT_EQ (client.exchange (startCommand (100, source)) >> 8, VC::ansStart);
        EXPECT_EQ (client.exchange (blockHeader (1, 200), 200), -1);
        EXPECT_EQ (client.exchange ({ VC::comProgressCheck }, 200), -1);
        // The three received commands are the start command, the block header and the progress
        // check; only the last two went unanswered.
        EXPECT_EQ (vc.countReceived(), 3) << "it still records what it hears";
    }

    {
        SCOPED_TRACE ("gone after answering the second piece, back under another product ID");
        auto b = inUpdateMode();
        VC::Fault fault;
        fault.kind = VC::Fault::Kind::unplugAfterAnswer;
        fault.command = VC::comDataSend;
        fault.nth = 2;
        fault.replugAfterMs = 20;
        fault.replugProductId = 0x0999;
        b.faults = { fault };
        VC vc (b, identity (0x3620));
        Client client (vc);
        client.exchange (startCommand (100, source));
        client.exchange (blockHeader (1, 200));
        client.exchange (dataPiece (1, source[0].data, 0));
        // The second piece is still answered before the node goes away. After replugAfterMs it
        // returns under product 0x0999, and the log ends with an unplugged record followed by a
        // plugged one.
        EXPECT_EQ (client.exchange (dataPiece (1, source[0].data, 1)) >> 8, VC::ansReceived);

        std::vector<uint8_t> r;
        EXPECT_EQ (client.receive (r), hidnode::nodeGone);
        ASSERT_TRUE (pumpUntil ([&] { return vc.isPlugged(); }));

        bool movedProduct = false;

        for (auto& d : SimHidBus::getInstance().getAttached())
            movedProduct = movedProduct || (d.id == vc.getDeviceId() && d.info.productId == 0x0999);

        EXPECT_TRUE (movedProduct);

        const auto log = vc.getLog();
        ASSERT_GE (log.size(), 2u);
        EXPECT_EQ (log[log.size() - 2].kind, VC::Record::Kind::unplugged);
        EXPECT_EQ (log.back().kind, VC::Record::Kind::plugged);
    }

    {
        SCOPED_TRACE ("gone before answering the start command");
        auto b = inUpdateMode();
        VC::Fault fault;
        fault.kind = VC::Fault::Kind::unplugBeforeAnswer;
        fault.command = VC::comStart;
        b.faults = { fault };
        VC vc (b, identity (0x3630));
        Client client (vc);
        ASSERT_TRUE (client.send (startCommand (100, source)));
        std::vector<uint8_t> r;
        EXPECT_EQ (client.receive (r), hidnode::nodeGone);
        // The node leaves before any answer is sent, so nothing is counted as sent, and the
        // controller is still unplugged when this is checked.
        EXPECT_FALSE (vc.isPlugged());
        EXPECT_EQ (vc.countSent(), 0);
    }
}

TEST (VirtualController, PacesItsAnswers)
{
    auto b = inUpdateMode();
    // The single data piece gets two answers, progress and then download OK, so they must leave at
    // least 40 and 80 ms after the piece.
    b.answerDelayMs = 40;
    b.progressReportsPerPiece = 1;
    VC vc (b, identity (0x3700));
    Client client (vc);

    const std::vector<SourceBlock> source = { { true, pattern (10, 4) } };
    client.exchange (startCommand (100, source));
    client.exchange (blockHeader (1, 10));
    ASSERT_TRUE (client.send (dataPiece (1, source[0].data, 0)));
    EXPECT_EQ (client.next() >> 8, VC::ansProgress);
    EXPECT_EQ (client.next() >> 8, VC::ansDownloadOk);

    // The n-th answer to a command leaves no sooner than n delays after it.
    double commandTime = 0;
    int answersToIt = 0;

    // Each received record starts a new count from its time. Each sent record is counted as the
    // next answer to the most recent command, and the 0.5 ms allows for timer rounding.
    for (auto& r : vc.getLog())
    {
        if (r.kind == VC::Record::Kind::received)
        {
            commandTime = r.timeMs;
            answersToIt = 0;
        }
        else if (r.kind == VC::Record::Kind::sent)
        {
            ++answersToIt;
            EXPECT_GE (r.timeMs - commandTime, 40.0 * answersToIt - 0.5);
        }
    }
}
