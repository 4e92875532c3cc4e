// Bytes of a client fed to the command session factory from the authentication
// tag on: the tag's acknowledgement, the fingerprint text read in the clear, the
// TLS handshakes and the negotiate stream's handshake. Only the system's
// refusals may come out, and nothing a client announces is taken before it is read.
#include <cstdint>

#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Basekit/net/acks.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"

// The NTLM mechanism library keeps allocations it never frees; its frames
// are found only by the slow unwinder.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=40"; }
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
        SSL_CTX_use_certificate(context->Get(), Certificate().first);
        SSL_CTX_use_PrivateKey(context->Get(), Certificate().second);
        return context;
    }
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string&) override { return nullptr; }
    crypto::openssl::CX509Ptr GetServerCertificate() override { return nullptr; }

private:
    static std::pair<X509*, EVP_PKEY*> Certificate() {
        static const std::pair<X509*, EVP_PKEY*> made = [] {
            EVP_PKEY* key = EVP_EC_gen("P-256");
            X509* cert = X509_new();
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
            X509_gmtime_adj(X509_getm_notBefore(cert), -60);
            X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1,
                                       0);
            X509_set_issuer_name(cert, name);
            X509_sign(cert, key, EVP_sha256());
            return std::make_pair(cert, key);
        }();
        return made;
    }
};

qcp::server::CQcpSessionFactory& Factory() {
    static qcp::server::CQcpSessionFactory* factory = [] {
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
