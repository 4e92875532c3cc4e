/*
 * Loops recv and send over a connected socket until the requested bytes have moved, and turns
 * failures into exceptions that carry trace events. The reads funnel into Receive, whose arguments
 * choose the deadline, the way errors are reported and whether one receive is enough; Write has
 * its own loop of similar shape. Each transfer copies the shared socket pointer under the lock and
 * then works without the lock, so a close on another thread can get in and wake it.
 * CShutdownableSocket sits on top and reads until the end of the stream or a time limit before it
 * closes.
 */
#include "Basekit/net/socket_dev.h"

#include <algorithm>
#include <climits>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/threads/workload.h"

namespace io {
namespace {

using net::NetPerfEvent;

// Caps each recv and send, which also keeps the cast from size_t to int in range. A request for
// 200000 bytes takes at least four calls: three of up to 65536 and one for the remaining 3392.
constexpr std::size_t kMaxTransfer = 65536;
constexpr int kEof = 2;

// A category of its own keeps the end of the stream apart from a Winsock or Windows error with the
// same number.
class eof_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "socket.misc"; }
    std::string message(int value) const override { return value == kEof ? "End of file" : "Socket error"; }
};

class winsock_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }
    std::string message(int value) const override {
        return exc::get_win32_error_text(static_cast<std::uint32_t>(value));
    }
};

perf::CPerfEventArg Sock(SOCKET s) { return perf::CPerfEventArg(static_cast<std::int64_t>(s)); }
perf::CPerfEventArg I32(std::int32_t v) { return perf::CPerfEventArg(v); }
perf::CPerfEventArg I64(std::int64_t v) { return perf::CPerfEventArg(v); }

// Whether the socket became ready for `events` (or ended, or failed: the
// next call tells) before the deadline; none waits as long as it takes.
bool WaitUntil(socket_handle_t& s, SHORT events, std::chrono::steady_clock::time_point deadline) {
    // A negative timeout makes WSAPoll wait without limit; that is the case of an empty deadline.
    INT wait = -1;
    if (deadline != std::chrono::steady_clock::time_point{}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // The lower bound matters: a deadline already passed gives a negative count, which WSAPoll
        // would take as an endless wait. The cast drops fractions, so 0.9 ms left becomes 0 and
        // only polls.
        wait = static_cast<INT>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    WSAPOLLFD item{s.native(), events, 0};
    // Only 0 means the time ran out. The -1 of a failed poll counts as ready, so the following
    // recv or send reports the error.
    return WSAPoll(&item, 1, wait) != 0;
}

bool IsEof(const boost::system::error_code& e) { return e.value() == kEof && e.category() == socket_eof_category(); }

// Events 1 and 6, and 5 for a closed peer, then the failure's entry.
[[noreturn]] void Fail(const std::exception& e, bool eof, const std::string& message) {
    exc::trace_data_t events;
    events.add_event(exc::trace_event_socket_error);
    events.add_event(exc::trace_event_io_error);
    if (eof) events.add_event(exc::trace_event_closed_by_peer);
    // For a closed peer the fixed text replaces the caller's message, so the requested size does
    // not appear in that entry.
    exc::rethrow_with_message_and_properties(eof ? std::string("Connection closed by client.") : message, e, events);
}

}  // namespace

const boost::system::error_category& socket_eof_category() noexcept {
    // Boost compares categories like this one by address, so a single instance must serve every
    // error code; otherwise IsEof would not match.
    static const eof_category_t category;
    return category;
}

const boost::system::error_category& winsock_category() noexcept {
    static const winsock_category_t category;
    return category;
}

boost::system::error_code socket_eof_error() noexcept { return {kEof, socket_eof_category()}; }

socket_handle_t::~socket_handle_t() {
    // The handle is released here and not in close(), which only shuts the connection down.
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

void socket_handle_t::close() noexcept {
    // The exchange lets just the first of several closers through. The flag falls before the
    // shutdown, so a thread woken by it already finds is_open() false when it handles its error.
    if (!open_.exchange(false)) return;
    shutdown(socket_, SD_BOTH);
}

socket_dev_t::socket_dev_t(SOCKET handle) {
    net::LoadNetPerfEventFlags(perf_);
    socket_ = boost::make_shared<socket_handle_t>(handle);
}

// Shuts the connection down even if others still hold the socket object; the handle itself lives
// until they let go. An already closed socket is passed over without an event, unlike in close().
socket_dev_t::~socket_dev_t() {
    socket_handle_ptr s;
    {
        std::lock_guard<std::mutex> g(lock_);
        s = socket_;
    }
    if (s && s->is_open()) {
        NetPerfEvent(&perf_, 5388, {Sock(s->native())});
        NetPerfEvent(&perf_, 5389, {Sock(s->native())});
        NetPerfEvent(&perf_, 5383, {Sock(s->native())});
        s->close();
        NetPerfEvent(&perf_, 5384, {Sock(s->native())});
    }
}

socket_handle_ptr socket_dev_t::GetSocket() {
    std::lock_guard<std::mutex> g(lock_);
    // A closed device still has its socket object, since close() does not reset socket_, so this
    // check passes after a close.
    if (!socket_)
        throw exc::runtime_exc_t("Cannot retrieve a reference to internal socket: socket has already been closed");
    return socket_;
}

// Returns null instead of throwing, so callers test the result. The copy keeps the handle valid
// through a blocking call without holding the lock, which close() also needs.
socket_handle_ptr socket_dev_t::Handle() {
    std::lock_guard<std::mutex> g(lock_);
    return socket_;
}

std::size_t socket_dev_t::ReadSome(void* buffer, std::size_t size, bool throwErrors, boost::system::error_code& error,
                                   std::chrono::steady_clock::time_point deadline) {
    return Receive(buffer, size, throwErrors, error, deadline, false);
}

std::size_t socket_dev_t::ReadArrived(void* buffer, std::size_t size) {
    // Relaxed order is enough because the flag guards no other data; two threads racing here would
    // only set the same mode twice. If the switch fails the flag stays false and the next call
    // tries again.
    if (!nonBlocking_.load(std::memory_order_relaxed)) {
        // Once for the device's life; an error shows in the receive.
        if (socket_handle_ptr s = Handle()) {
            u_long on = 1;
            if (ioctlsocket(s->native(), FIONBIO, &on) == 0) nonBlocking_.store(true, std::memory_order_relaxed);
        }
    }
    boost::system::error_code error;
    return Receive(buffer, size, true, error, {}, true);
}

void socket_dev_t::WaitForArrival() {
    const socket_handle_ptr s = Handle();
    // Returns at once for a missing or closed socket. The outcome of the wait is dropped, as the
    // next read finds out what happened.
    if (s && s->is_open()) WaitUntil(*s, POLLRDNORM, {});
}

// Without arrivedOnly it loops until size bytes are in or an error stops it. With arrivedOnly it
// stops after one successful receive, and a result of 0 means nothing has arrived yet; a peer that
// closed is an error instead.
std::size_t socket_dev_t::Receive(void* buffer, std::size_t size, bool throwErrors, boost::system::error_code& error,
                                  std::chrono::steady_clock::time_point deadline, bool arrivedOnly) {
    const socket_handle_ptr s = Handle();
    auto& group = workload::GetCounterGroups()[workload::kSocketReceive];
    std::size_t got = 0;
    try {
        if (!s) throw exc::runtime_exc_t("Socket has already been closed.");
        group.Start();
        NetPerfEvent(&perf_, 5377, {Sock(s->native()), I64(static_cast<std::int64_t>(size)), I32(WSAGetLastError())});
        error.clear();
        auto* at = static_cast<char*>(buffer);
        while (got < size) {
            // Tested on each pass, because another thread may close the socket between two
            // receives.
            if (!s->is_open()) {
                error = {WSAENOTSOCK, winsock_category()};
                break;
            }
            // A blocking recv knows nothing of the deadline, so the wait has to come first.
            // Without a deadline the poll is skipped and recv does the waiting.
            if (deadline != std::chrono::steady_clock::time_point{} && !WaitUntil(*s, POLLRDNORM, deadline)) {
                error = {WSAETIMEDOUT, winsock_category()};
                break;
            }
            const int n = recv(s->native(), at + got, static_cast<int>(std::min(size - got, kMaxTransfer)), 0);
            // Zero means the peer ended its side. The loop never asks for 0 bytes, so this cannot
            // be confused with an empty request.
            if (n == 0) {
                error = socket_eof_error();
                break;
            }
            if (n == SOCKET_ERROR) {
                const int e = WSAGetLastError();
                if (e == WSAEINTR) continue;
                // Nothing has arrived: leave with 0 bytes and error still clear, so nothing is
                // thrown.
                if (e == WSAEWOULDBLOCK && arrivedOnly) break;
                if (e == WSAEWOULDBLOCK && WaitUntil(*s, POLLRDNORM, deadline)) continue;
                // WSAEWOULDBLOCK gets this far only when the wait above ran out, so it is reported
                // as a timeout.
                error = {e == WSAEWOULDBLOCK ? WSAETIMEDOUT : e, winsock_category()};
                break;
            }
            got += static_cast<std::size_t>(n);
            if (arrivedOnly) break;
        }
        // Throwing loses the partial count: if 10 of 16 bytes came before the peer closed, the
        // caller gets the exception and not the 10. Callers that pass false get both the count and
        // the error.
        if (throwErrors && error) throw boost::system::system_error(error, "read");
        NetPerfEvent(&perf_, 5378, {Sock(s->native()), I64(static_cast<std::int64_t>(got)), I32(WSAGetLastError())});
        group.Stop(static_cast<std::int64_t>(got));
        return got;
    } catch (const boost::system::system_error& e) {
        const int code = e.code().value();
        NetPerfEvent(&perf_, 5385,
                     {Sock(s ? s->native() : INVALID_SOCKET), I32(code), perf::CPerfEventArg(std::string(e.what()))});
        if (s && !s->is_open()) logging::net_section().warning("Socket is closed.");
        group.Stop(static_cast<std::int64_t>(got));
        Fail(e, IsEof(e.code()),
             util::FormatKeepError("Cannot read data from the socket. Requested data size: [%1].", size));
    } catch (const std::exception& e) {
        NetPerfEvent(&perf_, 5385,
                     {Sock(s ? s->native() : INVALID_SOCKET), I32(0), perf::CPerfEventArg(std::string(e.what()))});
        group.Stop(static_cast<std::int64_t>(got));
        Fail(e, false, util::FormatKeepError("Cannot read data from the socket. Requested data size: [%1].", size));
    }
}

std::size_t socket_dev_t::Read(void* buffer, std::size_t size) {
    boost::system::error_code error;
    // ReadSome throws on a short read here, so reaching the end means that exactly size bytes
    // arrived.
    return ReadSome(buffer, size, true, error), size;
}

std::size_t socket_dev_t::Write(const void* data, std::size_t size) {
    const socket_handle_ptr s = Handle();
    auto& group = workload::GetCounterGroups()[workload::kSocketSend];
    std::size_t sent = 0;
    try {
        if (!s) throw exc::runtime_exc_t("Socket has already been closed.");
        group.Start();
        NetPerfEvent(&perf_, 5379, {Sock(s->native()), I64(static_cast<std::int64_t>(size)), I32(WSAGetLastError())});
        const auto* at = static_cast<const char*>(data);
        while (sent < size) {
            if (!s->is_open())
                throw boost::system::system_error(boost::system::error_code(WSAENOTSOCK, winsock_category()), "write");
            const int n = send(s->native(), at + sent, static_cast<int>(std::min(size - sent, kMaxTransfer)), 0);
            if (n == SOCKET_ERROR) {
                const int e = WSAGetLastError();
                // A full send buffer shows up as WSAEWOULDBLOCK once ReadArrived has made the
                // socket non-blocking. Nothing was taken by the failed call, so after the wait the
                // same offset is sent again.
                if (e == WSAEINTR || (e == WSAEWOULDBLOCK && WaitUntil(*s, POLLWRNORM, {}))) continue;
                throw boost::system::system_error(boost::system::error_code(e, winsock_category()), "write");
            }
            sent += static_cast<std::size_t>(n);
        }
        NetPerfEvent(&perf_, 5380, {Sock(s->native()), I64(static_cast<std::int64_t>(sent)), I32(WSAGetLastError())});
        group.Stop(static_cast<std::int64_t>(sent));
        return size;
    } catch (const boost::system::system_error& e) {
        NetPerfEvent(&perf_, 5385,
                     {Sock(s ? s->native() : INVALID_SOCKET), I32(e.code().value()),
                      perf::CPerfEventArg(std::string(e.what()))});
        if (s && !s->is_open()) logging::net_section().warning("Socket is closed.");
        group.Stop(static_cast<std::int64_t>(sent));
        Fail(e, IsEof(e.code()), util::FormatKeepError("Cannot write data to the socket. Data size: [%1].", size));
    } catch (const std::exception& e) {
        NetPerfEvent(&perf_, 5385,
                     {Sock(s ? s->native() : INVALID_SOCKET), I32(0), perf::CPerfEventArg(std::string(e.what()))});
        group.Stop(static_cast<std::int64_t>(sent));
        Fail(e, false, util::FormatKeepError("Cannot write data to the socket. Data size: [%1].", size));
    }
}

void socket_dev_t::close() {
    logging::net_section().info("Closing socket device.");
    socket_handle_ptr s;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only the copy is made under the lock; logging and shutdown run outside it.
        s = socket_;
    }
    if (!s) return;
    if (s->is_open()) {
        NetPerfEvent(&perf_, 5388, {Sock(s->native())});
        NetPerfEvent(&perf_, 5389, {Sock(s->native())});
        NetPerfEvent(&perf_, 5383, {Sock(s->native())});
        s->close();
        NetPerfEvent(&perf_, 5384, {Sock(s->native())});
    } else {
        // A repeated close does nothing to the socket but records 5382 in place of the closing
        // events.
        NetPerfEvent(&perf_, 5382, {Sock(s->native())});
    }
}

CShutdownableSocket::CShutdownableSocket(socket_dev_ptr inner, std::chrono::milliseconds limit)
    : inner_(std::move(inner)), limit_(limit) {}

CShutdownableSocket::~CShutdownableSocket() {
    auto& log = logging::default_section();
    try {
        // Shutdown can still throw, for example from GetSocket, and an exception leaving a
        // destructor would end the process.
        Shutdown();
    } catch (const std::exception& e) {
        log.error("Failed to shutdown socket", e);
    } catch (...) {
        log.error("Unknown error during socket shutdown");
    }
    inner_.reset();
}

std::size_t CShutdownableSocket::Read(void* buffer, std::size_t size) {
    if (!open_) throw exc::runtime_exc_t("Socket has already been shut down.");
    return inner_->Read(buffer, size);
}

std::size_t CShutdownableSocket::Write(const void* data, std::size_t size) {
    if (!open_) throw exc::runtime_exc_t("Socket has already been shut down.");
    return inner_->Write(data, size);
}

void CShutdownableSocket::Shutdown() {
    // Makes a second call harmless, such as the destructor's after an explicit close().
    if (!open_) return;
    const auto start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            // The wait below ends one millisecond past the limit, so a timeout normally brings the
            // loop back here with the limit exceeded. With a limit of 100 ms the wait runs to 101
            // ms and this test then throws.
            if (std::chrono::steady_clock::now() - start > limit_)
                throw exc::runtime_exc_t("Waiting for the connection closure timed out.");
            // Received bytes land here and are overwritten on the next pass; they are read only to
            // reach the end of the stream behind them.
            std::uint32_t scratch = 0;
            boost::system::error_code error;
            // The wait for data ends at the limit, so a silent peer cannot hold the close.
            inner_->ReadSome(&scratch, sizeof scratch, false, error, start + limit_ + std::chrono::milliseconds(1));
            if (IsEof(error)) break;
            // A timeout is not thrown here, so that the check at the top of the loop reports it
            // with its own message.
            if (error && error.value() != WSAETIMEDOUT) throw boost::system::system_error(error, "read");
        }
    } catch (const std::exception& e) {
        // The failure is logged and goes no further, so the socket is shut down below even when
        // the peer never closed.
        logging::default_section().error("Exception during wait for socket shutdown", e);
    }
    shutdown(inner_->GetSocket()->native(), SD_BOTH);
    open_ = false;
    // The device still counts as open at this point unless someone closed it directly, so this
    // records its normal closing events and marks it closed for other holders.
    inner_->close();
}

}  // namespace io
