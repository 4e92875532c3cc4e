#pragma once
// SID text forms.
#include "Pal/security/securitybaseapi.h"

// "S-1-5-32-544"; the text is freed with LocalFree. An invalid SID fails with
// ERROR_INVALID_SID.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);
// "S-R-A-S1-...-Sn" (the authority in decimal or as 0x and 12 hexadecimal
// digits) or a two-letter alias ("BA", "SY", "WD" ...); the SID is freed with
// LocalFree. Anything else fails with ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid);
