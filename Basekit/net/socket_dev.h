#pragma once
// The byte device of an accepted TCP connection: exact reads and writes, and
// failures whose trace events tell a broken network (1, 6) from a peer that
// closed the connection (5). And the wrapper that closes a connection
// gracefully: it lets the peer close first, then shuts the socket down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <winsock2.h>

#include "Basekit/io/devices/arrival_read_dev.h"
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/net_policy.h"

namespace io {

// The error of a receive that met the end of the stream.
const boost::system::error_category& socket_eof_category() noexcept;
// Winsock codes as errors.
const boost::system::error_category& winsock_category() noexcept;
boost::system::error_code socket_eof_error() noexcept;

// The socket of a device. Its handle is released when the last holder lets it
// go, so a thread still inside a call on it never meets a reused handle.
class socket_handle_t {
public:
    explicit socket_handle_t(SOCKET s) : socket_(s) {}
    ~socket_handle_t();
    socket_handle_t(const socket_handle_t&) = delete;
    socket_handle_t& operator=(const socket_handle_t&) = delete;

    SOCKET native() const noexcept { return socket_; }
    bool is_open() const noexcept { return open_.load(); }
    // Shuts the connection down (errors ignored) and marks the socket closed;
    // a blocked read or write on another thread ends with an error.
    void close() noexcept;

private:
    SOCKET socket_;
    // Read by threads inside a call while another closes.
    std::atomic<bool> open_{true};
};
using socket_handle_ptr = boost::shared_ptr<socket_handle_t>;

// Reads and writes wait for the socket as long as they need, also once
// ReadArrived has made it non-blocking.
class socket_dev_t : public io_dev_t, public closeable_dev_t, public arrival_read_dev_t {
public:
    // Takes the connected socket.
    explicit socket_dev_t(SOCKET handle);
    ~socket_dev_t() override;

    std::size_t Read(void* buffer, std::size_t size) override;
    std::size_t Write(const void* data, std::size_t size) override;
    void close() override;

    // The socket; "Cannot retrieve a reference to internal socket: socket has already been closed" when gone.
    socket_handle_ptr GetSocket();

    // The read: until `size` bytes arrived or an error. With `throwErrors` a
    // failure is thrown with its entries and events; otherwise it is left in
    // `error` and the count read so far is returned. `deadline` bounds the
    // waits for data (none when empty).
    std::size_t ReadSome(void* buffer, std::size_t size, bool throwErrors, boost::system::error_code& error,
                         std::chrono::steady_clock::time_point deadline = {});

    // One receive of what has arrived (the first call makes the socket
    // non-blocking); fails as Read does.
    std::size_t ReadArrived(void* buffer, std::size_t size) override;
    // Waits without limit, as Read does: a close of the device ends the wait.
    void WaitForArrival() override;

private:
    std::size_t Receive(void* buffer, std::size_t size, bool throwErrors, boost::system::error_code& error,
                        std::chrono::steady_clock::time_point deadline, bool arrivedOnly);
    socket_handle_ptr Handle();

    std::mutex lock_;
    socket_handle_ptr socket_;
    net::SNetPerfEventFlags perf_;
    std::atomic<bool> nonBlocking_{false};
};
using socket_dev_ptr = boost::shared_ptr<socket_dev_t>;

// Closes a connection gracefully: waits up to the limit for the peer to
// close first (data that arrives is dropped), then shuts the socket down.
class CShutdownableSocket : public io_dev_t, public closeable_dev_t {
public:
    explicit CShutdownableSocket(socket_dev_ptr inner,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
    ~CShutdownableSocket() override;

    std::size_t Read(void* buffer, std::size_t size) override;
    std::size_t Write(const void* data, std::size_t size) override;
    void close() override { Shutdown(); }
    void Shutdown();

private:
    socket_dev_ptr inner_;
    std::chrono::milliseconds limit_;
    bool open_ = true;
};

}  // namespace io
