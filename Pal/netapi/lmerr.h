#pragma once
// Status codes of the network management functions.
#include "Pal/base/wintypes.h"

constexpr DWORD NERR_Success = 0;
constexpr DWORD NERR_BASE = 2100;
// The connection (use) does not exist.
constexpr DWORD NERR_UseNotFound = NERR_BASE + 150;
