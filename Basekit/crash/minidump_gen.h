#pragma once
// The in-process minidump generator: the crashing process writes its own dump
// through MiniDumpWriteDump of dbghelp.dll.
#include <dbghelp.h>

#include "Basekit/crash/dump_gen.h"

namespace crash::win32 {

class minidump_gen_t : public dump_gen_base_t {
public:
    // Loads dbghelp.dll (never freed) and finds MiniDumpWriteDump; throws
    // exc::win_sys_exc_t with the entry "Minidump writer cannot be initialized.".
    minidump_gen_t();

    // Writes prefix_crash_<n>.mdmp into the folder (NextDumpName). Throws with
    // the entry "Crash details cannot be stored in minidump.".
    void Generate(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                  EXCEPTION_POINTERS* exceptionPointers) override;

private:
    using WriteDumpFn = BOOL (*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    HMODULE module_ = nullptr;
    WriteDumpFn writeDump_ = nullptr;
};

}  // namespace crash::win32
