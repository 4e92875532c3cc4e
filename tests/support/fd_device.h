#pragma once
// A byte device over a connected socket descriptor, for tests and benchmarks
// that play both ends of a connection; the descriptor closes with the object.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "Basekit/io/devices/io_dev.h"

namespace korvo::test {

class FdDevice : public io::io_dev_t {
public:
    explicit FdDevice(int fd) : fd_(fd) {}
    ~FdDevice() override { ::close(fd_); }
    FdDevice(const FdDevice&) = delete;
    FdDevice& operator=(const FdDevice&) = delete;

    std::size_t Read(void* buffer, std::size_t n) override {
        ++reads;
        const ssize_t got = ::recv(fd_, buffer, n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        const ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
        return put > 0 ? static_cast<std::size_t>(put) : 0;
    }

    // How many reads the device was asked for.
    std::atomic<int> reads{0};

private:
    int fd_;
};

// A device over a connected socket that reads whole counts, as the server's
// socket device does: fewer bytes only when the peer closed or the socket
// failed. It counts the bytes it read; close shuts both directions down.
class WholeFdDevice : public io::io_dev_t, public io::closeable_dev_t {
public:
    explicit WholeFdDevice(int fd) : fd_(fd) {}
    ~WholeFdDevice() override { ::close(fd_); }
    WholeFdDevice(const WholeFdDevice&) = delete;
    WholeFdDevice& operator=(const WholeFdDevice&) = delete;

    std::size_t Read(void* buffer, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd_, static_cast<char*>(buffer) + done, n - done, 0);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        consumed += done;
        return done;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        const ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
        return put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    void close() override { ::shutdown(fd_, SHUT_RDWR); }

    // How many bytes the device read.
    std::atomic<std::size_t> consumed{0};

private:
    int fd_;
};

}  // namespace korvo::test
