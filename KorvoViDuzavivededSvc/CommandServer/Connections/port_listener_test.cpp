// The port listener on loopback: accepted connections reach the queue with
// their peer, a stop closes the port and cancels the queue, and bind failures
// end the thread in a state told apart from any port.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/port_listener.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using korvorpc::server::listener::CQRpcExclusivePortListener;
using korvorpc::server::listener::SBindFlags;

// In field order: reuse the address, do not retry a busy port, reserved, loopback only.
constexpr SBindFlags kNoRetryLoopback{1, 0, 0, 1};

std::shared_ptr<korvorpc::accepted_queue_t> NewQueue() {
    // In effect no size limit, so the listener thread does not block on a full queue in the tests
    // that take nothing out.
    return std::make_shared<korvorpc::accepted_queue_t>(std::numeric_limits<std::size_t>::max());
}

// Retries that neither sleep nor wait, counted.
api::socket_waits_ptr CountedRetries(int& tries, DWORD count) {
    // A copy, so that the changed retry count and wait do not leak into the shared defaults.
    auto waits = boost::make_shared<api::SSocketWaits>(*api::DefaultSocketWaits());
    waits->bindRetryCount = count;
    // Holds a reference to the caller's counter, which must outlive the listener. WAIT_TIMEOUT
    // says that the pause passed without a stop, so the binding tries again.
    waits->wait = [&tries](HANDLE, DWORD) -> DWORD {
        ++tries;
        return WAIT_TIMEOUT;
    };
    return waits;
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// 0 when connected, else the error.
int TryConnect(SOCKET fd, std::uint16_t port) {
    const sockaddr_in a = Loopback(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : WSAGetLastError();
}

SOCKET Connect(std::uint16_t port) {
    const SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(TryConnect(fd, port), 0);
    return fd;
}

// A port held by a plain listening socket for the test's lifetime.
struct BusyPort {
    BusyPort() {
        fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // The port in the address is still zero, so the system picks a free one; getsockname below
        // tells which.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 1);
        int length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~BusyPort() { closesocket(fd); }
    SOCKET fd = INVALID_SOCKET;
    std::uint16_t port = 0;
};

// Follows one listener through its whole life: the port is reported, two clients arrive in the
// order they connected, and after the stop the port, the queue and WaitStarted all show that it
// has ended.
TEST(PortListener, AcceptedConnectionsReachTheQueueUntilTheStop) {
    logging::scoped_log_capture_t log;
    auto queue = NewQueue();
    CQRpcExclusivePortListener listener(23000, 43000, kNoRetryLoopback, nullptr, queue);
    const auto port = listener.WaitStarted();
    ASSERT_TRUE(port.has_value()) << log.text();
    EXPECT_NE(log.text().find("Selected qRPC port: '" + std::to_string(*port) + "'."), std::string::npos);

    const SOCKET first = Connect(*port);
    const SOCKET second = Connect(*port);
    api::CSocketIPPtr accepted;
    for (SOCKET fd : {first, second}) {
        ASSERT_TRUE(queue->TryPop(accepted, std::numeric_limits<std::uint64_t>::max()));
        sockaddr_in mine{};
        int length = sizeof mine;
        // A client's own local port is the peer port seen on the accepted side, which ties each
        // popped socket to its client.
        getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
        EXPECT_NE(accepted->GetPeer().find(":" + std::to_string(ntohs(mine.sin_port))), std::string::npos)
            << accepted->GetPeer();
        EXPECT_TRUE(accepted->IsConnected());
    }

    listener.Stop();
    listener.Stop();  // no effect
    EXPECT_FALSE(listener.WaitStarted().has_value());
    // The queue was cancelled with the exception that ended the accept loop, and a push now throws
    // its text.
    EXPECT_EQ(WhatOf([&] { queue->Push(nullptr); }), "TCP stream was closed");
    EXPECT_NE(log.text().find("qRPC exclusive port listener thread: terminating by stop event."), std::string::npos);
    // A requested stop must not look like a failure in the log.
    EXPECT_EQ(log.text().find("qRPC exclusive port listener failed"), std::string::npos) << log.text();
    // The port is closed.
    const SOCKET late = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(TryConnect(late, *port), 0);
    for (SOCKET fd : {first, second, late}) closesocket(fd);
}

// Listeners of other processes start on the same range at once: a port that
// two of them bound before either listened goes to the first to listen, and
// the others listen on a later port. (A range of its own: the other cases
// check that a stopped listener's port is closed.)
TEST(PortListener, ListenersStartedAtOnceOnOneRangeEachGetAPortOfTheirOwn) {
    // The clash depends on timing, so one round could pass by luck. The 901 ports of the range
    // leave ample room for 16 listeners.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        logging::scoped_log_capture_t log;
        std::vector<std::unique_ptr<CQRpcExclusivePortListener>> listeners;
        // All are constructed before the first WaitStarted, so that their threads bind and listen
        // at the same time.
        for (int i = 0; i < 16; ++i)
            listeners.push_back(
                std::make_unique<CQRpcExclusivePortListener>(44100, 45000, kNoRetryLoopback, nullptr, NewQueue()));
        std::set<std::uint16_t> ports;
        for (auto& listener : listeners) {
            const auto port = listener->WaitStarted();
            ASSERT_TRUE(port.has_value()) << log.text();
            ports.insert(*port);
        }
        // The set drops duplicates, so it has 16 entries only if no two listeners report the same
        // port.
        EXPECT_EQ(ports.size(), listeners.size());
    }
}

// Covers a port that stays busy and ranges that are refused outright. With three retries allowed a
// busy port costs three waits; without the retry flag, or with an invalid range, there is none.
TEST(PortListener, BindFailuresEndTheThreadAndCancelTheQueue) {
    BusyPort busy;
    struct Case {
        const char* name;
        std::uint16_t first, last;
        SBindFlags flags;
        DWORD retries;
        const char* failure;
        int tries;  // waits between bind attempts
    } cases[] = {
        {"busy port, retried", busy.port, busy.port, {1, 1, 0, 0}, 3, "Cannot bind socket to port range: [", 3},
        {"busy port, no retry", busy.port, busy.port, {0, 0, 0, 0}, 3, "Cannot bind socket to port range: [", 0},
        {"port 0", 0, 10, {1, 1, 0, 0}, 3, "Invalid minimal port: Port 0 is not allowed to bind.", 0},
        {"reversed range", 5000, 4000, {1, 1, 0, 0}, 3, "Port range is invalid. Min: 5000, Max: 4000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::scoped_log_capture_t log;
        int tries = 0;
        auto queue = NewQueue();
        CQRpcExclusivePortListener listener(c.first, c.last, c.flags, nullptr, queue, CountedRetries(tries, c.retries));
        EXPECT_FALSE(listener.WaitStarted().has_value());
        // The plain counter can be read here: the listener thread reports Ended only after its
        // last bind attempt, and WaitStarted has seen that under the lock.
        EXPECT_EQ(tries, c.tries);
        EXPECT_NE(log.text().find("qRPC exclusive port listener failed"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(c.failure), std::string::npos) << log.text();
        // The bind error must reach the users of the queue, not only the log.
        EXPECT_NE(WhatOf([&] { queue->Push(nullptr); }).find(c.failure), std::string::npos);
    }
}

TEST(PortListener, AStopEventCutsTheBindRetriesShort) {
    BusyPort busy;
    logging::scoped_log_capture_t log;
    auto stop = boost::make_shared<win::win_event_t>(true, true);
    int tries = 0;
    auto waits = boost::make_shared<api::SSocketWaits>(*api::DefaultSocketWaits());
    // Polls the stop event instead of sleeping, so the result is the event's real state.
    waits->wait = [&tries](HANDLE event, DWORD) -> DWORD {
        ++tries;
        return WaitForSingleObject(event, 0);
    };
    CQRpcExclusivePortListener listener(busy.port, busy.port, {1, 1, 0, 0}, stop, NewQueue(), waits);
    EXPECT_FALSE(listener.WaitStarted().has_value());
    // The first wait already finds the event set, so the binding gives up there, whatever the
    // default retry count would still allow.
    EXPECT_EQ(tries, 1);
}

}  // namespace
