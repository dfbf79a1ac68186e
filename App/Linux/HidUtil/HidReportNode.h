/*
    The report path of a HID node, shared by hidraw nodes and the simulated
    bus's socket nodes (SOCK_SEQPACKET, which keeps report boundaries as
    hidraw does).

    Framing is hidraw's: an output report is written as its report-ID byte
    followed by the report; for an unnumbered report that byte is 0 and the
    device receives exactly the report's bytes.  An input report is read as
    the bare report bytes.
*/
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidnode
{
    /** Result of reading a node. */
    enum ReadStatus : long
    {
        nothingToRead = -1, ///< no report is waiting
        nodeGone = -2       ///< the node has hung up or failed: stop watching it
    };

    /** Reads one waiting input report without blocking.  Copies at most size
        bytes into buffer and returns the report's full length (0 for an empty
        report, more than size for a longer one; a hidraw report longer than
        the layer's scratch space counts as that long), or a ReadStatus. */
    long readReport (int fd, uint8_t* buffer, size_t size);

    /** Like readReport, but waits up to timeoutMs for a report to arrive;
        returns nothingToRead on time-out.  For plain synchronous clients. */
    long readReportWait (int fd, uint8_t* buffer, size_t size, int timeoutMs);

    /** Writes one output report: the report-ID byte, then length bytes of
        data, in one write.  Waits up to timeoutMs for room on a socket node
        (a hidraw write blocks in the kernel until the device took it or
        failed).  While it waits, giveUp (when given) is asked every few
        milliseconds, and the write is abandoned as soon as it says so.  True
        when the whole report was written. */
    bool writeReport (int fd, uint8_t reportId, const uint8_t* data, size_t length, int timeoutMs, bool (*giveUp)() = nullptr);

    /** How often a waiting write asks its giveUp. */
    constexpr int giveUpCheckMs = 5;

    /** Largest report the layer reads whole. */
    constexpr size_t maxReportSize = 4096;
}
