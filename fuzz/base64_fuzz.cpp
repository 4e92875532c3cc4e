// Base64 decoding of arbitrary text, and the encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Basekit/runtime/base64.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    // Arbitrary input decodes without failing, to at most three bytes per four characters.
    std::vector<std::uint8_t> decoded;
    util::Base64Decode(text, size, decoded);
    Check(decoded.size() <= size / 4 * 3 + 2);
    Check(util::Base64DecodeToString(std::string(text, size)) == std::string(decoded.begin(), decoded.end()));

    // What was decoded encodes to a text that decodes to the same bytes.
    std::string again;
    util::Base64Encode(decoded.data(), decoded.size(), again);
    std::vector<std::uint8_t> twice;
    util::Base64Decode(again.data(), again.size(), twice);
    Check(twice == decoded);

    // Any bytes survive the round trip.
    std::string encoded;
    util::Base64Encode(data, size, encoded);
    Check(encoded.size() == (size + 2) / 3 * 4);
    std::vector<std::uint8_t> back;
    util::Base64Decode(encoded.data(), encoded.size(), back);
    Check(back == std::vector<std::uint8_t>(data, data + size));
    return 0;
}
