#pragma once
// Number texts of the shell's light-weight utility functions.
#include "Pal/base/wintypes.h"

constexpr DWORD STIF_DEFAULT = 0x00000000;
constexpr DWORD STIF_SUPPORT_HEX = 0x00000001;

// Reads the number at the start of the text: leading blanks and tabs are
// skipped, a '-' or '+' sign may follow, then decimal digits, or, with
// STIF_SUPPORT_HEX, "0x" or "0X" and hexadecimal digits. Reading stops at the
// first character that is no digit. FALSE (and 0) when no digit was read.
// Values beyond the type's range wrap around.
BOOL StrToIntExW(LPCWSTR text, DWORD flags, int* value);
BOOL StrToInt64ExW(LPCWSTR text, DWORD flags, LONGLONG* value);
