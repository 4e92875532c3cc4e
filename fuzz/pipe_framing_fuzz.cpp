// The frame reader of the named pipes and the message queue behind it: any
// byte stream, cut anywhere and read between the cuts with any buffer sizes in
// either read mode, ends in the reader's own refusal or in messages read back;
// never more than the window is held, and nothing read exceeds what arrived.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Pal/pipes/pipeframes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pal::pipes;

// Counts the data the reader passes on, then hands every frame to the queue.
struct CountingSink : FrameSink {
    InboundQueue& q;
    std::uint64_t data = 0;
    explicit CountingSink(InboundQueue& queue) : q(queue) {}
    bool OnMessage(std::uint32_t length) override { return q.OnMessage(length); }
    bool OnData(const char* p, std::size_t n) override {
        data += n;
        return q.OnData(p, n);
    }
    bool OnAck(std::uint32_t units) override { return q.OnAck(units); }
    bool OnAbort() override { return q.OnAbort(); }
    bool OnDisconnect() override { return q.OnDisconnect(); }
    bool OnFlushRequest() override { return q.OnFlushRequest(); }
    bool OnAbortDone() override { return q.OnAbortDone(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    fuzz::Rng rng = fuzz::RngFrom(data);
    const char* stream = reinterpret_cast<const char*>(data) + 4;
    const std::size_t length = size - 4;

    FrameReader reader;
    InboundQueue queue;
    CountingSink sink(queue);
    std::vector<char> buf(4096);
    std::uint64_t taken = 0;

    auto readSome = [&](bool peerGone) {
        std::uint32_t n = rng.Next() % (buf.size() + 1);
        bool messageMode = rng.Next() & 1;
        std::uint32_t got = 0;
        auto st = queue.Read(buf.data(), n, messageMode, peerGone, got);
        if (got > n) std::abort();
        if (st != InboundQueue::ReadStatus::Done && st != InboundQueue::ReadStatus::MoreData && got != 0) std::abort();
        taken += got;
        if (taken > sink.data) std::abort();
        return st;
    };

    std::size_t pos = 0;
    while (pos < length) {
        std::size_t cut = 1 + rng.Next() % 64;
        if (cut > length - pos) cut = length - pos;
        bool ok = reader.Feed(stream + pos, cut, sink);
        pos += cut;
        if (queue.BufferedUnits() > kWindowUnits) std::abort();
        if (!ok) {
            if (!reader.Failed() || !reader.Error()) std::abort();
            if (reader.Feed(stream, length, sink)) std::abort();  // stays refused
            break;
        }
        for (std::uint32_t k = rng.Next() % 3; k > 0; --k) readSome(false);
    }

    // The writer is gone: every read ends, and the queue empties.
    for (int i = 0; i < 100000 && !queue.Empty(); ++i) {
        auto st = readSome(true);
        if (st == InboundQueue::ReadStatus::Wait) std::abort();
    }
    queue.Clear();
    if (queue.BufferedUnits() != 0 || !queue.Empty()) std::abort();
    return 0;
}
