// Socket devices over a peer process: exact transfers both ways, failures that
// tell a closed peer from a broken network, closing twice, graceful close.
#include "Basekit/net/socket_dev.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/net/socket_ip.h"
#include "Basekit/runtime/exc_base.h"
#include "tests/support/test_support.h"

using korvo::test::ChildProcess;
using korvo::test::WhatOf;

namespace {

// The peer process is the "tcp_peer" child of socket_ip_test.cpp.
class SocketDevice : public ::testing::Test {
protected:
    void SetUp() override {
        listener_.Bind(port_, port_ + 20, port_, false, false, true, nullptr);
        listener_.Listen();
    }
    // The child is started first, then Accept waits for it to connect; SetUp has the listener
    // ready by then. Detach hands the socket over to the device. A second call replaces the
    // previous child.
    io::socket_dev_ptr Connect(const std::string& mode) {
        peer_ = std::make_unique<ChildProcess>("tcp_peer", std::vector<std::string>{std::to_string(port_), mode});
        return boost::make_shared<io::socket_dev_t>(listener_.Accept()->Detach());
    }
    // Gives the event kinds in the order they were added, or an empty list when f does not throw.
    // Exceptions not derived from exc_base_t pass through and fail the test.
    std::vector<std::int32_t> EventsOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const exc::exc_base_t& e) {
            std::vector<std::int32_t> kinds;
            for (const auto& ev : e.trace_data().events()) kinds.push_back(ev.kind);
            return kinds;
        }
        return {};
    }

    api::CSocketIP listener_;
    std::uint16_t port_ = net_testing::FreePort();
    std::unique_ptr<ChildProcess> peer_;
    logging::scoped_log_capture_t log_;
};

// Writes `bytes` bytes to an echoing peer on a thread of its own while this
// thread reads them back whole.
void ExpectEchoedWhole(io::socket_dev_t& device, std::size_t bytes) {
    std::string data(bytes, '\0');
    // The product alone repeats every 256 bytes, so the block number is added to expose swapped
    // 4096-byte blocks: byte 0 is 0 and byte 4096 is 1. The whole pattern repeats only after 1
    // MiB.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
    // Writing everything before reading could lock up: the echoing peer stops reading once its own
    // sends are blocked by data nobody takes.
    std::thread writer([&] { EXPECT_EQ(device.Write(data.data(), data.size()), data.size()); });
    std::string back(data.size(), '\0');
    EXPECT_EQ(device.Read(back.data(), back.size()), back.size());
    writer.join();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(back == data);
}

TEST_F(SocketDevice, TwoMebibytesGoBothWaysExactly) {
    auto device = Connect("echo");
    ExpectEchoedWhole(*device, 2 * 1024 * 1024);
    device->close();
    EXPECT_EQ(peer_->Wait(), 0);
}

TEST_F(SocketDevice, AClosingPeerIsReportedWithItsEvents) {
    for (const bool arrived : {false, true}) {
        SCOPED_TRACE(arrived ? "read of what has arrived" : "read");
        auto device = Connect("close");
        char b[16];
        // Run twice per round, once for the text and once for the events. That works because a
        // receive at the end of the stream reports the end again.
        const auto read = [&] {
            if (!arrived) return device->Read(b, sizeof b);
            // Without this wait ReadArrived could return 0 before the peer's close comes in, and
            // nothing would be thrown. The end of the stream also ends the wait.
            device->WaitForArrival();
            return device->ReadArrived(b, sizeof b);
        };
        const std::string text = WhatOf(read);
        EXPECT_NE(text.find("Connection closed by client."), std::string::npos) << text;
        EXPECT_EQ(EventsOf(read), (std::vector<std::int32_t>{exc::trace_event_socket_error, exc::trace_event_io_error,
                                                             exc::trace_event_closed_by_peer}));
        EXPECT_EQ(peer_->Wait(), 0);
    }
}

// A read of what has arrived never waits; once it made the socket
// non-blocking, whole reads and writes still wait as long as they need.
TEST_F(SocketDevice, ReadsOfWhatHasArrivedNeverWaitAndWholeTransfersStillDo) {
    auto device = Connect("echo");
    char b[64];
    // The peer only echoes, so nothing can have arrived yet. This call also makes the socket
    // non-blocking, which the whole transfers that follow depend on for their test.
    EXPECT_EQ(device->ReadArrived(b, sizeof b), 0u);
    // More than the socket buffers hold: the writer meets a full socket while nobody reads.
    ExpectEchoedWhole(*device, 4 * 1024 * 1024);
    EXPECT_EQ(device->Write("abc", 3), 3u);
    std::string arrived;
    // TCP may deliver even three bytes in pieces, so the loop collects them until they are
    // complete.
    while (arrived.size() < 3) {
        device->WaitForArrival();
        const std::size_t got = device->ReadArrived(b, sizeof b);
        arrived.append(b, got);
    }
    EXPECT_EQ(arrived, "abc");
    EXPECT_EQ(device->ReadArrived(b, sizeof b), 0u);
    device->close();
    EXPECT_EQ(peer_->Wait(), 0);
}

// A close from another thread ends a wait for a silent peer.
TEST_F(SocketDevice, ACloseEndsAWaitForArrival) {
    auto device = Connect("silent");
    char b[4];
    EXPECT_EQ(device->ReadArrived(b, sizeof b), 0u);
    auto waiter = std::async(std::launch::async, [&] { device->WaitForArrival(); });
    // The waiter may not have started yet. Either order works: it finds the socket closed on
    // entry, or the shutdown ends its poll.
    device->close();
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string text = WhatOf([&] { device->ReadArrived(b, sizeof b); });
    EXPECT_NE(text.find("Cannot read data from the socket. Requested data size: [4]."), std::string::npos) << text;
}

TEST_F(SocketDevice, AReadAfterCloseFailsAndSaysTheSocketIsClosed) {
    auto device = Connect("silent");
    device->close();
    char b[7];
    const std::string text = WhatOf([&] { device->Read(b, sizeof b); });
    EXPECT_NE(text.find("Cannot read data from the socket. Requested data size: [7]."), std::string::npos) << text;
    // The third event is absent: a read on a device closed from this side stops at the is_open()
    // check with WSAENOTSOCK, which is not an end of stream.
    EXPECT_EQ(EventsOf([&] { device->Read(b, sizeof b); }),
              (std::vector<std::int32_t>{exc::trace_event_socket_error, exc::trace_event_io_error}));
    EXPECT_NE(log_.text().find("Socket is closed."), std::string::npos);
    const std::string write = WhatOf([&] { device->Write(b, sizeof b); });
    EXPECT_NE(write.find("Cannot write data to the socket. Data size: [7]."), std::string::npos) << write;
    // Closing keeps the socket object in the device, and GetSocket throws only when there is none.
    EXPECT_NO_THROW(device->GetSocket());
}

TEST_F(SocketDevice, ASecondCloseRecordsTheClosedSocketEvent) {
    // Limited to the two codes that tell a real close from a repeated one; the other closing
    // events would clutter the lists.
    net_testing::ScopedPerfCapture perf({5382, 5383});
    auto device = Connect("silent");
    device->close();
    EXPECT_EQ(perf.codes(), (std::vector<std::uint32_t>{5383}));
    device->close();
    EXPECT_EQ(perf.codes(), (std::vector<std::uint32_t>{5383, 5382}));
    const std::string text = log_.text();
    // The first and last positions differ only if the line was logged at least twice. If it were
    // missing, both would be npos and the check would fail.
    EXPECT_NE(text.find("Closing socket device."), text.rfind("Closing socket device."));
}

TEST_F(SocketDevice, AGracefulCloseWaitsForThePeerToCloseFirst) {
    auto device = Connect("close");
    io::CShutdownableSocket graceful(device, std::chrono::milliseconds(5000));
    graceful.close();
    // The peer closes well within the 5 seconds, so the wait ends at the end of the stream and
    // nothing is logged.
    EXPECT_EQ(log_.text().find("Exception during wait for socket shutdown"), std::string::npos);
    char b[1];
    // The full text matches because the wrapper refuses the call itself; going through the device
    // would have added its own entry.
    EXPECT_EQ(WhatOf([&] { graceful.Read(b, 1); }), "Socket has already been shut down.");
    EXPECT_EQ(WhatOf([&] { graceful.Write(b, 1); }), "Socket has already been shut down.");
}

TEST_F(SocketDevice, AGracefulCloseBeforeASilentPeerGivesUpAtTheLimit) {
    auto device = Connect("silent");
    {
        // The scope makes the destructor run before the log is read; after the explicit close its
        // own Shutdown returns at once.
        io::CShutdownableSocket graceful(device, std::chrono::milliseconds(100));
        graceful.close();
    }
    const std::string text = log_.text();
    // The timeout appears only in the log: close() itself returns normally.
    EXPECT_NE(text.find("Exception during wait for socket shutdown"), std::string::npos) << text;
    EXPECT_NE(text.find("Waiting for the connection closure timed out."), std::string::npos) << text;
    // The socket was shut down: the peer's read ends.
    const std::string after = WhatOf([&] {
        char b[1];
        device->Read(b, 1);
    });
    // The test still holds the device, which the wrapper closed, so the read fails at once instead
    // of waiting for the silent peer.
    EXPECT_NE(after.find("Cannot read data from the socket. Requested data size: [1]."), std::string::npos) << after;
}

}  // namespace
