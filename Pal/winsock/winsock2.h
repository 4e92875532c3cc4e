#pragma once
// Winsock 2 for TCP and UDP over the host's sockets. Socket handles are the
// host's descriptors. Addresses are Windows records: AF_INET6 is 23 here and
// is translated where a record crosses to the host. Errors are the Winsock
// codes (WSAGetLastError), the same slot as GetLastError.
//
// The host's C library already owns the names fd_set, timeval and select, so
// waits on sockets go through WSAPoll. A translation unit sees either these
// declarations or the host's socket headers, never both.
#include <cstdint>

#include "Pal/base/wintypes.h"

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
using ADDRESS_FAMILY = USHORT;

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_INET6 = 23;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_IPV6 = 41;

constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int SO_PROTOCOL_INFOA = 0x2004;
constexpr int TCP_NODELAY = 0x0001;
constexpr int IPV6_V6ONLY = 27;

constexpr int SOMAXCONN = 0x7fffffff;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_WAITALL = 0x8;

constexpr long FIONBIO = static_cast<long>(static_cast<std::int32_t>(0x8004667Eu));
constexpr long FIONREAD = static_cast<long>(static_cast<std::int32_t>(0x4004667Fu));

// Network events of WSAEventSelect.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// Winsock error codes.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;

struct in_addr {
    ULONG s_addr;  // network byte order
};
struct in6_addr {
    u_char s6_addr[16];
};
struct sockaddr {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
};
struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    in6_addr sin6_addr;
    ULONG sin6_scope_id;
};
struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    char ss_pad1[6];
    std::int64_t ss_align;
    char ss_pad2[112];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_storage) == 128);
using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;

#define INADDR_ANY static_cast<ULONG>(0x00000000)
#define INADDR_LOOPBACK 0x7f000001

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// The protocol record of getsockopt(SO_PROTOCOL_INFOA): 372 bytes.
constexpr int MAX_PROTOCOL_CHAIN = 7;
constexpr int WSAPROTOCOL_LEN = 255;
struct WSAPROTOCOLCHAIN {
    int ChainLen;
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
};
struct WSAPROTOCOL_INFOA {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    CHAR szProtocol[WSAPROTOCOL_LEN + 1];
};
static_assert(sizeof(WSAPROTOCOL_INFOA) == 372);

// WSAPoll.
struct WSAPOLLFD {
    SOCKET fd;
    SHORT events;
    SHORT revents;
};
#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLPRI 0x0400
#define POLLWRNORM 0x0010
#define POLLOUT (POLLWRNORM)
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004

#define WSAAPI
using LPWSAOVERLAPPED = struct _OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD, DWORD, LPWSAOVERLAPPED, DWORD);

#ifndef MAKEWORD
#define MAKEWORD(a, b) static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8))
#endif

// Nothing to start; records the version asked for.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// send never raises a signal for a closed peer: the failure is WSAECONNRESET.
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int shutdown(SOCKET s, int how);
// A socket closed while another thread is blocked in it wakes that thread:
// the connection is shut down before the descriptor is released.
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// SO_EXCLUSIVEADDRUSE is accepted and changes nothing (the host never lets two
// listeners share a port).
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);
// Selecting any event sets the socket non-blocking, as on Windows; FD_READ,
// FD_ACCEPT and FD_CLOSE signal the event when data, a connection or the
// peer's close is waiting, and are armed again by the next recv or accept;
// FD_WRITE signals it at once when the socket can be written. A mask of 0
// ends the selection; the socket stays non-blocking until ioctlsocket(FIONBIO).
int WSAEventSelect(SOCKET s, HANDLE eventObject, long networkEvents);
int WSAIoctl(SOCKET s, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
             LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

u_short htons(u_short v);
u_short ntohs(u_short v);
u_long htonl(u_long v);
u_long ntohl(u_long v);
// Dotted IPv4 text in network byte order; INADDR_NONE for anything else.
ULONG inet_addr(const char* cp);
#define INADDR_NONE 0xffffffff
