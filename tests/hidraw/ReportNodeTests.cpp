/*
    The report path shared by hidraw nodes and the simulated bus: framing of
    output reports, input reports of every length, nodes that hang up, and
    the watch that hands a node's readiness to the message thread.
*/
#include "HidEventLoop.h"
#include "HidReportNode.h"
#include "MessageLoop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
    /** A node and its far end, like a hidraw node and the device. */
    struct NodePair
    {
        int node = -1;
        int device = -1;

        NodePair()
        {
            int fds[2];
            EXPECT_EQ (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
            node = fds[0];
            device = fds[1];
        }

        ~NodePair()
        {
            closeNode();
            closeDevice();
        }

        void closeNode()
        {
            if (node >= 0)
                ::close (node);

            node = -1;
        }

        void closeDevice()
        {
            if (device >= 0)
                ::close (device);

            device = -1;
        }

        void deviceSends (const std::vector<uint8_t>& report) const
        {
            ASSERT_EQ (::send (device, report.data(), report.size(), MSG_NOSIGNAL), (ssize_t) report.size());
        }
    };

    std::vector<uint8_t> counting (size_t size)
    {
        std::vector<uint8_t> data (size);

        for (size_t i = 0; i < size; ++i)
            data[i] = (uint8_t) (i * 3 + 1);

        return data;
    }
}

TEST (ReportNode, OutputReportGoesOutBehindItsReportIdByte)
{
    NodePair pair;
    const auto report = counting (64);

    for (const uint8_t id : { 0, 5 })
    {
        ASSERT_TRUE (hidnode::writeReport (pair.node, id, report.data(), report.size(), 1000));

        uint8_t received[256];
        const auto length = ::recv (pair.device, received, sizeof (received), 0);
        ASSERT_EQ (length, 65);
        EXPECT_EQ (received[0], id);
        EXPECT_TRUE (std::equal (report.begin(), report.end(), received + 1));
    }

    EXPECT_FALSE (hidnode::writeReport (-1, 0, report.data(), report.size(), 10));
    EXPECT_FALSE (hidnode::writeReport (pair.node, 0, nullptr, 64, 10));
    EXPECT_FALSE (hidnode::writeReport (pair.node, 0, report.data(), hidnode::maxReportSize, 10));

    // A device that has gone: the write fails, and nothing raises SIGPIPE.
    pair.closeDevice();
    EXPECT_FALSE (hidnode::writeReport (pair.node, 0, report.data(), report.size(), 100));
}

TEST (ReportNode, InputReportsOfEveryLength)
{
    struct Case
    {
        size_t length;
        size_t bufferSize;
    };

    const Case cases[] = {
        { 0, 64 }, { 1, 64 }, { 10, 64 }, { 63, 64 }, { 64, 64 }, { 65, 64 }, { 100, 64 },
        { 64, 16 }, { hidnode::maxReportSize + 904, 64 },
    };

    NodePair pair;

    for (auto& c : cases)
    {
        SCOPED_TRACE ("length " + std::to_string (c.length) + ", buffer " + std::to_string (c.bufferSize));
        const auto report = counting (c.length);
        pair.deviceSends (report);

        std::vector<uint8_t> buffer (c.bufferSize + 8, 0xEE);
        const long length = hidnode::readReport (pair.node, buffer.data(), c.bufferSize);
        EXPECT_EQ (length, (long) c.length) << "the full length is told";

        const auto copied = std::min (c.length, c.bufferSize);
        EXPECT_TRUE (std::equal (report.begin(), report.begin() + (long) copied, buffer.begin()));
        EXPECT_TRUE (std::all_of (buffer.begin() + (long) copied, buffer.end(), [] (uint8_t b) { return b == 0xEE; }))
            << "nothing is written past the copied bytes";
    }

    EXPECT_EQ (hidnode::readReport (pair.node, nullptr, 0), hidnode::nothingToRead);

    // Without a buffer the report is consumed and its length still told.
    pair.deviceSends (counting (12));
    EXPECT_EQ (hidnode::readReport (pair.node, nullptr, 0), 12);
}

TEST (ReportNode, ANodeThatHangsUpIsGoneAfterItsLastReport)
{
    {
        SCOPED_TRACE ("socket node");
        NodePair pair;
        pair.deviceSends (counting (8));
        pair.deviceSends ({});
        pair.closeDevice();

        uint8_t buffer[64];
        EXPECT_EQ (hidnode::readReport (pair.node, buffer, sizeof (buffer)), 8);
        // An empty report queued before the hang-up reads as the end.
        EXPECT_EQ (hidnode::readReport (pair.node, buffer, sizeof (buffer)), hidnode::nodeGone);
        EXPECT_EQ (hidnode::readReport (pair.node, buffer, sizeof (buffer)), hidnode::nodeGone);
        EXPECT_EQ (hidnode::readReportWait (pair.node, buffer, sizeof (buffer), 1000), hidnode::nodeGone);
    }

    {
        SCOPED_TRACE ("pipe node");
        int fds[2];
        ASSERT_EQ (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ (::write (fds[1], "abc", 3), 3);

        uint8_t buffer[64];
        EXPECT_EQ (hidnode::readReport (fds[0], buffer, sizeof (buffer)), 3);
        EXPECT_EQ (hidnode::readReport (fds[0], buffer, sizeof (buffer)), hidnode::nothingToRead);
        EXPECT_EQ (hidnode::readReportWait (fds[0], buffer, sizeof (buffer), 20), hidnode::nothingToRead);

        ::close (fds[1]);
        EXPECT_EQ (hidnode::readReport (fds[0], buffer, sizeof (buffer)), hidnode::nodeGone);
        ::close (fds[0]);
    }

    {
        SCOPED_TRACE ("closed descriptor");
        uint8_t buffer[64];
        EXPECT_EQ (hidnode::readReport (-1, buffer, sizeof (buffer)), hidnode::nodeGone);
    }
}

TEST (ReportNode, ReadsAndWritesThatFailMeanTheNodeHasGoneAtOnce)
{
    // A device that vanishes fails reads and writes (ENODEV on hidraw, EIO
    // here) and its node polls as hung up: each call gives up at once
    // instead of waiting out its time-out.
    const auto ptyPair = [] (int& master, int& slave) {
        master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE (master, 0);
        ASSERT_EQ (::grantpt (master), 0);
        ASSERT_EQ (::unlockpt (master), 0);
        slave = ::open (::ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE (slave, 0);
    };

    const auto quick = [] (const std::function<void()>& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - start < std::chrono::milliseconds (1500);
    };

    uint8_t buffer[64];
    const uint8_t report[64] = { 0xF3, 1 };

    {
        SCOPED_TRACE ("reads fail with EIO, the node polls as hung up");
        int master = -1, slave = -1;
        ptyPair (master, slave);
        ::close (slave); // the master end now fails every read with EIO
        errno = 0;
        EXPECT_LT (::read (master, buffer, sizeof (buffer)), 0);
        EXPECT_EQ (errno, EIO);

        EXPECT_EQ (hidnode::readReport (master, buffer, sizeof (buffer)), hidnode::nodeGone);
        EXPECT_TRUE (quick ([&] { EXPECT_EQ (hidnode::readReportWait (master, buffer, sizeof (buffer), 2000), hidnode::nodeGone); }));
        ::close (master);
    }

    {
        SCOPED_TRACE ("a node hung up by its device: reads end, writes fail with EIO");
        int master = -1, slave = -1;
        ptyPair (master, slave);
        ::close (master); // hangs the slave end up for every descriptor on it

        EXPECT_EQ (hidnode::readReport (slave, buffer, sizeof (buffer)), hidnode::nodeGone);
        errno = 0;
        EXPECT_LT (::write (slave, report, sizeof (report)), 0);
        EXPECT_EQ (errno, EIO);
        EXPECT_TRUE (quick ([&] { EXPECT_FALSE (hidnode::writeReport (slave, 0, report, sizeof (report), 2000)); }));
        ::close (slave);
    }
}

TEST (FdWatch, DeliversOnTheMessageThreadAndNeverAfterStop)
{
    NodePair pair;
    auto file = std::make_shared<hidloop::FileHandle> (pair.node);
    pair.node = -1; // owned by the watch now
    const int fd = file->get();

    std::atomic<int> calls { 0 };
    std::atomic<int> offThread { 0 };
    std::shared_ptr<hidloop::FdWatch> watch;

    watch = hidloop::FdWatch::create (file, [&]
    {
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++offThread;

        uint8_t buffer[64];

        // A node that hangs up must leave the loop at once.
        if (hidnode::readReport (fd, buffer, sizeof (buffer)) == hidnode::nodeGone)
            watch->stop();
        else
            ++calls;
    });
    file.reset();

    // Started on another thread: handed to the message thread.
    std::thread starter ([&] { watch->start(); });
    starter.join();

    pair.deviceSends ({ 1, 2, 3 });
    ASSERT_TRUE (testsupport::runUntil ([&] { return calls == 1; }, 5000));

    // Stopped on another thread: once stop() has returned, nothing more runs,
    // even for readiness the loop has already seen.
    pair.deviceSends ({ 4 });
    std::thread stopper ([&] { watch->stop(); });
    stopper.join();
    EXPECT_FALSE (watch->isAlive());
    testsupport::runFor (100);
    EXPECT_EQ (calls.load(), 1);
    EXPECT_EQ (offThread.load(), 0);

    // The descriptor is closed once it has left the loop and nobody holds it.
    watch.reset();
    testsupport::runFor (50);
    EXPECT_EQ (::fcntl (fd, F_GETFD), -1);
}

TEST (FdWatch, AHungUpNodeStoppedFromItsOwnCallbackLeavesTheLoop)
{
    NodePair pair;
    auto file = std::make_shared<hidloop::FileHandle> (pair.node);
    pair.node = -1;
    const int fd = file->get();

    std::atomic<int> calls { 0 };
    std::shared_ptr<hidloop::FdWatch> watch;
    watch = hidloop::FdWatch::create (file, [&]
    {
        ++calls;
        uint8_t buffer[64];

        if (hidnode::readReport (fd, buffer, sizeof (buffer)) == hidnode::nodeGone)
            watch->stop();
    });
    file.reset();
    watch->start();

    pair.closeDevice();
    ASSERT_TRUE (testsupport::runUntil ([&] { return ! watch->isAlive(); }, 5000));
    testsupport::runFor (100);
    EXPECT_EQ (calls.load(), 1) << "no spinning on the hang-up";

    watch.reset();
    testsupport::runFor (20);
    EXPECT_EQ (::fcntl (fd, F_GETFD), -1);
}
