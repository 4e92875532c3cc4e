#include "KorvoViDuzavivededSvc/CommandServer/Connections/rpc_server.h"

#include <algorithm>
#include <map>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/config/options.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/net_policy.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace korvorpc {

namespace {

// How long the server thread waits for a connection before it looks after the others.
constexpr std::uint64_t kPopSliceUs = 1000000;
// The longest wait for the server thread: 21 days.
constexpr std::int32_t kJoinLimitMs = 1814400000;
// Sessions that end before the heap is compacted, unless none is left.
constexpr std::size_t kCompactAfterEnded = 64;

}  // namespace

SConnectionLimits DefaultConnectionLimits() {
    const auto& options = config::GetOptions();
    return {options.MaxPendingConnections, options.MaxPendingConnectionsPerAddress, options.PendingSilenceGraceMs,
            options.PendingProgressGraceMs};
}

CQRpcServer::CQRpcServer(std::vector<listener_ptr> listeners, std::shared_ptr<accepted_queue_t> queue,
                         SPreambleServices services, SConnectionLimits limits)
    : listeners_(std::move(listeners)), queue_(std::move(queue)), services_(std::move(services)), limits_(limits) {
    thread_ = std::make_unique<synch::thread_t>(&CQRpcServer::ThreadEntry, this, "qRPC server thread");
}

CQRpcServer::~CQRpcServer() {
    auto& log = logging::net_section();
    for (const auto& listener : listeners_) {
        try {
            listener->Stop();
        } catch (const std::exception& e) {
            log.error(e);
        }
    }
    try {
        services_.reconnectState->GetStopEvent()->Stop("Network reconnection is disabled.");
    } catch (const std::exception& e) {
        log.error(e);
    }
    // Sockets still queued are closed with the items handed back here.
    try {
        queue_->Cancel(exc::runtime_exc_t("qRPC server is stopping"));
    } catch (const std::exception& e) {
        log.error(e);
    }
    try {
        thread_->join_or_throw(kJoinLimitMs);
    } catch (const std::exception& e) {
        log.error(e);
    }
}

void CQRpcServer::ThreadEntry(void* self) {
    try {
        static_cast<CQRpcServer*>(self)->Loop();
    } catch (const std::exception& e) {
        logging::default_section().error("Thread finished with errors", e);
    }
}

void CQRpcServer::Loop() {
    auto& log = logging::net_section();
    std::vector<SConnection> connections;
    try {
        for (;;) {
            api::CSocketIPPtr accepted;
            if (queue_->TryPop(accepted, kPopSliceUs)) {
                try {
                    Admit(connections, accepted);
                } catch (const std::exception& e) {
                    log.error("Failed to process incoming connection.", e);
                }
                accepted.reset();
            } else if (queue_->IsCancelled()) {
                break;
            }
            Reap(connections);
            services_.attachers->Cleanup();
        }
        log.info("Stopping client sessions.");
        StopAll(connections);
    } catch (const std::exception& e) {
        StopAll(connections);
        log.error("qRPC server thread failed", e);
    }
}

void CQRpcServer::Admit(std::vector<SConnection>& connections, const api::CSocketIPPtr& accepted) {
    auto& log = logging::net_section();
    const std::string peer = accepted->GetPeer();
    const std::string address = PeerAddressOf(accepted->GetSocket());
    // Ended connections no longer count against the limits.
    Reap(connections);
    MakeRoom(connections, address);

    io::net::SetTcpKeepAlive(accepted->GetSocket());
    log.write_info(1, util::FormatKeepError("Accepted incoming qRPC connection from '%1'.", peer));
    const SOCKET handle = accepted->Detach();
    auto socket = boost::make_shared<api::CSocketIP>(handle, true, peer);
    connections.push_back(
        {std::make_unique<CClientProcessor>(socket, services_), address, std::chrono::steady_clock::now()});
}

bool CQRpcServer::Stalled(const SConnection& c, std::chrono::steady_clock::time_point now) const {
    if (c.closing || c.processor->IsAuthenticated()) return false;
    if (now - c.accepted >= std::chrono::milliseconds(limits_.progressGraceMs)) return true;
    const auto silent = c.processor->SilentSince();
    return silent != std::chrono::steady_clock::time_point::max() &&
           now - silent >= std::chrono::milliseconds(limits_.silenceGraceMs);
}

void CQRpcServer::MakeRoom(std::vector<SConnection>& connections, const std::string& address) {
    auto& log = logging::net_section();
    // Connections are kept in the order they came: the first one found of an address is its oldest.
    const auto now = std::chrono::steady_clock::now();
    for (;;) {
        std::map<std::string, std::uint32_t> waiting;  // stalled, per address
        std::uint32_t pending = 0;
        for (const auto& c : connections) {
            if (!Stalled(c, now)) continue;
            ++pending;
            ++waiting[c.address];
        }
        const std::uint32_t here = waiting[address];
        const bool addressFull = here != 0 && here >= limits_.pendingPerAddress;
        std::string victim;
        if (addressFull) {
            victim = address;
        } else if (pending != 0 && pending >= limits_.pending) {
            std::uint32_t most = 0;
            for (const auto& c : connections) {
                if (!Stalled(c, now)) continue;
                if (waiting[c.address] > most) {
                    most = waiting[c.address];
                    victim = c.address;
                }
            }
        } else {
            return;
        }
        auto oldest = std::find_if(connections.begin(), connections.end(),
                                   [&](const SConnection& c) { return c.address == victim && Stalled(c, now); });
        if (oldest == connections.end()) return;
        oldest->closing = true;
        // One that has just authenticated or gone to a pool stays; the next is tried.
        if (!oldest->processor->CloseWaiting()) continue;
        if (addressFull)
            log.warning(util::FormatKeepError(
                "A connection from '%1' was closed to make room: %2 connections from this address are waiting for "
                "their authentication already.",
                victim, here));
        else
            log.warning(util::FormatKeepError(
                "A connection from '%1' was closed to make room: %2 connections are waiting for their authentication "
                "already.",
                victim, pending));
    }
}

void CQRpcServer::Reap(std::vector<SConnection>& connections) {
    endedSinceCompaction_ += std::erase_if(connections, [](const SConnection& c) { return c.processor->IsFinished(); });
    if (endedSinceCompaction_ == 0 || (endedSinceCompaction_ < kCompactAfterEnded && !connections.empty())) return;
    endedSinceCompaction_ = 0;
    HeapCompact(GetProcessHeap(), 0);
}

void CQRpcServer::StopAll(std::vector<SConnection>& connections) noexcept {
    for (auto& c : connections) c.processor.reset();
    connections.clear();
}

}  // namespace korvorpc
