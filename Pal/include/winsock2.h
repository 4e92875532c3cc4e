#pragma once
// The Winsock subset this system uses for datagrams. Socket handles are the
// host's own socket descriptors; a failed socket() gives INVALID_SOCKET.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Pal/base/wintypes.h"

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;
using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;

inline int closesocket(SOCKET s) { return ::close(static_cast<int>(s)) == 0 ? 0 : SOCKET_ERROR; }
