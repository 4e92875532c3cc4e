// One side of a shared-memory ring against a peer that writes anything into the
// control word: any capacity, any word, any sequence of reads and writes. Every
// call moves bytes inside the ring or ends in the ring's own refusal; nothing
// outside the ring is touched (the data area is followed by a guard the run
// checks).
#include <stdlib.h>
#include <unistd.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Basekit/net/shmem/shared_mem.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kMaxCapacity = 65536;
constexpr std::uint32_t kGuard = 64;

struct Setup {
    std::shared_ptr<win::win_shared_mem_t> memory;
    std::shared_ptr<win::win_event_t> data, space, close;
    std::shared_ptr<win::win_handle_t> self;
};

Setup& Ring() {
    static Setup* setup = [] {
        fuzz::PrivateHostRoot("shm-ring-fuzz");
        win::io::sharedmemdev::CRingBufferStream::SetWaitTimeoutMsForTest(0);
        auto* s = new Setup;
        s->memory = std::make_shared<win::win_shared_mem_t>("FuzzRing_SharedMem", 64 + kMaxCapacity + kGuard);
        for (auto* e : {&s->data, &s->space, &s->close}) *e = std::make_shared<win::win_event_t>(false, false);
        s->self = std::make_shared<win::win_handle_t>(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
        return s;
    }();
    return *setup;
}

std::uint64_t Take(const std::uint8_t*& p, const std::uint8_t* end, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i) v |= static_cast<std::uint64_t>(*p++) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup& ring = Ring();
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    const auto capacity = static_cast<std::uint32_t>(2 + Take(p, end, 2) % (kMaxCapacity - 1));
    char* view = ring.memory->view();
    std::memset(view, 0, 64 + kMaxCapacity + kGuard);
    std::memset(view + 64 + capacity, 0xA5, kGuard);
    win::io::sharedmemdev::CRingBufferStream stream(ring.memory, capacity, ring.data, ring.space, ring.close,
                                                    ring.self);
    std::vector<std::uint8_t> buffer(kMaxCapacity, 0x5A);
    while (p < end) {
        const auto op = static_cast<std::uint8_t>(Take(p, end, 1));
        if (op & 0x80) {  // the peer writes the word
            const std::uint64_t word = Take(p, end, 8);
            std::memcpy(view, &word, sizeof word);
            continue;
        }
        const auto n = static_cast<std::size_t>(Take(p, end, 2));
        bool refused = false;
        fuzz::Expecting([&] {
            refused = true;
            const std::size_t moved = (op & 1) ? stream.Write(buffer.data(), n) : stream.Read(buffer.data(), n);
            refused = false;
            if (moved > n || moved > capacity / 2) std::abort();
        });
        for (std::uint32_t i = 0; i < kGuard; ++i)
            if (static_cast<std::uint8_t>(view[64 + capacity + i]) != 0xA5) std::abort();
        if (refused) break;
    }
    return 0;
}
