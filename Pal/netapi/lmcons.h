#pragma once
// Basic types of the network management functions.
#include "Pal/base/wintypes.h"

using NET_API_STATUS = DWORD;
using LMSTR = LPWSTR;
#define NET_API_FUNCTION

// Length limits of network names, in characters.
constexpr DWORD CNLEN = 15;
constexpr DWORD UNLEN = 256;
constexpr DWORD PWLEN = 256;
constexpr DWORD DNLEN = CNLEN;
