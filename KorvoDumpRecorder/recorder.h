#pragma once
// The dump recorder: writes a minidump of another, crashing process from
// outside it. Its command line holds exactly seven arguments after the
// program name:
//   1 the handle of the process to dump (inherited from that process)
//   2 the address of the crashing thread's EXCEPTION_POINTERS in that
//     process, 0 for none
//   3 the crashing thread's id
//   4 the dump type (MINIDUMP_TYPE flags)
//   5 the largest number of dumps of the stem kept in the folder
//   6 the dump folder (not empty)
//   7 the dump name stem (not empty)
// Numbers are decimal, or hexadecimal after "0x". The dump is written as
// folder\stem_<process id>_<thread id>_<system time as FILETIME>.mdmp. The
// outcome is the exit code.
#include <cstdint>
#include <string>

#include <windows.h>

#include "Pal/debug/minidump.h"

namespace recorder {

enum ExitCode : DWORD {
    kSuccess = 0,
    kInvalidArgumentCount = 101,
    kInvalidArguments = 102,
    kCannotCreateFolder = 103,
    kCannotDeleteOldDumps = 104,
    kInvalidDumpName = 105,
    kCannotCreateDumpFile = 106,
    kCannotWriteDump = 107,
    kNtdllNotLoaded = 108,
    kMemsetNotExported = 109,
    kFormatNotExported = 110,
    kAccessDenied = 111,
    kInvalidProcessHandle = 112,
};

struct Arguments {
    HANDLE process = nullptr;
    std::uint64_t exceptionPointers = 0;
    DWORD threadId = 0;
    DWORD dumpType = 0;
    std::int32_t maxDumps = 0;
    std::u16string folder;
    std::u16string stem;
};

// Splits and reads the command line: kSuccess, kInvalidArgumentCount or kInvalidArguments.
DWORD ParseCommandLine(LPCWSTR commandLine, Arguments& out);

// Removes the oldest dumps of the stem (by creation time, one per search)
// until fewer than `maxDumps` remain; a maximum of 0 or less keeps them all.
// kSuccess, kCannotDeleteOldDumps, or the exit code of a missing formatting routine.
DWORD CleanUpOldDumps(const std::u16string& folder, const std::u16string& stem, std::int32_t maxDumps);

// The function that writes the dump (MiniDumpWriteDump; tests give another).
using DumpWriter = BOOL (*)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                            PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                            PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                            PMINIDUMP_CALLBACK_INFORMATION callbackParam);

// The whole run for a command line; returns the exit code.
DWORD Run(LPCWSTR commandLine, DumpWriter writer = &MiniDumpWriteDump);

}  // namespace recorder
