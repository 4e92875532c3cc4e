#include "KorvoViDuzavivededSvc/CommandServer/Startup/start_qcp_server.h"

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

std::shared_ptr<qcp::CQcpSslServer> StartQcpServer(std::uint16_t port, std::shared_ptr<ICertStorage> storage,
                                                   qcp::SServerSettings settings,
                                                   boost::shared_ptr<win::win_event_t> bindStop) {
    auto verifier = boost::make_shared<CStorageFingerprintVerifier>(storage);
    auto dispatcher = boost::make_shared<CHvInvokeDispatcher>();
    const std::vector<qcp::command_set_ptr> sets{std::make_shared<qcp::CQcpCommandSet>(dispatcher, false)};
    auto pairing = boost::make_shared<CDummyPairingManager>();
    // Address reuse on, a busy port retried, loopback only off.
    const korvorpc::server::listener::SBindFlags flags{1, 1, 0, 0};
    auto server = std::make_shared<qcp::CQcpSslServer>(sets, std::move(storage), verifier, port, port, flags,
                                                       std::move(bindStop), pairing, std::move(settings));
    logging::hvl_section().info(util::FormatKeepError("Qcp server started on port [ %1 ]", port));
    return server;
}
