#pragma once
// Case-insensitive comparisons and case mapping of the C runtime. They follow
// the process's current C locale (setlocale): in the "C" locale only A-Z and
// a-z fold; under a UTF-8 locale the wide forms fold every character that the
// locale maps, each UTF-16 unit on its own. Narrow text folds byte by byte, so
// bytes of multi-byte UTF-8 sequences never fold. The result is the difference
// of the first two folded units that differ, 0 when none does.
#include "Pal/base/wintypes.h"

int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);

// Lower case of one UTF-16 unit; surrogate units map to themselves.
WCHAR towlower(WCHAR c);
