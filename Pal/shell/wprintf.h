#pragma once
// The C library's wide formatting as the system's run-time library offers it
// (also exported by ntdll.dll by name): WCHAR texts, "%s" and "%ls" take wide
// texts, "%hs" and "%S" narrow ones, "%c" a wide character, "%hc" and "%C" a
// narrow one; the integer sizes h, l, ll, I32, I64, I and z; flags '-', '+',
// ' ', '#' and '0', width and precision (also '*'); the conversions d i u x X
// o c s p and %.
#include <cstdarg>

#include "Pal/base/wintypes.h"

// Writes at most `count` characters. Returns the number written without the
// terminating zero, which is added when there is room; -1 when the text does
// not fit in `count` (the buffer then holds its first `count` characters) or
// the format is invalid.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
