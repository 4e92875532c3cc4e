/*
 * A function-local static gives all callers the same table; its first construction is thread-safe.
 */
#include "Basekit/config/options.h"

namespace config {

const SOptions& GetOptions() {
    static const SOptions options;
    return options;
}

}  // namespace config
