#pragma once
// Helpers of the socket tests: free loopback ports, a peer process over real
// TCP, and a recorder of performance events.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <winsock2.h>

#include "Basekit/perf/perf_log.h"

namespace net_testing {

// A port that was free a moment ago.
inline std::uint16_t FreePort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    closesocket(s);
    return ntohs(a.sin_port);
}

inline SOCKET ConnectLoopback(std::uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Events recorded while the object lives; the configuration is emptied afterwards.
class PerfRecorder : public perf::IPerfWriter {
public:
    std::vector<std::uint32_t> codes;
    void Append(std::uint32_t code, std::uint32_t, const std::uint8_t*) override { codes.push_back(code); }
    void Flush() override {}
};

class ScopedPerfCapture {
public:
    explicit ScopedPerfCapture(std::initializer_list<std::uint32_t> enabled)
        : recorder_(boost::make_shared<PerfRecorder>()) {
        auto& config = perf::GetPerfConfig();
        for (auto code : enabled) config.Enable(code);
        config.writer = recorder_;
    }
    ~ScopedPerfCapture() {
        auto& config = perf::GetPerfConfig();
        config.writer.reset();
        config.enabled.clear();
    }
    const std::vector<std::uint32_t>& codes() const { return recorder_->codes; }

private:
    boost::shared_ptr<PerfRecorder> recorder_;
};

}  // namespace net_testing
