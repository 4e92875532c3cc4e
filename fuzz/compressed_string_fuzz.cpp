// Arbitrary bytes read as a compressed UTF-16 value of a peer, under a small
// value limit. Malformed input must end in the stream's own exceptions; no
// value may take more memory than the limit allows, and the text must be UTF-8
// (as an outside library reads it).
#include <cstddef>
#include <cstdint>
#include <utf8.h>

#include <boost/make_shared.hpp>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/runtime/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kLimit = 64 * 1024;
    auto array = boost::make_shared<io::byte_array_t>(size);
    for (std::size_t i = 0; i < size; ++i) (*array)[i] = data[i];
    io::mem_stream_t stream(array);
    stream.set_value_limit(kLimit);
    try {
        const std::string text = stream.read_compressed_string();
        // At most three UTF-8 bytes for each two UTF-16 bytes.
        if (text.size() > kLimit / 2 * 3 || !utf8::is_valid(text.begin(), text.end())) __builtin_trap();
    } catch (const exc::runtime_exc_t&) {
    }
    return 0;
}
