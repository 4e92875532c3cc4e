/*
 * Implements a small part of the DbgHelp API for the calling process only, with one session shared
 * by all callers. SymInitialize opens the session and can register the modules that the dynamic
 * loader reports; SymLoadModule64 adds single ones, and the enumeration and address lookup read
 * that list. EnumerateLoadedModules64 bypasses the session and asks the loader directly. The
 * session's mutex is not recursive, so it is never held while a callback runs or while another Sym
 * function is called.
 */
#include "Pal/debug/dbghelp_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/process/process_object.h"

namespace pal::debug {
namespace {

struct LoadedModule {
    std::string path;
    DWORD64 base = 0;
    ULONG size = 0;
};

// A module registered with the session, as opposed to LoadedModule, which is what the dynamic
// loader has mapped at the moment.
struct SessionModule {
    std::string moduleName;
    std::string imageName;
    DWORD64 base = 0;
    DWORD size = 0;
};

struct Session {
    std::mutex lock;
    bool open = false;
    std::string searchPath;
    DWORD options = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS;
    std::vector<SessionModule> modules;
};

Session& TheSession() {
    static auto* session = new Session;  // used from crash handlers until the end
    return *session;
}

// The gate of the calls that take a process handle: a handle that does not resolve, or that names
// another process, makes them fail with ERROR_INVALID_HANDLE.
bool IsSelf(HANDLE process) {
    auto object = process::ReferenceProcess(process);
    return object && object->State()->IsSelf();
}

std::string ProgramPath() {
    char path[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::vector<LoadedModule> LoadedModules() {
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* out = static_cast<std::vector<LoadedModule>*>(data);
            // Finds the span of the object's loadable segments, the start rounded down to a page.
            // Segments at 0x0 with 0x1234 bytes and at 0x3E10 with 0x300 give low 0 and high
            // 0x4110, so the size is 0x4110. The addresses are relative until dlpi_addr is added.
            ElfW(Addr) low = ~ElfW(Addr)(0), high = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                low = std::min<ElfW(Addr)>(low, ph.p_vaddr & ~ElfW(Addr)(0xFFF));
                high = std::max<ElfW(Addr)>(high, ph.p_vaddr + ph.p_memsz);
            }
            // Nothing loadable was found, so low still has its starting value; returning 0 goes on
            // to the next object.
            if (high == 0) return 0;
            LoadedModule m;
            m.path = info->dlpi_name ? info->dlpi_name : "";
            if (out->empty() && m.path.empty()) m.path = ProgramPath();  // the program comes first
            if (m.path.empty() || m.path[0] != '/') return 0;            // the kernel's own object
            m.base = info->dlpi_addr + low;
            m.size = static_cast<ULONG>(high - low);
            out->push_back(std::move(m));
            return 0;
        },
        &modules);
    return modules;
}

// Checks only the four magic bytes of an ELF file, not that the rest is usable.
bool IsImage(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4] = {};
    const bool ok = ::pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    ::close(fd);
    return ok;
}

// Accepts both kinds of slash, so a Windows-style path is cut to its file name as well.
std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the text to fit and always terminates it: "libc" in 4 bytes becomes "lib". The size must be
// at least 1, since size - 1 would wrap around at 0.
void CopyText(char* out, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// dbghelp.dll offers its functions by name as well.
const ExportRegistrar exports[] = {
    {"dbghelp.dll", "SymInitialize", &SymInitialize},
    {"dbghelp.dll", "SymCleanup", &SymCleanup},
    {"dbghelp.dll", "SymGetOptions", &SymGetOptions},
    {"dbghelp.dll", "SymSetOptions", &SymSetOptions},
    {"dbghelp.dll", "SymGetSearchPath", &SymGetSearchPath},
    {"dbghelp.dll", "SymSetSearchPath", &SymSetSearchPath},
    {"dbghelp.dll", "EnumerateLoadedModules64", &EnumerateLoadedModules64},
    {"dbghelp.dll", "SymEnumerateModules64", &SymEnumerateModules64},
    {"dbghelp.dll", "SymLoadModule64", &SymLoadModule64},
    {"dbghelp.dll", "SymGetModuleInfo64", &SymGetModuleInfo64},
};

}  // namespace
}  // namespace pal::debug

using pal::debug::TheSession;

BOOL SymInitialize(HANDLE process, PCSTR userSearchPath, BOOL invadeProcess) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    auto& s = TheSession();
    {
        // The lock ends with this block because SymLoadModule64 below takes the same mutex and
        // would deadlock otherwise.
        std::lock_guard<std::mutex> g(s.lock);
        if (s.open) {
            return pal::Fail(ERROR_INVALID_PARAMETER);
        }
        s.open = true;
        s.searchPath = userSearchPath ? userSearchPath : ".";
        s.modules.clear();
    }
    // The results are ignored: a module that cannot be registered does not make the initialization
    // fail.
    if (invadeProcess)
        for (const auto& m : pal::debug::LoadedModules())
            SymLoadModule64(process, nullptr, m.path.c_str(), nullptr, m.base, m.size);
    return TRUE;
}

BOOL SymCleanup(HANDLE process) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.open) {
        return pal::Fail(ERROR_INVALID_HANDLE);
    }
    // The options survive the cleanup and apply to the next session; the search path is replaced
    // by the next SymInitialize.
    s.open = false;
    s.modules.clear();
    return TRUE;
}

DWORD SymGetOptions() {
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    return s.options;
}

DWORD SymSetOptions(DWORD options) {
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    s.options = options;
    return options;
}

BOOL SymGetSearchPath(HANDLE process, PSTR searchPath, DWORD searchPathLength) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    // The terminator counts: a path of 10 characters needs a length of 11. The needed length is
    // not reported back.
    if (!searchPath || s.searchPath.size() + 1 > searchPathLength) {
        return pal::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(searchPath, s.searchPath.c_str(), s.searchPath.size() + 1);
    return TRUE;
}

BOOL SymSetSearchPath(HANDLE process, PCSTR searchPath) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    s.searchPath = searchPath ? searchPath : ".";
    return TRUE;
}

BOOL EnumerateLoadedModules64(HANDLE process, PENUMLOADED_MODULES_CALLBACK64 callback, PVOID userContext) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!callback) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // LoadedModules returns a finished list, so the callback runs outside dl_iterate_phdr and its
    // internal lock. A callback that returns FALSE ends the walk, and the call still succeeds.
    for (const auto& m : pal::debug::LoadedModules())
        if (!callback(m.path.c_str(), m.base, m.size, userContext)) break;
    return TRUE;
}

BOOL SymEnumerateModules64(HANDLE process, PSYM_ENUMMODULES_CALLBACK64 callback, PVOID userContext) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!callback) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // Works on a copy, so the callback may call other Sym functions without deadlock, and modules
    // added or removed meanwhile do not disturb the loop.
    std::vector<pal::debug::SessionModule> modules;
    {
        auto& s = TheSession();
        std::lock_guard<std::mutex> g(s.lock);
        modules = s.modules;
    }
    for (const auto& m : modules)
        if (!callback(m.moduleName.c_str(), m.base, userContext)) break;
    return TRUE;
}

// Finds and checks the image file, then records it at the base and size the caller gives; neither
// is read from the file. The result is that base, or 0 on failure.
DWORD64 SymLoadModule64(HANDLE process, HANDLE, PCSTR imageName, PCSTR moduleName, DWORD64 baseOfDll, DWORD sizeOfDll) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE, DWORD64{0});
    // The image name takes precedence; the module name serves as the file to look for only when
    // there is no image name.
    const std::string wanted = imageName ? imageName : moduleName ? moduleName : "";
    if (wanted.empty()) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    auto& s = TheSession();
    // Copied under the lock so that the file checks below run without holding it.
    std::string searchPath;
    {
        std::lock_guard<std::mutex> g(s.lock);
        searchPath = s.searchPath;
    }
    // The image as named, then by its file name in each folder of the search path.
    std::string found;
    if (::access(wanted.c_str(), R_OK) == 0) {
        found = wanted;
    } else {
        std::size_t start = 0;
        // Walks the folders between semicolons until one has the file. For "/a;/b" the pieces are
        // 0 to 2 and 3 to 5; start then becomes 6, past the length of 5, and the loop ends.
        while (start <= searchPath.size() && found.empty()) {
            std::size_t end = searchPath.find(';', start);
            if (end == std::string::npos) end = searchPath.size();
            const std::string folder = searchPath.substr(start, end - start);
            const std::string candidate = folder + "/" + pal::debug::BaseName(wanted);
            // Only absolute folders are tried; empty and relative entries are passed over.
            if (!folder.empty() && folder[0] == '/' && ::access(candidate.c_str(), R_OK) == 0) found = candidate;
            start = end + 1;
        }
    }
    if (found.empty()) {
        return pal::Fail(ERROR_FILE_NOT_FOUND, 0);
    }
    if (!pal::debug::IsImage(found)) {
        return pal::Fail(ERROR_BAD_FORMAT, 0);
    }
    pal::debug::SessionModule m;
    m.moduleName = moduleName ? moduleName : pal::debug::BaseName(found);
    m.imageName = found;
    m.base = baseOfDll;
    m.size = sizeOfDll;
    std::lock_guard<std::mutex> g(s.lock);
    // A base address identifies a module, so loading at a base already in the list replaces the
    // old entry instead of adding a second one.
    s.modules.erase(std::remove_if(s.modules.begin(), s.modules.end(),
                                   [&](const pal::debug::SessionModule& x) { return x.base == baseOfDll; }),
                    s.modules.end());
    s.modules.push_back(std::move(m));
    return baseOfDll;
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 moduleInfo) {
    if (!pal::debug::IsSelf(process)) return pal::Fail(ERROR_INVALID_HANDLE);
    // The caller must set SizeOfStruct beforehand; any other size is refused before anything is
    // written to the structure.
    if (!moduleInfo || moduleInfo->SizeOfStruct != sizeof(IMAGEHLP_MODULE64)) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    auto& s = TheSession();
    std::lock_guard<std::mutex> g(s.lock);
    for (const auto& m : s.modules) {
        // The end is exclusive: base 0x1000 with size 0x200 covers 0x11FF but not 0x1200. A module
        // of unknown size 0 counts as one byte, so only its exact base matches.
        if (address < m.base || address >= m.base + (m.size ? m.size : 1)) continue;
        // Clears SizeOfStruct too, which is why it is set again.
        std::memset(moduleInfo, 0, sizeof *moduleInfo);
        moduleInfo->SizeOfStruct = sizeof(IMAGEHLP_MODULE64);
        moduleInfo->BaseOfImage = m.base;
        moduleInfo->ImageSize = m.size;
        moduleInfo->SymType = SymExport;
        pal::debug::CopyText(moduleInfo->ModuleName, sizeof moduleInfo->ModuleName, m.moduleName);
        pal::debug::CopyText(moduleInfo->ImageName, sizeof moduleInfo->ImageName, m.imageName);
        pal::debug::CopyText(moduleInfo->LoadedImageName, sizeof moduleInfo->LoadedImageName, m.imageName);
        return TRUE;
    }
    return pal::Fail(ERROR_MOD_NOT_FOUND);
}
