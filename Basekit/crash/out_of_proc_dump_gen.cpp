#include "Basekit/crash/out_of_proc_dump_gen.h"

#include <exception>

#include "Basekit/crash/backtrace.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/process/win_process_info.h"

namespace crash::win32 {
namespace {

std::u16string Decimal(std::uint64_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// What the fiber that runs the recorder after a stack overflow is given.
struct FiberCall {
    COutOfProcDumpGen* generator;
    std::int32_t mode;
    const std::u16string* folder;
    const std::u16string* prefix;
    EXCEPTION_POINTERS* pointers;
    LPVOID caller;
    std::exception_ptr failure;
};

}  // namespace

COutOfProcDumpGen::COutOfProcDumpGen(const void* recorderImage, std::uint32_t recorderImageSize,
                                     const std::u16string& dumpFolder) {
    if (!recorderImage || recorderImageSize == 0)
        throw exc::runtime_exc_t("Cannot initialize out-of-process dump generator: no dump recorder image");
    path_ = GetRecorderPath(dumpFolder);
    logging::default_section().trace(
        util::Format("Out-of-process dump generator file path: %1", util::WideToUtf8(path_)));
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        throw exc::win_sys_exc_t(
            "Cannot initialize out-of-process dump generator: failed to duplicate current process handle",
            GetLastError());
    process_.attach(self);
    WriteRecorderFile(recorderImage, recorderImageSize);
}

COutOfProcDumpGen::~COutOfProcDumpGen() {
    file_.close();
    process_.close();
}

std::u16string COutOfProcDumpGen::GetRecorderPath(const std::u16string& dumpFolder) {
    std::u16string folder;
    try {
        folder = win::fs::GetTempFolder();
        win::fs::CreateFolderStrict(folder);
    } catch (const std::exception& e) {
        logging::default_section().warning(util::Format("Cannot use temp path. %1", e.what()));
        folder = dumpFolder;
        win::fs::CreateFolderStrict(folder);
    }
    GUID guid{};
    CoCreateGuid(&guid);
    return win::fs::AppendPath(folder, u"KorvoDumpRecorder" + util::GuidToWideString(guid));
}

void COutOfProcDumpGen::WriteRecorderFile(const void* recorderImage, std::uint32_t recorderImageSize) {
    const std::string path = util::WideToUtf8(path_);
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw exc::win_sys_exc_t("Failed to create dump recorder file: %1", path, GetLastError());
    {
        win::win_handle_t writer(file);
        DWORD written = 0;
        if (!WriteFile(file, recorderImage, recorderImageSize, &written, nullptr) || written != recorderImageSize)
            throw exc::win_sys_exc_t("Failed to write dump recorder code to %1", path, GetLastError());
    }
    // Held open for deletion while the recorder runs from it.
    file = CreateFileW(path_.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw exc::win_sys_exc_t("Failed to re-open dump recorder for deletion: %1", path, GetLastError());
    file_.attach(file);
}

void COutOfProcDumpGen::Generate(std::int32_t mode, const std::u16string& dumpFolder,
                                 const std::u16string& dumpNamePrefix, EXCEPTION_POINTERS* exceptionPointers) {
    PrintBacktrace(exceptionPointers);
    if (exceptionPointers && exceptionPointers->ExceptionRecord &&
        exceptionPointers->ExceptionRecord->ExceptionCode == STATUS_STACK_OVERFLOW) {
        RunOnFiber(mode, dumpFolder, dumpNamePrefix, exceptionPointers);
        return;
    }
    logging::trace_t trace(logging::default_section(),
                           util::Format("Generating dump to [%1]", util::WideToUtf8(dumpFolder)));
    RunRecorder(BuildCommandLine(mode, dumpFolder, dumpNamePrefix, exceptionPointers));
    trace.ok();
}

void COutOfProcDumpGen::RunOnFiber(std::int32_t mode, const std::u16string& dumpFolder,
                                   const std::u16string& dumpNamePrefix, EXCEPTION_POINTERS* exceptionPointers) {
    // The faulting thread's stack is exhausted: the recorder runs on a fresh
    // fiber. A failure there is carried back and raised on the caller's fiber.
    bool wasFiber = false;
    LPVOID caller = ConvertThreadToFiber(nullptr);
    if (!caller && GetLastError() == ERROR_ALREADY_FIBER) {
        wasFiber = true;
        caller = GetCurrentFiber();
    }
    if (caller) {
        FiberCall call{this, mode, &dumpFolder, &dumpNamePrefix, exceptionPointers, caller, nullptr};
        LPVOID fiber = CreateFiberEx(
            0, 0, 0,
            [](LPVOID p) {
                auto* c = static_cast<FiberCall*>(p);
                try {
                    c->generator->RunRecorder(
                        c->generator->BuildCommandLine(c->mode, *c->folder, *c->prefix, c->pointers));
                } catch (...) {
                    c->failure = std::current_exception();
                }
                SwitchToFiber(c->caller);
            },
            &call);
        if (fiber) {
            SwitchToFiber(fiber);
            if (!wasFiber) ConvertFiberToThread();
            if (call.failure) std::rethrow_exception(call.failure);
            return;
        }
        if (!wasFiber) ConvertFiberToThread();
    }
    logging::trace_t trace(logging::default_section(),
                           util::Format("Generating dump to [%1]", util::WideToUtf8(dumpFolder)));
    RunRecorder(BuildCommandLine(mode, dumpFolder, dumpNamePrefix, exceptionPointers));
    trace.ok();
}

std::u16string COutOfProcDumpGen::BuildCommandLine(std::int32_t mode, const std::u16string& dumpFolder,
                                                   const std::u16string& dumpNamePrefix,
                                                   EXCEPTION_POINTERS* exceptionPointers) const {
    const DWORD type = DumpTypeOfMode(mode);
    std::u16string line = u"\"" + path_ + u"\" ";
    line += Decimal(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(process_.get()))) + u" ";
    line += Decimal(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(exceptionPointers))) + u" ";
    line += Decimal(GetCurrentThreadId()) + u" ";
    line += Decimal(type) + u" ";
    line += Decimal(20) + u" \"";
    line += (dumpFolder.empty() ? u"." : dumpFolder) + u"\" \"";
    line += dumpNamePrefix + u"_crash_\"";
    return line;
}

void COutOfProcDumpGen::RunRecorder(std::u16string commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    win::CWinProcessInfo info;
    if (!CreateProcessW(path_.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        info.get()))
        throw exc::win_sys_exc_t("Failed to start dump generator process. File: %1", util::WideToUtf8(path_),
                                 GetLastError());
    if (!info.WaitForExit(waitMs_)) throw exc::runtime_exc_t("Timed out waiting for dump generator process to finish");
    DWORD code = 0;
    if (!GetExitCodeProcess(info.hProcess, &code))
        throw exc::win_sys_exc_t("Failed to retrieve process exit code", GetLastError());
    if (code != 0)
        throw exc::runtime_exc_t("Dump generator process failed with %1: %2", std::to_string(code), ExitCodeText(code));
}

std::string COutOfProcDumpGen::ExitCodeText(DWORD code) {
    switch (code) {
        case 0: return "success";
        case 1: return "unspecified failure";
        case 101: return "invalid count of arguments";
        case 102: return "invalid arguments";
        case 103: return "cannot create dump folder";
        case 104: return "cannot delete old dumps";
        case 105: return "invalid dump name";
        case 106: return "cannot create dump file";
        case 107: return "cannot write dump content";
        case 108: return "NTDLL is not loaded";
        case 109: return "memset is not exported from NTDLL";
        case 110: return "_vsnwprintf is not exported from NTDLL";
        case 111: return "Access denied";
        case 112: return "Process handle is invalid";
        default: return std::to_string(code);
    }
}

}  // namespace crash::win32
