/*
 * Writes a minidump of another process as a command line directs and reports the outcome as an
 * exit code. Run parses the arguments, creates the folder or thins out the dumps already in it,
 * then creates a new file and has the supplied writer fill it. Old dumps go first, so that the new
 * one fits within the allowed number. The steps of a run share one Formatter, so the ntdll routine
 * is looked up once.
 */
#include "KorvoDumpRecorder/recorder.h"

#include <cstdarg>

#include <shlwapi.h>

namespace recorder {
namespace {

// Every path is built in a buffer of this many characters, its zero included.
constexpr std::size_t kPathBuffer = 259;

using VsnwprintfFn = int (*)(WCHAR*, size_t, const WCHAR*, va_list);

// The formatting routine of ntdll, looked up at first use.
class Formatter {
public:
    // kSuccess, or the exit code that ends the run at once.
    DWORD Status() {
        // Set before the search, so that a failed lookup is remembered as well and not repeated.
        if (!looked_) {
            looked_ = true;
            HMODULE ntdll = GetModuleHandleW(u"ntdll");
            if (!ntdll) {
                status_ = kNtdllNotLoaded;
            } else {
                fn_ = reinterpret_cast<VsnwprintfFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "_vsnwprintf")));
                if (!fn_) status_ = kFormatNotExported;
            }
        }
        return status_;
    }

    // False (with the buffer empty) when the text does not fit or cannot be formatted.
    bool Format(WCHAR (&buffer)[kPathBuffer], const WCHAR* format, ...) {
        buffer[0] = 0;
        if (Status() != kSuccess) return false;
        va_list args;
        va_start(args, format);
        // One less than the buffer holds, because the routine adds no terminating zero to a text
        // that fills the count exactly. Such a text returns 258, and the zero set below then lands
        // in the last element; a longer text returns a negative number.
        const int n = fn_(buffer, kPathBuffer - 1, format, args);
        va_end(args);
        if (n < 0 || static_cast<std::size_t>(n) > kPathBuffer - 1) {
            buffer[0] = 0;
            return false;
        }
        buffer[n] = 0;
        return true;
    }

private:
    bool looked_ = false;
    DWORD status_ = kSuccess;
    VsnwprintfFn fn_ = nullptr;
};

// Takes decimal or hexadecimal with a 0x prefix: "0x1F4" gives 500. On failure value is left
// unchanged.
bool ParseInt64(LPCWSTR text, std::int64_t& value) {
    LONGLONG v = 0;
    if (!StrToInt64ExW(text, STIF_SUPPORT_HEX, &v)) return false;
    value = v;
    return true;
}

bool ParseInt(LPCWSTR text, int& value) { return StrToIntExW(text, STIF_SUPPORT_HEX, &value) != 0; }

// Deletes the oldest dumps until maxDumps - 1 are left, which makes room for the one about to be
// written. With a limit of 3 and 5 files, the rounds count 5, 4 and 3, delete one file each and
// leave 2. A limit of zero or less turns the clean-up off.
DWORD CleanUp(Formatter& formatter, const std::u16string& folder, const std::u16string& stem, std::int32_t maxDumps) {
    if (maxDumps <= 0) return kSuccess;
    for (;;) {
        WCHAR pattern[kPathBuffer];
        if (!formatter.Format(pattern, u"%ls\\%ls_*.mdmp", folder.c_str(), stem.c_str()))
            return formatter.Status() != kSuccess ? formatter.Status() : kCannotDeleteOldDumps;
        WIN32_FIND_DATAW data{};
        std::int64_t count = 0;
        WCHAR oldest[MAX_PATH] = {};
        ULONGLONG oldestTime = 0;
        HANDLE find = FindFirstFileW(pattern, &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const ULONGLONG created = (static_cast<ULONGLONG>(data.ftCreationTime.dwHighDateTime) << 32) |
                                          data.ftCreationTime.dwLowDateTime;
                // The first file is taken whatever its time, since no creation time is below the
                // initial zero. Among equal times the one found first stays.
                if (count == 0 || created < oldestTime) {
                    oldestTime = created;
                    std::size_t i = 0;
                    // The name has to be copied because the next FindNextFileW call overwrites
                    // data.
                    for (; i + 1 < MAX_PATH && data.cFileName[i]; ++i) oldest[i] = data.cFileName[i];
                    oldest[i] = 0;
                }
                ++count;
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        // Also the way out when nothing matched: count is then 0 and the limit at least 1.
        if (count < maxDumps) return kSuccess;
        WCHAR path[kPathBuffer];
        if (!formatter.Format(path, u"%ls\\%ls", folder.c_str(), oldest))
            return formatter.Status() != kSuccess ? formatter.Status() : kCannotDeleteOldDumps;
        if (!DeleteFileW(path)) return kCannotDeleteOldDumps;
        // At exactly the limit one deletion is enough, which saves another scan.
        if (count <= maxDumps) return kSuccess;
    }
}

}  // namespace

DWORD ParseCommandLine(LPCWSTR commandLine, Arguments& out) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine, &argc);
    if (!argv) return kInvalidArgumentCount;
    DWORD result = kSuccess;
    std::int64_t handle = 0, pointers = 0;
    int threadId = 0, dumpType = 0, maxDumps = 0;
    // The program name plus seven arguments: process handle, exception pointers, thread id, dump
    // type, dump limit, folder and file name stem.
    if (argc != 8) {
        result = kInvalidArgumentCount;
    } else if (!ParseInt64(argv[1], handle) || !ParseInt64(argv[2], pointers) || !ParseInt(argv[3], threadId) ||
               !ParseInt(argv[4], dumpType) || !ParseInt(argv[5], maxDumps) || !argv[6][0] || !argv[7][0]) {
        result = kInvalidArguments;
    } else {
        // The number is used as a handle as it stands, so it must already be valid in this
        // process.
        out.process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
        out.exceptionPointers = static_cast<std::uint64_t>(pointers);
        out.threadId = static_cast<DWORD>(threadId);
        out.dumpType = static_cast<DWORD>(dumpType);
        out.maxDumps = maxDumps;
        out.folder = argv[6];
        out.stem = argv[7];
    }
    // Frees the array and its strings in one block, so folder and stem must have been assigned
    // before this.
    LocalFree(argv);
    return result;
}

DWORD CleanUpOldDumps(const std::u16string& folder, const std::u16string& stem, std::int32_t maxDumps) {
    Formatter formatter;
    return CleanUp(formatter, folder, stem, maxDumps);
}

DWORD Run(LPCWSTR commandLine, DumpWriter writer) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    Arguments args;
    // Ends here on bad arguments, before any folder or file is touched.
    if (DWORD e = ParseCommandLine(commandLine, args)) return e;
    Formatter formatter;
    const DWORD pid = GetProcessId(args.process);

    // Creates just the last folder of the path; its parent must exist. A folder that is new holds
    // no old dumps, so clean-up runs only when it was already there.
    if (!CreateDirectoryW(args.folder.c_str(), nullptr)) {
        if (GetLastError() != ERROR_ALREADY_EXISTS) return kCannotCreateFolder;
        // A failed clean-up does not cost the dump: it is written all the same.
        const DWORD cleanUp = CleanUp(formatter, args.folder, args.stem, args.maxDumps);
        if (formatter.Status() != kSuccess) return cleanUp;
    }

    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG time = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    WCHAR path[kPathBuffer];
    // Process id, thread id and the system time in 100-nanosecond units keep the names of separate
    // dumps apart.
    if (!formatter.Format(path, u"%ls\\%ls_%u_%u_%I64u.mdmp", args.folder.c_str(), args.stem.c_str(), pid,
                          args.threadId, time))
        return formatter.Status() != kSuccess ? formatter.Status() : kInvalidDumpName;
    // CREATE_NEW refuses an existing file, so an earlier dump is not overwritten. Others may read
    // the file while it is being written.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kCannotCreateDumpFile;

    // The exception pointers are read in the dumped process, and only when
    // both processes have the same width.
    MINIDUMP_EXCEPTION_INFORMATION info{
        args.threadId, reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<std::uintptr_t>(args.exceptionPointers)),
        TRUE};
    BOOL dumpedWow = FALSE, ownWow = FALSE;
    // If the widths differ or cannot be determined, the dump is still written, without exception
    // information.
    const bool withException = args.exceptionPointers != 0 && IsWow64Process(args.process, &dumpedWow) &&
                               IsWow64Process(GetCurrentProcess(), &ownWow) && dumpedWow == ownWow;
    DWORD result = kSuccess;
    if (!writer(args.process, pid, file, static_cast<MINIDUMP_TYPE>(args.dumpType), withException ? &info : nullptr,
                nullptr, nullptr)) {
        // The error arrives as an HRESULT: its low 16 bits hold the Win32 code.
        // A failure is never reported as success, even without a code.
        switch (GetLastError() & 0xFFFF) {
            // For example 0x80070005 is masked to 5, which is ERROR_ACCESS_DENIED; a plain Win32
            // code of 5 passes through the mask unchanged.
            case ERROR_ACCESS_DENIED: result = kAccessDenied; break;
            case ERROR_INVALID_HANDLE: result = kInvalidProcessHandle; break;
            default: result = kCannotWriteDump; break;
        }
    }
    CloseHandle(file);
    return result;
}

}  // namespace recorder
