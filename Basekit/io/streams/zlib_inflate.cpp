#include "Basekit/io/streams/zlib_inflate.h"

#include <algorithm>
#include <limits>

#include <boost/make_shared.hpp>
#include <zlib.h>

#include "Basekit/config/options.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

namespace util {

namespace {

std::uint64_t EffectiveLimit(const SInflateOptions& options) {
    const std::uint64_t limit = options.limit ? options.limit : config::GetOptions().PeerValueMaxBytes;
    // zlib counts its output space in 32 bits.
    return std::min<std::uint64_t>(limit, std::numeric_limits<uInt>::max());
}

// One inflate of the whole input into `space` bytes at `out`.
int InflateOnce(const std::uint8_t* input, std::uint64_t count, std::uint8_t* out, std::uint64_t space,
                std::uint64_t& produced) {
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(space);
    int code = inflateInit(&stream);
    if (code != Z_OK) return code;
    code = inflate(&stream, Z_FINISH);
    const bool spaceLeft = stream.avail_out != 0;
    produced = stream.total_out;
    const int endCode = inflateEnd(&stream);
    if (code == Z_STREAM_END) return endCode;
    // Out of input with output space still free: the stream ended early.
    if (code == Z_NEED_DICT || (code == Z_BUF_ERROR && spaceLeft)) return Z_DATA_ERROR;
    return code;
}

}  // namespace

void ThrowPeerValueTooLarge(std::uint64_t size, std::uint64_t limit) {
    throw exc::runtime_exc_t("Size of the value from the peer (%1 bytes) exceeds the limit (%2 bytes).", size, limit);
}

void ZlibUncompress(const std::uint8_t* input, std::uint64_t count,
                    const boost::shared_ptr<std::vector<std::uint8_t>>& output, std::uint64_t& produced,
                    const SInflateOptions& options) {
    try {
        const std::uint64_t limit = EffectiveLimit(options);
        if (count > std::numeric_limits<uInt>::max()) ThrowPeerValueTooLarge(count, limit);
        if (output->size() > limit) ThrowPeerValueTooLarge(output->size(), limit);
        std::uint64_t capacity = std::min(2 * count, limit);
        for (;;) {
            if (output->size() >= capacity)
                capacity = output->size();
            else
                output->resize(capacity);
            if (options.on_attempt) options.on_attempt(capacity);
            std::uint64_t made = 0;
            const int code = InflateOnce(input, count, output->data(), capacity, made);
            if (code == Z_OK) {
                produced = made;
                return;
            }
            if (code != Z_BUF_ERROR) throw exc::runtime_exc_t("Zlib decompression error: '%1'.", code);
            if (capacity >= limit) throw exc::runtime_exc_t("Decompressed value exceeds the limit (%1 bytes).", limit);
            capacity = std::min(std::max<std::uint64_t>(2 * capacity, 1), limit);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to decompress deflate compressed buffer. Length of the source buffer: '%1'.",
                                std::to_string(count), e);
    }
}

boost::shared_ptr<std::vector<std::uint8_t>> InflateToSize(
    const boost::shared_ptr<std::vector<std::uint8_t>>& compressed, std::uint64_t expectedSize,
    const SInflateOptions& options) {
    const std::uint64_t limit = EffectiveLimit(options);
    if (expectedSize > limit) ThrowPeerValueTooLarge(expectedSize, limit);
    auto output = boost::make_shared<std::vector<std::uint8_t>>(expectedSize);
    std::uint64_t produced = 0;
    ZlibUncompress(compressed->data(), compressed->size(), output, produced, options);
    output->resize(produced);
    return output;
}

}  // namespace util
