#include "Basekit/crash/minidump_gen.h"

#include "Basekit/crash/dump_name.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/win_handle.h"

namespace crash::win32 {

minidump_gen_t::minidump_gen_t() {
    try {
        module_ = LoadLibraryA("dbghelp.dll");
        if (!module_) throw exc::win_sys_exc_t("Cannot load dbghelp.dll library.", GetLastError());
        writeDump_ = reinterpret_cast<WriteDumpFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "MiniDumpWriteDump")));
        if (!writeDump_)
            throw exc::win_sys_exc_t("MiniDumpWriteDump function is not exported from the dbghelp dynamic library.",
                                     GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Minidump writer cannot be initialized.", e);
    }
}

void minidump_gen_t::Generate(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                              EXCEPTION_POINTERS* exceptionPointers) {
    try {
        const std::u16string path = NextDumpName(dumpNamePrefix, dumpFolder, u"mdmp");
        logging::default_section().info(util::Format("Writing dump. Dump path: %1.", util::WideToUtf8(path)));
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            throw exc::win_sys_exc_t("Cannot create a blank minidump file. File path: [%1].", util::WideToUtf8(path),
                                     GetLastError());
        win::win_handle_t holder(file);
        const DWORD type = DumpTypeOfMode(mode);
        MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exceptionPointers, FALSE};
        if (!writeDump_(GetCurrentProcess(), GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(type),
                        exceptionPointers ? &info : nullptr, nullptr, nullptr))
            throw exc::win_sys_exc_t("MiniDumpWriteDump() function call has failed.", GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Crash details cannot be stored in minidump.", e);
    }
}

}  // namespace crash::win32
