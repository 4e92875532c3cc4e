#pragma once
// Helpers of the fuzz targets.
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

}  // namespace fuzz
