#pragma once
// The meeting point of a broken connection and the new socket that resumes
// it: one attacher per connection identifier, found through the attachers map,
// kept alive by the reconnectable channel to which it is the reconnector.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/net/io_dev_reconnector.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/net/socket_ip.h"
#include "Basekit/synch/win_handle.h"

namespace korvorpc {

using connection_id_t = std::array<std::uint8_t, 16>;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in the layout of a Windows GUID, lower case.
std::string ConnectionIdText(const connection_id_t& id);

class CSocketAttacher : public io::io_dev_reconnector_t {
public:
    // Waits up to `ms` on the event; true when it was signalled. Tests replace it.
    using wait_t = std::function<bool(win::win_event_t& event, DWORD ms)>;

    explicit CSocketAttacher(std::shared_ptr<io::CNetworkReconnectCtx> context, wait_t wait = {});
    ~CSocketAttacher() override;

    // Offers the device of a reattaching connection; replaces one not yet taken.
    void Attach(const io::io_dev_ptr& device);
    // Waits for an offered device, acknowledges it to the client and returns it.
    io::io_dev_ptr& reconnect(io::io_dev_ptr& device) override;
    // True for a failure that carries the network-error event, once the
    // channel's session has authenticated: a channel that breaks before that
    // is not resumed.
    bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>& failure) override;

    // The channel's session authenticated its peer at `address`: from now on a
    // new connection from that address may resume the channel.
    void Authorize(const std::string& address);
    // Whether a connection from `address` may resume the channel.
    bool MayReattachFrom(const std::string& address);

private:
    void WaitForDevice();

    std::shared_ptr<io::CNetworkReconnectCtx> context_;
    win::win_event_t attached_{true, false};
    std::mutex lock_;
    io::io_dev_ptr device_;
    wait_t wait_;
    bool authorized_ = false;
    std::string address_;
};

class CAttachersMap {
public:
    // A new attacher for the identifier; "Unable to create attacher: already
    // exists." while a live one is there.
    std::shared_ptr<CSocketAttacher> Create(const connection_id_t& id,
                                            std::shared_ptr<io::CNetworkReconnectCtx> context,
                                            CSocketAttacher::wait_t wait = {});
    // The live attacher of the identifier, or empty; a dead entry is logged and erased.
    std::shared_ptr<CSocketAttacher> Find(const connection_id_t& id);
    // Erases the entries whose attacher is gone.
    void Cleanup();

private:
    std::mutex lock_;
    std::map<connection_id_t, std::weak_ptr<CSocketAttacher>> attachers_;
};

namespace server {

// Takes over an accepted connection for another component.
class IConnectionForwarder {
public:
    virtual ~IConnectionForwarder() = default;
    virtual void TakeOver(const api::CSocketIPPtr& socket) = 0;
};

class CConnectionForwarderMap {
public:
    CConnectionForwarderMap();
    // "Connection forwarder with ID %1 not registered" for an unknown identifier.
    boost::shared_ptr<IConnectionForwarder> Find(const connection_id_t& id);

private:
    struct Hash {
        std::size_t operator()(const connection_id_t& id) const noexcept;
    };
    std::mutex lock_;
    std::unordered_map<connection_id_t, boost::shared_ptr<IConnectionForwarder>, Hash> forwarders_;
};

}  // namespace server
}  // namespace korvorpc
