#pragma once
// The dump generators of the crash path.
#include <cstdint>
#include <string>

#include <windows.h>

#include "Basekit/config/options.h"

namespace crash::win32 {

// Writes one crash dump; throws on failure.
class dump_gen_base_t {
public:
    virtual ~dump_gen_base_t() = default;
    // `mode`: 0 takes the dump type from the options table, 2 a full dump, any
    // other a normal one. The exception pointers may be null.
    virtual void Generate(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                          EXCEPTION_POINTERS* exceptionPointers) = 0;
};

// The MINIDUMP_TYPE of a mode: 2 gives 137479 (data segments, full memory,
// handle data, process and thread data, full memory information, thread
// information, inaccessible memory ignored), another non-zero mode 0; mode 0
// takes DumpTypeFlags when it is not 0, else 137479 for a DumpType of exactly
// "Full" and 0 for anything else.
DWORD DumpTypeOfMode(std::int32_t mode, const config::SOptions& options = config::GetOptions());

constexpr DWORD kFullDumpType = 0x21907;

}  // namespace crash::win32
