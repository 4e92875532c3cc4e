#pragma once
// The Restart Manager: which processes use a file.
//
// A session collects files and processes; RmGetList reports every process of
// the host that holds one of the files open (found through /proc for files
// under the host root) and every registered process that still runs.
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

constexpr DWORD CCH_RM_SESSION_KEY = 33;  // 32 hexadecimal digits and the terminating zero
constexpr DWORD CCH_RM_MAX_APP_NAME = 255;
constexpr DWORD CCH_RM_MAX_SVC_NAME = 63;

enum RM_APP_TYPE {
    RmUnknownApp = 0,
    RmMainWindow = 1,
    RmOtherWindow = 2,
    RmService = 3,
    RmExplorer = 4,
    RmConsole = 5,
    RmCritical = 1000,
};

enum RM_APP_STATUS {
    RmStatusUnknown = 0x0,
    RmStatusRunning = 0x1,
    RmStatusStopped = 0x2,
    RmStatusStoppedOther = 0x4,
    RmStatusRestarted = 0x8,
    RmStatusErrorOnStop = 0x10,
    RmStatusErrorOnRestart = 0x20,
    RmStatusShutdownMasked = 0x40,
    RmStatusRestartMasked = 0x80,
};

enum RM_REBOOT_REASON { RmRebootReasonNone = 0 };

struct RM_UNIQUE_PROCESS {
    DWORD dwProcessId;
    FILETIME ProcessStartTime;
};
using PRM_UNIQUE_PROCESS = RM_UNIQUE_PROCESS*;

struct RM_PROCESS_INFO {
    RM_UNIQUE_PROCESS Process;
    WCHAR strAppName[CCH_RM_MAX_APP_NAME + 1];
    WCHAR strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];
    RM_APP_TYPE ApplicationType;
    ULONG AppStatus;
    DWORD TSSessionId;
    BOOL bRestartable;
};
using PRM_PROCESS_INFO = RM_PROCESS_INFO*;

// Writes the new session's key into `sessionKey` (at least CCH_RM_SESSION_KEY characters).
DWORD RmStartSession(DWORD* sessionHandle, DWORD sessionFlags, WCHAR sessionKey[]);
DWORD RmRegisterResources(DWORD sessionHandle, UINT nFiles, LPCWSTR fileNames[], UINT nApplications,
                          RM_UNIQUE_PROCESS applications[], UINT nServices, LPCWSTR serviceNames[]);
// ERROR_MORE_DATA with the count in *procInfoNeeded when *procInfo is smaller.
DWORD RmGetList(DWORD sessionHandle, UINT* procInfoNeeded, UINT* procInfo, RM_PROCESS_INFO affectedApps[],
                LPDWORD rebootReasons);
DWORD RmEndSession(DWORD sessionHandle);

namespace pal::rm {

enum class Call { StartSession, RegisterResources, GetList, EndSession };

// Test seam: the next `times` calls of `call` in this process return `error`
// without doing anything. Error 0 clears the fault.
void InjectFault(Call call, DWORD error, int times = 1);

// Readers of what /proc tells of another process, which names itself: its
// command name is any 15 bytes it chose, ")", blanks and line breaks among them.
// The start time in clock ticks after boot, field 22 of a /proc/<pid>/stat
// line, counted after the last ")"; false for a line that holds no such number.
[[nodiscard]] bool StartTicksOfStat(std::string_view line, unsigned long long& ticks);
// The application name of a /proc/<pid>/comm text: its first line, as UTF-8
// with what is no UTF-8 replaced (the name is only shown).
std::u16string NameOfComm(std::string_view text);

}  // namespace pal::rm
