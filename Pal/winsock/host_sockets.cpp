/*
 * Carries out Winsock-style socket operations with the host's own system calls, translating at the
 * boundary in both directions. Incoming families, address records, flags and option names are
 * turned into host values first, and a value with no host counterpart is refused or dropped before
 * the system call. The call's errno then goes through WsaOf, so callers see Winsock codes in
 * `error` and a negative or false result. Nothing is kept between calls: the descriptor is the
 * only state, and its owner decides when Close may run.
 */
#include "Pal/winsock/host_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pal::winsock::host {
namespace {

// These are the Windows numbers, spelled out because the host headers included above define the
// same concepts with other values. SO_REUSEADDR, for instance, is 4 on Windows and 2 on Linux, so
// the two sets must never be mixed.
constexpr int kWinInet6 = 23;
constexpr int kWinSolSocket = 0xffff;
constexpr int kWinReuseAddr = 0x0004;
constexpr int kWinKeepAlive = 0x0008;
// Windows defines this option as the complement of SO_REUSEADDR, which makes it the negative int
// -5. It has no entry in the option table, so SetOption handles it by itself.
constexpr int kWinExclusive = ~0x0004;
constexpr int kWinSndBuf = 0x1001;
constexpr int kWinRcvBuf = 0x1002;
constexpr int kWinError = 0x1007;
constexpr int kWinType = 0x1008;
constexpr int kWinIpv6Level = 41;
constexpr int kWinV6Only = 27;
constexpr int kWinTcpLevel = 6;
constexpr int kWinNoDelay = 1;

// Takes a positive errno value. An errno without a case becomes 10022 (WSAEINVAL), and so would 0,
// so a caller that may hold "no error" has to test for it first.
int WsaOf(int e) {
    switch (e) {
        case EINTR: return 10004;
        case EBADF: return 10038;  // WSAENOTSOCK: no such socket
        case EACCES:
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE:
        case ENFILE: return 10024;
        // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would be a
        // duplicate label and fail to compile.
        case EAGAIN: return 10035;
        case EINPROGRESS: return 10035;  // a non-blocking connect on Windows
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        // A send on a connection whose peer is gone can fail with either errno, and Winsock
        // callers expect one reset code for both.
        case ECONNRESET:
        case EPIPE: return 10054;
        case ENOBUFS:
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case EHOSTUNREACH: return 10065;
        default: return 10022;
    }
}

// Reads errno, so it must run directly after the failed system call, before anything else can
// overwrite it. The -1 lets callers return it in one expression.
int Failed(int& error) {
    error = WsaOf(errno);
    return -1;
}

int HostFamily(int family) {
    if (family == 2) return AF_INET;
    if (family == kWinInet6) return AF_INET6;
    return -1;
}

// A Windows address record as the host's; false for an unknown family or size.
bool ToHost(const void* address, int length, sockaddr_storage& out, socklen_t& outLength) {
    if (!address || length < 2) return false;
    std::uint16_t family;
    // Copied rather than read through a cast, since the caller's record need not be aligned. The
    // length test above guarantees these two bytes.
    std::memcpy(&family, address, 2);
    const int host = HostFamily(family);
    // A longer record is accepted and its tail ignored, a shorter one is refused: family 23 with
    // length 28 becomes AF_INET6, while family 23 with length 16 gives false.
    if (host == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        std::memcpy(&out, address, sizeof(sockaddr_in));
        outLength = sizeof(sockaddr_in);
    } else if (host == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
        std::memcpy(&out, address, sizeof(sockaddr_in6));
        outLength = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // The copy above brought the Windows family along, so this must come after it. Otherwise an
    // IPv6 record would reach the kernel with 23 in place of the host's AF_INET6.
    out.ss_family = static_cast<sa_family_t>(host);
    return true;
}

// The host's address in Windows form, cut to the caller's room as Windows does.
void FromHost(const sockaddr_storage& in, socklen_t inLength, void* address, int* length) {
    // Accept allows null for either pointer, which means that the caller does not want the
    // address.
    if (!address || !length) return;
    sockaddr_storage copy = in;
    std::uint16_t family = in.ss_family == AF_INET6 ? kWinInet6 : in.ss_family;
    std::memcpy(&copy, &family, 2);
    // The copy is limited to the caller's room, but the full size is reported afterwards. With 8
    // bytes of room for a 16-byte IPv4 record, 8 bytes are written and *length becomes 16, which
    // tells the caller that it was cut.
    const int n = std::min<int>(*length, static_cast<int>(inLength));
    if (n > 0) std::memcpy(address, &copy, n);
    *length = static_cast<int>(inLength);
}

// Bits without a line here are dropped silently. Flags 0xA become MSG_PEEK | MSG_WAITALL, and 0x4
// alone becomes 0.
int HostFlags(int flags) {
    int out = 0;
    if (flags & 0x1) out |= MSG_OOB;
    if (flags & 0x2) out |= MSG_PEEK;
    if (flags & 0x8) out |= MSG_WAITALL;
    return out;
}

}  // namespace

int Socket(int family, int type, int protocol, int& error) {
    const int host = HostFamily(family);
    if (host < 0) {
        error = 10047;
        return -1;
    }
    // Type and protocol pass through unchanged; only the family needs translating. SOCK_CLOEXEC
    // keeps the descriptor from being inherited by a program started with exec.
    int fd = ::socket(host, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? Failed(error) : fd;
}

int Bind(int fd, const void* address, int length, int& error) {
    sockaddr_storage a{};
    socklen_t n = 0;
    if (!ToHost(address, length, a, n)) {
        // 10014 (WSAEFAULT) covers a null address, a record that is too short and an unknown
        // family alike, since ToHost does not tell them apart. Connect and SendTo answer the same
        // way.
        error = 10014;
        return -1;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 ? 0 : Failed(error);
}

int Connect(int fd, const void* address, int length, int& error) {
    sockaddr_storage a{};
    socklen_t n = 0;
    if (!ToHost(address, length, a, n)) {
        error = 10014;
        return -1;
    }
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), n);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : Failed(error);
}

int Listen(int fd, int backlog, int& error) {
    // Windows programs pass SOMAXCONN as 0x7fffffff, so a large request is cut to the host's own
    // limit.
    return ::listen(fd, std::min(backlog, SOMAXCONN)) == 0 ? 0 : Failed(error);
}

int Accept(int fd, void* address, int* length, int& error) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    int s;
    do {
        // The new descriptor does not inherit close-on-exec from the listening one, so it is asked
        // for again here.
        s = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return Failed(error);
    FromHost(a, n, address, length);
    return s;
}

int LocalAddress(int fd, void* address, int* length, int& error) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return Failed(error);
    FromHost(a, n, address, length);
    return 0;
}

int PeerAddress(int fd, void* address, int* length, int& error) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return Failed(error);
    FromHost(a, n, address, length);
    return 0;
}

long Receive(int fd, void* buffer, std::size_t size, int flags, int& error) {
    ssize_t r = ::recv(fd, buffer, size, HostFlags(flags));
    return r < 0 ? Failed(error) : static_cast<long>(r);
}

long Send(int fd, const void* data, std::size_t size, int flags, int& error) {
    // Without MSG_NOSIGNAL, a stream send after the peer has closed would raise SIGPIPE, which
    // ends the process by default. With it the call fails with EPIPE, reported as 10054.
    ssize_t r = ::send(fd, data, size, HostFlags(flags) | MSG_NOSIGNAL);
    return r < 0 ? Failed(error) : static_cast<long>(r);
}

long SendTo(int fd, const void* data, std::size_t size, int flags, const void* address, int length, int& error) {
    sockaddr_storage a{};
    socklen_t n = 0;
    if (!ToHost(address, length, a, n)) {
        error = 10014;
        return -1;
    }
    ssize_t r = ::sendto(fd, data, size, HostFlags(flags) | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), n);
    return r < 0 ? Failed(error) : static_cast<long>(r);
}

// SD_RECEIVE, SD_SEND and SD_BOTH have the same numbers (0, 1, 2) as the host's SHUT_ constants,
// so `how` needs no mapping.
int Shutdown(int fd, int how, int& error) { return ::shutdown(fd, how) == 0 ? 0 : Failed(error); }

void Close(int fd) { ::close(fd); }

int SetBlocking(int fd, bool blocking, int& error) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the other status flags.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Failed(error);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : Failed(error);
}

int BytesReadable(int fd, int& count, int& error) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return Failed(error);
    count = n;
    return 0;
}

namespace {

// The host's level and name of a Windows option; false for one the host lacks.
// SO_ERROR and SO_TYPE can only be read.
bool HostOption(int level, int name, bool reading, int& hostLevel, int& hostName) {
    struct Entry {
        int level, name, hostLevel, hostName;
        bool readOnly;
    };
    static const Entry entries[] = {
        {kWinSolSocket, kWinReuseAddr, SOL_SOCKET, SO_REUSEADDR, false},
        {kWinSolSocket, kWinKeepAlive, SOL_SOCKET, SO_KEEPALIVE, false},
        {kWinSolSocket, kWinSndBuf, SOL_SOCKET, SO_SNDBUF, false},
        {kWinSolSocket, kWinRcvBuf, SOL_SOCKET, SO_RCVBUF, false},
        {kWinSolSocket, kWinError, SOL_SOCKET, SO_ERROR, true},
        {kWinSolSocket, kWinType, SOL_SOCKET, SO_TYPE, true},
        {kWinTcpLevel, kWinNoDelay, IPPROTO_TCP, TCP_NODELAY, false},
        {kWinIpv6Level, kWinV6Only, IPPROTO_IPV6, IPV6_V6ONLY, false},
    };
    // A read-only entry matches only when reading. Level 0xffff with name 0x1007 yields SO_ERROR
    // for GetIntOption, but false for SetOption, which then reports 10042.
    for (const Entry& e : entries)
        if (e.level == level && e.name == name && (reading || !e.readOnly)) {
            hostLevel = e.hostLevel;
            hostName = e.hostName;
            return true;
        }
    return false;
}

}  // namespace

int SetOption(int fd, int level, int name, const void* value, int length, int& error) {
    if (level == kWinSolSocket && name == kWinExclusive) {
        // The host never shares a listening port: nothing to change.
        if (!value || length < 4) {
            error = 10014;
            return -1;
        }
        // Reading the descriptor flags changes nothing, but still makes a closed or negative
        // descriptor fail with EBADF, reported as 10038.
        return ::fcntl(fd, F_GETFD) < 0 ? Failed(error) : 0;
    }
    int hostLevel = -1, hostName = -1;
    if (!HostOption(level, name, false, hostLevel, hostName)) {
        error = 10042;
        return -1;
    }
    if (!value || length < 1) {
        error = 10014;
        return -1;
    }
    // Windows takes a BOOL or DWORD and also a single byte for flags.
    int v = 0;
    // Lengths 1 to 3 use just the first byte, so a one-byte 1 gives v = 1. Reading four bytes
    // there would run past the caller's buffer.
    if (length >= 4)
        std::memcpy(&v, value, 4);
    else
        v = *static_cast<const unsigned char*>(value);
    return ::setsockopt(fd, hostLevel, hostName, &v, sizeof v) == 0 ? 0 : Failed(error);
}

int GetIntOption(int fd, int level, int name, int& value, int& error) {
    int hostLevel = -1, hostName = -1;
    if (!HostOption(level, name, true, hostLevel, hostName)) {
        error = 10042;
        return -1;
    }
    int v = 0;
    socklen_t n = sizeof v;
    if (::getsockopt(fd, hostLevel, hostName, &v, &n) != 0) return Failed(error);
    // SO_ERROR yields a host errno, which needs translating like a failed call: ECONNREFUSED
    // becomes 10061. Zero means no pending error and must stay 0, because WsaOf(0) would return
    // 10022. The level is compared too, since option numbers repeat between levels.
    if (hostName == SO_ERROR && hostLevel == SOL_SOCKET) v = v ? WsaOf(v) : 0;
    value = v;
    return 0;
}

// Fails with 10038 on a descriptor that is open but not a socket, which lets callers use it as a
// validity test. The outputs are filled one by one, so they count only when the result is 0.
int Describe(int fd, int& family, int& type, int& protocol, int& error) {
    int v = 0;
    socklen_t n = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &n) != 0) return Failed(error);
    family = v == AF_INET6 ? kWinInet6 : v;
    n = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &n) != 0) return Failed(error);
    type = v;
    n = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &n) != 0) return Failed(error);
    protocol = v;
    return 0;
}

int SetKeepAlive(int fd, bool on, std::uint32_t idleMs, std::uint32_t intervalMs, int& error) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) return Failed(error);
    if (!on) return 0;
    // The host takes whole seconds and refuses 0, hence the rounding down with a floor of 1: 7500
    // ms becomes 7, and 200 ms becomes 0 and then 1.
    int idle = std::max<int>(1, static_cast<int>(idleMs / 1000));
    int interval = std::max<int>(1, static_cast<int>(intervalMs / 1000));
    int count = 10;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        return Failed(error);
    return 0;
}

int Poll(std::span<PollItem> items, int timeoutMs, int& error) {
    // Entry i of this array mirrors items[i], so results are copied back by index. A negative
    // descriptor is skipped by the host's poll and comes back with no outcome.
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = items[i].fd;
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
    }
    int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0) return Failed(error);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].readable = fds[i].revents & POLLIN;
        items[i].writable = fds[i].revents & POLLOUT;
        // The host reports POLLERR, POLLHUP and POLLNVAL without being asked, so these two fields
        // can be set even when neither reading nor writing was wanted.
        items[i].failed = fds[i].revents & (POLLERR | POLLHUP);
        items[i].invalid = fds[i].revents & POLLNVAL;
    }
    return r;
}

bool AddressToText(int family, const void* address, char* buffer, std::size_t size, int& error) {
    const int host = HostFamily(family);
    if (host < 0) {
        error = 10047;
        return false;
    }
    // `address` is the bare address bytes, not a socket address record. The size must include the
    // terminating zero: a text of 10 bytes does not fit in a buffer of 8 and gives code 87.
    if (!::inet_ntop(host, address, buffer, static_cast<socklen_t>(size))) {
        error = errno == ENOSPC ? 87 : WsaOf(errno);  // ERROR_INVALID_PARAMETER for a short buffer
        return false;
    }
    return true;
}

int TextToAddress(int family, const char* text, void* address, int& error) {
    const int host = HostFamily(family);
    if (host < 0) {
        error = 10047;
        return -1;
    }
    // With the family already checked, the host answers only 1 or 0 here. A 0 for malformed text
    // leaves `error` untouched.
    return ::inet_pton(host, text, address);
}

}  // namespace pal::winsock::host
