#pragma once
// The symbol handler of dbghelp.dll as the crash report uses it: a session per
// process with a search path and options, the modules loaded into the
// process, and the modules whose symbols the session loaded. Only the calling
// process can be handled (its pseudo handle or a handle to it); any other
// fails with ERROR_INVALID_HANDLE. Modules are the program and the shared
// objects mapped into the process, named by their host paths.
#include "Pal/base/wintypes.h"

using PCSTR = const char*;
using PSTR = char*;

constexpr DWORD SYMOPT_CASE_INSENSITIVE = 0x00000001;
constexpr DWORD SYMOPT_UNDNAME = 0x00000002;
constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;

enum SYM_TYPE { SymNone = 0, SymCoff, SymCv, SymPdb, SymExport, SymDeferred, SymSym, SymDia, SymVirtual, NumSymTypes };

struct IMAGEHLP_MODULE64 {
    DWORD SizeOfStruct;
    DWORD64 BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    CHAR ModuleName[32];
    CHAR ImageName[256];
    CHAR LoadedImageName[256];
    CHAR LoadedPdbName[256];
    DWORD CVSig;
    CHAR CVData[MAX_PATH * 3];
    DWORD PdbSig;
    GUID PdbSig70;
    DWORD PdbAge;
    BOOL PdbUnmatched;
    BOOL DbgUnmatched;
    BOOL LineNumbers;
    BOOL GlobalSymbols;
    BOOL TypeInfo;
    BOOL SourceIndexed;
    BOOL Publics;
    DWORD MachineType;
    DWORD Reserved;
};
using PIMAGEHLP_MODULE64 = IMAGEHLP_MODULE64*;
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680);

using PENUMLOADED_MODULES_CALLBACK64 = BOOL(CALLBACK*)(PCSTR moduleName, DWORD64 moduleBase, ULONG moduleSize,
                                                       PVOID userContext);
using PSYM_ENUMMODULES_CALLBACK64 = BOOL(CALLBACK*)(PCSTR moduleName, DWORD64 baseOfDll, PVOID userContext);

// Starts the session; with `invadeProcess` every loaded module is loaded for
// symbols at once. A null search path is "."; a second start fails with
// ERROR_INVALID_PARAMETER.
BOOL SymInitialize(HANDLE process, PCSTR userSearchPath, BOOL invadeProcess);
BOOL SymCleanup(HANDLE process);
DWORD SymGetOptions();
DWORD SymSetOptions(DWORD options);
// ERROR_INSUFFICIENT_BUFFER when the path and its zero do not fit.
BOOL SymGetSearchPath(HANDLE process, PSTR searchPath, DWORD searchPathLength);
BOOL SymSetSearchPath(HANDLE process, PCSTR searchPath);
// Every module mapped into the process: its host path, load address and size.
BOOL EnumerateLoadedModules64(HANDLE process, PENUMLOADED_MODULES_CALLBACK64 callback, PVOID userContext);
// The modules of the session.
BOOL SymEnumerateModules64(HANDLE process, PSYM_ENUMMODULES_CALLBACK64 callback, PVOID userContext);
// Loads a module's symbols from its image (`imageName`, or `moduleName` when
// that is null): the image must be a program or shared object on the host
// (looked up as given, then in the folders of the search path). Returns the
// base, or 0 with ERROR_FILE_NOT_FOUND or ERROR_BAD_FORMAT.
DWORD64 SymLoadModule64(HANDLE process, HANDLE file, PCSTR imageName, PCSTR moduleName, DWORD64 baseOfDll,
                        DWORD sizeOfDll);
// A module of the session by its base; ERROR_MOD_NOT_FOUND for an unknown one.
BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 moduleInfo);
