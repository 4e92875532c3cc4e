/*
 * Runs a TCP socket from creation through bind, listen and accept to transfers and close. Accept
 * wraps the new handle in a second CSocketIP, which shares the listener's waits and is given its
 * TLS or key-set encryption. Read and Write poll under the time-out and loop until the whole
 * buffer has moved, while the NonBlocking pair makes one call. All four work on the raw socket, so
 * encrypted traffic has to go through the crypter, as CSocketIPDev does. Crypters come from a
 * process-wide factory, which must be filled before encryption is enabled.
 */
#include "Basekit/net/socket_ip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <boost/make_shared.hpp>

#include <windows.h>
#include <ws2tcpip.h>

#include "Basekit/config/options.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/workload.h"

namespace api {
namespace {

using io::net::NetPerfEvent;

perf::CPerfEventArg Sock(SOCKET s) { return perf::CPerfEventArg(static_cast<std::int64_t>(s)); }
perf::CPerfEventArg I32(std::int32_t v) { return perf::CPerfEventArg(v); }
perf::CPerfEventArg I64(std::int64_t v) { return perf::CPerfEventArg(v); }
perf::CPerfEventArg Text(const std::string& t) { return perf::CPerfEventArg(t); }

// These literals go into error texts and event 5385 as they stand, so renaming a method or
// changing its parameters does not update them.
const char* const kReadSignature = "bool __cdecl api::CSocketIP::NonBlockingRead(char *,unsigned __int64,__int64 &)";
const char* const kWriteSignature =
    "bool __cdecl api::CSocketIP::NonBlockingWrite(const char *,unsigned __int64,__int64 &)";
const char* const kBlockingWriteSignature = "__int64 __cdecl api::CSocketIP::Write(const char *,unsigned __int64)";

// Guards g_factory. Factory() hands out a copy, so the crypter functions run outside the lock and
// may take as long as a handshake needs.
std::mutex g_factoryLock;
STrafficCrypterFactory g_factory;

STrafficCrypterFactory Factory() {
    std::lock_guard<std::mutex> g(g_factoryLock);
    return g_factory;
}

// Winsock takes lengths as int, so a larger request is cut: 3221225472 bytes become 2147483647.
// The rest is left to the caller's loop, which goes by the count really moved.
int Chunk(std::uint64_t n) { return static_cast<int>(std::min<std::uint64_t>(n, INT_MAX)); }

}  // namespace

socket_waits_ptr DefaultSocketWaits() {
    // Built once, on the first call, and shared by the sockets that were given no waits of their
    // own; it is const because a change would reach all of them.
    static const socket_waits_ptr waits = [] {
        auto w = boost::make_shared<SSocketWaits>();
        w->wait = [](HANDLE stop, DWORD ms) -> DWORD {
            // Without a stop event the full time is slept and reported as WAIT_TIMEOUT, so
            // RetryBind handles both cases alike.
            if (stop) return WaitForSingleObject(stop, ms);
            Sleep(ms);
            return WAIT_TIMEOUT;
        };
        return w;
    }();
    return waits;
}

void InstallTrafficCrypters(const STrafficCrypterFactory& parts) {
    std::lock_guard<std::mutex> g(g_factoryLock);
    // An empty function leaves the installed one in place, so modules can install their parts in
    // any order. A part can be replaced this way but not removed.
    if (parts.keySet) g_factory.keySet = parts.keySet;
    if (parts.tls) g_factory.tls = parts.tls;
    if (parts.tlsId) g_factory.tlsId = parts.tlsId;
}

CSocketIP::CSocketIP(socket_waits_ptr waits) : waits_(std::move(waits)) {
    io::net::LoadNetPerfEventFlags(perf_);
    const auto policy = io::net::GetNetworkPolicy();
    ipv6_ = !policy->ipv4Only;
    socket_ = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Only a missing address family leads to the IPv4 fallback; other errors fall through to the
    // throw below. With noFamilyFallback set, the policy turns the fallback into an error.
    if (socket_ == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT) {
        if (policy->noFamilyFallback)
            throw exc::runtime_exc_t(
                "CSocketIP: cannot create socket. %1 sockets are not supported and other socket family is forbidden "
                "by policy",
                ipv6_ ? "IPv6" : "IPv4");
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ipv6_ = false;
    }
    if (socket_ == INVALID_SOCKET)
        throw exc::win_sys_exc_t("Cannot create socket", static_cast<std::uint32_t>(WSAGetLastError()));
    if (ipv6_) {
        // Windows creates IPv6 sockets for IPv6 alone. With the option off, the same socket also
        // serves IPv4 peers, whose addresses then look like ::ffff:127.0.0.1.
        const DWORD off = 0;
        if (setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) ==
            SOCKET_ERROR) {
            // The code is read before Close, whose own calls may replace the last error. Close is
            // called by hand because the destructor does not run when a constructor throws.
            const auto error = static_cast<std::uint32_t>(WSAGetLastError());
            Close();
            throw exc::win_sys_exc_t("Can't set IPV6_V6ONLY socket option to %1", "false", error);
        }
    }
    if (policy->lowPriorityHint) io::net::TrySetLowPriorityHint(socket_);
}

// The object owns the handle from here on and closes it unless Detach gives it up. The family is
// asked of the handle, since MakeBindAddress depends on it.
CSocketIP::CSocketIP(SOCKET handle, bool connected, std::string peer, socket_waits_ptr waits)
    : peer_(std::move(peer)), socket_(handle), connected_(connected), waits_(std::move(waits)) {
    io::net::LoadNetPerfEventFlags(perf_);
    ipv6_ = io::net::GetSocketAddressFamily(handle) == AF_INET6;
}

CSocketIP::~CSocketIP() { Close(); }

sockaddr_storage CSocketIP::MakeBindAddress(std::uint16_t port, bool loopbackOnly, int& length) const {
    // The zeroed storage already is the IPv6 "any" address, so that branch fills in address bytes
    // for loopback only.
    sockaddr_storage storage{};
    if (ipv6_) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (loopbackOnly) {
            // ::ffff:127.0.0.1
            a->sin6_addr.s6_addr[10] = 0xff;
            a->sin6_addr.s6_addr[11] = 0xff;
            a->sin6_addr.s6_addr[12] = 127;
            a->sin6_addr.s6_addr[15] = 1;
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// Tries one port again and again, returning bind's result with its error as the last error. With
// the default waits a port that stays busy takes 120 x 10000 ms, or 20 minutes. A signalled stop
// ends the tries for this port only; Bind then goes on to the next one.
int CSocketIP::RetryBind(const sockaddr_storage& address, int length, HANDLE stop) {
    auto& log = logging::net_section();
    int result = SOCKET_ERROR;
    for (DWORD attempt = 0; attempt < waits_->bindRetryCount; ++attempt) {
        log.info(util::FormatKeepError("Retry to bind socket: %1 out of %2...", attempt, waits_->bindRetryCount));
        result = bind(socket_, reinterpret_cast<const sockaddr*>(&address), length);
        const int error = result == SOCKET_ERROR ? WSAGetLastError() : 0;
        // The wait follows the bind whatever its result, so even a successful try returns only
        // after its pause or a stop signal.
        const DWORD waited = waits_->wait(stop, waits_->bindRetryMs);
        if (waited == WAIT_FAILED) throw exc::win_sys_exc_t(GetLastError());
        // The wait may have changed the last error, and Bind reads it after this method returns to
        // decide whether to try the next port.
        WSASetLastError(error);
        if (waited == WAIT_OBJECT_0 || result == 0) return result;
    }
    return result;
}

void CSocketIP::Bind(std::uint16_t minPort, std::uint16_t maxPort, std::uint16_t& boundPort, bool retry,
                     bool reuseAddress, bool loopbackOnly, const boost::shared_ptr<win::win_event_t>& stop) {
    auto& log = logging::net_section();
    // Writes its line only when the method is left without trace.ok(), so each successful return
    // must call it first; a throw is logged as failed.
    logging::trace_fail_t trace(log,
                                util::FormatKeepError("Binding to port range. Min: %1, Max: %2.", minPort, maxPort));
    if (minPort == 0) throw exc::runtime_exc_t("Invalid minimal port: Port 0 is not allowed to bind.");
    if (maxPort < minPort) throw exc::runtime_exc_t("Port range is invalid. Min: %1, Max: %2", minPort, maxPort);
    if (reuseAddress) {
        const DWORD on = 1;
        if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) ==
            SOCKET_ERROR)
            log.warning(util::FormatKeepError("Cannot set SO_REUSEADDR option. Error: '%1'", WSAGetLastError()));
    }
    // The two options exclude each other, so this one is the opposite of reuseAddress. A failure
    // to set either is only logged, as the bind itself can still succeed.
    const DWORD exclusive = reuseAddress ? 0 : 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR)
        log.warning(util::FormatKeepError("Cannot set SO_EXCLUSIVEADDRUSE option. Error: %1", GetLastError()));
    const HANDLE stopHandle = stop && stop->is_valid() ? stop->get() : nullptr;
    // The counter is wider than a port on purpose: with maxPort 65535 a 16-bit counter would wrap
    // to 0 and the loop would not end.
    for (std::uint32_t port = minPort; port <= maxPort; ++port) {
        if (config::GetOptions().LogPortBinding) log.trace(util::FormatKeepError("Trying to bind to port: %1", port));
        int length = 0;
        const sockaddr_storage address = MakeBindAddress(static_cast<std::uint16_t>(port), loopbackOnly, length);
        if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            boundPort = static_cast<std::uint16_t>(port);
            trace.ok();
            return;
        }
        if (retry && RetryBind(address, length, stopHandle) == 0) {
            boundPort = static_cast<std::uint16_t>(port);
            trace.ok();
            return;
        }
        // This is the error of the latest bind, whether the direct one or the last retry, so no
        // call that may change it belongs between that bind and this line.
        const int error = WSAGetLastError();
        // A port in use, or one held exclusively by another socket (WSAEACCES), moves the search
        // on. Another error would repeat on the next ports, so it ends the search at once.
        if (error != WSAEADDRINUSE && error != WSAEACCES)
            throw exc::runtime_exc_t("Cannot bind socket to specified port: %1. Error code: %2", port, error);
    }
    throw exc::runtime_exc_t("Cannot bind socket to port range: [%1:%2].", minPort, maxPort);
}

void CSocketIP::Listen() {
    if (listen(socket_, SOMAXCONN) == SOCKET_ERROR)
        throw exc::win_sys_exc_t("Cannot listen socket in CSocketIP::Listen",
                                 static_cast<std::uint32_t>(WSAGetLastError()));
}

boost::shared_ptr<CSocketIP> CSocketIP::Accept() {
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET accepted = accept(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    if (accepted == INVALID_SOCKET) {
        // The exception is built first because it captures the error code before the event call
        // can change it.
        const exc::win_sys_exc_t e("Cannot accept socket", static_cast<std::uint32_t>(WSAGetLastError()));
        NetPerfEvent(nullptr, 5391, {Sock(socket_), Text(e.what())});
        throw e;
    }
    std::string peer;
    try {
        peer = io::net::GetAddressText(reinterpret_cast<const sockaddr*>(&address));
    } catch (...) {
        // No object owns the accepted handle yet, so it must be closed here or it would leak.
        closesocket(accepted);
        throw;
    }
    NetPerfEvent(nullptr, 5390, {Sock(socket_), Sock(accepted), Text("remote: " + peer)});
    auto connection = boost::make_shared<CSocketIP>(accepted, true, peer, waits_);
    // TLS takes precedence, and a key set counts only without a PEM set. The TLS factory returns
    // with the handshake done, so Accept lasts until then. If enabling throws, dropping the
    // connection closes its socket.
    if (pemSet_)
        connection->EnableTls(pemSet_);
    else if (keySet_)
        connection->EnableEncryption(keySet_);
    return connection;
}

// Returns 0 on time-out, SOCKET_ERROR on failure and a positive count otherwise. A positive count
// may also stand for a hang-up or a socket error, which the recv or send that follows reports.
int CSocketIP::WaitReady(bool write) {
    WSAPOLLFD item{socket_, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
    // The product is formed in 64 bits and capped: 3000000 seconds give 3000000000 ms, which is
    // cut to 2147483647. Zero or a negative time-out becomes -1, a wait without limit.
    const INT limit = timeout_ > 0 ? static_cast<INT>(std::min<std::uint64_t>(
                                         static_cast<std::uint64_t>(timeout_) * waits_->secondMs, INT_MAX))
                                   : -1;
    int r;
    // An interrupted poll starts over with the full limit, not with the time left.
    do {
        r = WSAPoll(&item, 1, limit);
    } while (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return r;
}

// Fills the whole buffer or throws. When it throws midway, the bytes already received are gone
// from the socket and their count is not reported, so the caller cannot resume the transfer. The
// time-out restarts for each wait, so a slow peer can stretch the call well beyond it.
std::int64_t CSocketIP::Read(void* buffer, std::uint64_t size) {
    if (!connected_) throw exc::CKorvoInternalError("Trying to receive over not connected socket.");
    if (size == 0) return 0;
    auto* at = static_cast<char*>(buffer);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const int ready = WaitReady(false);
        if (ready == 0)
            throw exc::socket_timeout_exc_t("Socket recv operation timed out (%1 sec).", std::to_string(timeout_));
        if (ready == SOCKET_ERROR) CheckResult(ready, WSAGetLastError(), "Select error in  CSocketIP::Read.");
        std::int64_t done = 0;
        // On a non-blocking socket the receive can still find nothing after the poll. The pause
        // keeps this loop from spinning; then the poll decides again.
        if (!NonBlockingRead(at, remaining, done)) {
            waits_->wait(nullptr, waits_->readPauseMs);
            continue;
        }
        // Checked before the pointer moves: a negative or too large count would carry it outside
        // the buffer and wrap the unsigned remainder.
        if (done < 0 || static_cast<std::uint64_t>(done) > remaining)
            throw exc::CKorvoInternalError(util::FormatKeepError(
                "The read ({}) cannot be greater than the size of the remaining buffer ({}).", done, remaining));
        // A read of 10 bytes that arrives as 4 and 6 takes two rounds, with remaining going from
        // 10 to 6 to 0.
        at += done;
        remaining -= static_cast<std::uint64_t>(done);
    }
    return static_cast<std::int64_t>(size);
}

std::int64_t CSocketIP::Write(const void* data, std::uint64_t size) {
    if (!connected_) throw exc::runtime_exc_t("Trying to send over not connected socket.");
    const auto* at = static_cast<const char*>(data);
    std::uint64_t remaining = size;
    for (;;) {
        const int ready = WaitReady(true);
        // This is a plain runtime_exc_t, unlike the time-out of Read, so a handler for
        // socket_timeout_exc_t does not catch it.
        if (ready == 0) throw exc::runtime_exc_t("Timed out in socket send operation.");
        if (ready == SOCKET_ERROR) CheckResult(ready, WSAGetLastError(), "Select error in  CSocketIP::Write.");
        auto& group = workload::GetCounterGroups()[workload::kSocketSend];
        group.Start();
        NetPerfEvent(&perf_, 5379, {Sock(socket_), I64(static_cast<std::int64_t>(remaining)), I32(0)});
        const int sent = send(socket_, at, Chunk(remaining), 0);
        // The code is saved before the event and counter calls, which may change the last error.
        // The counter group is stopped before the throw, so Start and Stop stay paired on failure
        // too.
        const int error = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
        NetPerfEvent(&perf_, 5380, {Sock(socket_), I64(sent), I32(error)});
        group.Stop(sent == SOCKET_ERROR ? 0 : sent);
        if (sent == SOCKET_ERROR)
            throw exc::win_sys_exc_t("Error in %1", kBlockingWriteSignature, static_cast<std::uint32_t>(error));
        // A size of 0 also ends here: one empty send is made, 0 >= 0 holds and 0 is returned.
        if (static_cast<std::uint64_t>(sent) >= remaining) return static_cast<std::int64_t>(size);
        at += sent;
        remaining -= static_cast<std::uint64_t>(sent);
    }
}

// Makes one receive, which returns at once only if Ioctl or EventSelect has made the socket
// non-blocking. The count in done is set only when the result is true.
bool CSocketIP::NonBlockingRead(void* buffer, std::uint64_t size, std::int64_t& done) {
    auto& group = workload::GetCounterGroups()[workload::kSocketReceive];
    group.Start();
    NetPerfEvent(&perf_, 5377, {Sock(socket_), I64(static_cast<std::int64_t>(size)), I32(0)});
    const int r = recv(socket_, static_cast<char*>(buffer), Chunk(size), 0);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(&perf_, 5378, {Sock(socket_), I32(r), I32(error)});
    group.Stop(r > 0 ? r : 0);
    if (r > 0) {
        done = r;
        return true;
    }
    if (r == SOCKET_ERROR && error == WSAEWOULDBLOCK) return false;
    // A receive of 0 bytes is taken as the peer's orderly close, so callers must not pass a size
    // of 0. Both this and an aborted connection become the exception that callers catch by type.
    if (r == 0 || error == WSAECONNABORTED) throw exc::CCloseTCPConnection();
    NetPerfEvent(&perf_, 5385, {Sock(socket_), I32(error), Text(kReadSignature)});
    throw exc::win_sys_exc_t("Error in %1", kReadSignature, static_cast<std::uint32_t>(error));
}

bool CSocketIP::NonBlockingWrite(const void* data, std::uint64_t size, std::int64_t& done) {
    auto& group = workload::GetCounterGroups()[workload::kSocketSend];
    group.Start();
    NetPerfEvent(&perf_, 5379, {Sock(socket_), I64(static_cast<std::int64_t>(size)), I32(0)});
    const int r = send(socket_, static_cast<const char*>(data), Chunk(size), 0);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(&perf_, 5380, {Sock(socket_), I64(r), I32(error)});
    group.Stop(r > 0 ? r : 0);
    // Unlike a receive, a send of 0 bytes is no sign of a close. The count may be below size, and
    // sending the rest is up to the caller.
    if (r != SOCKET_ERROR) {
        done = r;
        return true;
    }
    if (error == WSAEWOULDBLOCK) return false;
    if (error == WSAECONNABORTED) throw exc::CCloseTCPConnection();
    NetPerfEvent(&perf_, 5385, {Sock(socket_), I32(error), Text(kWriteSignature)});
    throw exc::win_sys_exc_t("Error in %1", kWriteSignature, static_cast<std::uint32_t>(error));
}

void CSocketIP::Ioctl(std::uint32_t& argument) {
    // Winsock wants a u_long, so the value goes through a local copy; on failure the caller's
    // argument stays unchanged.
    u_long value = argument;
    NetPerfEvent(nullptr, 5386, {Sock(socket_), I32(static_cast<std::int32_t>(FIONBIO))});
    const int r = ioctlsocket(socket_, FIONBIO, &value);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(nullptr, 5387, {Sock(socket_), I32(r), I32(error)});
    if (r == SOCKET_ERROR)
        throw exc::win_sys_exc_t("ioctlsocket error in CSocketIP::Ioctl", static_cast<std::uint32_t>(error));
    argument = static_cast<std::uint32_t>(value);
}

void CSocketIP::EventSelect(HANDLE event, std::int32_t networkEvents) {
    // Besides registering the event, this call switches the socket to non-blocking mode, so later
    // receives and sends may report that they would block.
    const int r = WSAEventSelect(socket_, event, networkEvents);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(nullptr, 5393, {I64(reinterpret_cast<std::int64_t>(event)), I32(networkEvents)});
    if (r == SOCKET_ERROR) throw exc::win_sys_exc_t("WSAEventSelect error.", static_cast<std::uint32_t>(error));
}

void CSocketIP::EnableEncryption(const crypto::CKeySetPtr& keySet) {
    try {
        // The checks stand inside the try so that their errors also get the line naming the key
        // set.
        if (!keySet) throw exc::runtime_exc_t("Cannot enable encryption: keyset is not specified.");
        if (keySet_)
            throw exc::runtime_exc_t("Connection is already encrypted. Current connection keyset: '%1'.",
                                     keySet_->ToString());
        const auto factory = Factory();
        if (!factory.keySet) throw exc::runtime_exc_t("Key-set traffic encryption is not available.");
        crypter_ = factory.keySet(*this, keySet);
        // Stored only once the crypter exists. A failed attempt thus leaves the connection
        // unmarked, and encryption can be enabled again.
        keySet_ = keySet;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("CSocketIP: failed to enable encryption. Connection keyset: '%1'.",
                                  keySet ? keySet->ToString() : std::string("<null>"), e);
    }
}

void CSocketIP::EnableTls(const io::pem_set_ptr& pemSet) {
    const auto factory = Factory();
    if (pemSet_) {
        const std::string id = factory.tlsId ? factory.tlsId(pemSet_) : std::string();
        throw exc::runtime_exc_t("Connection is already encrypted with TLS. Current connection id: '%1'.", id);
    }
    // The handshake runs through this socket's own reads and writes, so the limit is lifted for it
    // and put back on success and in the handler.
    const std::int32_t saved = timeout_;
    timeout_ = 0;
    try {
        if (!factory.tls) throw exc::runtime_exc_t("TLS traffic encryption is not available.");
        crypter_ = factory.tls(*this, pemSet);
        pemSet_ = pemSet;
        timeout_ = saved;
    } catch (const std::exception& e) {
        timeout_ = saved;
        exc::rethrow_with_trace("Failed to initiate Server TLS encryption", e);
    }
}

void CSocketIP::CheckResult(std::int32_t result, std::int32_t errorCode, const std::string& message) {
    if (result != SOCKET_ERROR) return;
    NetPerfEvent(nullptr, 5392, {Sock(socket_), I32(errorCode)});
    throw exc::win_sys_exc_t(message, static_cast<std::uint32_t>(errorCode));
}

void CSocketIP::Close() noexcept {
    // Makes repeated calls harmless, including the destructor's call after an explicit Close or a
    // Detach.
    if (socket_ == INVALID_SOCKET) return;
    // A listener has no connection to shut down, and SetGracefulClose(false) skips the step for a
    // connected socket.
    if (connected_ && graceful_) {
        NetPerfEvent(nullptr, 5388, {Sock(socket_)});
        shutdown(socket_, SD_BOTH);
        NetPerfEvent(nullptr, 5389, {Sock(socket_)});
    }
    NetPerfEvent(&perf_, 5383, {Sock(socket_)});
    closesocket(socket_);
    NetPerfEvent(&perf_, 5384, {Sock(socket_)});
    socket_ = INVALID_SOCKET;
}

// The caller must close the returned handle, which is INVALID_SOCKET if the socket was closed
// before. Clearing connected_ makes later Read and Write calls throw.
SOCKET CSocketIP::Detach() noexcept {
    const SOCKET s = socket_;
    socket_ = INVALID_SOCKET;
    connected_ = false;
    peer_ = "n/a";
    return s;
}

std::size_t CSocketIPDev::Read(void* buffer, std::size_t size) {
    // This changes the socket itself: the limit set earlier is not restored, and later direct
    // reads and writes wait without limit as well.
    socket_->SetTimeout(0);
    const auto& crypter = socket_->GetCrypter();
    // The crypter takes plain sizes and moves the wire bytes through the socket below it, so both
    // paths are held to the same exact count.
    const std::int64_t r = crypter ? crypter->Read(buffer, size) : socket_->Read(buffer, size);
    if (r != static_cast<std::int64_t>(size)) throw exc::runtime_exc_t("CSosketIP::Recv has failed.");
    return size;
}

std::size_t CSocketIPDev::Write(const void* data, std::size_t size) {
    socket_->SetTimeout(0);
    const auto& crypter = socket_->GetCrypter();
    const std::int64_t r = crypter ? crypter->Write(data, size) : socket_->Write(data, size);
    if (r < 0 || r != static_cast<std::int64_t>(size)) throw exc::runtime_exc_t("CSosketIP::Send has failed.");
    return size;
}

}  // namespace api
