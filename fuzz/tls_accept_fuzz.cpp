// Bytes of a client fed to the TLS server context's Accept: the handshake
// reader, the message callback that records it and the report of its failure.
// Only the system's refusals may come out.
#include <cstdint>

#include <boost/make_shared.hpp>
#include <openssl/err.h>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_log.h"
#include "fuzz/self_signed.h"

namespace {

crypto::openssl::CSslContext& Context() {
    static crypto::openssl::CSslContext* context = [] {
        fuzz::DropLogEntries();
        auto* c = new crypto::openssl::CSslContext;
        SSL_CTX_use_certificate(c->Get(), fuzz::SelfSignedCertificate().first);
        SSL_CTX_use_PrivateKey(c->Get(), fuzz::SelfSignedCertificate().second);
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
