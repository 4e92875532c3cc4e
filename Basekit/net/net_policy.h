#pragma once
// What every socket of the transport consults or applies besides the socket
// itself: the process's network policy, the snapshot of the enabled network
// performance events, the socket tuning calls and the address texts.
#include <array>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/perf/perf_log.h"

#include <winsock2.h>

namespace io::net {

// The process-wide switches of new sockets; all off, and nothing changes them.
class CNetworkPolicy {
public:
    // Fail instead of falling back to IPv4 when the preferred family is not supported.
    bool noFamilyFallback = false;
    bool ipv4Only = false;
    // Give every new socket the very low priority hint.
    bool lowPriorityHint = false;
};
using CNetworkPolicyPtr = boost::shared_ptr<CNetworkPolicy>;

// A new shared reference to the process's policy, made on first use.
CNetworkPolicyPtr GetNetworkPolicy();

// The first network performance-event category; flag k is category 5377 + k.
constexpr std::uint32_t kNetPerfFirst = 5377;
constexpr std::size_t kNetPerfCount = 29;

// Which network performance events the owning object records.
struct SNetPerfEventFlags {
    std::array<bool, kNetPerfCount> flags{};
    bool Has(std::uint32_t category) const {
        return category >= kNetPerfFirst && category < kNetPerfFirst + kNetPerfCount && flags[category - kNetPerfFirst];
    }
};

// Flag k is bit k + 1 of the 32-bit word at byte 672 of the configuration's
// category bit set; every flag is false when the set is shorter than 704 bytes.
void LoadNetPerfEventFlags(SNetPerfEventFlags& out);

// Records a network event when its category is enabled now and, for a flagged
// one (a snapshot given), when the snapshot has it as well.
void NetPerfEvent(const SNetPerfEventFlags* flags, std::uint32_t category,
                  std::initializer_list<perf::CPerfEventArg> args);

// Keep-alive after 15 s, probes 2 s apart. Throws "Unable to update socket
// keep-alive settings. Error code: [%1].".
void SetTcpKeepAlive(SOCKET s);
// Only when the options switch it on; the platform may not offer it (a line says so).
void EnableLoopbackFastPath(SOCKET s);
// The same with the switch given.
void EnableLoopbackFastPath(SOCKET s, bool enabled);
void TryEnableLoopbackFastPath(SOCKET s) noexcept;
void SetLowPriorityHint(SOCKET s);
void TrySetLowPriorityHint(SOCKET s) noexcept;
// A failure is logged as a warning; never throws.
void SetTcpNoDelay(SOCKET s) noexcept;
// AF_INET (2) or AF_INET6 (23).
std::int32_t GetSocketAddressFamily(SOCKET s);

// The address alone.
std::string GetIpAddressText(const sockaddr* address);
// "a.b.c.d:port" or "[v6]:port"; "Unknown address family: '%1'" for another family.
std::string GetAddressText(const sockaddr* address);

}  // namespace io::net
