#include "Basekit/io/devices/cout_multiplexor.h"

#include "Basekit/logging/log_section.h"

namespace io {

void CCoutMultiplexor::Clear() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (multiplexors_.empty()) return;
    logging::cli_section().info("Clearing collection of cout multiplexors.");
    multiplexors_.clear();
}

}  // namespace io
