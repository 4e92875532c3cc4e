#include "Basekit/runtime/scoped_resource.h"

#include "Basekit/runtime/exc_base.h"

namespace util::detail {

void ReportReleaseFailure(const char* what) noexcept {
    try {
        exc::write_default_warning(std::string("Failed to release a scoped resource. ") + what);
    } catch (...) {
    }
}

}  // namespace util::detail
