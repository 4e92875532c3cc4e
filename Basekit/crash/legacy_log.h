#pragma once
// The legacy exception log: a text report of a crash (the exception, the date,
// the process and the loaded modules with their versions and symbol status)
// appended as UTF-16LE lines ending in "\r\n", for systems where no minidump
// can be written. Writers of one log file are serialised within the process by
// a local mutex and across processes by a named log lock.
#include <cstdint>
#include <optional>
#include <string>

#include <windows.h>

namespace crash {

// An open log file; held from LegacyLogOpen to LegacyLogClose with both locks.
struct LegacyLogFile;

// The three operations the report writes through.
struct LegacyLogSink {
    LegacyLogFile* (*open)() = nullptr;
    int (*print)(LegacyLogFile* file, const char* format, ...) = nullptr;
    void (*close)(LegacyLogFile* file) = nullptr;
};

struct LegacyLogState {
    bool terminalServices = false;
    bool modernSymbolApi = false;
    HMODULE dbghelp = nullptr;
    HANDLE localMutex = nullptr;
    std::string logPath;  // ANSI
    HANDLE logLock = nullptr;
    std::string modulePath;  // ANSI
    LegacyLogSink sink;
};

// The process's state (built by InitLegacyExceptionLog).
LegacyLogState& GetLegacyLogState();

// Sets the state up: the Terminal Services test, DbgHelp and its symbol API,
// the local mutex, the module path and the log path module path +
// "-exceptions.log". Run once at start-up.
void InitLegacyExceptionLog();

// Makes the path the log file and builds its log lock; false for a null path.
bool LegacyLogSetPath(const char* path);
// "Global\" (with Terminal Services) + path + "\Lock", every "\" after the
// prefix replaced by "/", cut to 260 characters.
std::string LegacyLogLockName(const std::string& path, bool terminalServices);

// Null when no path is set or the file cannot be opened (then every print is
// a no-op returning -1).
LegacyLogFile* LegacyLogOpen();
// Formats as vsprintf does into the process's 4048-byte buffer (a longer text
// is cut there), converts it to UTF-16 and writes each piece between line
// feeds followed by "\r\n". Returns the characters written, or -1.
int LegacyLogPrint(LegacyLogFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LegacyLogClose(LegacyLogFile* file);

// Appends one report to the log file (only when DbgHelp is loaded).
void LegacyLogWriteReport(EXCEPTION_POINTERS* exceptionPointers);

bool IsTerminalServer();
// The fixed file information of the module's version resource, or nothing.
std::optional<VS_FIXEDFILEINFO> GetFileVersionBlock(HMODULE module);

}  // namespace crash
