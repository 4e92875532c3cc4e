/*
 * Drives the shared memory device and the ring streams beneath it with both ends in one process. A
 * test plays the peer either through its own reader and writer on the named rings or through a raw
 * view that can plant any control word. The device writes to the ring ending in _ForwardBuf and
 * reads from the one ending in _BackwardBuf, so the peer takes the opposite ends. The wait timeout
 * is set through a static function, so each test that depends on it sets it first.
 */
#include "Basekit/net/shmem/shared_mem.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/rethrow.h"
#include "tests/support/test_support.h"

namespace {

using win::io::sharedmemdev::CreateRingBuffer;
using win::io::sharedmemdev::CRingBufferStream;

// The control word and data of a ring as a peer sees them: its own view of the mapping.
class PeerView {
public:
    explicit PeerView(const std::string& ring) {
        // Opening, unlike creating, fails when the name does not exist, so the ring must be made
        // before its PeerView.
        mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (ring + "_SharedMem").c_str());
        EXPECT_NE(mapping_, nullptr);
        view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    ~PeerView() {
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
    }
    // An exchange of 0 for 0 is an atomic 64-bit read: it stores only when the word is already 0,
    // so the value never changes.
    std::uint64_t Word() const { return static_cast<std::uint64_t>(InterlockedCompareExchange64(word(), 0, 0)); }
    // The read position is the low half and the write position the high half: SetWord(0, 5) stores
    // 0x500000000. The whole word is replaced, including any waiting bits, so the tests call it
    // while no stream is inside a call.
    void SetWord(std::uint32_t r, std::uint32_t w) { *word() = static_cast<LONGLONG>(r | (std::uint64_t(w) << 32)); }
    // The ring's bytes start after a 64-byte header that holds the control word at offset 0.
    char* Data() const { return view_ + 64; }

private:
    volatile LONGLONG* word() const { return reinterpret_cast<volatile LONGLONG*>(view_); }
    HANDLE mapping_ = nullptr;
    char* view_ = nullptr;
};

struct SharedMem : testing::Test {
    korvo::test::ScopedHostRoot root;

    // Both ends live in the test, so the process names itself as the peer to be watched.
    std::shared_ptr<win::win_handle_t> Self() {
        return std::make_shared<win::win_handle_t>(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
    }
    // In the device tests the base name is the device's, not a ring's, so one event such as
    // SharedMemDev_passes_CloseEvt serves both directions.
    std::shared_ptr<win::win_event_t> CloseEvent(const std::string& name) {
        auto e = std::make_shared<win::win_event_t>(true, false);
        e->create_named(true, name + "_CloseEvt");
        return e;
    }
};

TEST_F(SharedMem, RingMappingIsCapacityPlusHeader) {
    auto ring = CreateRingBuffer(524288, "R1");
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "R1_SharedMem");
    ASSERT_NE(m, nullptr);
    // 524288 bytes of data plus the 64-byte header make 524352. A view of that size must fit and
    // one byte more must be refused, which pins the size from both sides.
    void* whole = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 524352);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 524353), nullptr);
    UnmapViewOfFile(whole);
    CloseHandle(m);
    for (const char* event : {"R1_ReadEvt", "R1_WriteEvt"}) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, event);
        EXPECT_NE(e, nullptr) << event;
        // A zero timeout only polls, so WAIT_TIMEOUT shows that the event starts unsignaled.
        EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << event;
        CloseHandle(e);
    }
}

TEST_F(SharedMem, UnusableCapacitiesAreRefused) {
    // 1 << 32 is one more than 32 bits can hold, so the size cast fails. Comparing rfind from
    // position 0 with 0 tests that the text starts with the prefix.
    EXPECT_EQ(korvo::test::WhatOf([] { CreateRingBuffer(1ull << 32, "Big"); }).rfind("Unable to cast value from [", 0),
              0u);
    // A capacity of 1 passes the cast and is refused by the separate size check.
    EXPECT_NE(korvo::test::WhatOf([] { CreateRingBuffer(1, "Tiny"); }).find("Invalid ring buffer size: [1]."),
              std::string::npos);
}

// A write far larger than the ring goes through in passes while the other side drains it.
TEST_F(SharedMem, DeviceMovesMoreThanTheRingHoldsInPasses) {
    auto dev = win::io::CreateSharedMemIoDev("SharedMemDev_passes", 16, GetCurrentProcessId());
    auto close = CloseEvent("SharedMemDev_passes");
    auto peerReader = CreateRingBuffer(16, "SharedMemDev_passes_ForwardBuf")->GetReader(Self(), close);
    auto peerWriter = CreateRingBuffer(16, "SharedMemDev_passes_BackwardBuf")->GetWriter(Self(), close);

    // 100000 bytes through a 16-byte ring need at least 6250 passes. The values repeat every 256
    // bytes, so a slip of one ring length still changes the data.
    std::vector<char> out(100000), in(out.size()), back(out.size()), echoed(out.size());
    std::iota(out.begin(), out.end(), 0);
    // The peer needs its own thread because the device's Write cannot finish until someone drains
    // the ring. A stream call may move only part of the request or nothing, hence the loops.
    std::thread peer([&] {
        std::size_t got = 0;
        while (got < in.size()) got += peerReader->Read(in.data() + got, in.size() - got);
        std::size_t sent = 0;
        while (sent < in.size()) sent += peerWriter->Write(in.data() + sent, in.size() - sent);
    });
    EXPECT_EQ(dev->Write(out.data(), out.size()), out.size());
    EXPECT_EQ(dev->Read(echoed.data(), echoed.size()), echoed.size());
    peer.join();
    EXPECT_EQ(in, out);
    EXPECT_EQ(echoed, out);
}

// A side that finds the word moved while it announces its wait returns 0 at once
// and recomputes; it never set its waiting bit.
TEST_F(SharedMem, LostCompareAndSwapRecomputesWithoutSleeping) {
    // With no timeout, a return of 0 below can only come from the lost exchange; a reader that
    // slept by mistake would hang here.
    CRingBufferStream::SetWaitTimeoutMsForTest(INFINITE);
    auto dev = win::io::CreateSharedMemIoDev("SharedMemDev_race", 64, GetCurrentProcessId());
    auto close = CloseEvent("SharedMemDev_race");
    auto reader = CreateRingBuffer(64, "Race")->GetReader(Self(), close);
    PeerView peer("Race");
    std::memcpy(peer.Data(), "hello", 5);
    peer.SetWord(0, 5);  // the writer moved after the reader cached an empty ring
    char buffer[8] = {};
    // The cached word still says empty, so the reader tries to announce a wait; the exchange meets
    // 5 << 32 instead and fails. The next call works from the fresh word and gets the 5 bytes,
    // though 8 were asked for.
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(peer.Word(), 5ull << 32) << "no waiting bit was left behind";
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(peer.Word(), (5ull << 32) | 5) << "the read position follows";
}

struct BadWordCase {
    const char* label;
    // Positions planted in the control word; with a capacity of 32 the valid ones are 0 to 31.
    std::uint32_t r, w;
    bool write;
};

class BadControlWord : public SharedMem, public testing::WithParamInterface<BadWordCase> {};

// A peer that writes a position at or past the capacity ends the connection;
// nothing outside the ring is read or written.
TEST_P(BadControlWord, EndsTheConnectionAndTouchesNothing) {
    const BadWordCase& c = GetParam();
    auto dev = win::io::CreateSharedMemIoDev("SharedMemDev_bad", 32, GetCurrentProcessId());
    PeerView forward("SharedMemDev_bad_ForwardBuf"), backward("SharedMemDev_bad_BackwardBuf");
    // The ring is filled with a byte unlike the buffer's 'b', so even one byte copied out would
    // show.
    std::memset(backward.Data(), 'x', 32);
    (c.write ? forward : backward).SetWord(c.r, c.w);
    std::vector<char> buffer(64, 'b');
    try {
        if (c.write)
            dev->Write(buffer.data(), buffer.size());
        else
            dev->Read(buffer.data(), buffer.size());
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Shared memory ring position is out of range."), std::string::npos) << what;
        EXPECT_NE(what.find(c.write ? "Failed to write data into shared memory IO device."
                                    : "Failed to read data from shared memory IO device."),
                  std::string::npos)
            << what;
        EXPECT_TRUE(exc::has_trace_event(exc::trace_event_io_error, e));
    }
    EXPECT_EQ(buffer, std::vector<char>(64, 'b')) << "nothing was read";
    // Offsets 32 to 63 lie behind the ring in the same mapped page, which starts zeroed, so a
    // write running over the end would leave 'b' there.
    EXPECT_EQ(std::string(forward.Data() + 32, 32), std::string(32, '\0')) << "nothing was written past the ring";
}

// 32 is the first invalid position, and 0x7FFFFFFF the largest that leaves the waiting bit clear.
// The writer must check both halves: in the last case its own position 1 is fine and only the
// reader's 33 is bad.
INSTANTIATE_TEST_SUITE_P(Positions, BadControlWord,
                         testing::Values(BadWordCase{"read_at_capacity", 32, 0, false},
                                         BadWordCase{"write_far_beyond", 0, 0x7FFFFFFF, false},
                                         BadWordCase{"writer_own_position", 0, 40, true},
                                         BadWordCase{"writer_sees_bad_read", 33, 1, true}),
                         [](const testing::TestParamInfo<BadWordCase>& info) { return std::string(info.param.label); });

TEST_F(SharedMem, CloseWakesABlockedReaderAndWriter) {
    CRingBufferStream::SetWaitTimeoutMsForTest(INFINITE);
    auto dev = win::io::CreateSharedMemIoDev("SharedMemDev_close", 16, GetCurrentProcessId());
    std::string readFailure, writeFailure;
    std::thread reader([&] {
        char b[4];
        readFailure = korvo::test::WhatOf([&] { dev->Read(b, sizeof b); });
    });
    std::thread writer([&] {
        // 64 bytes do not fit in 16, so the writer fills the ring and then has to wait.
        std::vector<char> big(64);
        writeFailure = korvo::test::WhatOf([&] { dev->Write(big.data(), big.size()); });
    });
    // Both sides announce their waits before the close.
    PeerView forward("SharedMemDev_close_ForwardBuf"), backward("SharedMemDev_close_BackwardBuf");
    while (!(backward.Word() & (1ull << 31)) || !(forward.Word() & (1ull << 63))) std::this_thread::yield();
    // Bit 31 of the backward word is the reader's waiting bit and bit 63 of the forward word the
    // writer's. Closing before both are set could miss the blocked case this test is about.
    dev->close();
    reader.join();
    writer.join();
    EXPECT_EQ(readFailure, "Shared memory connection was closed.\nFailed to read data from shared memory IO device.");
    EXPECT_EQ(writeFailure, "Shared memory connection was closed.\nFailed to write data into shared memory IO device.");
}

TEST_F(SharedMem, WaitThatTimesOutReturnsNothing) {
    // A short timeout ends the wait on an empty ring; that is reported as 0 bytes, not as a
    // failure.
    CRingBufferStream::SetWaitTimeoutMsForTest(1);
    auto close = CloseEvent("Quiet");
    auto reader = CreateRingBuffer(16, "Quiet")->GetReader(Self(), close);
    char b[4];
    EXPECT_EQ(reader->Read(b, sizeof b), 0u);
    CRingBufferStream::SetWaitTimeoutMsForTest(INFINITE);
}

TEST_F(SharedMem, PeerProcessThatCannotBeOpenedFailsTheDevice) {
    // Process id 0 is the system idle process, which OpenProcess refuses to open.
    const std::string what = korvo::test::WhatOf([] { win::io::CreateSharedMemIoDev("SharedMemDev_nopeer", 16, 0); });
    EXPECT_NE(what.find("Failed to open process [0] handle.\nFailed to create shared memory IO device."),
              std::string::npos)
        << what;
}

}  // namespace
