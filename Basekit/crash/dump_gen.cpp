/*
 * Turns a mode and the options into dump flags; only mode 0 reads the options.
 */
#include "Basekit/crash/dump_gen.h"

namespace crash::win32 {

DWORD DumpTypeOfMode(std::int32_t mode, const config::SOptions& options) {
    if (mode == 2) return kFullDumpType;
    if (mode != 0) return 0;
    if (options.DumpTypeFlags != 0) return options.DumpTypeFlags;
    return options.DumpType == "Full" ? kFullDumpType : 0;
}

}  // namespace crash::win32
