#pragma once
// What the client processor asks of the server's session factory once the
// connection's session type is read: whether the factory claims that type,
// and the session over the connection once the preamble is done.
//
//   if (factory->IsRawSocketSessionType(type)) {
//       // ... connection id, reattach, shared memory, reconnect options ...
//       session = factory->CreateRawSocketSession(device, type, peer, sharedMemory, false);
//       if (session) session->Run();
//   }
//
// An empty session pointer means the factory made no session; a failure to
// make one is thrown. One factory serves every connection thread at once.
//
// The factory runs on the connection's thread, under the connection's time
// limit (connection_context.h): its reads before authentication need no limit
// of their own. Once the peer has authenticated it says so, which ends the
// limit and lets the connection's channel be resumed from the peer's address:
//
//   if (auto connection = korvorpc::CConnectionContext::Current()) connection->Authenticated();
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/io/devices/io_dev.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"

namespace korvorpc {

// The 16 bytes of a session-type GUID as they travel: the first three groups
// little-endian, the last eight bytes in order.
using session_type_t = std::array<std::uint8_t, 16>;

class CDataStream;

class ISessionFactory {
public:
    using session_ptr = std::shared_ptr<IQRpcSession>;

    virtual ~ISessionFactory() = default;
    virtual bool IsRawSocketSessionType(const session_type_t& type) = 0;
    virtual bool NeedsThrottling(const session_type_t& type) = 0;
    virtual bool IsLocalSessionType(const session_type_t& type) = 0;
    // A generic session over the connection's stream; the factory owns the stream.
    virtual session_ptr CreateSession(std::unique_ptr<CDataStream> stream, const session_type_t& type) = 0;
    // The session over the device that the preamble left: the socket device,
    // its reconnectable or throttled wrapping, or the shared-memory device.
    virtual session_ptr CreateRawSocketSession(io::io_dev_ptr device, const session_type_t& type,
                                               const std::string& peer, bool sharedMemory, bool local) = 0;
    // A session over the named pipes of a local connection.
    virtual session_ptr CreateLocalSession(io::io_dev_ptr pipe, const session_type_t& type,
                                           const std::string& connectionId) = 0;
};

}  // namespace korvorpc
