#pragma once
// The KorvoDumpRecorder program carried as data.
#include <cstdint>
#include <span>

namespace recorder {

// The recorder's complete executable image.
std::span<const std::uint8_t> Image();

}  // namespace recorder
