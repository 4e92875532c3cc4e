#pragma once
// The user's locale.
#include "Pal/base/wintypes.h"

constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// Writes the user's default locale name ("en-US") with its terminating NUL and
// returns the number of characters written, NUL included. The name comes from
// the user's environment (LC_ALL, then LC_CTYPE, then LANG); a C or POSIX locale
// or none at all is "en-US". Returns 0 with ERROR_INSUFFICIENT_BUFFER when the
// buffer is too small and with ERROR_INVALID_PARAMETER for a negative size.
int GetUserDefaultLocaleName(LPWSTR localeName, int cchLocaleName);
