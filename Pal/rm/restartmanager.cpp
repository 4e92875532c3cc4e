/*
 * Answers which running processes hold given files open, by reading /proc. Sessions sit in one
 * process-wide map behind a mutex: a session is started, files and processes are added to it, the
 * list is worked out afresh at each request, and ending the session erases it. RmGetList copies
 * the session and scans without the lock, comparing files by device and inode rather than by name.
 * Registered processes are matched by id and start time together. The four session calls ask the
 * fault table first, so an injected error returns before arguments are checked or state changes.
 */
#include "Pal/rm/restartmanager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Pal/base/faults.h"
#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/com/combaseapi.h"
#include "Pal/files/hostpaths.h"
#include "Pal/process/processhandles.h"
#include "Pal/textcodec/textcodec.h"

namespace {

struct Session {
    std::vector<std::u16string> files;
    std::vector<RM_UNIQUE_PROCESS> processes;
};

// `lock` guards nextHandle and sessions. Handles count up from 0, so 0 is the valid handle of the
// first session and must not be taken for "none".
struct State {
    std::mutex lock;
    DWORD nextHandle = 0;
    std::map<DWORD, Session> sessions;
    pal::FaultTable<pal::rm::Call> faults;
};

// The state is allocated once and never freed, so calls made while static objects are being
// destroyed at exit still find it.
State& Global() {
    static auto* state = new State;
    return *state;
}

std::optional<DWORD> TakeFault(pal::rm::Call call) { return Global().faults.Take(call); }

// Start time of a process as FILETIME: boot time plus the start in clock ticks.
bool StartTime(DWORD pid, FILETIME& time) {
    // For a process that has ended the file does not open, the text stays empty, and
    // StartTicksOfStat refuses it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    unsigned long long start = 0;
    if (!pal::rm::StartTicksOfStat(text, start)) return false;
    // Read once and kept, so the same start ticks give the same FILETIME throughout this process.
    // RmGetList compares these times for equality.
    static const unsigned long long bootSeconds = [] {
        std::ifstream s("/proc/stat");
        std::string key;
        unsigned long long value = 0;
        while (s >> key) {
            if (key == "btime") {
                s >> value;
                break;
            }
        }
        return value;
    }();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // At 100 clock ticks a second one tick is 100000 units of 100 ns, so a start of 12345 ticks
    // adds 1234500000 units, or 123.45 seconds after boot.
    const unsigned long long unix100ns =
        bootSeconds * 10000000ULL + start * (10000000ULL / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
    // Moves the epoch from 1970 to 1601, where FILETIME begins.
    const unsigned long long ft = unix100ns + 116444736000000000ULL;
    time.dwLowDateTime = static_cast<DWORD>(ft);
    time.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return true;
}

std::vector<DWORD> AllProcesses() {
    std::vector<DWORD> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Entries such as "self" or "meminfo" are no processes. The check also keeps std::stoul
        // from throwing on a name without digits.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(static_cast<DWORD>(std::stoul(name)));
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes file holders appear by ascending id.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// stat follows the descriptor's link to the open file itself, so a holder is found even if it
// opened the file through another path or a hard link. A process whose descriptor directory cannot
// be opened counts as holding nothing.
bool HoldsAny(DWORD pid, const std::set<std::pair<dev_t, ino_t>>& files) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        // A descriptor closed since readdir saw it fails stat and is passed over.
        if (::stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 && files.count({st.st_dev, st.st_ino})) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// `capacity` includes the terminator and must be at least 1, or the subtraction wraps. With 256, a
// name of 300 characters keeps its first 255 and the zero goes to out[255].
void CopyName(const std::u16string& text, WCHAR* out, std::size_t capacity) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
    out[n] = 0;
}

// The process's record: its image's file name as the application name.
bool Describe(DWORD pid, RM_PROCESS_INFO& info) {
    info = RM_PROCESS_INFO{};
    info.Process.dwProcessId = pid;
    // Without a start time the record could not tell this process from a later one with the same
    // id, so the process is treated as gone.
    if (!StartTime(pid, info.Process.ProcessStartTime)) return false;
    std::u16string name;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process) {
        WCHAR image[1024] = {};
        if (GetModuleFileNameExW(process, nullptr, image, 1024)) {
            name = image;
            const auto slash = name.find_last_of(u"\\/");
            if (slash != std::u16string::npos) name.erase(0, slash + 1);
        }
        CloseHandle(process);
    }
    // The command name stands in when the process cannot be opened or gives no image name.
    if (name.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        name = pal::rm::NameOfComm(
            std::string((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>()));
    }
    CopyName(name, info.strAppName, CCH_RM_MAX_APP_NAME + 1);
    info.ApplicationType = RmConsole;
    info.AppStatus = RmStatusRunning;
    info.TSSessionId = 0;
    info.bRestartable = FALSE;
    return true;
}

}  // namespace

bool pal::rm::StartTicksOfStat(std::string_view line, unsigned long long& ticks) {
    // The command may itself contain ")", but the fields after it do not, so the last one ends the
    // command.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return false;
    // Fields after the command, split by blanks: the state is field 3, the start time field 22.
    std::string_view rest = line.substr(close + 1);
    // Each round cuts one field off the front of `rest`. A line that runs out before field 22
    // returns false, which also bounds the loop.
    for (int field = 3;; ++field) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) return false;
        rest.remove_prefix(begin);
        const std::string_view text = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(text.size());
        if (field < 22) continue;
        // The whole field must be a number that fits. "12a" is refused although 12 has by then
        // been stored, so `ticks` means nothing after false.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
        return error == std::errc() && end == text.data() + text.size();
    }
}

std::u16string pal::rm::NameOfComm(std::string_view text) {
    return pal::textcodec::Utf8ToUtf16(text.substr(0, text.find('\n')), pal::textcodec::BadInput::Replace).text;
}

void pal::rm::InjectFault(Call call, DWORD error, int times) {
    if (error == 0)
        Global().faults.Remove(call);
    else
        Global().faults.Inject(call, error, times);
}

DWORD RmStartSession(DWORD* sessionHandle, DWORD sessionFlags, WCHAR sessionKey[]) {
    if (auto e = TakeFault(pal::rm::Call::StartSession)) return *e;
    if (!sessionHandle || !sessionKey || sessionFlags != 0) return ERROR_INVALID_PARAMETER;
    GUID guid{};
    CoCreateGuid(&guid);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
    static const char16_t digits[] = u"0123456789abcdef";
    // Each byte gives two digits, high half first: 0x3F at index 2 becomes "3" at position 4 and
    // "f" at position 5.
    for (int i = 0; i < 16; ++i) {
        sessionKey[2 * i] = digits[bytes[i] >> 4];
        sessionKey[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    sessionKey[32] = 0;
    // The key is only handed back and not stored; the other calls find the session by its handle.
    auto& s = Global();
    std::lock_guard<std::mutex> g(s.lock);
    *sessionHandle = s.nextHandle++;
    s.sessions[*sessionHandle] = Session{};
    return ERROR_SUCCESS;
}

DWORD RmRegisterResources(DWORD sessionHandle, UINT nFiles, LPCWSTR fileNames[], UINT nApplications,
                          RM_UNIQUE_PROCESS applications[], UINT nServices, LPCWSTR serviceNames[]) {
    if (auto e = TakeFault(pal::rm::Call::RegisterResources)) return *e;
    if ((nFiles && !fileNames) || (nApplications && !applications) || (nServices && !serviceNames))
        return ERROR_INVALID_PARAMETER;
    // All names are checked before the session is touched, so a null one leaves nothing half
    // registered.
    for (UINT i = 0; i < nFiles; ++i)
        if (!fileNames[i]) return ERROR_INVALID_PARAMETER;
    auto& s = Global();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.sessions.find(sessionHandle);
    if (it == s.sessions.end()) return ERROR_INVALID_HANDLE;
    // Names are copied, so the caller's strings need to live only until the call returns.
    for (UINT i = 0; i < nFiles; ++i) it->second.files.emplace_back(fileNames[i]);
    for (UINT i = 0; i < nApplications; ++i) it->second.processes.push_back(applications[i]);
    // Services have no processes of their own on this host: nothing to record.
    return ERROR_SUCCESS;
}

DWORD RmGetList(DWORD sessionHandle, UINT* procInfoNeeded, UINT* procInfo, RM_PROCESS_INFO affectedApps[],
                LPDWORD rebootReasons) {
    if (auto e = TakeFault(pal::rm::Call::GetList)) return *e;
    if (!procInfoNeeded || !procInfo || !rebootReasons || (*procInfo && !affectedApps)) return ERROR_INVALID_PARAMETER;
    // Working on a copy keeps the slow /proc scan outside the lock. Resources registered meanwhile
    // show up in the next list.
    Session session;
    {
        auto& s = Global();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.sessions.find(sessionHandle);
        if (it == s.sessions.end()) return ERROR_INVALID_HANDLE;
        session = it->second;
    }
    std::set<std::pair<dev_t, ino_t>> files;
    // A file that cannot be mapped or does not exist is skipped without failing the call.
    for (const auto& f : session.files) {
        std::string linuxPath;
        struct stat st;
        if (pal::files::MapToHostPath(f, linuxPath) == ERROR_SUCCESS && ::stat(linuxPath.c_str(), &st) == 0)
            files.insert({st.st_dev, st.st_ino});
    }
    std::vector<RM_PROCESS_INFO> found;
    // Keeps a process from being listed twice when it holds a file and is registered too, or is
    // registered more than once.
    std::set<DWORD> listed;
    if (!files.empty()) {
        for (DWORD pid : AllProcesses()) {
            RM_PROCESS_INFO info;
            // A process may end between the two checks; Describe then fails and it is left out.
            if (HoldsAny(pid, files) && Describe(pid, info)) {
                found.push_back(info);
                listed.insert(pid);
            }
        }
    }
    for (const auto& p : session.processes) {
        RM_PROCESS_INFO info;
        if (listed.count(p.dwProcessId) || !Describe(p.dwProcessId, info)) continue;
        if (info.Process.ProcessStartTime.dwLowDateTime != p.ProcessStartTime.dwLowDateTime ||
            info.Process.ProcessStartTime.dwHighDateTime != p.ProcessStartTime.dwHighDateTime)
            continue;  // the id now belongs to another process
        found.push_back(info);
        listed.insert(p.dwProcessId);
    }
    *rebootReasons = RmRebootReasonNone;
    *procInfoNeeded = static_cast<UINT>(found.size());
    // Here *procInfo keeps the caller's value and no record is copied. Since each call scans
    // again, a retry can need more room than was just reported.
    if (*procInfo < found.size()) return ERROR_MORE_DATA;
    std::copy(found.begin(), found.end(), affectedApps);
    *procInfo = static_cast<UINT>(found.size());
    return ERROR_SUCCESS;
}

DWORD RmEndSession(DWORD sessionHandle) {
    if (auto e = TakeFault(pal::rm::Call::EndSession)) return *e;
    auto& s = Global();
    std::lock_guard<std::mutex> g(s.lock);
    // erase returns the number of sessions removed, so ending a session twice gives
    // ERROR_INVALID_HANDLE.
    return s.sessions.erase(sessionHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
