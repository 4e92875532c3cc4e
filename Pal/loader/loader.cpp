#include "Pal/loader/loader.h"

#include <map>
#include <memory>
#include <mutex>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace pal {
namespace {

struct Module {
    std::string name;
    std::map<std::string, FARPROC> exports;  // names are case-sensitive, as in GetProcAddress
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

std::string Narrow(LPCWSTR text) {
    std::string out;
    for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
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

HMODULE LoadLibraryA(LPCSTR fileName) { return pal::Load(fileName); }

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) return pal::Load(nullptr);
    return pal::Load(pal::Narrow(fileName).c_str());
}

HMODULE GetModuleHandleA(LPCSTR moduleName) { return moduleName ? pal::Load(moduleName) : pal::MainProgram(); }

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) return pal::MainProgram();
    return pal::Load(pal::Narrow(moduleName).c_str());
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
