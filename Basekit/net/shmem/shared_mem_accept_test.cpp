// The shared-memory connection against a client process whose ring code is
// its own, written from the ring layout: the handshake over real TCP, then data
// both ways through the rings.
#include "Basekit/net/shmem/shared_mem_accept.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/net/acks.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/runtime/rethrow.h"
#include "tests/support/test_support.h"

namespace {

// 128 times the 524288-byte rings used below, so the positions wrap around many times. It must
// stay a multiple of kChunk, because the loops advance by whole chunks.
constexpr std::uint64_t kStreamBytes = 64ull * 1024 * 1024;
// Twice the ring capacity, so no chunk fits into a ring at once and each transfer depends on the
// other side making progress.
constexpr std::size_t kChunk = 1024 * 1024;

// A reproducible byte stream.
struct Pattern {
    // Must start nonzero: the shifts and xors map zero to zero, which would give a stream of
    // zeros. The state carries over between Fill calls, so consecutive chunks form one continuous
    // stream.
    std::uint64_t s;
    void Fill(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            p[i] = static_cast<std::uint8_t>(s);
        }
    }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string Final() {
        unsigned char out[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, out, &len);
        // The raw 32 digest bytes, not hex text; two of them make up the 64-byte report at the end
        // of the stream test.
        return std::string(reinterpret_cast<char*>(out), len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// ---- the client: plain Win32 calls and its own ring code ----

bool RecvAll(SOCKET s, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        // One call may deliver fewer bytes than asked for, hence the loop. Zero means the peer
        // closed the connection and a negative value is an error; both give up.
        const int got = recv(s, c, static_cast<int>(n), 0);
        if (got <= 0) return false;
        c += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendAll(SOCKET s, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        const int sent = send(s, c, static_cast<int>(n), 0);
        if (sent <= 0) return false;
        c += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// One side of a ring: control word at 0 (read position bits 0-30, reader
// waiting bit 31, write position bits 32-62, writer waiting bit 63), data at 64.
struct ClientRing {
    char* view = nullptr;
    std::uint64_t capacity = 0;
    HANDLE dataEvent = nullptr, spaceEvent = nullptr, closeEvent = nullptr, server = nullptr;

    volatile LONGLONG* word() const { return reinterpret_cast<volatile LONGLONG*>(view); }
    // Exchanging 0 for 0 never changes the word, but returns its current value as one atomic
    // 64-bit read.
    std::uint64_t Load() const { return static_cast<std::uint64_t>(InterlockedCompareExchange64(word(), 0, 0)); }
    // Sets a waiting bit on an unchanged word and sleeps on the event; false when the connection ended.
    bool Sleep(std::uint64_t seen, std::uint64_t bit, HANDLE event) {
        // If the peer changed the word after it was loaded, the exchange fails and the caller
        // looks again without sleeping. Otherwise the bit is in place before the peer's next
        // update, which will see it and signal, so no wake-up is lost. After a timeout the bit may
        // already be set, and the exchange then leaves the word as it was.
        if (static_cast<std::uint64_t>(InterlockedCompareExchange64(word(), static_cast<LONGLONG>(seen | bit),
                                                                    static_cast<LONGLONG>(seen))) != seen)
            return true;
        const HANDLE handles[] = {event, closeEvent, server};
        const DWORD r = WaitForMultipleObjects(3, handles, FALSE, 1000);
        // A signalled event or a timeout only means "look at the word again". The close event, the
        // end of the server process or a failed wait ends the connection.
        return r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT;
    }
    bool Read(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const std::uint64_t k = Load();
            const std::uint64_t r = k & 0x7FFFFFFF, w = (k >> 32) & 0x7FFFFFFF;
            // Adding the capacity first keeps the unsigned subtraction from going below zero once
            // the writer has wrapped. With capacity 524288, r = 524000 and w = 100, the result is
            // 388 bytes. Equal positions mean an empty ring.
            const std::uint64_t avail = (w + capacity - r) % capacity;
            if (avail == 0) {
                if (!Sleep(k, 1ull << 31, dataEvent)) return false;
                continue;
            }
            const std::uint64_t m = std::min<std::uint64_t>({avail, capacity / 2, n});
            // The bytes are copied out before the read position moves, since after that the writer
            // may overwrite them.
            for (std::uint64_t i = 0; i < m; ++i) p[i] = static_cast<std::uint8_t>(view[64 + (r + i) % capacity]);
            std::uint64_t expected = k;
            for (;;) {
                // Takes the write position from the latest word, so an advance by the writer
                // during the copy is kept. Both waiting bits fall away. Only this side moves the
                // read position, so r + m stays valid over retries.
                const std::uint64_t next = ((r + m) % capacity) | (expected & (0x7FFFFFFFull << 32));
                const auto before = static_cast<std::uint64_t>(
                    InterlockedCompareExchange64(word(), static_cast<LONGLONG>(next), static_cast<LONGLONG>(expected)));
                if (before == expected) break;
                expected = before;
            }
            // Here expected is the word that was replaced. If it held the writer's waiting bit,
            // this exchange has just cleared it, so the writer has to be woken from here.
            if (expected & (1ull << 63)) SetEvent(spaceEvent);
            p += m;
            n -= m;
        }
        return true;
    }
    bool Write(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const std::uint64_t k = Load();
            const std::uint64_t r = k & 0x7FFFFFFF, w = (k >> 32) & 0x7FFFFFFF;
            // One byte always stays unused, because a completely full ring would look like an
            // empty one. With r = w = 0 and capacity 524288, 524287 bytes are free; with w just
            // behind r, none are.
            const std::uint64_t free = (r + capacity - w - 1) % capacity;
            if (free == 0) {
                if (!Sleep(k, 1ull << 63, spaceEvent)) return false;
                continue;
            }
            const std::uint64_t m = std::min<std::uint64_t>({free, capacity / 2, n});
            // The data goes in before the write position moves, so the reader can't be shown bytes
            // that aren't there yet.
            for (std::uint64_t i = 0; i < m; ++i) view[64 + (w + i) % capacity] = static_cast<char>(p[i]);
            std::uint64_t expected = k;
            for (;;) {
                // The mirror of the reader's update: the read position comes from the latest word
                // and both waiting bits are dropped.
                const std::uint64_t next = (((w + m) % capacity) << 32) | (expected & 0x7FFFFFFF);
                const auto before = static_cast<std::uint64_t>(
                    InterlockedCompareExchange64(word(), static_cast<LONGLONG>(next), static_cast<LONGLONG>(expected)));
                if (before == expected) break;
                expected = before;
            }
            if (expected & (1ull << 31)) SetEvent(dataEvent);
            p += m;
            n -= m;
        }
        return true;
    }
};

bool OpenRing(const std::string& ring, std::uint64_t capacity, HANDLE closeEvent, HANDLE server, ClientRing& out) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (ring + "_SharedMem").c_str());
    if (!mapping) return false;
    out.view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, capacity + 64));
    // A view one byte longer has to be refused. For 524288 bytes of data, 524352 must map and
    // 524353 must not, which catches a mapping created too large.
    if (!out.view || MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, capacity + 65)) return false;
    out.capacity = capacity;
    out.dataEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, (ring + "_ReadEvt").c_str());
    out.spaceEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, (ring + "_WriteEvt").c_str());
    out.closeEvent = closeEvent;
    out.server = server;
    return out.dataEvent && out.spaceEvent;
}

// args: port, mode ("stream", "idle", "nopid"). Exit codes tell which check failed.
KORVO_TEST_CHILD(shm_client) {
    SOCKET s = net_testing::ConnectLoopback(static_cast<std::uint16_t>(std::stoi(args.at(0))));
    if (s == INVALID_SOCKET) return 10;
    const std::string mode = args.at(1);
    std::uint32_t serverPid = 0;
    // The test process plays the server and starts this child, so the id it sends must be that of
    // the parent.
    if (!RecvAll(s, &serverPid, 4) || serverPid != static_cast<std::uint32_t>(getppid())) return 11;
    // 0x7FFFFFF0 is 2147483632, the number expected in the error text below; the test relies on no
    // process having this id.
    const std::uint32_t ownPid = mode == "nopid" ? 0x7FFFFFF0u : GetCurrentProcessId();
    if (!SendAll(s, &ownPid, 4)) return 12;
    std::int32_t ack = 0;
    if (!RecvAll(s, &ack, 4)) return 13;
    if (mode == "nopid") {
        std::uint32_t length = 0;
        // A negative acknowledgement is -2, followed by the length and bytes of the error text.
        // The limit keeps a garbled length from causing a huge allocation.
        if (ack != -2 || !RecvAll(s, &length, 4) || length > 4096) return 14;
        std::string text(length, '\0');
        if (!RecvAll(s, text.data(), length)) return 15;
        return text.find("Failed to open process [2147483632] handle.") != std::string::npos ? 0 : 16;
    }
    if (ack != -1) return 17;
    std::uint32_t length = 0;
    // 13 characters of "SharedMemDev_" plus a 36-character GUID and its two braces make 51.
    if (!RecvAll(s, &length, 4) || length != 51) return 18;
    std::string name(length, '\0');
    if (!RecvAll(s, name.data(), length)) return 19;
    if (!std::regex_match(name, std::regex("SharedMemDev_\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}"))) return 20;
    std::uint64_t size = 0;
    if (!RecvAll(s, &size, 8) || size != 524288) return 21;
    HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, serverPid);
    HANDLE closeEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + "_CloseEvt").c_str());
    ClientRing forward, backward;
    // The names are from the server's point of view, so this client reads the forward ring and
    // writes the backward one.
    if (!server || !closeEvent || !OpenRing(name + "_ForwardBuf", size, closeEvent, server, forward) ||
        !OpenRing(name + "_BackwardBuf", size, closeEvent, server, backward))
        return 22;
    const std::int32_t positive = -1;
    // Sent only once every object is open, so the server learns that the client can use the rings.
    if (!SendAll(s, &positive, 4)) return 23;
    if (mode == "idle") {
        // Stays alive without touching the rings until the test kills it, so the server's wait can
        // end only through the death of this process.
        for (;;) ::pause();
    }

    std::string received, sent;
    // Reads on a thread of its own so that both directions run at once. Each ring still has a
    // single reader and a single writer.
    std::thread reader([&] {
        Sha256 sha;
        std::vector<std::uint8_t> buffer(kChunk);
        for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
            // Leaves received empty on failure, which the length check after the join turns into
            // exit code 25.
            if (!forward.Read(buffer.data(), kChunk)) return;
            sha.Update(buffer.data(), kChunk);
        }
        received = sha.Final();
    });
    Sha256 sha;
    Pattern pattern{0x1234567};
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
        pattern.Fill(buffer.data(), kChunk);
        sha.Update(buffer.data(), kChunk);
        if (!backward.Write(buffer.data(), kChunk)) return 24;
    }
    sent = sha.Final();
    reader.join();
    if (received.size() != 32) return 25;
    // The order matters: the test takes the first 32 bytes as the hash of what arrived here and
    // the rest as the hash of what was sent.
    return SendAll(s, (received + sent).data(), 64) ? 0 : 26;
}

// ---- the server side ----

struct SharedMemConnection : testing::Test {
    korvo::test::ScopedHostRoot root;
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;

    void SetUp() override {
        io::SetNegativeAckPause(std::chrono::milliseconds(0));
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so the system picks a free one, and getsockname below reads
        // it back for the child's arguments. Listening starts before any child does, so an early
        // connection waits in the queue until Accept.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        int n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    void TearDown() override { closesocket(listener); }
    io::socket_dev_ptr Accept() { return boost::make_shared<io::socket_dev_t>(accept(listener, nullptr, nullptr)); }
};

TEST_F(SharedMemConnection, SixtyFourMebibytesEachWayArriveIntact) {
    korvo::test::ChildProcess client("shm_client", {std::to_string(port), "stream"});
    // Kept in a variable because the hashes come back over TCP after the rings have carried the
    // data.
    io::socket_dev_ptr tcp = Accept();
    auto dev = win::io::AcceptSharedMemConnection(tcp, 524288);

    std::string sentHash;
    // Writing has its own thread because a chunk exceeds the ring and Write blocks until the
    // client reads.
    std::thread writer([&] {
        Sha256 sha;
        Pattern pattern{0x1234567};
        std::vector<std::uint8_t> buffer(kChunk);
        for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
            pattern.Fill(buffer.data(), kChunk);
            sha.Update(buffer.data(), kChunk);
            dev->Write(buffer.data(), kChunk);
        }
        sentHash = sha.Final();
    });
    Sha256 sha;
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
        ASSERT_EQ(dev->Read(buffer.data(), kChunk), kChunk);
        sha.Update(buffer.data(), kChunk);
    }
    const std::string receivedHash = sha.Final();
    // The join comes before sentHash is read, as the thread sets it last.
    writer.join();
    char hashes[64];
    ASSERT_EQ(tcp->Read(hashes, 64), 64u);
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(std::string(hashes, 32), sentHash) << "what the client received";
    EXPECT_EQ(std::string(hashes + 32, 32), receivedHash) << "what the client sent";
}

TEST_F(SharedMemConnection, DeadClientEndsTheServersWait) {
    korvo::test::ChildProcess client("shm_client", {std::to_string(port), "idle"});
    auto dev = win::io::AcceptSharedMemConnection(Accept(), 524288);
    // Reads in the background while the client is killed. The client never writes, so the read
    // can't complete. An empty text in the result would mean that it returned without an
    // exception.
    auto failure = std::async(std::launch::async, [&] {
        char b[16];
        try {
            dev->Read(b, sizeof b);
        } catch (const std::exception& e) {
            return std::make_pair(std::string(e.what()), exc::has_trace_event(exc::trace_event_shm_closed_by_peer, e));
        }
        return std::make_pair(std::string(), false);
    });
    client.Kill();
    const auto [what, peerEvent] = failure.get();
    // The cause comes first and the context added by Read follows on a new line.
    EXPECT_EQ(what,
              "Shared memory connection has been forcibly closed by peer.\nFailed to read data from shared memory IO "
              "device.");
    EXPECT_TRUE(peerEvent);
}

TEST_F(SharedMemConnection, ClientOfNoProcessGetsANegativeAcknowledgement) {
    korvo::test::ChildProcess client("shm_client", {std::to_string(port), "nopid"});
    const std::string what = korvo::test::WhatOf([&] { win::io::AcceptSharedMemConnection(Accept(), 524288); });
    EXPECT_NE(what.find("Failed to open process [2147483632] handle."), std::string::npos) << what;
    EXPECT_NE(what.find("Failed to accept shared memory connection."), std::string::npos) << what;
    // Exit code 0 shows that the client received the same process error over the connection, not
    // just that the server threw it.
    EXPECT_EQ(client.Wait(), 0);
}

}  // namespace
