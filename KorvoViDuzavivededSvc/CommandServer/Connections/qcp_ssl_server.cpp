#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_ssl_server.h"

#include <algorithm>
#include <limits>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/rethrow.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"

namespace qcp {

namespace {

// "Failed to initialize QCP SSL server. Classes: Transport, port range: [6163-6163]"
std::string InitFailureText(const std::vector<command_set_ptr>& sets, std::uint16_t first, std::uint16_t last) {
    std::vector<std::string> names;
    for (const auto& set : sets) {
        std::string name = set ? set->GetClassName() : std::string();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string text = "Failed to initialize QCP SSL server. Classes:";
    for (const auto& name : names) text += " " + name;
    return text + ", port range: [" + std::to_string(first) + "-" + std::to_string(last) + "]";
}

}  // namespace

CQcpSslServer::CQcpSslServer(const std::vector<command_set_ptr>& commandSets, std::shared_ptr<ICertStorage> storage,
                             crypto::openssl::cert_verifier_ptr verifier, std::uint16_t firstPort,
                             std::uint16_t lastPort, korvorpc::server::listener::SBindFlags bindFlags,
                             boost::shared_ptr<win::win_event_t> bindStop,
                             boost::shared_ptr<lin::IPairingManager> pairingManager, SServerSettings settings) {
    try {
        // A storage whose certificate was removed holds an empty pair.
        const auto held = storage->GetServerCertAndKey();
        if (!held || !held->certificate || !held->privateKey)
            throw exc::runtime_exc_t("The QCP server certificate & key are not available.");
        auto certificates = std::make_shared<server::CQcpCertStorage>(storage, verifier);
        auto pairing = std::make_shared<server::CQcpPairingManager>(std::move(pairingManager));
        korvorpc::SPreambleServices services{
            std::make_shared<server::CQcpSessionFactory>(certificates, pairing, commandSets, commandSets),
            std::make_shared<korvorpc::CAttachersMap>(),
            std::make_shared<korvorpc::server::CConnectionForwarderMap>(),
            std::make_shared<io::CNetworkTrottlingCtx>(),
            std::make_shared<io::CNetworkReconnectGlobalState>(),
            std::move(settings.preamble)};
        auto queue = std::make_shared<korvorpc::accepted_queue_t>(std::numeric_limits<std::size_t>::max());
        auto listener = std::make_shared<korvorpc::server::listener::CQRpcExclusivePortListener>(
            firstPort, lastPort, bindFlags, std::move(bindStop), queue, settings.socketWaits);
        const auto port = listener->WaitStarted();
        if (!port) throw exc::runtime_exc_t("Failed to start Korvo RPC Server listener");
        port_ = *port;
        server_ = std::make_shared<korvorpc::CQRpcServer>(std::vector<korvorpc::CQRpcServer::listener_ptr>{listener},
                                                          queue, std::move(services), settings.limits);
    } catch (const std::exception& e) {
        server_.reset();
        exc::rethrow_with_trace(InitFailureText(commandSets, firstPort, lastPort), e);
    }
}

CQcpSslServer::~CQcpSslServer() = default;

}  // namespace qcp
