#pragma once
// Helpers of the fuzz targets.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Basekit/runtime/exc_base.h"

namespace fuzz {

// Runs f: an exception of the system's family with a text is a refused input;
// one without a text aborts the run, any other exception escapes and ends it.
template <class F>
void Expecting(F&& f) {
    try {
        f();
    } catch (const exc::exc_base_t& e) {
        if (std::string_view(e.what()).empty()) std::abort();
    }
}

// A small generator for the choices a target makes along its input (where to
// cut, what to offer), seeded by the input's first four bytes.
struct Rng {
    std::uint32_t s;
    std::uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// `data` holds at least four bytes.
inline Rng RngFrom(const std::uint8_t* data) {
    return Rng{(static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24)) |
               1u};
}

}  // namespace fuzz
