#pragma once
// The dump generator of old systems: a legacy text report in the dump folder.
#include "Basekit/crash/dump_gen.h"

namespace crash::win32 {

class legacy_dump_gen_t : public dump_gen_base_t {
public:
    // Without exception pointers nothing happens; otherwise the report is
    // written to prefix_crash_<n>.log (NextDumpName). Throws with the entry
    // "Crash details cannot be stored in legacy format.". The mode is not used.
    void Generate(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                  EXCEPTION_POINTERS* exceptionPointers) override;
};

}  // namespace crash::win32
