// Winsock 2 over the host's sockets.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pal/base/faults.h"
#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/objects.h"
#include "Pal/sync/waitable.h"
#include "Pal/winsock/host_sockets.h"
#include "Pal/winsock/mstcpip.h"
#include "Pal/winsock/winsock2.h"
#include "Pal/winsock/winsock_faults.h"
#include "Pal/winsock/ws2tcpip.h"

namespace pal::winsock {
namespace {

// Holds the failures set by InjectWinsockFault until `socket` or WSAIoctl takes one that matches.
FaultTable<WinsockCall> g_faults;

// INVALID_SOCKET and other values above the int range become -1 instead of being truncated to a
// number that might belong to an open descriptor. Host calls on -1 then fail with EBADF, which
// callers see as WSAENOTSOCK.
int Fd(SOCKET s) { return s > 0x7fffffff ? -1 : static_cast<int>(s); }

// Shared exit for failed calls: the type of `value` sets the return type, so the same helper
// serves INVALID_SOCKET, SOCKET_ERROR and null pointers.
template <class T>
T Failed(int error, T value) {
    return pal::Fail(static_cast<DWORD>(error), value);
}

// The event selection of a socket: the event, the events asked for and the
// watch that signals the event when the socket turns readable.
struct Selection {
    std::shared_ptr<EventObject> event;
    long mask = 0;
    // Cookie from WatchFd; 0 means that no watch is armed at the moment.
    std::uint64_t watch = 0;
};

// Maps a descriptor to its event selection, and holds an entry only while there is both an event
// and a non-zero mask. The lock covers just the map: watches are made and cancelled, and events
// set, outside it. Between those steps another thread may change the entry, so Arm looks it up
// again before storing its result.
class Selections {
public:
    // Replaces the socket's selection; a null event or a mask of 0 ends it.
    void Select(int fd, std::shared_ptr<EventObject> event, long mask) {
        std::uint64_t old = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = map_.find(fd);
            if (it != map_.end()) {
                old = it->second.watch;
                map_.erase(it);
            }
            // The new entry starts without a watch; the Arm call below supplies it. When the
            // selection is being ended there is no entry, and Arm returns at once.
            if (event && mask) map_[fd] = Selection{std::move(event), mask, 0};
        }
        if (old) CancelFdWatch(old);
        Arm(fd);
    }

    bool Selected(int fd) {
        std::lock_guard<std::mutex> g(lock_);
        return map_.count(fd) != 0;
    }

    // Called after the re-enabling calls (recv, accept) and by Select.
    void Arm(int fd) {
        std::shared_ptr<EventObject> event;
        std::uint64_t old = 0;
        long mask = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = map_.find(fd);
            if (it == map_.end()) return;
            event = it->second.event;
            mask = it->second.mask;
            old = it->second.watch;
            // Taking the cookie out under the lock leaves one thread responsible for cancelling
            // it, even when two threads arm the same socket together.
            it->second.watch = 0;
        }
        if (old) CancelFdWatch(old);
        if (mask & FD_WRITE) {
            // Write readiness is tested on the spot with a zero time-out, and the event is set
            // straight away if the socket is writable or has failed.
            host::PollItem item{fd, false, true};
            int error = 0;
            if (host::Poll({&item, 1}, 0, error) > 0 && (item.writable || item.failed)) event->Set();
        }
        // The watch reports readability, which also covers a waiting connection and a close by the
        // peer. A mask without these bits needs none.
        if (!(mask & (FD_READ | FD_ACCEPT | FD_CLOSE | FD_OOB))) return;
        // The callback holds a weak reference, so a pending watch does not keep the event alive.
        // If the event is gone when the watch fires, nothing happens.
        std::weak_ptr<EventObject> weak = event;
        const std::uint64_t cookie = WatchFd(fd, [weak] {
            if (auto e = weak.lock()) e->Set();
        });
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = map_.find(fd);
            // The cookie is stored only if the entry still has this event and no other Arm has put
            // a watch there first. Otherwise the new watch would overwrite a cookie that nobody
            // could cancel any more.
            if (it != map_.end() && it->second.event == event && !it->second.watch) {
                it->second.watch = cookie;
                return;
            }
        }
        if (cookie) CancelFdWatch(cookie);  // the selection changed meanwhile
    }

    // Drops the selection along with its watch, and does nothing for a socket without one. It has
    // to run before the descriptor is closed, or the watch could act on a later socket with the
    // same number.
    void Forget(int fd) {
        std::uint64_t old = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = map_.find(fd);
            if (it == map_.end()) return;
            old = it->second.watch;
            map_.erase(it);
        }
        if (old) CancelFdWatch(old);
    }

private:
    std::mutex lock_;
    std::map<int, Selection> map_;
};

Selections& GetSelections() {
    static auto* s = new Selections;  // used by sockets closed at exit
    return *s;
}

// The calls in flight on each socket. closesocket shuts the socket down, which
// wakes the calls blocked in it, and the last call to leave closes the
// descriptor: until then its number cannot go to a new socket, so that a call
// of another thread never works on a socket it was not given.
class SocketUses {
public:
    // False when the socket is being closed.
    bool Enter(int fd) {
        Shard& sh = ShardOf(fd);
        std::lock_guard<std::mutex> g(sh.lock);
        // The first call on a descriptor creates its entry here. An entry marked as closing exists
        // only while some call is still inside, so a refusal always concerns the old socket, never
        // a new one with that number.
        Use& u = sh.map[fd];
        if (u.closing) return false;
        ++u.users;
        return true;
    }

    // Marks an entered socket as being closed; false when it already was.
    bool MarkClosing(int fd) {
        Shard& sh = ShardOf(fd);
        std::lock_guard<std::mutex> g(sh.lock);
        // The caller has already entered, so the entry exists with at least one user. Only the
        // first of several closing threads gets true.
        Use& u = sh.map[fd];
        if (u.closing) return false;
        u.closing = true;
        return true;
    }

    void Leave(int fd) {
        Shard& sh = ShardOf(fd);
        std::lock_guard<std::mutex> g(sh.lock);
        auto it = sh.map.find(fd);
        // Must be matched with a successful Enter, since the entry is used without checking that
        // it was found. With two users, the first to leave takes the count to 1 and returns; the
        // second takes it to 0 and goes on.
        if (--it->second.users > 0) return;
        const bool closing = it->second.closing;
        sh.map.erase(it);
        if (!closing) return;
        // A selection that a call in flight made after closesocket ended the
        // socket's own.
        GetSelections().Forget(fd);
        // Under the lock: the number is free again only once no entry is left.
        host::Close(fd);
    }

private:
    // State of one descriptor, kept only while `users` is above 0. Once `closing` is set it is
    // never cleared; it disappears with the entry.
    struct Use {
        unsigned users = 0;
        bool closing = false;
    };
    // In shards of their own lock, so that the calls of many connections do not
    // queue on one lock.
    struct alignas(64) Shard {
        std::mutex lock;
        std::map<int, Use> map;
    };
    static constexpr std::size_t kShards = 16;
    // Every method must reach a descriptor through this function so that it meets the same lock:
    // descriptor 35 is always in shard 3. The cast keeps the remainder from being negative.
    Shard& ShardOf(int fd) { return shards_[static_cast<unsigned>(fd) % kShards]; }
    Shard shards_[kShards];
};

SocketUses& GetSocketUses() {
    static auto* u = new SocketUses;  // used by sockets closed at exit
    return *u;
}

// One call on a socket, from its start to its end. Its descriptor is -1 for a
// socket that is being closed, on which the host's calls fail as on a closed
// one.
class SocketCall {
public:
    explicit SocketCall(SOCKET s) : fd_(Fd(s)) {
        // When entry is refused the descriptor becomes -1, which also stops the destructor from
        // leaving a socket that was never entered.
        if (fd_ >= 0 && !GetSocketUses().Enter(fd_)) {
            fd_ = -1;
            closing_ = true;
        }
    }
    ~SocketCall() {
        // May close the descriptor, if closesocket has marked it and this was the last call
        // inside.
        if (fd_ >= 0) GetSocketUses().Leave(fd_);
    }
    // A copy would call Leave a second time for one Enter and could close the socket under a call
    // still using it.
    SocketCall(const SocketCall&) = delete;
    SocketCall& operator=(const SocketCall&) = delete;

    int fd() const { return fd_; }
    // Tells a socket being closed from a handle that was invalid from the start, as both have
    // descriptor -1. WSAPoll needs the difference.
    bool closing() const { return closing_; }

private:
    int fd_;
    bool closing_ = false;
};

bool ValidFamily(int af) { return af == AF_INET || af == AF_INET6; }

}  // namespace

// The subject has to match the text the call builds: for `socket` the family in decimal, such as
// "23" for IPv6, and for WSAIoctl the control code in decimal, so SIO_KEEPALIVE_VALS is
// "2550136836".
void InjectWinsockFault(WinsockCall call, int error, int times, std::u16string subject) {
    g_faults.Inject(call, static_cast<DWORD>(error), times, std::move(subject));
}

void ClearWinsockFaults() { g_faults.Clear(); }

namespace {
std::optional<DWORD> TakeFault(WinsockCall call, const std::u16string& subject) {
    // The whole subject is compared, not a part of it, so a fault for "2" does not also hit "23".
    return g_faults.Take(call, [&](const std::u16string& part) { return part == subject; });
}
std::u16string Decimal(unsigned long long v) {
    std::string s = std::to_string(v);
    // Decimal digits are plain ASCII, so widening them one by one gives valid UTF-16.
    return std::u16string(s.begin(), s.end());
}
}  // namespace

}  // namespace pal::winsock

using namespace pal::winsock;

// Repeats the requested version as the one in use and names 2.2 as the highest. No state is set up
// or counted, which is why WSACleanup has nothing to undo.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    return 0;
}

int WSACleanup() { return 0; }

// Socket errors share the slot of GetLastError, so any other call that sets the last error
// replaces them. Read the code right after the failure.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
    // Checked before the host is asked, so an injected failure leaves no descriptor behind.
    if (auto e = TakeFault(WinsockCall::Socket, Decimal(static_cast<unsigned>(af))))
        return Failed(static_cast<int>(*e), INVALID_SOCKET);
    int error = 0;
    int fd = host::Socket(af, type, protocol, error);
    if (fd < 0) return Failed(error, INVALID_SOCKET);
    SetLastError(0);
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    SocketCall call(s);
    // A closing or invalid socket needs no test of its own: the descriptor is then -1 and the host
    // call fails as on a closed one. The calls below rely on the same rule.
    int error = 0;
    if (host::Bind(call.fd(), name, namelen, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int listen(SOCKET s, int backlog) {
    SocketCall call(s);
    int error = 0;
    if (host::Listen(call.fd(), backlog, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    SocketCall call(s);
    int error = 0;
    int fd = host::Accept(call.fd(), addr, addrlen, error);
    // Runs before the result is tested, so an accept that found no connection also leaves a watch
    // for the next one. Without a selection, or with descriptor -1, it does nothing.
    GetSelections().Arm(call.fd());
    if (fd < 0) return Failed(error, INVALID_SOCKET);
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    SocketCall call(s);
    int error = 0;
    // On a non-blocking socket a connection still under way is reported as a failure with
    // WSAEWOULDBLOCK, because the host's EINPROGRESS is mapped to it.
    if (host::Connect(call.fd(), name, namelen, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    int error = 0;
    // The host function accepts null pointers and would succeed without storing anything, so they
    // are refused here.
    if (!name || !namelen) return Failed(WSAEFAULT, SOCKET_ERROR);
    SocketCall call(s);
    if (host::LocalAddress(call.fd(), name, namelen, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
    int error = 0;
    if (!name || !namelen) return Failed(WSAEFAULT, SOCKET_ERROR);
    SocketCall call(s);
    if (host::PeerAddress(call.fd(), name, namelen, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    // Must come before the cast to size_t, which would turn -1 into an enormous length.
    if (len < 0) return Failed(WSAEINVAL, SOCKET_ERROR);
    SocketCall call(s);
    int error = 0;
    long r = host::Receive(call.fd(), buf, static_cast<std::size_t>(len), flags, error);
    // Re-arms after failures too, so a read that would block still gets its event set when data
    // arrives. The error is held in a local and recorded only afterwards, so Arm cannot disturb
    // it.
    GetSelections().Arm(call.fd());
    if (r < 0) return Failed(error, SOCKET_ERROR);
    return static_cast<int>(r);
}

int send(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0) return Failed(WSAEINVAL, SOCKET_ERROR);
    SocketCall call(s);
    int error = 0;
    long r = host::Send(call.fd(), buf, static_cast<std::size_t>(len), flags, error);
    if (r < 0) return Failed(error, SOCKET_ERROR);
    return static_cast<int>(r);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (len < 0) return Failed(WSAEINVAL, SOCKET_ERROR);
    SocketCall call(s);
    int error = 0;
    long r = host::SendTo(call.fd(), buf, static_cast<std::size_t>(len), flags, to, tolen, error);
    if (r < 0) return Failed(error, SOCKET_ERROR);
    return static_cast<int>(r);
}

int shutdown(SOCKET s, int how) {
    if (how < SD_RECEIVE || how > SD_BOTH) return Failed(WSAEINVAL, SOCKET_ERROR);
    SocketCall call(s);
    int error = 0;
    if (host::Shutdown(call.fd(), how, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int closesocket(SOCKET s) {
    // This call counts as a user itself, so the descriptor stays open at least until the function
    // returns, even when no other thread is using it.
    SocketCall call(s);
    const int fd = call.fd();
    int error = 0;
    int type = 0, family = 0, protocol = 0;
    // Describe also refuses open descriptors that are not sockets, so a file's number passed by
    // mistake is not closed.
    if (fd < 0 || host::Describe(fd, family, type, protocol, error) != 0) return Failed(WSAENOTSOCK, SOCKET_ERROR);
    if (!GetSocketUses().MarkClosing(fd)) return Failed(WSAENOTSOCK, SOCKET_ERROR);  // closed by another thread
    // Comes after the marking, when new calls are already turned away. A call that entered earlier
    // may still add a selection, which Leave removes.
    GetSelections().Forget(fd);
    // Wakes a thread blocked in this socket; the close alone would not. The
    // last call on the socket to end, maybe this one, closes it.
    int ignored = 0;
    (void)host::Shutdown(fd, SD_BOTH, ignored);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    SocketCall call(s);
    int error = 0;
    if (!argp) return Failed(WSAEFAULT, SOCKET_ERROR);
    if (cmd == FIONBIO) {
        // A socket with an event selection must stay non-blocking. The caller first ends the
        // selection by calling WSAEventSelect with a mask of 0.
        if (*argp == 0 && GetSelections().Selected(call.fd())) return Failed(WSAEINVAL, SOCKET_ERROR);
        if (host::SetBlocking(call.fd(), *argp == 0, error) != 0) return Failed(error, SOCKET_ERROR);
        return 0;
    }
    if (cmd == FIONREAD) {
        int n = 0;
        if (host::BytesReadable(call.fd(), n, error) != 0) return Failed(error, SOCKET_ERROR);
        *argp = static_cast<u_long>(n);
        return 0;
    }
    return Failed(WSAEINVAL, SOCKET_ERROR);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    SocketCall call(s);
    int error = 0;
    if (host::SetOption(call.fd(), level, optname, optval, optlen, error) != 0) return Failed(error, SOCKET_ERROR);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    SocketCall call(s);
    int error = 0;
    if (!optval || !optlen) return Failed(WSAEFAULT, SOCKET_ERROR);
    // The host has no such option, so the record is put together from what Describe reports. The
    // caller's buffer has to hold all of it; a partial record is never written.
    if (level == SOL_SOCKET && optname == SO_PROTOCOL_INFOA) {
        if (*optlen < static_cast<int>(sizeof(WSAPROTOCOL_INFOA))) return Failed(WSAEFAULT, SOCKET_ERROR);
        int family = 0, type = 0, protocol = 0;
        if (host::Describe(call.fd(), family, type, protocol, error) != 0) return Failed(error, SOCKET_ERROR);
        WSAPROTOCOL_INFOA info{};
        info.iVersion = 2;
        info.iAddressFamily = family;
        // An IPv4 address record takes 16 bytes. Minimum and maximum are equal because each family
        // has one fixed size.
        info.iMaxSockAddr = family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : 16;
        info.iMinSockAddr = info.iMaxSockAddr;
        info.iSocketType = type;
        info.iProtocol = protocol;
        info.dwMessageSize = type == SOCK_STREAM ? 0 : 65467;
        std::strcpy(info.szProtocol, family == AF_INET6 ? (type == SOCK_STREAM ? "TCP/IPv6" : "UDP/IPv6")
                                                        : (type == SOCK_STREAM ? "TCP/IP" : "UDP/IP"));
        std::memcpy(optval, &info, sizeof info);
        *optlen = sizeof info;
        return 0;
    }
    // Other options are returned as a 4-byte integer. A larger buffer is accepted, and *optlen
    // then says that 4 bytes were written.
    if (*optlen < 4) return Failed(WSAEFAULT, SOCKET_ERROR);
    int value = 0;
    if (host::GetIntOption(call.fd(), level, optname, value, error) != 0) return Failed(error, SOCKET_ERROR);
    std::memcpy(optval, &value, 4);
    *optlen = 4;
    return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
    if (!fds && count) return Failed(WSAEFAULT, SOCKET_ERROR);
    std::vector<host::PollItem> items(count);
    // SocketCall can be neither copied nor moved, which a growing vector would require; a deque
    // adds elements without relocating them. Keeping the calls here holds the sockets open for the
    // whole wait.
    std::deque<SocketCall> calls;
    int closing = 0;  // sockets being closed: invalid, as closed ones
    for (ULONG i = 0; i < count; ++i) {
        calls.emplace_back(fds[i].fd);
        if (calls.back().closing()) ++closing;
        items[i].fd = calls.back().fd();
        items[i].wantRead = fds[i].events & (POLLRDNORM | POLLRDBAND | POLLPRI);
        items[i].wantWrite = fds[i].events & POLLWRNORM;
    }
    int error = 0;
    int r;
    for (;;) {
        // A socket being closed is already an outcome, so the wait shrinks to 0 and the others are
        // only sampled. Otherwise any negative time-out becomes -1, an endless wait.
        r = host::Poll(items, closing ? 0 : timeout < 0 ? -1 : timeout, error);
        if (r >= 0 || error != WSAEINTR) break;
    }
    if (r < 0) return Failed(error, SOCKET_ERROR);
    for (ULONG i = 0; i < count; ++i) {
        SHORT rev = 0;
        if (items[i].readable) rev |= static_cast<SHORT>(fds[i].events & (POLLRDNORM | POLLRDBAND));
        if (items[i].writable) rev |= POLLWRNORM;
        if (items[i].failed) rev |= POLLHUP;
        // Descriptor -1 is skipped by the host's poll, so a closing socket would show no outcome
        // unless it were marked here.
        if (items[i].invalid || calls[i].closing()) rev |= POLLNVAL;
        fds[i].revents = rev;
    }
    // The host did not count the skipped sockets. With three entries, one readable, one idle and
    // one closing, r is 1 and the result 2.
    return r + closing;
}

int WSAEventSelect(SOCKET s, HANDLE eventObject, long networkEvents) {
    SocketCall call(s);
    const int fd = call.fd();
    int error = 0, family = 0, type = 0, protocol = 0;
    if (fd < 0 || host::Describe(fd, family, type, protocol, error) != 0) return Failed(WSAENOTSOCK, SOCKET_ERROR);
    std::shared_ptr<pal::EventObject> event;
    // With a mask of 0 the handle is not looked at and `event` stays null, which makes Select end
    // the selection. The socket remains non-blocking until FIONBIO changes it.
    if (networkEvents) {
        event = pal::ReferenceHandleAs<pal::EventObject>(eventObject);
        if (!event) return Failed(WSAEINVAL, SOCKET_ERROR);
        // Done before the selection is stored, so a failure here leaves any earlier selection as
        // it was.
        if (host::SetBlocking(fd, false, error) != 0) return Failed(error, SOCKET_ERROR);
    }
    GetSelections().Select(fd, std::move(event), networkEvents);
    return 0;
}

int WSAIoctl(SOCKET s, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
             LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    if (auto e = TakeFault(WinsockCall::Ioctl, Decimal(ioControlCode)))
        return Failed(static_cast<int>(*e), SOCKET_ERROR);
    // None of the controls below produces output, so 0 is the final count as well as the value on
    // failure.
    if (bytesReturned) *bytesReturned = 0;
    SocketCall call(s);
    const int fd = call.fd();
    int error = 0, family = 0, type = 0, protocol = 0;
    if (fd < 0 || host::Describe(fd, family, type, protocol, error) != 0) return Failed(WSAENOTSOCK, SOCKET_ERROR);
    switch (ioControlCode) {
        case SIO_KEEPALIVE_VALS: {
            if (!inBuffer || inBufferSize < sizeof(tcp_keepalive)) return Failed(WSAEFAULT, SOCKET_ERROR);
            tcp_keepalive values;
            // Copied out because the caller's buffer need not be aligned for the structure.
            std::memcpy(&values, inBuffer, sizeof values);
            if (host::SetKeepAlive(fd, values.onoff != 0, values.keepalivetime, values.keepaliveinterval, error) != 0)
                return Failed(error, SOCKET_ERROR);
            return 0;
        }
        case SIO_LOOPBACK_FAST_PATH: return Failed(WSAEOPNOTSUPP, SOCKET_ERROR);
        case SIO_PRIORITY_HINT:
            if (!inBuffer || inBufferSize < sizeof(DWORD)) return Failed(WSAEFAULT, SOCKET_ERROR);
            return 0;
        default: return Failed(WSAEINVAL, SOCKET_ERROR);
    }
}

// Swaps without testing the byte order, so it relies on a little-endian host. For 0x1F90 the two
// shifts combine to 0x1F901F, and the cast keeps 0x901F.
u_short htons(u_short v) { return static_cast<u_short>((v >> 8) | (v << 8)); }
// Swapping twice restores the value, so one function serves both directions.
u_short ntohs(u_short v) { return htons(v); }
// Only the low 32 bits take part, whatever the width of u_long: 0x01020304 becomes 0x04030201.
u_long htonl(u_long v) { return __builtin_bswap32(static_cast<std::uint32_t>(v)); }
u_long ntohl(u_long v) { return htonl(v); }

ULONG inet_addr(const char* cp) {
    in_addr a{};
    int error = 0;
    // INADDR_NONE is all ones, the same value as the broadcast address, so a caller cannot tell
    // that address from a failure. A valid result is already in network byte order.
    if (!cp || host::TextToAddress(AF_INET, cp, &a, error) != 1) return INADDR_NONE;
    return a.s_addr;
}

LPCSTR inet_ntop(INT family, const void* addr, LPSTR buffer, size_t size) {
    if (!addr || !buffer) return Failed(WSAEFAULT, static_cast<LPCSTR>(nullptr));
    // Only the two families with a text form here pass; others never reach the host.
    if (!ValidFamily(family)) return Failed(WSAEAFNOSUPPORT, static_cast<LPCSTR>(nullptr));
    int error = 0;
    if (!host::AddressToText(family, addr, buffer, size, error)) return Failed(error, static_cast<LPCSTR>(nullptr));
    return buffer;
}

INT inet_pton(INT family, LPCSTR text, PVOID addr) {
    if (!text || !addr) return Failed(WSAEFAULT, -1);
    int error = 0;
    int r = host::TextToAddress(family, text, addr, error);
    if (r < 0) return Failed(WSAEAFNOSUPPORT, -1);
    // A 0 means that the text is not an address of this family. It is not treated as an error, so
    // the last error is left alone.
    return r;
}
