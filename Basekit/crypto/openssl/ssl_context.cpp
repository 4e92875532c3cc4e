/*
 * Wraps one OpenSSL server context and runs handshakes on it. Accept gives each device its own SSL
 * and diagnostics collector, then repeats SSL_accept while HandleAcceptError returns instead of
 * throwing. Connections share the context and its verifier, so both must be set up before the
 * first Accept. Certificate decisions come back from OpenSSL through VerifyCallback. A failure is
 * logged with the collected report and rethrown with a possible cause.
 */
#include "Basekit/crypto/openssl/ssl_context.h"

#include <memory>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/ssl_info.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace crypto::openssl {

CSslContext::CSslContext() {
    try {
        COpenSslModule::Instance();
        context_ = SSL_CTX_new(TLS_method());
        if (!context_) throw CSslExc("Failed to create new SSL context.");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize SSL context.", e);
    }
    SSL_CTX_set_options(context_,
                        SSL_CTX_get_options(context_) | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
}

CSslContext::~CSslContext() {
    try {
        SSL_CTX_free(context_);
    } catch (const std::exception& e) {
        logging::default_section().error("At ~CSslContext().", e);
    }
}

// Called from inside OpenSSL's C code, which no exception may cross, so a refusal is logged here
// and becomes 0. A missing verifier also refuses.
int CSslContext::VerifyCallback(X509_STORE_CTX* store, void* context) {
    try {
        auto* self = static_cast<CSslContext*>(context);
        if (!self || !self->verifier_) throw exc::runtime_exc_t("No certificate verifier is set.");
        self->verifier_->Verify(store);
        return 1;
    } catch (const std::exception& e) {
        logging::default_section().error("CSslContext:: verifier ex: ", e);
        return 0;
    }
}

// Returning means the handshake only needs another SSL_accept call; a real failure leaves as an
// exception.
void CSslContext::HandleAcceptError(int result, const CSslDescriptor& connection, BIO* writeBio) {
    SSL* ssl = connection.Get();
    const char* const message = "Failed to accept SSL connection.";
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return;
        case SSL_ERROR_ZERO_RETURN: throw exc::runtime_exc_t("SSL connection was closed.");
        case SSL_ERROR_SSL: {
            // A failed certificate check says more than OpenSSL's general error, so it is reported
            // first.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) throw CSslExc("%1: %2", message, X509_verify_cert_error_string(verify));
            COpenSslModule::Instance();
            ThrowOpenSslExc(message);
        }
        case SSL_ERROR_SYSCALL: {
            if (!writeBio) throw exc::runtime_exc_t("BIO device is not expected to be null/");
            if (!BIO_get_data(writeBio)) throw exc::runtime_exc_t("BIO device is not properly initialized.");
            // An exception from the device was held back while OpenSSL was on the stack; it
            // surfaces here with its own text.
            SBioDeviceLink::ThrowIfFailed(LinkOf(writeBio), message);
            break;
        }
        default: break;
    }
    throw exc::runtime_exc_t(util::FormatKeepError("%1\nUnknown error.", message));
}

io::io_dev_ptr CSslContext::Accept(const io::io_dev_ptr& device) {
    auto connection = boost::make_shared<CSslDescriptor>(context_);
    auto collector = std::make_unique<CSslInfoCollector>(connection->Get());
    try {
        auto holder = CIoDevBIOHolder::Create(device, SBioDeviceLink::kClosedOnZero);
        BIO* bio = holder->Release();
        // SSL_set_bio takes over the single reference when both directions use the same BIO, hence
        // the Release before it.
        SSL_set_bio(connection->Get(), bio, bio);
        BIO* writeBio = SSL_get_wbio(connection->Get());
        collector->CollectBeforeHandshake();
        for (;;) {
            const int r = SSL_accept(connection->Get());
            if (r == 1) break;
            HandleAcceptError(r, *connection, writeBio);
        }
        const long verify = SSL_get_verify_result(connection->Get());
        if (verify != X509_V_OK) throw CSslExc("Unable to verify host: %1", X509_verify_cert_error_string(verify));
        collector.reset();
        return boost::make_shared<CSslIoDev>(connection, true);
    } catch (const std::exception& e) {
        // The state after the failure must be collected before the printer and the checker read
        // it.
        collector->CollectAfterHandshake();
        logging::default_section().warning(
            util::FormatKeepError("Failed to accept SSL connection: %1", CSslInfoPrinter(*collector).ToString()));
        const std::string cause = CSslHandshakeChecker(*collector).GetPossibleCause();
        collector.reset();
        exc::rethrow_with_trace("Failed to accept SSL connection (%1).", cause, e);
    }
}

}  // namespace crypto::openssl
