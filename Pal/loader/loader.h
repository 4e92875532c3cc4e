#pragma once
// Run-time look-up of functions by module and name (LoadLibrary, GetProcAddress).
// There are no DLLs here: each platform facility enters the functions it offers
// under the module name Windows ships them in ("kernel32.dll" ...), and callers
// find them the way they would on Windows. Tests remove an entry to reach the
// code that runs when a function is missing from the system.
//
// A module that no facility registered may exist as a shared library on disk:
// "name.dll" is the file "libname.so" (lower case) in the first folder of the
// module path that holds it, loaded on first use and then kept like a
// registered module. The module path is the environment variable
// KORVO_MODULE_PATH (folders separated by ':'), or else the program's own
// folder followed by the build tree's "modules" folder. Setting the variable to
// an empty folder makes such a module absent from the host. A module on disk
// that exports "KorvoModuleAttach" (void (void (*)(DWORD), DWORD (*)())) is
// given the process's SetLastError and GetLastError when it is loaded, so that
// its functions report their errors to their callers; one that exports
// "KorvoModuleMessages" (const KorvoModuleMessage* (DWORD* count)) has that
// message table, as FormatMessage's FORMAT_MESSAGE_FROM_HMODULE reads it.
//
// A name that is a drive path ("C:\\Windows\\system32\\x.dll") names the file
// under that drive of the host root (components found without regard to
// case), unless a module of that file name is loaded already: a system
// library placed there is absent from the host once its file is removed.
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

// One message of a module's table: its id and its text with the final line break.
struct KorvoModuleMessage {
    DWORD id;
    const char16_t* text;
};

HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
HMODULE GetModuleHandleA(LPCSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

namespace pal {

// The handle of the program itself, as GetModuleHandleW(nullptr) returns it.
HMODULE MainProgram();

// The host file of a module file named in Windows form, with the host's module
// suffix ".so" in place of ".dll" (added when the name has none): a drive path
// under the host root (components found without regard to case), or a path on
// the host as GetModuleFileNameW gives one for a program outside the host root,
// with '\\' or '/' as separators. Empty when the file does not exist or the
// name is no path (a bare module name is for the host's own search).
std::string HostModuleFile(std::u16string_view path);

// Makes a module known (loadable) even before it has any function; names compare
// without case and ".dll" may be left out, as in LoadLibrary.
void RegisterModule(const std::string& moduleName);

// Enters (or replaces) a function of a module; registers the module when new.
void RegisterExport(const std::string& moduleName, const std::string& procName, FARPROC proc);

// Takes a function out of its module; returns what was there (null when nothing).
FARPROC RemoveExport(const std::string& moduleName, const std::string& procName);

// Removes an export for the life of the object and puts it back afterwards.
class ScopedExportRemoval {
public:
    ScopedExportRemoval(std::string moduleName, std::string procName);
    ~ScopedExportRemoval();
    ScopedExportRemoval(const ScopedExportRemoval&) = delete;
    ScopedExportRemoval& operator=(const ScopedExportRemoval&) = delete;

private:
    std::string module_;
    std::string proc_;
    FARPROC previous_;
};

// Makes a module absent from the host for the life of the object: loading it
// by name fails with ERROR_MOD_NOT_FOUND, also when it was loaded before.
// Handles taken before stay valid.
class ScopedModuleRemoval {
public:
    explicit ScopedModuleRemoval(std::string moduleName);
    ~ScopedModuleRemoval();
    ScopedModuleRemoval(const ScopedModuleRemoval&) = delete;
    ScopedModuleRemoval& operator=(const ScopedModuleRemoval&) = delete;

private:
    std::string module_;
};

// Static registration helper: `static pal::ExportRegistrar r("kernel32.dll", "Name", fn);`
struct ExportRegistrar {
    template <class Fn>
    ExportRegistrar(const char* moduleName, const char* procName, Fn* fn) {
        RegisterExport(moduleName, procName, reinterpret_cast<FARPROC>(reinterpret_cast<void*>(fn)));
    }
};

}  // namespace pal
