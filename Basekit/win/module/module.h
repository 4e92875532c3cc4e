#pragma once
// The running program's path and module record, and the version resource of
// a file: its fixed version block, its "Comments" text and the dotted text
// of a version.
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace win {

// The module record of the running program.
struct SModuleInfo {
    std::function<void()> release;  // does nothing for the executable
    HMODULE handle = nullptr;
    std::u16string path;
};

std::u16string GetExecutablePath();
HMODULE GetCurrentModuleHandle();
SModuleInfo GetCurrentModule();

// The file's whole version resource.
std::vector<BYTE> ReadVersionResource(const std::u16string& path);
// The fixed file information of the file's version resource.
VS_FIXEDFILEINFO GetModuleVersion(const std::u16string& path);
// The "Comments" text of the version resource; empty when it has none.
std::u16string GetModuleComments(const std::u16string& path);
// The four 16-bit parts, most significant first, joined with ".".
std::u16string FormatVersion(DWORD mostSignificant, DWORD leastSignificant);

}  // namespace win
