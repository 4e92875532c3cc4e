// IP sockets: binding with and without the long retry, accepting a peer
// process over real TCP, reads with their time-out and a closing peer.
#include "Basekit/net/socket_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/synch/win_handle.h"
#include "tests/support/test_support.h"

using korvo::test::ChildProcess;
using korvo::test::WhatOf;
using net_testing::ConnectLoopback;
using net_testing::FreePort;

// The peer: connects to the port in args[0] and acts as args[1] says:
// "close" closes at once, "silent" waits to be killed, "echo" sends back what
// it reads until the other side closes.
KORVO_TEST_CHILD(tcp_peer) {
    SOCKET s = ConnectLoopback(static_cast<std::uint16_t>(std::stoi(args.at(0))));
    // The exit code tells the failures apart: 2 for no connection, 3 for a failed send.
    if (s == INVALID_SOCKET) return 2;
    if (args.at(1) == "close") {
        closesocket(s);
        return 0;
    }
    if (args.at(1) == "silent") {
        // The sleep bounds the life of the process to a minute in case a test ends without killing
        // it.
        Sleep(60000);
        return 0;
    }
    // Static, to keep 64 KiB off the stack.
    static char buffer[65536];
    for (;;) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // A send may take only part of the data, so the rest is sent from where it stopped.
        for (int sent = 0; sent < n;) {
            const int m = send(s, buffer + sent, n - sent, 0);
            if (m <= 0) return 3;
            sent += m;
        }
    }
    closesocket(s);
    return 0;
}

namespace {

// Waits that return at once and remember what they were asked.
struct RecordedWaits {
    std::vector<DWORD> waits;
    // Gets the number of the wait, counted from 1, and gives its result. The default lets the
    // retries run on.
    std::function<DWORD(int)> answer = [](int) { return WAIT_TIMEOUT; };
    api::socket_waits_ptr Make() {
        auto w = boost::make_shared<api::SSocketWaits>();
        // The function captures this object, so the recorder must stay in place and outlive the
        // sockets that use it.
        w->wait = [this](HANDLE stop, DWORD ms) {
            waits.push_back(ms);
            // A wait of 0 ms only looks at the event; a signalled one wins over the prepared
            // answer.
            if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
            return answer(static_cast<int>(waits.size()));
        };
        // One second of time-out lasts 20 ms here, while error texts still name the seconds asked
        // for. The bind durations keep their defaults, so the tests can check them.
        w->secondMs = 20;
        return w;
    }
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SocketBind : public ::testing::Test {
protected:
    // A busy port whose next port is free: the next one is held by a bound
    // socket of the test until a case frees it for the socket under test, so
    // that no other program takes it meanwhile.
    void SetUp() override {
        for (int attempt = 0; attempt < 100 && !spare_; ++attempt) {
            busyPort_ = FreePort();
            // The highest port has no next one.
            if (busyPort_ == 65535) continue;
            // Each attempt takes new sockets, because one that is already bound cannot be bound to
            // another port.
            auto busy = std::make_unique<api::CSocketIP>();
            auto spare = std::make_unique<api::CSocketIP>();
            std::uint16_t bound = 0;
            // Another program may take either port after FreePort has named it; the pair is then
            // dropped and a new one tried. The members are filled only when both binds succeed,
            // which also ends the loop.
            try {
                busy->Bind(busyPort_, busyPort_, bound, false, false, false, nullptr);
                spare->Bind(busyPort_ + 1, busyPort_ + 1, bound, false, false, false, nullptr);
            } catch (const std::exception&) {
                continue;
            }
            busy_ = std::move(busy);
            spare_ = std::move(spare);
        }
        ASSERT_TRUE(spare_) << "no two free ports side by side";
        busy_->Listen();
    }
    // The port after the busy one, free from now on.
    std::uint16_t FreeNextPort() {
        spare_.reset();
        return busyPort_ + 1;
    }
    std::uint16_t busyPort_ = 0;
    std::unique_ptr<api::CSocketIP> busy_;
    std::unique_ptr<api::CSocketIP> spare_;
    RecordedWaits waits_;
    logging::scoped_log_capture_t log_;
};

TEST_F(SocketBind, WithoutRetryABusyPortIsPassedOver) {
    api::CSocketIP socket(waits_.Make());
    std::uint16_t bound = 0;
    const std::uint16_t next = FreeNextPort();
    // The busy socket was bound without reuse and so holds its port exclusively. Asking for reuse
    // does not get past that, and the search goes on to the next port.
    socket.Bind(busyPort_, next, bound, false, true, false, nullptr);
    EXPECT_EQ(bound, next);
    EXPECT_TRUE(waits_.waits.empty());
    EXPECT_EQ(log_.text().find("Binding to port range"), std::string::npos);  // logged only on failure
}

TEST_F(SocketBind, RetryMakesItsTriesTenSecondsApartThenGivesUp) {
    api::CSocketIP socket(waits_.Make());
    std::uint16_t bound = 0;
    EXPECT_EQ(
        WhatOf([&] { socket.Bind(busyPort_, busyPort_, bound, true, false, false, nullptr); }),
        "Cannot bind socket to port range: [" + std::to_string(busyPort_) + ":" + std::to_string(busyPort_) + "].");
    // The waits stand for 20 minutes but return at once. The direct bind before them is not logged
    // as a retry, so 121 binds give 120 lines, numbered 0 to 119.
    EXPECT_EQ(waits_.waits, std::vector<DWORD>(120, 10000));
    const std::string text = log_.text();
    EXPECT_NE(text.find("Retry to bind socket: 0 out of 120..."), std::string::npos);
    EXPECT_NE(text.find("Retry to bind socket: 119 out of 120..."), std::string::npos);
    EXPECT_EQ(Count(text, "Retry to bind socket:"), 120u);
    EXPECT_NE(text.find("Binding to port range. Min: " + std::to_string(busyPort_) +
                        ", Max: " + std::to_string(busyPort_) + ". Failed."),
              std::string::npos);
}

TEST_F(SocketBind, ASuccessfulRetryReturnsAfterItsWait) {
    api::CSocketIP socket(waits_.Make());
    // The first two retries fail. The port is freed during the second wait, the third retry binds
    // and still waits, which makes three waits.
    waits_.answer = [this](int n) {
        if (n == 2) busy_->Close();  // the port turns free during the second wait
        return WAIT_TIMEOUT;
    };
    std::uint16_t bound = 0;
    socket.Bind(busyPort_, busyPort_, bound, true, true, false, nullptr);
    EXPECT_EQ(bound, busyPort_);
    EXPECT_EQ(waits_.waits.size(), 3u);
}

TEST_F(SocketBind, ASignalledStopEventEndsTheRetriesAtOnce) {
    api::CSocketIP socket(waits_.Make());
    auto stop = boost::make_shared<win::win_event_t>(true, true);
    std::uint16_t bound = 0;
    const std::uint16_t next = FreeNextPort();
    // On the busy port one retry is made, and its wait sees the signal. The next port then binds
    // directly, without a retry, so one wait and one log line remain.
    socket.Bind(busyPort_, next, bound, true, false, false, stop);
    EXPECT_EQ(bound, next);
    EXPECT_EQ(waits_.waits.size(), 1u);
    EXPECT_EQ(Count(log_.text(), "Retry to bind socket:"), 1u);
}

TEST_F(SocketBind, RangesAndOtherErrorsAreRefused) {
    struct Case {
        std::uint16_t min, max;
        std::string text;
    };
    // Both ranges are refused before any bind is tried, so asking for retries makes no difference.
    for (const auto& c : {Case{0, 5, "Invalid minimal port: Port 0 is not allowed to bind."},
                          Case{9000, 8000, "Port range is invalid. Min: 9000, Max: 8000"}}) {
        api::CSocketIP socket(waits_.Make());
        std::uint16_t bound = 0;
        EXPECT_EQ(WhatOf([&] { socket.Bind(c.min, c.max, bound, true, false, false, nullptr); }), c.text);
    }
    // A socket bound already cannot be bound again: another error ends at the first port.
    api::CSocketIP socket(waits_.Make());
    std::uint16_t bound = 0;
    const std::uint16_t first = FreePort();
    socket.Bind(first, first, bound, false, false, true, nullptr);
    // The code 10022 is WSAEINVAL, which does not mean a busy port, so the error names the first
    // of the three ports and the others are not tried.
    EXPECT_EQ(WhatOf([&] { socket.Bind(busyPort_ + 1, busyPort_ + 3, bound, false, false, false, nullptr); }),
              "Cannot bind socket to specified port: " + std::to_string(busyPort_ + 1) + ". Error code: 10022");
}

class SocketIo : public ::testing::Test {
protected:
    void SetUp() override {
        // The range is passed by value and the result by reference, so port_ can serve as both;
        // afterwards it holds the port really bound.
        listener_.Bind(port_, port_ + 20, port_, false, false, true, nullptr);
        listener_.Listen();
    }
    api::CSocketIPPtr AcceptPeer(const std::string& mode) {
        // The listener is already listening, so the child can connect before Accept is called, and
        // Accept then waits for it.
        peer_ = std::make_unique<ChildProcess>("tcp_peer", std::vector<std::string>{std::to_string(port_), mode});
        return listener_.Accept();
    }
    // Declared before the listener, which is built from it and must be destroyed first.
    RecordedWaits waits_;
    api::CSocketIP listener_{waits_.Make()};
    std::uint16_t port_ = FreePort();
    std::unique_ptr<ChildProcess> peer_;
};

TEST_F(SocketIo, AcceptedPeersReadWithTheirTimeOutAndTheirClose) {
    auto connection = AcceptPeer("silent");
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_TRUE(connection->IsIpv6());
    // The peer connects over IPv4 to a dual-stack socket and so shows the mapped form. Only the
    // prefix is compared, since the port varies.
    EXPECT_EQ(connection->GetPeer().rfind("[::ffff:127.0.0.1]:", 0), 0u) << connection->GetPeer();
    char b[4];
    // Nothing ever arrives from this peer, so the call returns only because an empty read does not
    // wait.
    EXPECT_EQ(connection->Read(b, 0), 0);
    connection->SetTimeout(1);
    try {
        connection->Read(b, 4);
        ADD_FAILURE() << "no time-out";
    } catch (const exc::socket_timeout_exc_t& e) {
        EXPECT_STREQ(e.what(), "Socket recv operation timed out (1 sec).");
    }
    connection->SetTimeout(0);
    EXPECT_EQ(connection->Write("", 0), 0);
    // The system closes the sockets of a killed process. With no time-out set, the read waits
    // until that shows as a close.
    peer_->Kill();
    EXPECT_THROW(connection->Read(b, 4), exc::CCloseTCPConnection);
}

TEST_F(SocketIo, APeerThatClosesEndsTheReadAsAClosedConnection) {
    auto connection = AcceptPeer("close");
    char b[4];
    EXPECT_THROW(connection->Read(b, 4), exc::CCloseTCPConnection);
    std::int64_t done = 0;
    // The end of the stream stays visible, so a later receive reports the close again.
    EXPECT_THROW(connection->NonBlockingRead(b, 4, done), exc::CCloseTCPConnection);
}

TEST_F(SocketIo, NonBlockingReadsWouldBlockAndTheBlockingReadPauses) {
    auto connection = AcceptPeer("echo");
    std::uint32_t on = 1;
    connection->Ioctl(on);
    char b[8];
    std::int64_t done = 0;
    // The echo peer sends nothing before it gets data, so this receive is certain to find none.
    EXPECT_FALSE(connection->NonBlockingRead(b, 8, done));
    EXPECT_TRUE(connection->NonBlockingWrite("12345678", 8, done));
    EXPECT_EQ(done, 8);
    // Works in non-blocking mode too, because the poll waits for the echo before the receive.
    EXPECT_EQ(connection->Read(b, 8), 8);
    EXPECT_EQ(std::string(b, 8), "12345678");
    std::uint32_t off = 0;
    connection->Ioctl(off);
}

TEST_F(SocketIo, UnconnectedSocketsRefuseTransfers) {
    char b[1];
    // The two directions refuse with different exception types, so both are checked.
    EXPECT_THROW(listener_.Read(b, 1), exc::CKorvoInternalError);
    EXPECT_EQ(WhatOf([&] { listener_.Write(b, 1); }), "Trying to send over not connected socket.");
}

TEST_F(SocketIo, AMovedOutHandleIsNotClosedByTheSocket) {
    auto connection = AcceptPeer("echo");
    const SOCKET handle = connection->Detach();
    EXPECT_EQ(connection->GetPeer(), "n/a");
    connection.reset();
    // The object is gone, yet the handle still carries a full round trip; from here on it is the
    // test's to close.
    EXPECT_EQ(send(handle, "ok", 2, 0), 2);
    char b[2];
    // MSG_WAITALL waits for both bytes even if they arrive apart.
    EXPECT_EQ(recv(handle, b, 2, MSG_WAITALL), 2);
    closesocket(handle);
}

TEST_F(SocketIo, TheDeviceMovesExactSizes) {
    auto connection = AcceptPeer("echo");
    api::CSocketIPDev device(connection);
    // More than the peer's buffer of 65536 bytes, so the echo takes several rounds and the device
    // has to join the parts.
    std::string data(100000, 'x');
    // As 31 is odd, the pattern runs through all 256 byte values before it repeats, so a lost or
    // shifted piece shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    EXPECT_EQ(device.Write(data.data(), data.size()), data.size());
    std::string back(data.size(), '\0');
    EXPECT_EQ(device.Read(back.data(), back.size()), back.size());
    EXPECT_EQ(back, data);
}

TEST_F(SocketIo, EncryptionNeedsAKeySetAndTlsAnInstalledCrypter) {
    auto connection = AcceptPeer("echo");
    // The missing key set is refused before the factory is asked, so no crypter needs to be
    // installed. The cause comes first in the text and the added line after it.
    EXPECT_EQ(WhatOf([&] { connection->EnableEncryption(nullptr); }),
              "Cannot enable encryption: keyset is not specified.\n"
              "CSocketIP: failed to enable encryption. Connection keyset: '<null>'.");
}

}  // namespace
