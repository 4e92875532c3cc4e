#pragma once
// Socket controls of the TCP/IP provider.
#include "Pal/winsock/winsock2.h"

struct tcp_keepalive {
    ULONG onoff;
    ULONG keepalivetime;      // milliseconds before the first probe
    ULONG keepaliveinterval;  // milliseconds between probes
};

// Keep-alive on or off with its timings (the host sends 10 probes, as Windows does).
constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004;
// Not offered by the host: WSAEOPNOTSUPP.
constexpr DWORD SIO_LOOPBACK_FAST_PATH = 0x98000010;
// Accepted; the host has no send priorities.
constexpr DWORD SIO_PRIORITY_HINT = 0x98000018;

enum PRIORITY_HINT { IoPriorityHintVeryLow = 0, IoPriorityHintLow, IoPriorityHintNormal, MaximumIoPriorityHintType };
