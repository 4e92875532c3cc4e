// The named pipes' message queue with a waiting reader's buffer offered for the
// message to come into: any byte stream, cut anywhere, with the payload of the
// message that took the buffer placed there directly, and the offer ended at
// any point, reads back exactly what the same stream read without offers gives,
// and a peek at any point sees the same on both ends and takes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Pal/pipes/pipeframes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pal::pipes;

// One end: its frame reader and queue.
struct End {
    FrameReader reader;
    InboundQueue queue;
    bool broken = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    fuzz::Rng rng = fuzz::RngFrom(data);
    const char* stream = reinterpret_cast<const char*>(data) + 4;
    const std::size_t length = size - 4;

    End plain;    // fed through its reader only
    End landing;  // with a buffer offered now and then
    std::vector<char> offered(4096);
    std::uint32_t offerSize = 0;  // 0: no offer out
    std::vector<char> plainBuf(4096);
    std::vector<char> otherBuf(4096);

    // Both ends take the same read; the landing end into the offered buffer when one is out.
    auto readBoth = [&](bool peerGone) {
        const bool messageMode = offerSize != 0 || (rng.Next() & 1);
        const std::uint32_t n = offerSize != 0 ? offerSize : rng.Next() % (plainBuf.size() + 1);
        std::uint32_t gotPlain = 0;
        std::uint32_t gotLanding = 0;
        const auto a = plain.queue.Read(plainBuf.data(), n, messageMode, peerGone, gotPlain);
        char* into = offerSize != 0 ? offered.data() : otherBuf.data();
        const auto b = landing.queue.Read(into, n, messageMode, peerGone, gotLanding);
        if (a != b || gotPlain != gotLanding) std::abort();
        if (gotPlain > 0 && std::memcmp(plainBuf.data(), into, gotPlain) != 0) std::abort();
        // A reader that was waiting lets go of its buffer once its read ends.
        if (a != InboundQueue::ReadStatus::Wait) {
            landing.queue.WithdrawLanding();
            offerSize = 0;
        }
        return a;
    };

    std::vector<char> peekPlain(4096);
    std::vector<char> peekLanding(4096);
    auto peekBoth = [&] {
        const bool messageMode = rng.Next() & 1;
        const std::uint32_t n = rng.Next() % static_cast<std::uint32_t>(peekPlain.size() + 1);
        const std::uint64_t units = plain.queue.BufferedUnits();
        const auto a = plain.queue.Peek(peekPlain.data(), n, messageMode, false);
        const auto b = landing.queue.Peek(peekLanding.data(), n, messageMode, false);
        if (a.bytes != b.bytes || a.total != b.total || a.leftThisMessage != b.leftThisMessage ||
            a.readable != b.readable || a.bytes > n || (!messageMode && a.leftThisMessage != 0))
            std::abort();
        if (a.bytes > 0 && std::memcmp(peekPlain.data(), peekLanding.data(), a.bytes) != 0) std::abort();
        if (plain.queue.BufferedUnits() != units) std::abort();
    };

    std::size_t pos = 0;
    while (pos < length && !plain.broken) {
        std::size_t cut = 1 + rng.Next() % 64;
        if (cut > length - pos) cut = length - pos;
        const std::uint32_t action = rng.Next() % 8;
        if (action == 0 && offerSize == 0) {
            offerSize = 1 + rng.Next() % static_cast<std::uint32_t>(offered.size());
            landing.queue.OfferLanding(offered.data(), offerSize);
        } else if (action == 1 && offerSize != 0) {
            landing.queue.WithdrawLanding();
            offerSize = 0;
        }
        plain.broken = !plain.reader.Feed(stream + pos, cut, plain.queue);
        // The landing end places what it can of the same bytes itself, as a waiting reader does.
        std::size_t done = 0;
        while (done < cut && !landing.broken) {
            char* spot = landing.queue.LandingSpot();
            const std::uint32_t left = landing.reader.DataLeft();
            if (spot && left > 0 && (rng.Next() & 1)) {
                const std::uint32_t placed = static_cast<std::uint32_t>(std::min<std::size_t>(cut - done, left));
                if (spot < offered.data() || spot + placed > offered.data() + offered.size()) std::abort();
                std::memcpy(spot, stream + pos + done, placed);
                landing.reader.SkipData(placed);
                landing.broken = !landing.queue.Landed(placed);
                done += placed;
                continue;
            }
            // Up to the end of the cut, or of the data frame's payload when a buffer waits.
            std::size_t step = cut - done;
            if (spot && left > 0) step = std::min<std::size_t>(step, left);
            landing.broken = !landing.reader.Feed(stream + pos + done, step, landing.queue);
            done += step;
        }
        // Placed bytes are checked as received ones: the ends break down alike.
        if (plain.broken != landing.broken) std::abort();
        pos += cut;
        if (landing.queue.BufferedUnits() != plain.queue.BufferedUnits()) std::abort();
        if (landing.queue.BufferedUnits() > kWindowUnits) std::abort();
        peekBoth();
        for (std::uint32_t k = rng.Next() % 3; k > 0 && !plain.broken; --k) readBoth(false);
    }
    if (plain.broken) return 0;

    // The writer is gone: every read ends, and both queues empty alike.
    for (int i = 0; i < 100000 && !plain.queue.Empty(); ++i) {
        if (readBoth(true) == InboundQueue::ReadStatus::Wait) std::abort();
    }
    if (!landing.queue.Empty()) std::abort();
    landing.queue.WithdrawLanding();
    if (plain.queue.TakeReleased() != landing.queue.TakeReleased()) std::abort();
    return 0;
}
