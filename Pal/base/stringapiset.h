#pragma once
// Conversions between UTF-16 and multi-byte code pages. The ANSI code page of
// this platform is UTF-8, so CP_ACP, CP_THREAD_ACP and CP_UTF8 all convert
// UTF-8.
#include "Pal/base/wintypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int cbMultiByte, LPWSTR wideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideCharStr, int cchWideChar, LPSTR multiByteStr,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar);

#include <string>

namespace pal {
// A name or path given to an A function, as wide text (the ANSI code page is
// UTF-8); null gives the empty text. ERROR_NO_UNICODE_TRANSLATION when the
// bytes are no UTF-8: such a name is refused, never guessed at.
DWORD WideFromAnsiName(LPCSTR text, std::u16string& wide);

// Test seam: the next `calls` conversions on the calling thread (every one when
// calls is negative) fail with `error` as the last error. Error 0 clears it.
void SetTextConversionFault(DWORD error, int calls = -1);
}  // namespace pal
