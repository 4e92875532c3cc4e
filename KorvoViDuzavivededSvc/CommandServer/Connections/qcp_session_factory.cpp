#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"

#include <windows.h>

#include <sddl.h>
#include <security.h>

#include <thread>

#include <openssl/ssl.h>

#include "Basekit/crypto/openssl/bio.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/sspi/negotiate.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/connection_context.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"

namespace qcp {

const korvorpc::session_type_t QcpSessionTypeGuid = {0x73, 0x5E, 0x9E, 0x31, 0x33, 0x09, 0xA4, 0x41,
                                                     0xAB, 0x94, 0x52, 0x4B, 0x84, 0x8D, 0xD9, 0x86};

}  // namespace qcp

namespace qcp::server {
namespace {

logging::log_section_t& Log() { return logging::net_section(); }

// The most of a name that a refused client gave which its refusal shows.
constexpr std::size_t kShownNameBytes = 256;

// A binary stream over the device whose peer values are held to the limit of
// values sent before authentication.
class CPreAuthStream : public io::binary_stream_tt {
public:
    explicit CPreAuthStream(io::io_dev_ptr device) : io::binary_stream_tt(std::move(device)) {
        set_value_limit(AuthSettings().preAuthValueMaxBytes);
    }
};

// The fingerprint text that "CERT" and "TOKN" clients send in the clear: logged, not used.
// Nobody is authenticated yet: no more of it than a fingerprint's length, and on one line.
void ReadClientFingerprint(const io::io_dev_ptr& device) {
    Log().info("Accepting new ssl qcp client");
    CPreAuthStream stream(device);
    const std::string fingerprint = stream.read_compressed_string();
    Log().info(util::FormatKeepError("Client fingerprint: {}",
                                     util::PeerText(fingerprint, crypto::openssl::kThumbprintChars)));
}

// The fingerprint of the certificate that the client presented in the handshake.
std::string PeerFingerprint(const io::io_dev_ptr& tls) {
    auto* device = dynamic_cast<crypto::openssl::CSslIoDev*>(tls.get());
    X509* peer = device ? SSL_get1_peer_certificate(device->Connection()->Get()) : nullptr;
    if (!peer) throw exc::runtime_exc_t("The client presented no certificate.");
    return crypto::openssl::CX509::Create(peer)->GetFingerprint();
}

// The SID of the group whose members may connect with NTLM.
std::vector<BYTE> AllowedGroup() {
    const SQcpAuthSettings& settings = AuthSettings();
    std::u16string name = win::RegGetWStringOr(win::win_reg_key_t::try_open_hklm_read64(settings.serviceKey),
                                               u"QcpAllowedGroup", u"");
    if (name.empty()) name = settings.defaultAllowedGroup;
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(name.c_str(), &sid)) {
        std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
        LocalFree(sid);
        return bytes;
    }
    std::vector<BYTE> bytes(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE, domainSize = 256;
    std::u16string domain(domainSize, u'\0');
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, name.c_str(), bytes.data(), &size, domain.data(), &domainSize, &use))
        throw exc::win_sys_exc_t("The allowed group '%1' of NTLM clients is unknown.", util::WideToUtf8(name),
                                 GetLastError());
    bytes.resize(size);
    return bytes;
}

// The NTLM client's account must be a member of the allowed group.
void AuthorizeNtlmClient(const io::io_dev_ptr& device) {
    auto* stream = dynamic_cast<win::io::net::CNegotiateStream*>(device.get());
    const auto& context = stream ? stream->Stream()->State().Context() : cs::NTAuthenticationPtr();
    if (!context || !context->IsValid()) throw exc::runtime_exc_t("The NTLM client has no security context.");
    CtxtHandle handle = context->Context()->handle;
    std::string client;
    SecPkgContext_NamesW names{};
    if (QueryContextAttributesW(&handle, SECPKG_ATTR_NAMES, &names) == SEC_E_OK && names.sUserName) {
        client = util::PeerText(util::WideToUtf8(names.sUserName), kShownNameBytes);
        FreeContextBuffer(names.sUserName);
    }
    HANDLE queried = nullptr;
    const SECURITY_STATUS status = QuerySecurityContextToken(&handle, &queried);
    const win::win_handle_t token(queried);
    if (status != SEC_E_OK)
        throw exc::win_sys_exc_t("Failed to query the token of the NTLM client.", static_cast<std::uint32_t>(status));
    std::vector<BYTE> group = AllowedGroup();
    BOOL member = FALSE;
    if (!CheckTokenMembership(token.get(), group.data(), &member))
        throw exc::win_sys_exc_t("Failed to check the group membership of the NTLM client.", GetLastError());
    if (!member) {
        const std::string text = util::FormatKeepError("NTLM client '%1' is not a member of the allowed group.",
                                                       client);
        Log().warning(text);
        throw exc::runtime_exc_t(text);
    }
}

}  // namespace

SQcpAuthSettings& AuthSettings() {
    static SQcpAuthSettings settings;
    return settings;
}

CQcpSessionFactory::CQcpSessionFactory(std::shared_ptr<IQcpCertStorage> certificates,
                                       std::shared_ptr<IQcpPairingManager> pairing,
                                       std::vector<command_set_ptr> jwtCommandSets,
                                       std::vector<command_set_ptr> otherCommandSets)
    : certificates_(std::move(certificates)),
      pairing_(std::move(pairing)),
      jwtCommandSets_(std::move(jwtCommandSets)),
      otherCommandSets_(std::move(otherCommandSets)) {
    if (certificates_->HasServerCertificate()) {
        Log().info("Server certificate found. Initializing ssl context for future sessions.");
        certificateContext_ = certificates_->CreateSslContext(true);
    } else {
        Log().info("Server certificate was not provided. Only NTLM authentication is allowed.");
    }
}

bool CQcpSessionFactory::IsRawSocketSessionType(const korvorpc::session_type_t& type) {
    return type == QcpSessionTypeGuid;
}

bool CQcpSessionFactory::NeedsThrottling(const korvorpc::session_type_t&) { return false; }

bool CQcpSessionFactory::IsLocalSessionType(const korvorpc::session_type_t&) { return false; }

CQcpSessionFactory::session_ptr CQcpSessionFactory::CreateSession(std::unique_ptr<korvorpc::CDataStream>,
                                                                  const korvorpc::session_type_t&) {
    // The caller's pointer releases the stream.
    return nullptr;
}

CQcpSessionFactory::session_ptr CQcpSessionFactory::CreateLocalSession(io::io_dev_ptr pipe,
                                                                       const korvorpc::session_type_t&,
                                                                       const std::string&) {
    pipe.reset();
    throw exc::runtime_exc_t("Unexpected local sessiontype.");
}

CQcpSessionFactory::session_ptr CQcpSessionFactory::CreateRawSocketSession(io::io_dev_ptr device,
                                                                           const korvorpc::session_type_t&,
                                                                           const std::string&, bool, bool) {
    try {
        std::uint32_t tag = 0;
        try {
            io::binary_stream_tt stream(device);
            stream.read_uint32(tag);
            io::SendPositiveAck(stream);
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to receive authentication type", e);
        }
        SAuthenticated client;
        const std::vector<command_set_ptr>* sets = &otherCommandSets_;
        switch (tag) {
            case AuthJwt:
                client.device = AcceptTls(device, false);
                client.fingerprint = AuthenticateJwt(client.device);
                sets = &jwtCommandSets_;
                break;
            case AuthNtlm: client = AcceptNtlm(device); break;
            case AuthToken:
                client.device = AcceptTls(device, true);
                client.fingerprint = AuthenticateToken(client.device);
                break;
            case AuthCert: client = AcceptCertificate(device); break;
            default: throw exc::runtime_exc_t("Not supported authentication type for qcp session");
        }
        // The connection's time limit, which bounded everything up to here, ends.
        if (auto connection = korvorpc::CConnectionContext::Current()) connection->Authenticated();
        device.reset();
        return std::make_shared<CQcpSession>(WrapCommandSets(*sets, client.fingerprint), client.device);
    } catch (const std::exception& e) {
        device.reset();
        exc::rethrow_with_trace("Failed to accept QCP session", e);
    }
}

CQcpSessionFactory::SAuthenticated CQcpSessionFactory::AcceptCertificate(const io::io_dev_ptr& device) {
    try {
        context_ptr context;
        if (!certificates_->ReloadServerCertificate()) {
            {
                std::lock_guard<std::mutex> g(contextLock_);
                context = certificateContext_;
            }
            if (!context)
                throw exc::runtime_exc_t(
                    "Server certificate has not been provided. SSL authentication is not allowed.");
            ReadClientFingerprint(device);
        } else {
            {
                std::lock_guard<std::mutex> g(contextLock_);
                tokenContext_.reset();
            }
            if (!certificates_->HasServerCertificate()) {
                std::lock_guard<std::mutex> g(contextLock_);
                certificateContext_.reset();
                throw exc::runtime_exc_t("Server certificate has been removed. SSL authentication is not allowed.");
            }
            // Kept before the client is read: a client that fails now leaves
            // the new certificate's context for the next one.
            context = certificates_->CreateSslContext(true);
            {
                std::lock_guard<std::mutex> g(contextLock_);
                certificateContext_ = context;
            }
            ReadClientFingerprint(device);
        }
        SAuthenticated client;
        client.device = context->Accept(device);
        client.fingerprint = PeerFingerprint(client.device);
        return client;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to accept SSl connection", e);
    }
}

CQcpSessionFactory::SAuthenticated CQcpSessionFactory::AcceptNtlm(const io::io_dev_ptr& device) {
    try {
        Log().info("Accepting new NTLM qcp client");
        SAuthenticated client;
        client.device = win::io::net::CreateNegotiateServerStream(device);
        AuthorizeNtlmClient(client.device);
        return client;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to accept NTLM client", e);
    }
}

io::io_dev_ptr CQcpSessionFactory::AcceptTls(const io::io_dev_ptr& device, bool readFingerprint) {
    try {
        Log().info("Accepting new qcp client by token");
        context_ptr context;
        {
            std::lock_guard<std::mutex> g(contextLock_);
            if (certificates_->ReloadServerCertificate()) {
                if (!certificates_->HasServerCertificate()) {
                    certificateContext_.reset();
                    tokenContext_.reset();
                    throw exc::runtime_exc_t(
                        "Server certificate has been removed. Authentication by connection token is not allowed.");
                }
                certificateContext_ = certificates_->CreateSslContext(true);
                tokenContext_ = certificates_->CreateSslContext(false);
            }
            if (!tokenContext_) {
                if (!certificates_->HasServerCertificate())
                    throw exc::runtime_exc_t(
                        "Server certificate was not provided. Authentication by connection token is not allowed.");
                tokenContext_ = certificates_->CreateSslContext(false);
            }
            context = tokenContext_;
        }
        if (readFingerprint) ReadClientFingerprint(device);
        return context->Accept(device);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to accept connection by token", e);
    }
}

std::string CQcpSessionFactory::AuthenticateToken(const io::io_dev_ptr& device) {
    try {
        Log().info("Authenticating with connection token");
        CPreAuthStream stream(device);
        auto readToken = [&] {
            Log().info("Accepting connection token for new client");
            return stream.read_compressed_string();
        };
        auto answer = [&](std::int32_t result, const std::string& text) {
            stream.write_int32(result);
            stream.write_string(text);
        };
        std::string token = readToken();
        bool accepted = false;
        switch (pairing_->VerifyToken(token)) {
            case lin::TokenAccepted: accepted = true; break;
            case lin::TokenRejected: break;
            case lin::TokenRequired:
                answer(lin::TokenRequired, "A connection token is required.");
                token = readToken();
                accepted = pairing_->VerifyToken(token) == lin::TokenAccepted;
                break;
            default: throw exc::runtime_exc_t("Unknown result.");
        }
        if (!accepted) {
            const std::string rejected = "Failed to verify the client connection token.";
            answer(lin::TokenRejected, rejected);
            std::this_thread::sleep_for(io::GetNegativeAckPause());
            throw exc::runtime_exc_t(rejected);
        }
        answer(lin::TokenAccepted, "Connection token accepted successfully.");
        Log().info("Accepting client cert");
        auto certificate = crypto::openssl::CX509::FromPem(stream.read_compressed_string());
        if (!certificate) throw exc::runtime_exc_t("The client sent no certificate.");
        Log().info("Accepting client displayname");
        const std::string displayName = stream.read_compressed_string();
        const std::string fingerprint = certificate->GetFingerprint();
        pairing_->RegisterClient(token, displayName, certificate->ToPem());
        certificates_->ReloadClientCertificates();
        return fingerprint;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to authenticate connection by connection token", e);
    }
}

std::string CQcpSessionFactory::AuthenticateJwt(const io::io_dev_ptr& device) {
    CPreAuthStream stream(device);
    try {
        Log().info("Authenticating with JWT token");
        const io::byte_vector_ptr bytes = stream.read_compressed_bytes();
        const std::string token(bytes->begin(), bytes->end());
        const auth::JwtTokenInfo info = auth::ParseJwt(token, *certificates_, {});
        auth::ValidateJwtClaims(info, *certificates_);
        io::SendPositiveAck(stream);
        return info.clientFingerprint;
    } catch (const std::exception& e) {
        io::SendNegativeAck(stream, e.what());
        exc::rethrow_with_trace("Failed to authenticate connection by JWT token", e);
    }
}

}  // namespace qcp::server
