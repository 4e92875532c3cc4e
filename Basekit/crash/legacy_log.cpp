/*
 * Builds a text report of a crash and appends it to a log file under two locks.
 * InitLegacyExceptionLog fills the shared state first: symbol library, local mutex, log path and
 * sink. LegacyLogWriteReport then opens the log through the sink, prints the header, lets DbgHelp
 * call back once per module for a line each, and closes the log. Both locks are taken on opening
 * and released on closing, so a report is not mixed with those of other writers that hold them.
 */
#include "Basekit/crash/legacy_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <dbghelp.h>

#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"

namespace crash {

// The flags record which waits succeeded, so that closing releases just those mutexes. A mutex can
// be released only by the thread that owns it, so one thread must both open and close the file.
struct LegacyLogFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool holdsLocal = false;
    bool holdsLock = false;
};

namespace {

constexpr std::size_t kFormatBuffer = 4048;
constexpr std::size_t kMaxSearchPath = 4096;

// The process-wide format buffer, used only while both locks are held.
char g_formatBuffer[kFormatBuffer];

// A lock left behind by a writer that ended (crashed) while holding it is
// ours all the same, and must be released like any other.
bool Wait(HANDLE mutex) {
    // A mutex that was never created counts as not held, and the caller then skips its release.
    if (!mutex) return false;
    const DWORD result = WaitForSingleObject(mutex, INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// Without a separator there is no folder and the result is empty, which callers can test for.
std::string ModuleFolder(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Goes through UTF-16 so that letters outside ASCII are folded too; used to compare names without
// regard to case.
std::string Upper(const std::string& text) { return util::WideToUtf8(util::ToUpperW(util::Utf8ToWide(text))); }

// `folder` + ";" + `path`, unless an element of the path followed by ";" is
// already the folder; empty when the result would be too long.
std::string PrependFolder(const std::string& folder, const std::string& path) {
    // Example: folder "C:\App" and path "D:\Sym;E:\Sym" give "C:\App;D:\Sym;E:\Sym", while
    // "c:\app;E:\Sym" comes back unchanged because its first element matches.
    const std::string folderUpper = Upper(folder);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find(';', start);
        if (end == std::string::npos) break;
        if (Upper(path.substr(start, end - start)) == folderUpper) return path;
        start = end + 1;
    }
    const std::string result = folder + ";" + path;
    // A result over 4096 characters is dropped and the old path is kept.
    return result.size() <= kMaxSearchPath ? result : path;
}

// The module's path and version as the report shows them.
struct ModuleFacts {
    std::string path;
    WORD version[4] = {0, 0, 0, 0};
};

ModuleFacts FactsOf(PCSTR moduleName) {
    ModuleFacts facts;
    HMODULE module = GetModuleHandleA(moduleName);
    if (!module) return facts;
    char path[261] = {};
    const DWORD n = GetModuleFileNameA(module, path, sizeof path);
    // A return of 261 would mean the path was cut to fit, so it is not used.
    if (n > 0 && n <= 260) facts.path.assign(path, n);
    if (const auto v = GetFileVersionBlock(module)) {
        // Each 32-bit half holds two parts, the higher one in the upper word: 0x00050001 and
        // 0x0A280000 read as 5.1.2600.0.
        facts.version[0] = HIWORD(v->dwFileVersionMS);
        facts.version[1] = LOWORD(v->dwFileVersionMS);
        facts.version[2] = HIWORD(v->dwFileVersionLS);
        facts.version[3] = LOWORD(v->dwFileVersionLS);
    }
    return facts;
}

// Carries the sink and the open file through the single context pointer of the DbgHelp callbacks.
// It lives on the stack of LegacyLogWriteReport, which is enough because the enumeration ends
// before that function returns.
struct ReportContext {
    LegacyLogSink sink;
    LegacyLogFile* file;
};

// Used with the modern symbol API, where SymInitialize loads no modules, so each one is loaded
// here and the outcome printed.
BOOL CALLBACK LoadedModuleLine(PCSTR moduleName, DWORD64 base, ULONG size, PVOID context) {
    auto* report = static_cast<ReportContext*>(context);
    const ModuleFacts facts = FactsOf(moduleName);
    report->sink.print(report->file, "0x%08x - 0x%08x %s (%s) %hu.%hu.%hu.%hu, ", static_cast<unsigned>(base),
                       static_cast<unsigned>(base + size), moduleName, facts.path.c_str(), facts.version[0],
                       facts.version[1], facts.version[2], facts.version[3]);
    if (!facts.path.empty()) {
        // The module's folder is searched for its symbols first.
        char searchPath[kMaxSearchPath] = {};
        if (SymGetSearchPath(GetCurrentProcess(), searchPath, sizeof searchPath)) {
            const std::string updated = PrependFolder(ModuleFolder(facts.path), searchPath);
            // Has to precede SymLoadModule64, which looks for the symbols along this path.
            SymSetSearchPath(GetCurrentProcess(), updated.c_str());
        }
    }
    if (SymLoadModule64(GetCurrentProcess(), nullptr, facts.path.empty() ? moduleName : facts.path.c_str(), moduleName,
                        base, size))
        report->sink.print(report->file, "symbols loaded");
    else
        report->sink.print(report->file, "no matching symbolic information found (error code: 0x%08x)",
                           static_cast<unsigned>(GetLastError()));
    report->sink.print(report->file, "\n");
    // TRUE keeps the enumeration going, so a module without symbols does not end the list.
    return TRUE;
}

// Used with the older API, where SymInitialize has already loaded the modules; this only asks for
// what the symbol session knows about each.
BOOL CALLBACK SessionModuleLine(PCSTR moduleName, DWORD64 base, PVOID context) {
    auto* report = static_cast<ReportContext*>(context);
    const ModuleFacts facts = FactsOf(moduleName);
    IMAGEHLP_MODULE64 info{};
    // DbgHelp checks the size field to tell which layout of the structure the caller has.
    info.SizeOfStruct = sizeof info;
    if (SymGetModuleInfo64(GetCurrentProcess(), base, &info)) {
        report->sink.print(report->file, "0x%08x - 0x%08x %s (%s) %hu.%hu.%hu.%hu, ", static_cast<unsigned>(base),
                           static_cast<unsigned>(base + info.ImageSize), moduleName, facts.path.c_str(),
                           facts.version[0], facts.version[1], facts.version[2], facts.version[3]);
        report->sink.print(report->file, "symbols loaded");
    } else {
        report->sink.print(report->file, "no symbols are available");
    }
    report->sink.print(report->file, "\n");
    return TRUE;
}

}  // namespace

// Built on the first call and shared from then on by all the log functions.
LegacyLogState& GetLegacyLogState() {
    static LegacyLogState state;
    return state;
}

// Asks the version API when both functions are exported, and otherwise reads the product suite
// list from the registry. A key or value that cannot be read counts as no.
bool IsTerminalServer() {
    HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
    using VerifyFn = BOOL (*)(LPOSVERSIONINFOEXA, DWORD, DWORDLONG);
    using MaskFn = DWORDLONG (*)(DWORDLONG, DWORD, BYTE);
    auto verify = kernel32 ? reinterpret_cast<VerifyFn>(
                                 reinterpret_cast<void*>(GetProcAddress(kernel32, "VerifyVersionInfoA")))
                           : nullptr;
    auto mask = kernel32
                    ? reinterpret_cast<MaskFn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "VerSetConditionMask")))
                    : nullptr;
    if (verify && mask) {
        OSVERSIONINFOEXA info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.wSuiteMask = VER_SUITE_TERMINAL;
        // VER_AND asks whether the suite bit is set, whatever other suites are present.
        return verify(&info, VER_SUITENAME, mask(0, VER_SUITENAME, VER_AND)) != FALSE;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    std::vector<char> buffer(261);
    DWORD type = 0, size = static_cast<DWORD>(buffer.size());
    LONG rc = RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    // The failed call has put the needed size into size, so a second query with a larger buffer
    // can succeed.
    if (rc == ERROR_MORE_DATA) {
        buffer.resize(size);
        rc = RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
    const std::string wanted = Upper("Terminal Server");
    // A REG_MULTI_SZ value is a run of zero-terminated strings closed by an empty one. With "Small
    // Business" first, its 14 characters and the terminator move the position to 15, where the
    // next name starts.
    for (std::size_t at = 0; at < size && at < buffer.size() && buffer[at];) {
        const std::string item(buffer.data() + at);
        if (Upper(item) == wanted) return true;
        at += item.size() + 1;
    }
    return false;
}

std::optional<VS_FIXEDFILEINFO> GetFileVersionBlock(HMODULE module) {
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    // The buffer holds one character more than MAX_PATH, so a longer count means a cut path.
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data())) return std::nullopt;
    LPVOID fixed = nullptr;
    UINT length = 0;
    // The structure takes 52 bytes, so a shorter block is refused before the copy reads that many.
    if (!VerQueryValueW(block.data(), u"\\", &fixed, &length) || !fixed || length <= 51) return std::nullopt;
    VS_FIXEDFILEINFO info{};
    // Copied out because fixed points into block, which is freed on return.
    std::memcpy(&info, fixed, sizeof info);
    return info;
}

std::string LegacyLogLockName(const std::string& path, bool terminalServices) {
    const std::string prefix = terminalServices ? "Global\\" : "";
    std::string name = path + "\\Lock";
    // In a mutex name a backslash may only separate the namespace prefix, so the prefix is added
    // after the replacement. With Terminal Services "C:\a.log" becomes "Global\C:/a.log/Lock".
    for (auto& c : name)
        if (c == '\\') c = '/';
    name = prefix + name;
    if (name.size() > 260) name.resize(260);
    return name;
}

bool LegacyLogSetPath(const char* path) {
    if (!path) return false;
    auto& state = GetLegacyLogState();
    // Copied before the state changes, so the caller may even pass the current log path.
    const std::string copy(path);
    const std::string lockName = LegacyLogLockName(copy, state.terminalServices);
    // An open log holds this mutex until it is closed, so another thread's report cannot have its
    // path or lock replaced midway.
    const bool locked = Wait(state.localMutex);
    state.logPath = copy;
    if (state.logLock) CloseHandle(state.logLock);
    // Named objects of this host are open to every account, so writers of any
    // account share the lock.
    state.logLock = CreateMutexA(nullptr, FALSE, lockName.c_str());
    if (locked) ReleaseMutex(state.localMutex);
    return true;
}

LegacyLogFile* LegacyLogOpen() {
    auto& state = GetLegacyLogState();
    if (state.logPath.empty()) return nullptr;
    auto* file = new LegacyLogFile;
    // Local mutex first, then the shared lock. Keep this order for all writers, since taking them
    // the other way round could deadlock.
    file->holdsLocal = Wait(state.localMutex);
    file->holdsLock = Wait(state.logLock);
    const std::u16string path = util::AnsiToWideNoThrow(state.logPath);
    // OPEN_ALWAYS keeps existing content and creates the file only if it is absent.
    file->handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file->handle == INVALID_HANDLE_VALUE) {
        // No file object is returned on failure, so nobody could release the locks later; it must
        // happen here.
        if (file->holdsLock) ReleaseMutex(state.logLock);
        if (file->holdsLocal) ReleaseMutex(state.localMutex);
        delete file;
        return nullptr;
    }
    return file;
}

int LegacyLogPrint(LegacyLogFile* file, const char* format, ...) {
    if (!file || !format) return -1;
    va_list args;
    va_start(args, format);
    // For a longer text the result is the full length, not an error; the buffer then holds the
    // first 4047 characters and a terminator.
    const int n = std::vsnprintf(g_formatBuffer, sizeof g_formatBuffer, format, args);
    va_end(args);
    if (n < 0) return -1;
    // The ANSI code page is UTF-8, which takes no conversion flags.
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, g_formatBuffer, -1, nullptr, 0);
    if (wideLength <= 0) return -1;
    std::u16string text(static_cast<std::size_t>(wideLength), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, g_formatBuffer, -1, text.data(), wideLength) <= 0) return -1;
    // The converted length includes the terminator, which must not reach the file.
    text.resize(static_cast<std::size_t>(wideLength - 1));

    int written = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(u'\n', start);
        // The text after the last line feed is a piece too, even when empty. So "a\nb" writes two
        // lines and returns 6, and a lone "\n" writes two empty lines and returns 4.
        std::u16string piece = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        piece += u"\r\n";
        std::vector<BYTE> bytes;
        for (char16_t c : piece) {
            // Low byte first, so "A" is stored as 41 00.
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
        LARGE_INTEGER zero{};
        // The file opens at position 0, so without this move the text would overwrite the start of
        // the log.
        SetFilePointerEx(file->handle, zero, nullptr, FILE_END);
        DWORD done = 0;
        if (!WriteFile(file->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr)) return -1;
        written += static_cast<int>(piece.size());
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return written;
}

void LegacyLogClose(LegacyLogFile* file) {
    if (!file) return;
    auto& state = GetLegacyLogState();
    // The file is closed while the locks are still held, so the next writer starts only after this
    // one is done.
    CloseHandle(file->handle);
    if (file->holdsLock) ReleaseMutex(state.logLock);
    if (file->holdsLocal) ReleaseMutex(state.localMutex);
    delete file;
}

void InitLegacyExceptionLog() {
    auto& state = GetLegacyLogState();
    // Needed before LegacyLogSetPath below, which uses it to choose the prefix of the lock name.
    state.terminalServices = IsTerminalServer();
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version) && version.dwMajorVersion > 3) {
        state.dbghelp = LoadLibraryA("DbgHelp.dll");
        if (state.dbghelp) {
            const auto block = GetFileVersionBlock(state.dbghelp);
            // Asks for major version 5 or higher and a build part above 2195.0: 5.0.2195.1 passes,
            // 5.0.2195.0 does not.
            if (block && block->dwFileVersionMS > 0x0004FFFF && block->dwFileVersionLS > 0x08930000)
                state.modernSymbolApi = version.dwPlatformId == VER_PLATFORM_WIN32_NT || version.dwMajorVersion > 4;
        }
    }
    // Also created before LegacyLogSetPath, which waits on it.
    state.localMutex = CreateMutexA(nullptr, FALSE, nullptr);
    std::vector<char> path(260);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) break;
        // A count equal to the buffer size means the path was cut, so the buffer grows by 260 and
        // the call is repeated.
        if (n < path.size()) {
            state.modulePath.assign(path.data(), n);
            break;
        }
        path.resize(path.size() + 260);
    }
    LegacyLogSetPath((state.modulePath + "-exceptions.log").c_str());
    state.sink = LegacyLogSink{&LegacyLogOpen, &LegacyLogPrint, &LegacyLogClose};
}

void LegacyLogWriteReport(EXCEPTION_POINTERS* exceptionPointers) {
    auto& state = GetLegacyLogState();
    // An unset sink means InitLegacyExceptionLog has not run, and there is nothing to write
    // through.
    if (!state.dbghelp || !state.sink.open) return;

    std::string searchPath = "%_NT_SYMBOL_PATH%;%_NT_ALT_SYMBOL_PATH%;%SystemRoot%\\Symbols";
    const std::string folder = ModuleFolder(state.modulePath);
    if (!folder.empty()) searchPath = PrependFolder(folder, searchPath);
    // The last argument tells DbgHelp whether to load the symbols of all modules itself. The
    // modern path says no, because LoadedModuleLine loads them one by one.
    const bool initialized = SymInitialize(GetCurrentProcess(), searchPath.c_str(),
                                           state.modernSymbolApi ? FALSE : TRUE);
    if (initialized) {
        // Clearing SYMOPT_UNDNAME leaves symbol names in their decorated form.
        DWORD options = SymGetOptions() & ~SYMOPT_UNDNAME;
        if (state.modernSymbolApi)
            options |= SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES;
        else
            options &= ~(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
        SymSetOptions(options);
    }

    // May be null; the prints then return -1 and the close does nothing, so the rest needs no
    // check.
    LegacyLogFile* file = state.sink.open();
    const EXCEPTION_RECORD* record = exceptionPointers ? exceptionPointers->ExceptionRecord : nullptr;
    const std::time_t now = std::time(nullptr);
    // The text from ctime ends in a line feed, and the format relies on it to end the line; the
    // fallback therefore supplies one.
    char date[64] = "\n";
    if (const char* text = std::ctime(&now)) std::snprintf(date, sizeof date, "%s", text);
    state.sink.print(file,
                     "\n/////////////////////////////////////////////////////////////////////////////////////\n"
                     "// Exception: 0x%08x, Address: 0x%08x, Date/Time %s"
                     "// Process %s (%s), Process ID: 0x%08x, Thread ID: 0x%08x\n",
                     record ? static_cast<unsigned>(record->ExceptionCode) : 0u,
                     record ? static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress)) : 0u,
                     date, FileNameOf(state.modulePath).c_str(), state.modulePath.c_str(),
                     static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(GetCurrentThreadId()));
    state.sink.print(file, "\n");
    state.sink.print(file, "Loaded modules:\n\n");
    // The choice must match the one given to SymInitialize: either the process's modules are
    // walked and loaded here, or those already in the symbol session are listed.
    ReportContext context{state.sink, file};
    if (state.modernSymbolApi)
        EnumerateLoadedModules64(GetCurrentProcess(), &LoadedModuleLine, &context);
    else
        SymEnumerateModules64(GetCurrentProcess(), &SessionModuleLine, &context);
    for (int i = 0; i < 3; ++i) state.sink.print(file, "\n");
    state.sink.print(file, "Stack frames:\n");
    // Ends the symbol session only if it was started, so that a later report can initialize it
    // again.
    if (initialized) SymCleanup(GetCurrentProcess());
    state.sink.close(file);
}

}  // namespace crash
