#pragma once
// The session factory of command sessions: after the connection preamble the
// client sends a four-byte tag that chooses how it authenticates, and the
// factory returns a command session over the authenticated device.
//
//   "JWT "  TLS without a client certificate, then a token signed by a trusted client certificate
//   "NTLM"  the negotiate stream; the client's account must be in the allowed group
//   "TOKN"  fingerprint text, TLS without a client certificate, then a pairing token
//   "CERT"  fingerprint text, TLS with a trusted client certificate
//
//   auto factory = std::make_shared<qcp::server::CQcpSessionFactory>(certificates, pairing, {transport}, {transport});
//   auto session = factory->CreateRawSocketSession(device, qcp::QcpSessionTypeGuid, peer, false, false);
//   session->Run();
//
// Every value the client sends before it is authenticated is refused above
// the settings' limit before memory is taken for it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"

namespace qcp {

// {319E5E73-0933-41A4-AB94-524B848DD986} as it travels.
extern const korvorpc::session_type_t QcpSessionTypeGuid;

// The authentication tag: four ASCII bytes read as a little-endian int32.
enum EAuthType : std::uint32_t {
    AuthJwt = 0x2054574A,    // "JWT "
    AuthNtlm = 0x4D4C544E,   // "NTLM"
    AuthToken = 0x4E4B4F54,  // "TOKN"
    AuthCert = 0x54524543,   // "CERT"
};

}  // namespace qcp

namespace qcp::server {

struct SQcpAuthSettings {
    // The largest value a client may send before it is authenticated (a
    // fingerprint, token, certificate, display name or JWT), stored or decoded.
    std::uint64_t preAuthValueMaxBytes = 64 * 1024;
    // The service's key under HKEY_LOCAL_MACHINE; its REG_SZ "QcpAllowedGroup"
    // names the group of NTLM clients (a SID text or an account name).
    std::u16string serviceKey = u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded";
    // The group when the key names none: the local Administrators.
    std::u16string defaultAllowedGroup = u"S-1-5-32-544";
};

// One set per process; tests change it before they make connections.
SQcpAuthSettings& AuthSettings();

class CQcpSessionFactory : public korvorpc::ISessionFactory {
public:
    // Builds the context of client certificates now when the storage holds a
    // server certificate; without one only NTLM is served until one appears.
    CQcpSessionFactory(std::shared_ptr<IQcpCertStorage> certificates, std::shared_ptr<IQcpPairingManager> pairing,
                       std::vector<command_set_ptr> jwtCommandSets, std::vector<command_set_ptr> otherCommandSets);

    bool IsRawSocketSessionType(const korvorpc::session_type_t& type) override;
    bool NeedsThrottling(const korvorpc::session_type_t& type) override;
    bool IsLocalSessionType(const korvorpc::session_type_t& type) override;
    // Serves no generic sessions: the stream is released, no session made.
    session_ptr CreateSession(std::unique_ptr<korvorpc::CDataStream> stream,
                              const korvorpc::session_type_t& type) override;
    // Authenticates the client on the device; failures carry the trace entry
    // "Failed to accept QCP session".
    session_ptr CreateRawSocketSession(io::io_dev_ptr device, const korvorpc::session_type_t& type,
                                       const std::string& peer, bool sharedMemory, bool local) override;
    // "Unexpected local sessiontype.".
    session_ptr CreateLocalSession(io::io_dev_ptr pipe, const korvorpc::session_type_t& type,
                                   const std::string& connectionId) override;

private:
    using context_ptr = crypto::openssl::CSslContextPtr;
    struct SAuthenticated {
        io::io_dev_ptr device;
        std::string fingerprint;
    };

    SAuthenticated AcceptCertificate(const io::io_dev_ptr& device);
    SAuthenticated AcceptNtlm(const io::io_dev_ptr& device);
    io::io_dev_ptr AcceptTls(const io::io_dev_ptr& device, bool readFingerprint);
    std::string AuthenticateToken(const io::io_dev_ptr& device);
    std::string AuthenticateJwt(const io::io_dev_ptr& device);

    std::shared_ptr<IQcpCertStorage> certificates_;
    std::shared_ptr<IQcpPairingManager> pairing_;
    std::vector<command_set_ptr> jwtCommandSets_;
    std::vector<command_set_ptr> otherCommandSets_;
    std::mutex contextLock_;
    context_ptr certificateContext_;
    context_ptr tokenContext_;
};

}  // namespace qcp::server
