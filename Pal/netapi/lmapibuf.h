#pragma once
// Buffers that the network management functions allocate for their callers.
#include "Pal/netapi/lmcons.h"

NET_API_STATUS NET_API_FUNCTION NetApiBufferAllocate(DWORD byteCount, LPVOID* buffer);
// A null buffer is accepted.
NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID buffer);
