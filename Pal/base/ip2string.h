#pragma once
// Reading IPv6 address texts.
#include "Pal/base/wintypes.h"

struct IN6_ADDR {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};

// Reads the IPv6 address at the start of text (hexadecimal groups, "::", an
// IPv4 tail) and sets *terminator to the first character after it. Returns
// STATUS_SUCCESS, or STATUS_INVALID_PARAMETER when the text does not start
// with an address.
NTSTATUS RtlIpv6StringToAddressW(PCWSTR text, PCWSTR* terminator, IN6_ADDR* address);
