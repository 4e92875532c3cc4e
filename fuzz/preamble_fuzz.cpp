// A connection's first bytes: the 16 bytes of its session type, then its
// preamble over a memory device, through every path the type leads to
// (forward, pool, reattach, shared-memory request, reconnect options, the
// session factory's raw-socket and generic sessions). Only refusals of the
// system's family may end it.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/net/acks.h"
#include "Basekit/net/socket_exc.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/client_processor.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"

namespace {

// The input's bytes, kept by the device: a pooled connection outlives the run.
class OwnedBytesDev : public io::io_dev_t {
public:
    OwnedBytesDev(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size), dev_(bytes_.data(), size) {}
    std::size_t Read(void* buffer, std::size_t n) override { return dev_.Read(buffer, n); }
    std::size_t Write(const void* data, std::size_t n) override { return dev_.Write(data, n); }

private:
    std::vector<std::uint8_t> bytes_;
    fuzz::BytesDev dev_;
};

// Claims the command session's type; its session reads the four bytes of a tag and ends.
class FuzzFactory : public korvorpc::ISessionFactory {
public:
    bool IsRawSocketSessionType(const korvorpc::session_type_t& type) override { return type == kRaw; }
    bool NeedsThrottling(const korvorpc::session_type_t& type) override { return type[15] & 1; }
    bool IsLocalSessionType(const korvorpc::session_type_t&) override { return false; }
    session_ptr CreateSession(std::unique_ptr<korvorpc::CDataStream>, const korvorpc::session_type_t&) override {
        return {};
    }
    session_ptr CreateRawSocketSession(io::io_dev_ptr device, const korvorpc::session_type_t&, const std::string&, bool,
                                       bool) override {
        std::int32_t tag = 0;
        io::binary_stream_tt(device).read_int32(tag);
        return {};
    }
    session_ptr CreateLocalSession(io::io_dev_ptr, const korvorpc::session_type_t&, const std::string&) override {
        return {};
    }

    static constexpr korvorpc::session_type_t kRaw = {0x73, 0x5E, 0x9E, 0x31, 0x33, 0x09, 0xA4, 0x41,
                                                      0xAB, 0x94, 0x52, 0x4B, 0x84, 0x8D, 0xD9, 0x86};
};

korvorpc::SPreambleServices& Services() {
    static korvorpc::SPreambleServices services = [] {
        io::SetNegativeAckPause(std::chrono::milliseconds(0));
        korvorpc::SPreambleServices s;
        s.factory = std::make_shared<FuzzFactory>();
        s.attachers = std::make_shared<korvorpc::CAttachersMap>();
        s.forwarders = std::make_shared<korvorpc::server::CConnectionForwarderMap>();
        s.throttling = std::make_shared<io::CNetworkTrottlingCtx>();
        s.reconnectState = std::make_shared<io::CNetworkReconnectGlobalState>();
        s.settings = korvorpc::DefaultPreambleSettings();
        s.settings.timeLimit = std::chrono::milliseconds(60000);
        s.settings.reconnectLimitMs = 20;  // a channel over the input gives up at once
        s.settings.isLocalPeer = [](const std::string&) { return false; };
        return s;
    }();
    return services;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvorpc::session_type_t type{};
    if (size < type.size()) return 0;  // the session-type read fails before any path
    std::memcpy(type.data(), data, type.size());
    io::io_dev_ptr device = boost::make_shared<OwnedBytesDev>(data + type.size(), size - type.size());
    auto connection = std::make_shared<korvorpc::CConnectionContext>("192.0.2.1", std::chrono::milliseconds(60000));
    korvorpc::SConnectionTakeOver takeOver;
    takeOver.peer = "192.0.2.1:50000";
    takeOver.plainDevice = [device] { return device; };
    takeOver.socketDevice = [device] { return device; };
    takeOver.forward = [](korvorpc::server::IConnectionForwarder&) {};
    takeOver.dataStream = [] { return std::unique_ptr<korvorpc::CDataStream>(); };
    korvorpc::CConnectionPreamble preamble(Services(), connection, takeOver);
    try {
        fuzz::Expecting([&] { preamble.Dispatch(type); });
    } catch (const exc::CCloseTCPConnection&) {
    }
    return 0;
}
