#pragma once
// Whole-buffer zlib decompression into a growing output buffer, bounded so
// that a small input cannot make it take unbounded memory.
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace util {

struct SInflateOptions {
    // Largest output, in bytes; 0: config::SOptions::PeerValueMaxBytes.
    std::uint64_t limit = 0;
    // Told the output space of each attempt before it is made.
    std::function<void(std::uint64_t capacity)> on_attempt;
};

// Decompresses the zlib stream (RFC 1950) `input` of `count` bytes into
// `output`, whose size on entry is the first output space unless twice the
// input is larger. Each attempt that runs out of space is repeated with twice
// the space, never more than the limit. `produced` is the count of output bytes;
// the vector may be larger. Failures: "Zlib decompression error: '%1'." with
// zlib's code (a stream that ends early is -3), the limit error; all with the
// trace entry "Failed to decompress deflate compressed buffer. Length of the
// source buffer: '%1'.".
void ZlibUncompress(const std::uint8_t* input, std::uint64_t count,
                    const boost::shared_ptr<std::vector<std::uint8_t>>& output, std::uint64_t& produced,
                    const SInflateOptions& options = SInflateOptions());

// The decompressed bytes, starting from an output space of `expectedSize`;
// an expected size above the limit is refused before anything is allocated.
boost::shared_ptr<std::vector<std::uint8_t>> InflateToSize(
    const boost::shared_ptr<std::vector<std::uint8_t>>& compressed, std::uint64_t expectedSize,
    const SInflateOptions& options = SInflateOptions());

// exc::runtime_exc_t "Size of the value from the peer (%1 bytes) exceeds the
// limit (%2 bytes).".
[[noreturn]] void ThrowPeerValueTooLarge(std::uint64_t size, std::uint64_t limit);

}  // namespace util
