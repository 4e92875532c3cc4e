#pragma once
// The shell's special folders.
#include "Pal/base/wintypes.h"

struct HWND__;
using HWND = HWND__*;

constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The folder's path (at most MAX_PATH units with the terminating zero) on
// drive C of the host, as on a Windows host with the default layout:
// CSIDL_COMMON_APPDATA is "C:\ProgramData". Another folder is E_INVALIDARG,
// a null path E_INVALIDARG.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
