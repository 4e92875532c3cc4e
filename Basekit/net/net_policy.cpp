#include "Basekit/net/net_policy.h"

#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "Basekit/config/options.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace io::net {

CNetworkPolicyPtr GetNetworkPolicy() {
    static const CNetworkPolicyPtr policy = boost::make_shared<CNetworkPolicy>();
    return policy;
}

void LoadNetPerfEventFlags(SNetPerfEventFlags& out) {
    out.flags.fill(false);
    const auto& sets = perf::GetPerfConfig().enabled;
    if (sets.size() * 32 < 704) return;
    for (std::size_t k = 0; k < kNetPerfCount; ++k) out.flags[k] = sets[(5377 + k) / 256].test((5377 + k) % 256);
}

void NetPerfEvent(const SNetPerfEventFlags* flags, std::uint32_t category,
                  std::initializer_list<perf::CPerfEventArg> args) {
    if (!perf::IsPerfCategoryEnabled(category)) return;
    if (flags && !flags->Has(category)) return;
    std::vector<const perf::CPerfEventArgBase*> pointers;
    for (const auto& a : args) pointers.push_back(&a);
    switch (pointers.size()) {
        case 1: perf::LogPerfEvent(category, {pointers[0]}); break;
        case 2: perf::LogPerfEvent(category, {pointers[0], pointers[1]}); break;
        case 3: perf::LogPerfEvent(category, {pointers[0], pointers[1], pointers[2]}); break;
        default: perf::LogPerfEvent(category, {}); break;
    }
}

namespace {
perf::CPerfEventArg Sock(SOCKET s) { return perf::CPerfEventArg(static_cast<std::int64_t>(s)); }
perf::CPerfEventArg Int(std::int32_t v) { return perf::CPerfEventArg(v); }
}  // namespace

void SetTcpKeepAlive(SOCKET s) {
    tcp_keepalive values{1, 15000, 2000};
    DWORD returned = 0;
    NetPerfEvent(nullptr, 5386, {Sock(s), Int(static_cast<std::int32_t>(SIO_KEEPALIVE_VALS))});
    const int r = WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(nullptr, 5387, {Sock(s), Int(r), Int(error)});
    if (r == SOCKET_ERROR)
        throw exc::runtime_exc_t("Unable to update socket keep-alive settings. Error code: [%1].", error);
}

void EnableLoopbackFastPath(SOCKET s) { EnableLoopbackFastPath(s, config::GetOptions().LoopbackFastPath); }

void EnableLoopbackFastPath(SOCKET s, bool enabled) {
    auto& log = logging::default_section();
    if (!enabled) {
        log.info("SIO_LOOPBACK_FAST_PATH is disabled in configuration");
        return;
    }
    BYTE on = 1;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_LOOPBACK_FAST_PATH, &on, 1, nullptr, 0, &returned, nullptr, nullptr) != SOCKET_ERROR) {
        log.info("SIO_LOOPBACK_FAST_PATH socket ioctl was set");
        return;
    }
    const int error = WSAGetLastError();
    if (error == WSAEOPNOTSUPP) {
        log.info("SIO_LOOPBACK_FAST_PATH is not supported by either transport provider or platform");
        return;
    }
    throw exc::runtime_exc_t("Unable to set SIO_LOOPBACK_FAST_PATH socket control. Error code: [%1].", error);
}

void TryEnableLoopbackFastPath(SOCKET s) noexcept {
    try {
        EnableLoopbackFastPath(s);
    } catch (const std::exception&) {
    }
}

void SetLowPriorityHint(SOCKET s) {
    DWORD hint = IoPriorityHintVeryLow;
    DWORD returned = 0;
    NetPerfEvent(nullptr, 5386, {Sock(s), Int(static_cast<std::int32_t>(SIO_PRIORITY_HINT))});
    const int r = WSAIoctl(s, SIO_PRIORITY_HINT, &hint, sizeof hint, nullptr, 0, &returned, nullptr, nullptr);
    const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    NetPerfEvent(nullptr, 5387, {Sock(s), Int(r), Int(error)});
    if (r == SOCKET_ERROR)
        throw exc::runtime_exc_t("Unable to set SIO_PRIORITY_HINT socket control. Error code: [%1].", error);
}

void TrySetLowPriorityHint(SOCKET s) noexcept {
    try {
        SetLowPriorityHint(s);
    } catch (const std::exception& e) {
        logging::default_section().warning(e);
    }
}

void SetTcpNoDelay(SOCKET s) noexcept {
    const int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
        const exc::win_sys_exc_t e("setsockopt failed to set TCP_NODELAY.",
                                   static_cast<std::uint32_t>(WSAGetLastError()));
        logging::default_section().warning(e);
    }
}

std::int32_t GetSocketAddressFamily(SOCKET s) {
    WSAPROTOCOL_INFOA info;
    std::memset(&info, 0, sizeof info);
    int length = sizeof info;
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info), &length) == SOCKET_ERROR)
        throw exc::win_sys_exc_t("getsockopt failed on trying to detect address family for socket",
                                 static_cast<std::uint32_t>(WSAGetLastError()));
    return info.iAddressFamily;
}

std::string GetIpAddressText(const sockaddr* address) {
    char buffer[65] = {};
    const char* text = nullptr;
    if (address->sa_family == AF_INET)
        text = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer, 22);
    else if (address->sa_family == AF_INET6)
        text = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer, 65);
    else
        throw exc::runtime_exc_t("Unknown address family: '%1'", static_cast<int>(address->sa_family));
    if (!text)
        throw exc::win_sys_exc_t("Cannot get string representation of IP address",
                                 static_cast<std::uint32_t>(WSAGetLastError()));
    return text;
}

std::string GetAddressText(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return util::FormatKeepError("%1:%2", GetIpAddressText(address),
                                     ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
    if (address->sa_family == AF_INET6)
        return util::FormatKeepError("[%1]:%2", GetIpAddressText(address),
                                     ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port));
    return util::FormatKeepError("Unknown address family: '%1'", static_cast<int>(address->sa_family));
}

}  // namespace io::net
