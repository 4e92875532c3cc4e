// Winsock over the host's sockets: codes, records and waits as Windows has them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <windows.h>

#include "Pal/winsock/mstcpip.h"
#include "Pal/winsock/winsock2.h"
#include "Pal/winsock/winsock_faults.h"
#include "Pal/winsock/ws2tcpip.h"

namespace {

// Takes the port in host order and stores it swapped, so callers must not pass a value read
// straight from a record. Port 0 leaves the choice of a free port to bind.
sockaddr_in Loopback4(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening IPv4 socket on a free loopback port.
struct Listener {
    // Made before the constructor body runs, so bind and listen there already have the handle.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_short port = 0;
    Listener() {
        sockaddr_in a = Loopback4(0);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, SOMAXCONN), 0);
        // The length goes in as the buffer size and comes back as the record's size. Reading the
        // name after bind is the only way to learn the port chosen for 0.
        int n = sizeof a;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port = ntohs(a.sin_port);
    }
    ~Listener() { closesocket(s); }
    // Returns before anyone accepts: the host finishes the handshake from the listen backlog, so a
    // test can call this and then accept on the same thread. The caller closes the returned
    // socket. A failed connect is recorded as a test failure, but the socket is still returned.
    SOCKET Connect() const {
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = Loopback4(port);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
        return c;
    }
};

// Injected faults outlive the test that set them, so they are cleared after each one. Otherwise an
// unused fault would fail a call in a later test.
class Winsock : public ::testing::Test {
protected:
    void TearDown() override { pal::winsock::ClearWinsockFaults(); }
};

TEST_F(Winsock, FailuresCarryWinsockCodes) {
    Listener l;
    SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listener still holds this port, so binding a second socket to the same address and port
    // must collide.
    sockaddr_in a = Loopback4(l.port);
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEADDRINUSE));  // one slot

    // Without non-blocking mode the accept below would hang, as nobody connects to this listener.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(l.s, FIONBIO, &on), 0);
    EXPECT_EQ(accept(l.s, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // 99 is no address family, so the call must fail on the family before type or protocol matter.
    EXPECT_EQ(socket(99, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(closesocket(other), 0);
    // The handle was released one line up and nothing here opens a socket in between, so its
    // number cannot have been given out again.
    EXPECT_EQ(closesocket(other), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, SendToAClosedPeerFailsWithoutASignal) {
    Listener l;
    SOCKET c = l.Connect();
    SOCKET a = accept(l.s, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    closesocket(a);
    char buf[4096] = {};
    int r = 0;
    // The first sends may succeed, because the peer's reset comes back only after data has reached
    // the closed socket. The loop stops at the first failure, or after 100 blocks of 4096 bytes,
    // and r keeps the last result.
    for (int i = 0; i < 100 && r != SOCKET_ERROR; ++i) r = send(c, buf, sizeof buf, 0);
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(c);
}

TEST_F(Winsock, AddressRecordsUseTheWindowsFamilyNumbers) {
    SOCKET s6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s6, INVALID_SOCKET);
    int off = 0;
    // Has to come before bind. With the option off, the socket also takes IPv4 clients, which the
    // second half of the test relies on.
    EXPECT_EQ(setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), 4), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(s6, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(s6, 5), 0);
    // The bind used port 0, so this record also supplies the real port for the IPv4 client below.
    sockaddr_in6 bound{};
    int n = sizeof bound;
    ASSERT_EQ(getsockname(s6, reinterpret_cast<sockaddr*>(&bound), &n), 0);
    EXPECT_EQ(bound.sin6_family, 23);
    EXPECT_EQ(n, 28);

    // The record has to show the Windows family number 23, not the host's own value for IPv6.
    WSAPROTOCOL_INFOA info{};
    int len = sizeof info;
    ASSERT_EQ(getsockopt(s6, SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info), &len), 0);
    EXPECT_EQ(len, 372);
    EXPECT_EQ(info.iAddressFamily, 23);
    EXPECT_EQ(info.iSocketType, SOCK_STREAM);
    EXPECT_EQ(info.iProtocol, IPPROTO_TCP);

    // An IPv4 client reaches the dual-stack listener as a mapped address.
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // sin6_port is in network order and Loopback4 swaps its argument again, so it is turned back
    // to host order first.
    sockaddr_in to = Loopback4(ntohs(bound.sin6_port));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // 128 bytes hold a record of either family; a sockaddr_in of 16 would be too small for the 28
    // bytes expected here.
    sockaddr_storage peer{};
    int pn = sizeof peer;
    SOCKET a = accept(s6, reinterpret_cast<sockaddr*>(&peer), &pn);
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_EQ(peer.ss_family, 23);
    char text[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "::ffff:127.0.0.1");

    WSAPROTOCOL_INFOA info4{};
    len = sizeof info4;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info4), &len), 0);
    // The family is that of the socket itself: c was made as IPv4 and stays 2, although its peer
    // is an IPv6 listener.
    EXPECT_EQ(info4.iAddressFamily, 2);
    for (SOCKET s : {a, c, s6}) closesocket(s);
}

TEST_F(Winsock, OptionsAndControls) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int one = 1;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), 4), 0);
    EXPECT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), 4), 0);
    int v = 0, n = 4;
    EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &n), 0);
    // Only non-zero is promised for an option that is on, so the test does not compare with 1.
    EXPECT_NE(v, 0);
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&one), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);

    // Keep-alive on, first probe after 15000 ms of silence, then one every 2000 ms.
    tcp_keepalive ka{1, 15000, 2000};
    // Starts at 7 so that the 0 checked below proves the call wrote it.
    DWORD returned = 7;
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr), 0);
    EXPECT_EQ(returned, 0u);
    n = 4;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&v), &n), 0);
    EXPECT_NE(v, 0);

    BYTE fast = 1;
    EXPECT_EQ(WSAIoctl(s, SIO_LOOPBACK_FAST_PATH, &fast, 1, nullptr, 0, &returned, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    DWORD hint = IoPriorityHintVeryLow;
    EXPECT_EQ(WSAIoctl(s, SIO_PRIORITY_HINT, &hint, sizeof hint, nullptr, 0, &returned, nullptr, nullptr), 0);
    closesocket(s);
}

TEST_F(Winsock, SeamsFailTheNamedCalls) {
    pal::winsock::InjectWinsockFault(pal::winsock::WinsockCall::Socket, WSAEAFNOSUPPORT, 1, u"23");
    EXPECT_EQ(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // The fault was good for one call, so the same request now succeeds.
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);

    // No subject is given, so the fault hits whichever control code comes next.
    pal::winsock::InjectWinsockFault(pal::winsock::WinsockCall::Ioctl, WSAENOBUFS, 1);
    tcp_keepalive ka{1, 15000, 2000};
    DWORD returned = 0;
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr), 0);
    closesocket(s);
}

TEST_F(Winsock, EventSelectionSignalsAcceptAndReadAndIsRearmedByTheCalls) {
    Listener l;
    // Auto-reset: each successful wait uses up the signal, so a later wait succeeds only if the
    // event was set again.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(l.s, ev, FD_ACCEPT), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    // The selection made the socket non-blocking; blocking mode needs the selection ended first.
    EXPECT_EQ(accept(l.s, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    u_long off = 0;
    EXPECT_EQ(ioctlsocket(l.s, FIONBIO, &off), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    SOCKET c = l.Connect();
    ASSERT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    SOCKET a = accept(l.s, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);

    HANDLE rw = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(a, rw, FD_READ | FD_WRITE), 0);
    EXPECT_EQ(WaitForSingleObject(rw, 5000), WAIT_OBJECT_0);  // writable at once
    // Writability is reported once. The wait above consumed that signal and no data has arrived,
    // so nothing sets the event again.
    EXPECT_EQ(WaitForSingleObject(rw, 50), WAIT_TIMEOUT);
    ASSERT_EQ(send(c, "abc", 3, 0), 3);
    ASSERT_EQ(WaitForSingleObject(rw, 5000), WAIT_OBJECT_0);
    char buf[2];
    EXPECT_EQ(recv(a, buf, 2, 0), 2);  // one byte left: the call arms the event again
    EXPECT_EQ(WaitForSingleObject(rw, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(recv(a, buf, 2, 0), 1);
    EXPECT_EQ(recv(a, buf, 2, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // The selection must end first; while it lasts, turning FIONBIO off is refused with WSAEINVAL,
    // as seen above on the listener.
    ASSERT_EQ(WSAEventSelect(a, nullptr, 0), 0);
    EXPECT_EQ(ioctlsocket(a, FIONBIO, &off), 0);
    for (SOCKET s : {a, c}) closesocket(s);
    CloseHandle(ev);
    CloseHandle(rw);
}

TEST_F(Winsock, ClosingASocketWakesAThreadBlockedInIt) {
    Listener l;
    SOCKET c = l.Connect();
    SOCKET a = accept(l.s, nullptr, nullptr);
    // Starts at 1, which a one-byte read would also return, so a value of 0 or less shows that
    // recv ended without data.
    std::atomic<int> result{1};
    std::thread reader([&] {
        char b;
        result = recv(a, &b, 1, 0);
    });
    // Gives the reader time to block in recv before the socket is closed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closesocket(a);
    // If the close did not wake the reader, the test would hang here. The join also keeps the
    // captured locals alive for as long as the thread uses them.
    reader.join();
    EXPECT_LE(result.load(), 0);
    closesocket(c);
}

TEST_F(Winsock, PollAndTexts) {
    Listener l;
    SOCKET c = l.Connect();
    SOCKET a = accept(l.s, nullptr, nullptr);
    WSAPOLLFD fds[1] = {{a, POLLRDNORM, 0}};
    // Nothing has been sent yet, so the poll runs out its 20 ms and reports 0 ready sockets.
    EXPECT_EQ(WSAPoll(fds, 1, 20), 0);
    send(c, "x", 1, 0);
    EXPECT_EQ(WSAPoll(fds, 1, 5000), 1);
    EXPECT_EQ(fds[0].revents, POLLRDNORM);

    in6_addr six{};
    six.s6_addr[15] = 1;
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &six, text, sizeof text), "::1");
    // 5 is neither AF_INET (2) nor AF_INET6 (23).
    EXPECT_EQ(inet_ntop(5, &six, text, sizeof text), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(inet_addr("nope"), INADDR_NONE);
    for (SOCKET s : {a, c}) closesocket(s);
}

}  // namespace
