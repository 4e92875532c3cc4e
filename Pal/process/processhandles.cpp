#include "Pal/process/processhandles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"

namespace {

class ProcessObject : public pal::KernelObject {
public:
    ProcessObject(DWORD pid, DWORD access) : pid(pid), access(access) {}
    DWORD pid;
    DWORD access;
};

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            n = 4;
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace

HANDLE GetCurrentProcess() { return pal::CurrentProcessPseudoHandle(); }
HANDLE GetCurrentThread() { return pal::CurrentThreadPseudoHandle(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(processId);
    if (::stat(dir.c_str(), &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (::kill(static_cast<pid_t>(processId), 0) != 0 && errno == EPERM) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return pal::InsertHandle(std::make_shared<ProcessObject>(processId, desiredAccess));
}

DWORD pal::ProcessIdOfHandle(HANDLE process) {
    if (process == pal::CurrentProcessPseudoHandle()) return static_cast<DWORD>(::getpid());
    auto obj = pal::ReferenceHandleAs<ProcessObject>(process);
    return obj ? obj->pid : 0;
}

DWORD GetProcessId(HANDLE process) { return pal::ProcessIdOfHandle(process); }

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    if (module != nullptr || !fileName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD pid = 0;
    if (process == pal::CurrentProcessPseudoHandle()) {
        pid = static_cast<DWORD>(::getpid());
    } else {
        auto obj = pal::ReferenceHandleAs<ProcessObject>(process);
        if (!obj) return 0;
        if (!(obj->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) ||
            !(obj->access & PROCESS_VM_READ)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        pid = obj->pid;
    }
    char target[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0) {
        // A process that has ended (or is a kernel thread) has no image.
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return 0;
    }
    const std::string linuxPath(target, static_cast<std::size_t>(n));
    std::u16string path = pal::files::WindowsPathOfHostPath(linuxPath);
    if (path.empty()) path = Utf8ToUtf16(linuxPath);
    if (path.size() + 1 > size) {
        std::copy(path.begin(), path.begin() + (size - 1), fileName);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}
