#pragma once
// Helpers of the fuzz targets.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "Basekit/runtime/exc_base.h"

namespace fuzz {

// A private host root for the run, named after the target, in force from this
// call on (KORVO_HOST_ROOT) and removed when the run ends. Made once per run.
inline std::string PrivateHostRoot(const char* target) {
    static std::string root;
    root = std::string("/tmp/korvo-") + target + "-XXXXXX";
    if (!::mkdtemp(root.data())) std::abort();
    ::setenv("KORVO_HOST_ROOT", root.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return root;
}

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
