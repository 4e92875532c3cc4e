// CreateProcessW and the parent's and child's halves of handle inheritance.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/stringapiset.h"
#include "Pal/base/winerror.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/files/hostpaths.h"
#include "Pal/files/processenv.h"
#include "Pal/process/inherit.h"
#include "Pal/process/process_object.h"
#include "Pal/process/processhandles.h"
#include "Pal/textcodec/textcodec.h"

extern char** environ;

namespace pal::process {
namespace {

constexpr std::string_view kWindowsVariablePrefix = "KORVO_WINENV_";

using pal::textcodec::BadInput;

// Paths, arguments and variables reach the child exactly or not at all: a text
// that is no UTF-16 is refused, as a replaced one would say something else.
bool ToUtf8(std::u16string_view text, std::string& out) {
    auto converted = pal::textcodec::Utf16ToUtf8(text, BadInput::Refuse);
    out = std::move(converted.text);
    return converted.ok;
}

bool EndsWithExe(std::u16string_view name) {
    if (name.size() < 4) return false;
    auto tail = name.substr(name.size() - 4);
    return tail[0] == u'.' && (tail[1] | 0x20) == u'e' && (tail[2] | 0x20) == u'x' && (tail[3] | 0x20) == u'e';
}

// The Linux path of the program to start, or the Win32 error.
DWORD ResolveImage(std::u16string_view name, std::string& linuxPath) {
    if (name.empty()) return ERROR_PATH_NOT_FOUND;
    std::vector<std::u16string_view> candidates{name};
    if (EndsWithExe(name)) candidates.push_back(name.substr(0, name.size() - 4));
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (auto candidate : candidates) {
        std::string path;
        struct stat st {};
        if (candidate[0] == u'/' && !ToUtf8(candidate, path)) return ERROR_INVALID_NAME;
        if (candidate[0] == u'/' && ::stat(path.c_str(), &st) == 0) {
            // a host path that names the program itself
        } else if (const DWORD e = pal::files::MapToHostPath(candidate, path)) {
            if (e != ERROR_FILE_NOT_FOUND) error = e;
            continue;
        } else if (::stat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        if (!S_ISREG(st.st_mode)) return ERROR_BAD_EXE_FORMAT;
        // Windows starts any file that holds a program: the execute permission
        // that the host wants is added to one that lacks it.
        if (!(st.st_mode & S_IXUSR)) {
            const mode_t x = (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
            if (::chmod(path.c_str(), st.st_mode | x | S_IXUSR) != 0) return ERROR_ACCESS_DENIED;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ERROR_ACCESS_DENIED;
        char magic[4] = {};
        const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
        ::close(fd);
        const bool elf = n == 4 && std::memcmp(magic,
                                               "\x7F"
                                               "ELF",
                                               4) == 0;
        const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
        if (!elf && !script) return ERROR_BAD_EXE_FORMAT;
        linuxPath = std::move(path);
        return ERROR_SUCCESS;
    }
    return error;
}

DWORD ErrorOfSpawn(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_DIRECTORY;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ENOMEM:
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// The Linux environment of the child: this process's, with the Windows
// environment given as the KORVO_WINENV_ variables; false when a variable is no
// UTF-16.
bool ChildEnvironment(const std::vector<std::u16string>& windowsVariables, std::vector<std::string>& env) {
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.compare(0, kWindowsVariablePrefix.size(), kWindowsVariablePrefix) == 0) continue;
        if (entry.compare(0, std::strlen(kInheritVariable), kInheritVariable) == 0) continue;
        env.emplace_back(entry);
    }
    for (const auto& var : windowsVariables) {
        const auto eq = var.find(u'=', 1);  // names such as "=C:" begin with '='
        if (eq == std::u16string::npos) continue;
        std::string name, value;
        if (!ToUtf8(var.substr(0, eq), name) || !ToUtf8(var.substr(eq + 1), value)) return false;
        env.push_back(std::string(kWindowsVariablePrefix) + name + "=" + value);
    }
    return true;
}

// "name=value" texts of an environment block (UTF-16 or ANSI), ending in an empty text.
std::vector<std::u16string> ParseEnvironmentBlock(const void* block, bool unicode) {
    std::vector<std::u16string> vars;
    if (unicode) {
        for (auto* p = static_cast<const char16_t*>(block); *p;) {
            std::u16string var(p);
            p += var.size() + 1;
            vars.push_back(std::move(var));
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p;) {
            const std::size_t len = std::strlen(p);
            std::u16string var(
                static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(len), nullptr, 0)), u'\0');
            if (!var.empty())
                MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(len), var.data(), static_cast<int>(var.size()));
            p += len + 1;
            vars.push_back(std::move(var));
        }
    }
    return vars;
}

// The main thread of a started process: it ends with the process.
class MainThreadObject : public Waitable {
public:
    explicit MainThreadObject(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
    WaitWord GetWaitWord() override { return state_->EndCell().GetWaitWord(); }
    bool TryAcquire(std::uint32_t) override { return state_->HasEnded(); }
    bool IsSignalled() override { return state_->HasEnded(); }

private:
    std::shared_ptr<ProcessState> state_;
};

std::mutex& SpawnLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Descriptors that exist only for one start.
struct FdList {
    std::vector<int> fds;
    ~FdList() {
        for (int fd : fds) ::close(fd);
    }
};

struct InheritedEntry {
    HANDLE value;
    DWORD pid;
    int childFd;
    DWORD access;
};

}  // namespace

}  // namespace pal::process

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    using namespace pal::process;
    if (!processInformation || !startupInfo ||
        (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) ||
        (!applicationName && (!commandLine || !*commandLine))) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }

    // Arguments and image.
    std::vector<std::u16string> args;
    if (commandLine && *commandLine) args = pal::cmdline::Split(commandLine);
    if (args.empty()) args.push_back(applicationName);
    std::string image;
    if (DWORD e = ResolveImage(applicationName ? std::u16string_view(applicationName) : std::u16string_view(args[0]),
                               image)) {
        return pal::Fail(e);
    }
    std::vector<std::string> argStore(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!ToUtf8(args[i], argStore[i])) return pal::Fail(ERROR_NO_UNICODE_TRANSLATION);
    }

    // Current directory.
    std::string cwd;
    if (currentDirectory) {
        struct stat st {};
        if (pal::files::MapToHostPath(currentDirectory, cwd) != ERROR_SUCCESS || ::stat(cwd.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            return pal::Fail(ERROR_DIRECTORY);
        }
    }

    // Environment.
    std::vector<std::string> envStore;
    if (!ChildEnvironment(environment ? ParseEnvironmentBlock(environment, creationFlags & CREATE_UNICODE_ENVIRONMENT)
                                      : pal::WindowsEnvironment(),
                          envStore))
        return pal::Fail(ERROR_NO_UNICODE_TRANSLATION);

    std::lock_guard<std::mutex> spawnGuard(SpawnLock());
    FdList temporaries;
    std::vector<InheritedEntry> inherited;
    bool parentInherited = false;
    int listSocket = -1;
    if (inheritHandles) {
        for (auto& [value, object] : InheritableProcessHandles()) {
            // A descriptor without close-on-exec reaches the child under the same number.
            const int fd = ::fcntl(object->State()->PidFd(), F_DUPFD, 3);
            if (fd < 0) continue;
            temporaries.fds.push_back(fd);
            inherited.push_back({value, object->State()->Pid(), fd, object->Access()});
            if (object->State()->IsSelf()) parentInherited = true;
        }
        if (!inherited.empty()) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                return pal::Fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            listSocket = pair[0];
            temporaries.fds.push_back(pair[1]);
            const int childEnd = ::fcntl(pair[1], F_DUPFD, 3);
            if (childEnd < 0) {
                ::close(listSocket);
                return pal::Fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            temporaries.fds.push_back(childEnd);
            envStore.push_back(std::string(kInheritVariable) + "=" + std::to_string(childEnd));
        }
    }

    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    // The child starts with no blocked signals and default dispositions, even
    // when this process starts it from a signal handler.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, image.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (listSocket >= 0) ::close(listSocket);
        return pal::Fail(ErrorOfSpawn(rc));
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto state = ProcessState::Create(static_cast<DWORD>(pid), pidfd, true);

    if (listSocket >= 0) {
        // A child that holds a handle to this process may read and trace it.
        if (parentInherited) ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
        std::vector<InheritedHandle> handles;
        for (const auto& e : inherited)
            handles.push_back({reinterpret_cast<std::uintptr_t>(e.value), e.pid, e.childFd, e.access});
        const std::string list = FormatInheritedHandles(handles);
        ::send(listSocket, list.data(), list.size(), MSG_NOSIGNAL);
        ::close(listSocket);
    }

    const bool inheritProcess = processAttributes && processAttributes->bInheritHandle;
    processInformation->hProcess = InsertProcessHandle(
        std::make_shared<ProcessObject>(state, PROCESS_ALL_ACCESS, inheritProcess));
    processInformation->hThread = pal::InsertHandle(std::make_shared<MainThreadObject>(state));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}
