// Bytes of a client fed to the command session factory from the authentication
// tag on: the tag's acknowledgement, the fingerprint text read in the clear, the
// TLS handshakes and the negotiate stream's handshake. Only the system's
// refusals may come out, and nothing a client announces is taken before it is read.
#include <cstdint>

#include <boost/make_shared.hpp>
#include <openssl/err.h>

#include "Basekit/net/acks.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_log.h"
#include "fuzz/self_signed.h"

// The NTLM mechanism library keeps allocations it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }

namespace {

// A server certificate made in memory; the client certificate context admits nobody.
class FuzzCertificates final : public qcp::server::IQcpCertStorage {
public:
    bool ReloadServerCertificate() override { return false; }
    bool HasServerCertificate() override { return true; }
    void ReloadClientCertificates() override {}
    boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool clientVerification) override {
        auto context = boost::make_shared<crypto::openssl::CSslContext>();
        if (clientVerification)
            SSL_CTX_set_verify(context->Get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_use_certificate(context->Get(), fuzz::SelfSignedCertificate().first);
        SSL_CTX_use_PrivateKey(context->Get(), fuzz::SelfSignedCertificate().second);
        return context;
    }
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string&) override { return nullptr; }
    crypto::openssl::CX509Ptr GetServerCertificate() override { return nullptr; }
};

qcp::server::CQcpSessionFactory& Factory() {
    static qcp::server::CQcpSessionFactory* factory = [] {
        fuzz::DropLogEntries();
        io::SetNegativeAckPause(std::chrono::milliseconds(0));
        auto echo = boost::make_shared<qcp::test::EchoDispatcher>();
        auto transport = std::make_shared<qcp::CQcpCommandSet>(echo, false);
        return new qcp::server::CQcpSessionFactory(
            std::make_shared<FuzzCertificates>(),
            std::make_shared<qcp::server::CQcpPairingManager>(boost::make_shared<CDummyPairingManager>()), {transport},
            {transport});
    }();
    return *factory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto device = boost::make_shared<fuzz::BytesDev>(data, size);
    fuzz::Expecting([&] { Factory().CreateRawSocketSession(device, qcp::QcpSessionTypeGuid, "fuzz", false, false); });
    ERR_clear_error();
    return 0;
}
