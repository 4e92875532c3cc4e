#pragma once
// Address text conversion of Winsock 2.
#include "Pal/winsock/winsock2.h"

// Family AF_INET or AF_INET6 (23); null with WSAEAFNOSUPPORT for another, or
// with ERROR_INVALID_PARAMETER when the buffer is too small.
LPCSTR inet_ntop(INT family, const void* addr, LPSTR buffer, size_t size);
// 1 for a valid address, 0 for a text that is none, -1 for another family.
INT inet_pton(INT family, LPCSTR text, PVOID addr);

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65
