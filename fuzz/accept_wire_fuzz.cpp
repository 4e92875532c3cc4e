// The frames of the SSPI's accept helper: the first byte picks the side (even:
// a request the helper reads, odd: a reply the SSPI reads), the rest is a
// frame's body. What decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/sspi/acceptwire.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using namespace pal::sspi::wire;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (size >= 5) {
        const unsigned char head[4] = {data[1], data[2], data[3], data[4]};
        const auto length = FrameLength(head);
        const std::uint32_t announced = head[0] | head[1] << 8 | head[2] << 16 |
                                        static_cast<std::uint32_t>(head[3]) << 24;
        Check(length.has_value() == (announced <= kMaxFrame));
    }
    if (data[0] % 2 == 0) {
        if (const auto request = DecodeRequest(body)) Check(EncodeRequest(*request).substr(4) == body);
    } else {
        if (const auto reply = DecodeReply(body)) Check(EncodeReply(*reply).substr(4) == body);
    }
    return 0;
}
