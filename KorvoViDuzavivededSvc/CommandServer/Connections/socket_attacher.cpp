#include "KorvoViDuzavivededSvc/CommandServer/Connections/socket_attacher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/acks.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace korvorpc {

std::string ConnectionIdText(const connection_id_t& b) {
    char text[40];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

CSocketAttacher::CSocketAttacher(std::shared_ptr<io::CNetworkReconnectCtx> context, wait_t wait)
    : context_(std::move(context)), wait_(std::move(wait)) {
    if (!wait_) wait_ = [](win::win_event_t& event, DWORD ms) { return event.wait(ms); };
}

CSocketAttacher::~CSocketAttacher() = default;

void CSocketAttacher::Attach(const io::io_dev_ptr& device) {
    std::lock_guard<std::mutex> g(lock_);
    try {
        context_->CheckGlobalState();
    } catch (const std::exception& e) {
        logging::net_section().warning("Unable to attach socket.", e);
        io::binary_stream_tt stream(device);
        io::SendNegativeAck(stream, e.what());
        return;
    }
    if (device_) {
        logging::net_section().warning("Another socket has already been attached and will be reset.");
        device_.reset();
    }
    device_ = device;
    attached_.set();
}

void CSocketAttacher::WaitForDevice() {
    const std::uint32_t interval = util::NumericCastToUInt32(
        static_cast<std::uint64_t>(context_->GetOptions()->interval()));
    try {
        for (std::uint32_t left = interval;;) {
            if (left == 0) throw exc::runtime_exc_t("Timeout reached.");
            context_->CheckGlobalState();
            const DWORD slice = std::min<std::uint32_t>(left, 1000);
            if (wait_(attached_, slice)) return;
            left -= slice;
        }
    } catch (const std::exception& e) {
        exc::trace_data_t events;
        events.add_event(exc::trace_event_socket_error);
        exc::rethrow_with_message_and_properties("No connection was accepted during timeout interval.", e, events);
    }
}

io::io_dev_ptr& CSocketAttacher::reconnect(io::io_dev_ptr& device) {
    WaitForDevice();
    io::io_dev_ptr taken;
    {
        std::lock_guard<std::mutex> g(lock_);
        taken = device_;
        device_.reset();
        attached_.reset();
    }
    io::binary_stream_tt stream(taken);
    try {
        if (!taken) throw exc::runtime_exc_t("No socket was attached.");
        context_->CheckGlobalState();
        io::SendPositiveAck(stream);
    } catch (const std::exception& e) {
        if (taken) io::SendNegativeAck(stream, e.what());
        throw;
    }
    device = taken;
    return device;
}

bool CSocketAttacher::is_recoverable(const boost::shared_ptr<exc::exc_base_t>& failure) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!authorized_) return false;
    }
    return failure && failure->trace_data().has_event(exc::trace_event_socket_error);
}

void CSocketAttacher::Authorize(const std::string& address) {
    std::lock_guard<std::mutex> g(lock_);
    authorized_ = true;
    address_ = address;
}

bool CSocketAttacher::MayReattachFrom(const std::string& address) {
    std::lock_guard<std::mutex> g(lock_);
    return authorized_ && address_ == address;
}

std::shared_ptr<CSocketAttacher> CAttachersMap::Create(const connection_id_t& id,
                                                       std::shared_ptr<io::CNetworkReconnectCtx> context,
                                                       CSocketAttacher::wait_t wait) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = attachers_.find(id);
    if (it != attachers_.end()) {
        if (!it->second.expired()) throw exc::runtime_exc_t("Unable to create attacher: already exists.");
        attachers_.erase(it);
    }
    auto attacher = std::make_shared<CSocketAttacher>(std::move(context), std::move(wait));
    attachers_[id] = attacher;
    return attacher;
}

std::shared_ptr<CSocketAttacher> CAttachersMap::Find(const connection_id_t& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = attachers_.find(id);
    if (it == attachers_.end()) return {};
    auto attacher = it->second.lock();
    if (!attacher) {
        logging::net_section().warning(
            util::FormatKeepError("Socket attacher for connection [%1] was destroyed.", ConnectionIdText(id)));
        attachers_.erase(it);
    }
    return attacher;
}

void CAttachersMap::Cleanup() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = attachers_.begin(); it != attachers_.end();)
        it = it->second.expired() ? attachers_.erase(it) : std::next(it);
}

namespace server {

std::size_t CConnectionForwarderMap::Hash::operator()(const connection_id_t& id) const noexcept {
    std::uint64_t first = 0, last = 0;
    std::memcpy(&first, id.data(), 8);
    std::memcpy(&last, id.data() + 8, 8);
    return static_cast<std::size_t>(first ^ last);
}

CConnectionForwarderMap::CConnectionForwarderMap() : forwarders_(8) { forwarders_.max_load_factor(1.0f); }

boost::shared_ptr<IConnectionForwarder> CConnectionForwarderMap::Find(const connection_id_t& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = forwarders_.find(id);
    if (it == forwarders_.end())
        throw exc::runtime_exc_t("Connection forwarder with ID %1 not registered", ConnectionIdText(id));
    return it->second;
}

}  // namespace server
}  // namespace korvorpc
