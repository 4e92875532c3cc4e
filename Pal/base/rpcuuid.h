#pragma once
// UUID text conversions of the RPC run-time.
#include "Pal/base/wintypes.h"

using RPC_STATUS = LONG;
using RPC_WSTR = char16_t*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;

// Writes the 36-character form 8-4-4-4-12 in lower-case hexadecimal into a new
// string that the caller frees with RpcStringFreeW.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* stringUuid);

// Frees a string of the RPC run-time and sets the pointer to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);

// Reads exactly the 36-character form (either case); a null string gives the nil
// UUID. Anything else fails with RPC_S_INVALID_STRING_UUID.
RPC_STATUS UuidFromStringW(RPC_WSTR stringUuid, UUID* uuid);
