#pragma once
// The proxy's main log section "hwp": the program's start and end, its server,
// command processors and their WMI connections.
#include "Basekit/logging/log_section.h"

namespace wmiproxy {

// Built on first use; disabled at exit, when it writes nothing more.
logging::log_section_t& hwp_section() noexcept;

}  // namespace wmiproxy
