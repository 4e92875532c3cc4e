#pragma once
// The command session of an authenticated connection: the connection's device
// bound to a session dispatcher that holds the session's command sets. The
// client processor runs it on the connection's thread and stops it from
// whichever thread tears the connection down.
//
//   std::shared_ptr<korvorpc::IQRpcSession> session =
//       std::make_shared<qcp::server::CQcpSession>(qcp::WrapCommandSets(sets, fingerprint), device);
//   session->Run();     // until "FinishSession", shutdown, or a failure (thrown)
//   session->Stop();    // elsewhere: closes the device, so a blocked Run fails
#include <memory>
#include <vector>

#include "Basekit/io/devices/io_dev.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_dispatcher.h"

namespace korvorpc {

class IQRpcSession {
public:
    virtual ~IQRpcSession() = default;
    // Runs the session to its end on the calling thread.
    virtual void Run() = 0;
    // Makes a running session end; safe from another thread.
    virtual void Stop() = 0;
};

}  // namespace korvorpc

namespace qcp::server {

class CQcpSession : public korvorpc::IQRpcSession {
public:
    // Registers the sets in order (a later set of a class replaces an earlier
    // one) with a dispatcher whose error texts pass an empty dictionary filter.
    CQcpSession(const std::vector<command_set_ptr>& sets, io::io_dev_ptr device,
                CQCPDispatcher::clock_t clock = CQCPDispatcher::clock_t());

    // A new framed stream over the device, served by the dispatcher.
    void Run() override;
    // Closes the device (a device without close is left open and logged as
    // such); the session keeps its pointer to it.
    void Stop() override;

private:
    std::shared_ptr<CQCPDispatcher> dispatcher_;
    io::io_dev_ptr device_;
};

}  // namespace qcp::server
