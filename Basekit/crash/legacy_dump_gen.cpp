/*
 * Stores a crash as text by pointing the process-wide legacy log at a newly numbered file and
 * having it write the report there. The log keeps that path after the call.
 */
#include "Basekit/crash/legacy_dump_gen.h"

#include "Basekit/crash/dump_name.h"
#include "Basekit/crash/legacy_log.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace crash::win32 {

void legacy_dump_gen_t::Generate(std::int32_t, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                                 EXCEPTION_POINTERS* exceptionPointers) {
    if (!exceptionPointers) return;
    try {
        const std::string path = util::WideToAnsi(NextDumpName(dumpNamePrefix, dumpFolder, u"log"));
        logging::default_section().info(util::Format("Writing legacy dump. Dump path: %1.", path));
        // Must come before the report, which opens whatever path the shared log state holds.
        LegacyLogSetPath(path.c_str());
        LegacyLogWriteReport(exceptionPointers);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Crash details cannot be stored in legacy format.", e);
    }
}

}  // namespace crash::win32
