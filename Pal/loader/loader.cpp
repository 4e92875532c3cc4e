#include "Pal/loader/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/textcodec/textcodec.h"

namespace pal {
namespace {

struct Module {
    std::string name;
    std::map<std::string, FARPROC> exports;  // names are case-sensitive, as in GetProcAddress
    void* library = nullptr;                  // a shared library loaded from the module path
};

struct ModuleTable {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Module>> modules;  // key: normalised name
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
        using Attach = void (*)(void (*)(DWORD), DWORD (*)());
        if (auto attach = reinterpret_cast<Attach>(::dlsym(library, "KorvoModuleAttach")))
            attach(&SetLastError, &GetLastError);
        Module* m = EnsureLocked(t, name);
        m->library = library;
        return m;
    }
    return nullptr;
}

HMODULE Load(const char* name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (Module* m = FindLocked(t, name)) return reinterpret_cast<HMODULE>(m);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE LoadOrOpen(const char* name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (Module* m = FindLocked(t, name)) return reinterpret_cast<HMODULE>(m);
    if (Module* m = LoadFromDiskLocked(t, name)) return reinterpret_cast<HMODULE>(m);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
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

}  // namespace pal

HMODULE LoadLibraryA(LPCSTR fileName) { return pal::LoadOrOpen(fileName); }

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) return pal::LoadOrOpen(nullptr);
    std::string name;
    if (DWORD e = pal::Narrow(fileName, name)) return pal::Fail(e, HMODULE{nullptr});
    return pal::LoadOrOpen(name.c_str());
}

HMODULE GetModuleHandleA(LPCSTR moduleName) { return moduleName ? pal::Load(moduleName) : pal::MainProgram(); }

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return pal::MainProgram();
    std::string name;
    if (DWORD e = pal::Narrow(moduleName, name)) return pal::Fail(e, HMODULE{nullptr});
    return pal::Load(name.c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName) {
        SetLastError(module ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (module == pal::MainProgram()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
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
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    // Modules are part of the process and stay loaded; only the handle is checked.
    if (module == pal::MainProgram()) return TRUE;
    auto& t = pal::Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [key, m] : t.modules)
        if (reinterpret_cast<HMODULE>(m.get()) == module) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
