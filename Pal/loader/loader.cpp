#include "Pal/loader/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Pal/base/formatmessage.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace pal {
namespace {

struct Module {
    std::string name;
    std::map<std::string, FARPROC> exports;  // names are case-sensitive, as in GetProcAddress
    void* library = nullptr;                 // a shared library loaded from the module path
};

struct ModuleTable {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Module>> modules;  // key: normalised name
    std::map<std::string, int> removed;                      // absent while counted, by normalised name
};

ModuleTable& Table() {
    static auto* table = new ModuleTable;  // outlives static destructors that may still look up
    return *table;
}

// Lower-case ASCII, the folder part dropped, ".dll" appended when there is no extension.
std::string Normalise(std::string name) {
    auto slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.find('.') == std::string::npos) name += ".dll";
    return name;
}

Module* FindLocked(ModuleTable& t, const std::string& name) {
    if (t.removed.count(Normalise(name))) return nullptr;
    auto it = t.modules.find(Normalise(name));
    return it == t.modules.end() ? nullptr : it->second.get();
}

Module* EnsureLocked(ModuleTable& t, const std::string& name) {
    auto key = Normalise(name);
    auto& slot = t.modules[key];
    if (!slot) {
        slot = std::make_unique<Module>();
        slot->name = key;
    }
    return slot.get();
}

// A module name for the W functions, as UTF-8; one that is no UTF-16 names no
// module and is refused with ERROR_NO_UNICODE_TRANSLATION.
DWORD Narrow(LPCWSTR text, std::string& out) {
    auto utf8 = textcodec::Utf16ToUtf8(text, textcodec::BadInput::Refuse);
    if (!utf8) return ERROR_NO_UNICODE_TRANSLATION;
    out = std::move(utf8.text);
    return ERROR_SUCCESS;
}

// The folders searched for modules on disk.
std::vector<std::string> ModulePath() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("KORVO_MODULE_PATH")) {
        std::string all(env);
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) dirs.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return dirs;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<std::size_t>(n));
        dirs.push_back(path.substr(0, path.find_last_of('/')));
    }
    dirs.push_back(std::string(KORVO_BUILD_DIR) + "/modules");
    return dirs;
}

// Enters a shared library under the module's name (lock held): hands it the
// last-error functions and takes over its message table.
Module* AttachLocked(ModuleTable& t, const std::string& name, void* library) {
    using Attach = void (*)(void (*)(DWORD), DWORD (*)());
    if (auto attach = reinterpret_cast<Attach>(::dlsym(library, "KorvoModuleAttach")))
        attach(&SetLastError, &GetLastError);
    Module* m = EnsureLocked(t, name);
    m->library = library;
    using Messages = const KorvoModuleMessage* (*)(DWORD*);
    if (auto messages = reinterpret_cast<Messages>(::dlsym(library, "KorvoModuleMessages"))) {
        DWORD count = 0;
        const KorvoModuleMessage* entries = messages(&count);
        std::map<DWORD, std::u16string> table;
        for (DWORD i = 0; entries && i < count; ++i) table[entries[i].id] = entries[i].text;
        SetModuleMessageTable(reinterpret_cast<HMODULE>(m), std::move(table));
    }
    return m;
}

// Loads "name.dll" from the module path into the table (lock held).
Module* LoadFromDiskLocked(ModuleTable& t, const std::string& name) {
    std::string stem = Normalise(name);
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".dll") == 0) stem.resize(stem.size() - 4);
    if (stem.empty() || stem.find('/') != std::string::npos) return nullptr;
    for (const auto& dir : ModulePath()) {
        const std::string file = dir + "/lib" + stem + ".so";
        if (::access(file.c_str(), R_OK) != 0) continue;
        void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) continue;
        return AttachLocked(t, name, library);
    }
    return nullptr;
}

// "X:\..." (or with '/'): a path on a drive of the host.
bool IsDrivePath(const std::string& name) {
    return name.size() > 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
           name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

// The host file of a drive path, each component matched exactly or else
// without regard to ASCII case; empty when a component is missing or the
// path climbs out of its drive.
std::string HostFileOfDrivePath(const std::string& name) {
    const char letter = static_cast<char>(name[0] & ~0x20);
    std::string path = hostroot::Drive(letter);
    std::size_t start = 3;
    while (start < name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};
        std::string next = path + "/" + part;
        if (::access(next.c_str(), F_OK) != 0) {
            DIR* d = ::opendir(path.c_str());
            if (!d) return {};
            std::string match;
            while (dirent* e = ::readdir(d))
                if (::strcasecmp(e->d_name, part.c_str()) == 0) {
                    match = e->d_name;
                    break;
                }
            ::closedir(d);
            if (match.empty()) return {};
            next = path + "/" + match;
        }
        path = std::move(next);
    }
    return path;
}

// "name.dll" as "name.so"; a name without ".dll" gets ".so" appended.
std::string WithHostSuffix(std::string name) {
    if (name.size() >= 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) name.resize(name.size() - 4);
    return name + ".so";
}

// Loads a shared library named by a drive path from the host root (lock held).
Module* LoadFromHostRootLocked(ModuleTable& t, const std::string& name) {
    const std::string file = HostFileOfDrivePath(name);
    if (file.empty() || ::access(file.c_str(), R_OK) != 0) return nullptr;
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library ? AttachLocked(t, name, library) : nullptr;
}

// A loaded module by name: 0 with `module` set, or the error.
[[nodiscard]] DWORD Load(const char* name, HMODULE& module) {
    module = nullptr;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Module* m = FindLocked(t, name);
    if (!m) return ERROR_MOD_NOT_FOUND;
    module = reinterpret_cast<HMODULE>(m);
    return ERROR_SUCCESS;
}

// A loaded module, or the library of that name loaded now: 0 with `module` set, or the error.
[[nodiscard]] DWORD LoadOrOpen(const char* name, HMODULE& module) {
    module = nullptr;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Module* m = FindLocked(t, name);
    if (!m && t.removed.count(Normalise(name))) return ERROR_MOD_NOT_FOUND;
    if (!m) m = IsDrivePath(name) ? LoadFromHostRootLocked(t, name) : LoadFromDiskLocked(t, name);
    if (!m) return ERROR_MOD_NOT_FOUND;
    module = reinterpret_cast<HMODULE>(m);
    return ERROR_SUCCESS;
}

}  // namespace

// The program itself (GetModuleHandle with no name); it offers no functions by name.
HMODULE MainProgram() {
    static Module program{"", {}};
    return reinterpret_cast<HMODULE>(&program);
}

namespace {

// The modules every Windows process has loaded.
struct BaseModules {
    BaseModules() {
        RegisterModule("kernel32.dll");
        RegisterModule("ntdll.dll");
    }
} baseModules;

}  // namespace

void RegisterModule(const std::string& moduleName) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    EnsureLocked(t, moduleName);
}

void RegisterExport(const std::string& moduleName, const std::string& procName, FARPROC proc) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    EnsureLocked(t, moduleName)->exports[procName] = proc;
}

FARPROC RemoveExport(const std::string& moduleName, const std::string& procName) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Module* m = FindLocked(t, moduleName);
    if (!m) return nullptr;
    auto it = m->exports.find(procName);
    if (it == m->exports.end()) return nullptr;
    FARPROC previous = it->second;
    m->exports.erase(it);
    return previous;
}

ScopedExportRemoval::ScopedExportRemoval(std::string moduleName, std::string procName)
    : module_(std::move(moduleName)), proc_(std::move(procName)), previous_(RemoveExport(module_, proc_)) {}

ScopedExportRemoval::~ScopedExportRemoval() {
    if (previous_) RegisterExport(module_, proc_, previous_);
}

ScopedModuleRemoval::ScopedModuleRemoval(std::string moduleName) : module_(Normalise(std::move(moduleName))) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    ++t.removed[module_];
}

ScopedModuleRemoval::~ScopedModuleRemoval() {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (--t.removed[module_] == 0) t.removed.erase(module_);
}

}  // namespace pal

HMODULE LoadLibraryA(LPCSTR fileName) {
    HMODULE module = nullptr;
    if (DWORD e = pal::LoadOrOpen(fileName, module)) return pal::Fail(e, HMODULE{nullptr});
    return module;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    std::string name;
    if (fileName) {
        if (DWORD e = pal::Narrow(fileName, name)) return pal::Fail(e, HMODULE{nullptr});
    }
    return LoadLibraryA(fileName ? name.c_str() : nullptr);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (!moduleName) return pal::MainProgram();
    HMODULE module = nullptr;
    if (DWORD e = pal::Load(moduleName, module)) return pal::Fail(e, HMODULE{nullptr});
    return module;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return pal::MainProgram();
    std::string name;
    if (DWORD e = pal::Narrow(moduleName, name)) return pal::Fail(e, HMODULE{nullptr});
    return GetModuleHandleA(name.c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName) {
        return pal::Fail(module ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, nullptr);
    }
    if (module == pal::MainProgram()) {
        return pal::Fail(ERROR_PROC_NOT_FOUND, nullptr);
    }
    auto& t = pal::Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [key, m] : t.modules) {
        if (reinterpret_cast<HMODULE>(m.get()) != module) continue;
        auto it = m->exports.find(procName);
        if (it != m->exports.end()) return it->second;
        if (m->library) {
            if (void* fn = ::dlsym(m->library, procName)) return reinterpret_cast<FARPROC>(fn);
        }
        return pal::Fail(ERROR_PROC_NOT_FOUND, nullptr);
    }
    return pal::Fail(ERROR_INVALID_HANDLE, nullptr);
}

BOOL FreeLibrary(HMODULE module) {
    // Modules are part of the process and stay loaded; only the handle is checked.
    if (module == pal::MainProgram()) return TRUE;
    auto& t = pal::Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [key, m] : t.modules)
        if (reinterpret_cast<HMODULE>(m.get()) == module) return TRUE;
    return pal::Fail(ERROR_INVALID_HANDLE);
}

namespace pal {

std::string HostModuleFile(std::u16string_view path) {
    const auto narrow = textcodec::Utf16ToUtf8(path, textcodec::BadInput::Refuse);
    if (!narrow) return {};
    const std::string name = WithHostSuffix(narrow.text);
    std::string file;
    if (IsDrivePath(name)) {
        file = HostFileOfDrivePath(name);
    } else if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        file = name;
        for (char& c : file)
            if (c == '\\') c = '/';
    }
    if (file.empty() || ::access(file.c_str(), F_OK) != 0) return {};
    return file;
}

}  // namespace pal
