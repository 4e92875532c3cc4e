#pragma once
// The failures of a transfer that moved fewer bytes than it had to.
#include <cstdint>

namespace io {

// exc::runtime_exc_t "Failed to retrieve value from the binary stream: received
// less bytes (%1) than expected (%2)."
[[noreturn]] void ThrowShortRead(std::uint64_t received, std::uint64_t expected);
// exc::runtime_exc_t "Failed to write value to the binary stream: written less
// bytes (%1) than expected (%2)."
[[noreturn]] void ThrowShortWrite(std::uint64_t written, std::uint64_t expected);

}  // namespace io
