#pragma once
// BSTR: a length-prefixed, NUL-terminated UTF-16 text owned by the caller.
#include "Pal/base/wintypes.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

// A copy of a NUL-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A text of len characters, copied from text when it is not null (else zeroed).
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
void SysFreeString(BSTR text);
// Characters in the text, not counting the terminator; 0 for null.
UINT SysStringLen(BSTR text);
