#pragma once
// Module paths and version resources.
//
// A program of this system carries its version resource in an ELF section
// (Pal/modules/version_record.h); the functions below read it from any file
// and hand it out in the Windows layout (VS_VERSIONINFO with the fixed file
// information, a StringFileInfo table and the VarFileInfo translation).
// A file that is no executable image fails with ERROR_RESOURCE_DATA_NOT_FOUND,
// an image without a version resource with ERROR_RESOURCE_TYPE_NOT_FOUND.
// Paths are Windows paths; a Linux path (as GetModuleFileNameW gives for a
// program outside the host root) is taken as it stands.
#include "Pal/base/wintypes.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
constexpr DWORD VS_FF_DEBUG = 0x00000001;
constexpr DWORD VS_FF_PRERELEASE = 0x00000002;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;
constexpr DWORD VFT_DRV = 3;
constexpr DWORD VFT2_DRV_SYSTEM = 7;

using PUINT = UINT*;

// The path of a module: the running program for a null module or the
// program's own handle (its Windows path when it lies under the host root,
// otherwise its path on the host); modules found through LoadLibrary have no
// file (ERROR_MOD_NOT_FOUND). A buffer that is too small receives the
// truncated path with its zero, and `size` is returned with
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// The size of the file's version resource; 0 with the error when there is none.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the version resource; a smaller buffer receives its beginning.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// A value of a version resource: "\" the fixed file information (length in
// bytes), "\StringFileInfo\<language and code page>\<name>" a text (length in
// characters with the zero), "\VarFileInfo\Translation" the translations
// (length in bytes). Names compare without regard to case. FALSE with
// ERROR_RESOURCE_TYPE_NOT_FOUND when there is no such value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);
