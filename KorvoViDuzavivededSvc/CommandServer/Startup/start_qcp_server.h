#pragma once
// Starts the service's command server: the procedure dispatcher of the
// service's role behind the "Transport" command set, client certificates
// admitted by the trusted fingerprints of the certificate storage, and no
// pairing. The service keeps the server while it runs and releases it at stop.
//
//   auto server = StartQcpServer(6163, storage);   // returns once the port listens
//   ...
//   server.reset();
#include <cstdint>
#include <memory>

#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_ssl_server.h"

// Listens on `port` alone (address reuse on, a busy port retried); failures
// of the dispatcher or of the server reach the caller unchanged. Once
// `bindStop` is set, a busy port is no longer retried: the start fails at once.
std::shared_ptr<qcp::CQcpSslServer> StartQcpServer(std::uint16_t port, std::shared_ptr<ICertStorage> storage,
                                                   qcp::SServerSettings settings = {},
                                                   boost::shared_ptr<win::win_event_t> bindStop = {});
