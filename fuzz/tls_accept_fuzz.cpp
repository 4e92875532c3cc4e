// Bytes of a client fed to the TLS server context's Accept: the handshake
// reader, the message callback that records it and the report of its failure.
// Only the system's refusals may come out.
#include <cstdint>

#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"

namespace {

crypto::openssl::CSslContext& Context() {
    static crypto::openssl::CSslContext* context = [] {
        auto* c = new crypto::openssl::CSslContext;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(c->Get(), cert);
        SSL_CTX_use_PrivateKey(c->Get(), key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return c;
    }();
    return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto device = boost::make_shared<fuzz::BytesDev>(data, size);
    fuzz::Expecting([&] { Context().Accept(device); });
    ERR_clear_error();
    return 0;
}
