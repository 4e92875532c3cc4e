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

}  // namespace korvo::test
