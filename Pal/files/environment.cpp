// The Windows environment, the current directory and the path-name functions.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"
#include "Pal/files/processenv.h"

extern char** environ;

using namespace pal::files::detail;

namespace {

// The environment of a service host running as LocalSystem.
const std::pair<const char16_t*, const char16_t*> kDefaults[] = {
    {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
    {u"APPDATA", u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
    {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
    {u"CommonProgramFiles(x86)", u"C:\\Program Files (x86)\\Common Files"},
    {u"CommonProgramW6432", u"C:\\Program Files\\Common Files"},
    {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
    {u"LOCALAPPDATA", u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
    {u"OS", u"Windows_NT"},
    {u"Path", u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
    {u"PROCESSOR_ARCHITECTURE", u"AMD64"},
    {u"ProgramData", u"C:\\ProgramData"},
    {u"ProgramFiles", u"C:\\Program Files"},
    {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
    {u"ProgramW6432", u"C:\\Program Files"},
    {u"PUBLIC", u"C:\\Users\\Public"},
    {u"SystemDrive", u"C:"},
    {u"SystemRoot", u"C:\\Windows"},
    {u"TEMP", u"C:\\Windows\\TEMP"},
    {u"TMP", u"C:\\Windows\\TEMP"},
    {u"USERPROFILE", u"C:\\Windows\\system32\\config\\systemprofile"},
    {u"windir", u"C:\\Windows"},
};

constexpr std::string_view kLinuxPrefix = "KORVO_WINENV_";

struct Environment {
    std::mutex lock;
    std::vector<std::pair<std::u16string, std::u16string>> vars;
    std::u16string currentDirectory = u"C:\\Windows\\system32\\";

    Environment() {
        for (const auto& [name, value] : kDefaults) vars.emplace_back(name, value);
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            if (entry.compare(0, kLinuxPrefix.size(), kLinuxPrefix) != 0) continue;
            size_t eq = entry.find('=');
            if (eq == std::string_view::npos || eq == kLinuxPrefix.size()) continue;
            // Process creation writes these from UTF-16; one that is no UTF-8 was
            // set by hand and is not taken.
            std::u16string name, value;
            if (ToUtf16(entry.substr(kLinuxPrefix.size(), eq - kLinuxPrefix.size()), name) &&
                ToUtf16(entry.substr(eq + 1), value))
                Set(std::move(name), std::move(value));
        }
    }

    std::vector<std::pair<std::u16string, std::u16string>>::iterator Find(std::u16string_view name) {
        return std::find_if(vars.begin(), vars.end(),
                            [&](const auto& v) { return pal::files::EqualNoCase(v.first, name); });
    }

    void Set(std::u16string name, std::u16string value) {
        auto it = Find(name);
        if (it != vars.end())
            it->second = std::move(value);
        else
            vars.emplace_back(std::move(name), std::move(value));
    }
};

Environment& Env() {
    static auto* env = new Environment;
    return *env;
}

bool Lookup(std::u16string_view name, std::u16string& value) {
    auto& env = Env();
    std::lock_guard<std::mutex> g(env.lock);
    auto it = env.Find(name);
    if (it == env.vars.end()) return false;
    value = it->second;
    return true;
}

// Copies a result the Windows way: the length without the zero, or the size needed with it.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
    if (!buffer || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

std::u16string Expand(std::u16string_view src) {
    std::u16string out;
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] != u'%') {
            out += src[i++];
            continue;
        }
        size_t close = src.find(u'%', i + 1);
        if (close == std::u16string_view::npos) {
            out.append(src.substr(i));
            break;
        }
        std::u16string_view name = src.substr(i + 1, close - i - 1);
        std::u16string value;
        if (!name.empty() && Lookup(name, value)) {
            out += value;
            i = close + 1;
        } else {
            // Not a variable: the text stays, and the closing '%' may open the next one.
            out += u'%';
            out.append(name);
            i = close;
        }
    }
    return out;
}

}  // namespace

namespace pal::files::detail {

std::u16string CurrentDirectory() {
    auto& env = Env();
    std::lock_guard<std::mutex> g(env.lock);
    return env.currentDirectory;
}

void SetCurrentDirectoryText(std::u16string dir) {
    if (dir.empty() || dir.back() != u'\\') dir += u'\\';
    auto& env = Env();
    std::lock_guard<std::mutex> g(env.lock);
    env.currentDirectory = std::move(dir);
}

}  // namespace pal::files::detail

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string value;
    if (!Lookup(name, value)) {
        Fail(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return CopyOut(value, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name || !*name || std::u16string_view(name).find(u'=') != std::u16string_view::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    auto& env = Env();
    std::lock_guard<std::mutex> g(env.lock);
    if (value) {
        env.Set(name, value);
    } else {
        auto it = env.Find(name);
        if (it != env.vars.end()) env.vars.erase(it);
    }
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out = Expand(source);
    if (destination && size >= out.size() + 1) {
        std::copy(out.begin(), out.end(), destination);
        destination[out.size()] = 0;
    }
    return static_cast<DWORD>(out.size() + 1);
}

namespace pal {

std::vector<std::u16string> WindowsEnvironment() {
    auto& env = Env();
    std::lock_guard<std::mutex> g(env.lock);
    std::vector<std::u16string> out;
    for (const auto& [name, value] : env.vars) out.push_back(name + u"=" + value);
    return out;
}

}  // namespace pal

// ---- path names ----

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string dir;
    if (!Lookup(u"TMP", dir) && !Lookup(u"TEMP", dir) && !Lookup(u"USERPROFILE", dir) && !Lookup(u"windir", dir))
        dir = u"C:\\Windows";
    ParsedPath parsed;
    ParseOptions options;
    options.validateNames = false;
    options.maxLength = 32767;
    if (ParseWindowsPath(dir, parsed, options) == ERROR_SUCCESS && !parsed.full.empty()) dir = parsed.full;
    if (dir.empty() || dir.back() != u'\\') dir += u'\\';
    SetLastError(ERROR_SUCCESS);
    return CopyOut(dir, buffer, bufferLength);
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (!pathName || !tempFileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(pathName);
    if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
    std::u16string prefix = prefixString ? std::u16string(prefixString).substr(0, 3) : std::u16string();
    auto nameFor = [&](UINT n) {
        char16_t hex[8];
        int len = 0;
        UINT v = n & 0xFFFF;
        do {
            hex[len++] = u"0123456789ABCDEF"[v % 16];
            v /= 16;
        } while (v);
        std::u16string h(hex, hex + len);
        std::reverse(h.begin(), h.end());
        return base + prefix + h + u".TMP";
    };
    DWORD attrs = GetFileAttributesW(pathName);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        Fail(ERROR_DIRECTORY);
        return 0;
    }
    if (unique != 0) {
        std::u16string name = nameFor(unique);
        if (name.size() >= MAX_PATH) {
            Fail(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::copy(name.begin(), name.end(), tempFileName);
        tempFileName[name.size()] = 0;
        return unique & 0xFFFF;
    }
    UINT start = static_cast<UINT>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   (static_cast<UINT>(::getpid()) << 8));
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT n = ((start + i) & 0xFFFF);
        if (n == 0) continue;
        std::u16string name = nameFor(n);
        if (name.size() >= MAX_PATH) {
            Fail(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            std::copy(name.begin(), name.end(), tempFileName);
            tempFileName[name.size()] = 0;
            SetLastError(ERROR_SUCCESS);
            return n;
        }
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_SHARING_VIOLATION) return 0;
    }
    Fail(ERROR_FILE_EXISTS);
    return 0;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string dir = CurrentDirectory();
    if (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();  // "C:\" keeps its separator
    return CopyOut(dir, buffer, bufferLength);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(pathName, parsed, resolved)) return Fail(e);
    if (!resolved.exists) return Fail(ERROR_FILE_NOT_FOUND);
    struct stat st {};
    if (::stat(resolved.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    SetCurrentDirectoryText(parsed.full);
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart) *filePart = nullptr;
    if (!fileName || !*fileName) {
        Fail(ERROR_INVALID_NAME);
        return 0;
    }
    ParsedPath parsed;
    ParseOptions options;
    options.validateNames = false;
    options.maxLength = 32767;
    options.wildcardsInLast = true;
    if (DWORD e = ParseWindowsPath(fileName, parsed, options)) {
        Fail(e);
        return 0;
    }
    std::u16string full = parsed.full;
    if (!parsed.verbatim && parsed.trailingSeparator && !parsed.components.empty()) full += u'\\';
    DWORD r = CopyOut(full, buffer, bufferLength);
    if (r == full.size() && filePart) {
        size_t sep = full.find_last_of(u'\\');
        if (sep != std::u16string::npos && sep + 1 < full.size()) *filePart = buffer + sep + 1;
    }
    return r;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
    ParsedPath parsed;
    Resolved resolved;
    if (DWORD e = ParseAndResolve(shortPath, parsed, resolved)) {
        Fail(e);
        return 0;
    }
    if (!resolved.exists) {
        Fail(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // There are no 8.3 names here: every existing path is its own long form.
    return CopyOut(std::u16string(shortPath), longPath, bufferLength);
}

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
    if (!fileName || !volumePathName) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string root;
    if (DWORD e = pal::files::VolumePathOf(fileName, root)) return Fail(e);
    if (bufferLength < root.size() + 1) return Fail(ERROR_FILENAME_EXCED_RANGE);
    std::copy(root.begin(), root.end(), volumePathName);
    volumePathName[root.size()] = 0;
    return TRUE;
}
