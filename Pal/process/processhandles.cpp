#include "Pal/process/processhandles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/process/inherit.h"
#include "Pal/process/process_object.h"

namespace pal::process {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Inheritable handles: their values come from a range that fresh handles of a
// process never reach, and this table lists them for CreateProcessW.
struct InheritableTable {
    std::mutex lock;
    std::map<std::uintptr_t, std::weak_ptr<ProcessObject>> handles;
    std::uintptr_t next = 0x40000000;
};

InheritableTable& Inheritables() {
    static auto* table = new InheritableTable;  // used by handles that live until exit
    return *table;
}

}  // namespace

// ---- ProcessState ----

ProcessState::ProcessState(DWORD pid, int pidfd, bool child)
    : pid_(pid), pidfd_(pidfd), child_(child), exitCode_(STILL_ACTIVE) {}

std::shared_ptr<ProcessState> ProcessState::Create(DWORD pid, int pidfd, bool child) {
    std::shared_ptr<ProcessState> state(new ProcessState(pid, pidfd, child));
    if (pidfd >= 0 && static_cast<pid_t>(pid) != ::getpid()) {
        // The watch holds the state until the process has ended, so that a
        // child is reaped even when every handle to it was closed before.
        state->watch_ = WatchFd(pidfd, [state] { state->OnEnded(); });
    }
    return state;
}

std::shared_ptr<ProcessState> ProcessState::Self() {
    static auto* self = new std::shared_ptr<ProcessState>(new ProcessState(
        static_cast<DWORD>(::getpid()), PidfdOpen(::getpid()), false));  // lives as long as the process
    return *self;
}

ProcessState::~ProcessState() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessState::IsSelf() const { return static_cast<pid_t>(pid_) == ::getpid(); }

void ProcessState::OnEnded() {
    siginfo_t info{};
    DWORD code = 0;
    // A child is reaped; any other process is only looked at (it may be a child
    // that some other part of the program waits for).
    const int options = WEXITED | (child_ ? 0 : WNOWAIT);
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, options);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        if (info.si_code == CLD_EXITED)
            code = static_cast<DWORD>(info.si_status);
        else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
            code = ExitCodeOfSignal(info.si_status);
    }
    {
        std::lock_guard<std::mutex> g(terminateLock_);
        if (terminateRequested_ && rc == 0 && info.si_code == CLD_KILLED && info.si_status == SIGKILL)
            code = terminateCode_;
    }
    exitCode_.store(code, std::memory_order_release);
    ended_.Set();
}

DWORD ProcessState::Terminate(DWORD code) {
    if (HasEnded()) return ERROR_ACCESS_DENIED;
    {
        std::lock_guard<std::mutex> g(terminateLock_);
        if (!terminateRequested_) {
            terminateRequested_ = true;
            terminateCode_ = code;
        }
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
        return errno == ESRCH || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

DWORD ExitCodeOfSignal(int signal) {
    switch (signal) {
        case SIGSEGV: return 0xC0000005;  // STATUS_ACCESS_VIOLATION
        case SIGBUS: return 0xC0000006;   // STATUS_IN_PAGE_ERROR
        case SIGILL: return 0xC000001D;   // STATUS_ILLEGAL_INSTRUCTION
        case SIGFPE: return 0xC0000094;   // STATUS_INTEGER_DIVIDE_BY_ZERO
        case SIGABRT: return 3;           // the exit code of abort()
        default: return 1;
    }
}

std::shared_ptr<ProcessObject> ReferenceProcess(HANDLE process) {
    if (process == CurrentProcessPseudoHandle())
        return std::make_shared<ProcessObject>(ProcessState::Self(), PROCESS_ALL_ACCESS, false);
    return ReferenceHandleAs<ProcessObject>(process);
}

HANDLE InsertProcessHandle(std::shared_ptr<ProcessObject> object) {
    if (!object->Inheritable()) return InsertHandle(std::move(object));
    auto& t = Inheritables();
    std::lock_guard<std::mutex> g(t.lock);
    for (;;) {
        const std::uintptr_t value = t.next;
        t.next += 4;
        if (InsertHandleAt(reinterpret_cast<HANDLE>(value), object)) {
            t.handles[value] = object;
            return reinterpret_cast<HANDLE>(value);
        }
    }
}

std::vector<std::pair<HANDLE, std::shared_ptr<ProcessObject>>> InheritableProcessHandles() {
    std::vector<std::pair<HANDLE, std::shared_ptr<ProcessObject>>> out;
    auto& t = Inheritables();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto it = t.handles.begin(); it != t.handles.end();) {
        auto object = it->second.lock();
        const HANDLE value = reinterpret_cast<HANDLE>(it->first);
        // A closed handle (or one whose value was reused) is no longer listed.
        if (!object || ReferenceHandle(value) != object) {
            it = t.handles.erase(it);
            continue;
        }
        out.emplace_back(value, std::move(object));
        ++it;
    }
    return out;
}

void AdoptInheritedProcess(HANDLE value, DWORD pid, int pidfd, DWORD access) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto object = std::make_shared<ProcessObject>(ProcessState::Create(pid, pidfd, false), access, true);
    auto& t = Inheritables();
    std::lock_guard<std::mutex> g(t.lock);
    if (InsertHandleAt(value, object)) t.handles[reinterpret_cast<std::uintptr_t>(value)] = object;
}

namespace {

// A decimal number of at most `max`, digits only, as the list is written
// (no leading zero).
template <class T>
bool ParseDecimal(std::string_view text, T max, T& out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<T>(value);
    return true;
}

// Whether `fd` is a pidfd of the process `pid`: its fdinfo names the process,
// or -1 once the process has ended (a handle to it is still good).
bool IsPidfdOf(int fd, DWORD pid) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    const int info = ::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char buf[512];
    const ssize_t n = ::read(info, buf, sizeof buf - 1);
    ::close(info);
    if (n <= 0) return false;
    const std::string text(buf, static_cast<std::size_t>(n));
    return text.find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos ||
           text.find("\nPid:\t-1\n") != std::string::npos;
}

constexpr std::size_t kMaxInheritList = 1u << 20;

}  // namespace

std::string FormatInheritedHandles(const std::vector<InheritedHandle>& handles) {
    std::string list;
    for (const InheritedHandle& h : handles)
        list += std::to_string(h.value) + " " + std::to_string(h.pid) + " " + std::to_string(h.pidfd) + " " +
                std::to_string(h.access) + "\n";
    return list;
}

std::vector<InheritedHandle> ParseInheritedHandles(std::string_view text) {
    std::vector<InheritedHandle> handles;
    for (;;) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Four fields, one space between two.
        std::string_view fields[4];
        std::size_t count = 0;
        bool more = true;
        while (more && count < 4) {
            const std::size_t space = line.find(' ');
            fields[count++] = line.substr(0, space);
            more = space != std::string_view::npos;
            if (more) line.remove_prefix(space + 1);
        }
        InheritedHandle h;
        if (more || count != 4 || !ParseDecimal(fields[0], UINTPTR_MAX, h.value) ||
            !ParseDecimal<DWORD>(fields[1], UINT32_MAX, h.pid) || !ParseDecimal(fields[2], INT_MAX, h.pidfd) ||
            !ParseDecimal<DWORD>(fields[3], UINT32_MAX, h.access) || h.value == 0 || h.pid == 0)
            break;
        handles.push_back(h);
    }
    return handles;
}

void AdoptInheritedHandles() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = std::getenv(kInheritVariable);
        if (!text) return;
        int fd = -1;
        const bool named = ParseDecimal(std::string_view(text), INT_MAX, fd);
        ::unsetenv(kInheritVariable);
        // Only the socket a parent of this system passes is read: a stray
        // value naming a terminal or a file would stall or mislead the start.
        struct stat st {};
        if (!named || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
        std::string list;
        char buf[4096];
        while (list.size() < kMaxInheritList) {
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxInheritList - list.size()));
            if (n > 0) {
                list.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fd);
        for (const InheritedHandle& h : ParseInheritedHandles(list)) {
            if (!IsPidfdOf(h.pidfd, h.pid)) continue;
            AdoptInheritedProcess(reinterpret_cast<HANDLE>(h.value), h.pid, h.pidfd, h.access);
        }
    });
}

namespace {

// Inherited handles are in place before the program's entry.
struct InheritedAdopter {
    InheritedAdopter() { AdoptInheritedHandles(); }
} adopter;

}  // namespace

}  // namespace pal::process

using pal::process::ProcessObject;
using pal::process::ProcessState;

HANDLE GetCurrentProcess() { return pal::CurrentProcessPseudoHandle(); }
HANDLE GetCurrentThread() { return pal::CurrentThreadPseudoHandle(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    std::shared_ptr<ProcessState> state;
    if (static_cast<pid_t>(processId) == ::getpid()) {
        state = ProcessState::Self();
    } else {
        const int fd = pal::process::PidfdOpen(static_cast<pid_t>(processId));
        if (fd < 0) {
            return pal::Fail(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER, nullptr);
        }
        if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == EPERM) {
            ::close(fd);
            return pal::Fail(ERROR_ACCESS_DENIED, nullptr);
        }
        state = ProcessState::Create(processId, fd, false);
    }
    return pal::process::InsertProcessHandle(std::make_shared<ProcessObject>(state, desiredAccess, inheritHandle != 0));
}

DWORD pal::ProcessIdOfHandle(HANDLE process) {
    auto obj = pal::process::ReferenceProcess(process);
    return obj ? obj->State()->Pid() : 0;
}

DWORD GetProcessId(HANDLE process) {
    const DWORD pid = pal::ProcessIdOfHandle(process);
    return pid ? pid : pal::Fail(ERROR_INVALID_HANDLE, DWORD{0});
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto obj = pal::process::ReferenceProcess(process);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!exitCode) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    if (!(obj->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        return pal::Fail(ERROR_ACCESS_DENIED);
    }
    *exitCode = obj->State()->ExitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto obj = pal::process::ReferenceProcess(process);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!(obj->Access() & PROCESS_TERMINATE)) {
        return pal::Fail(ERROR_ACCESS_DENIED);
    }
    if (obj->State()->IsSelf()) ::_exit(static_cast<int>(exitCode & 0xFF));
    if (DWORD e = obj->State()->Terminate(exitCode)) return pal::Fail(e);
    return TRUE;
}

void ExitProcess(UINT exitCode) { std::exit(static_cast<int>(exitCode & 0xFF)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
    // Handles are duplicated within this process only.
    auto source = pal::process::ReferenceProcess(sourceProcess);
    if (!source) return pal::Fail(ERROR_INVALID_HANDLE);
    auto target = pal::process::ReferenceProcess(targetProcess);
    if (!source->State()->IsSelf() || !target || !target->State()->IsSelf()) return pal::Fail(ERROR_NOT_SUPPORTED);
    if (sourceHandle == pal::CurrentThreadPseudoHandle()) {
        return pal::Fail(ERROR_NOT_SUPPORTED);
    }
    HANDLE result = nullptr;
    if (auto process = pal::process::ReferenceProcess(sourceHandle)) {
        const DWORD access = (options & DUPLICATE_SAME_ACCESS) ? process->Access() : desiredAccess;
        result = pal::process::InsertProcessHandle(
            std::make_shared<ProcessObject>(process->State(), access, inheritHandle != 0));
    } else {
        auto object = pal::ReferenceHandle(sourceHandle);
        if (!object) return pal::Fail(ERROR_INVALID_HANDLE);
        result = pal::InsertHandle(std::move(object));
    }
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
    if (targetHandle) *targetHandle = result;
    return TRUE;
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64Process) {
    auto obj = pal::process::ReferenceProcess(process);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!wow64Process) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // The class byte of the program's ELF header: 1 for a 32-bit program.
    const std::string exe = "/proc/" + std::to_string(obj->State()->Pid()) + "/exe";
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return pal::Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    }
    unsigned char header[5] = {};
    const ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    *wow64Process = (n == 5 && header[0] == 0x7F && header[4] == 1) ? TRUE : FALSE;
    return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    if (module != nullptr || !fileName || size == 0) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    auto obj = pal::process::ReferenceProcess(process);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE, DWORD{0});
    if (!(obj->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) ||
        !(obj->Access() & PROCESS_VM_READ)) {
        return pal::Fail(ERROR_ACCESS_DENIED, 0);
    }
    const DWORD pid = obj->State()->Pid();
    char target[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0) {
        // A process that has ended (or is a kernel thread) has no image.
        return pal::Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY, 0);
    }
    const std::string linuxPath(target, static_cast<std::size_t>(n));
    std::u16string path;
    if (DWORD e = pal::files::ShownPathOfHostPath(linuxPath, path)) return pal::Fail(e, DWORD{0});
    if (path.size() + 1 > size) {
        std::copy(path.begin(), path.begin() + (size - 1), fileName);
        fileName[size - 1] = 0;
        return pal::Fail(ERROR_INSUFFICIENT_BUFFER, size);
    }
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}
