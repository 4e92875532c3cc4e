#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include <openssl/ssl.h>

#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"

namespace qcp::server {

bool CQcpCertStorage::ReloadServerCertificate() {
    try {
        return storage_->FindServerCertificate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to reload the server certificate", e);
    }
}

bool CQcpCertStorage::HasServerCertificate() {
    try {
        return storage_->HasServerCertificate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to check if server certificate exists", e);
    }
}

void CQcpCertStorage::ReloadClientCertificates() {
    try {
        storage_->ReloadClientCertificates();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to reload clients certs", e);
    }
}

crypto::openssl::CX509Ptr CQcpCertStorage::FindClientCertificate(const std::string& fingerprint) {
    return storage_->FindClientCertificate(fingerprint);
}

crypto::openssl::CX509Ptr CQcpCertStorage::GetServerCertificate() { return storage_->GetServerCertificate(); }

boost::shared_ptr<crypto::openssl::CSslContext> CQcpCertStorage::CreateSslContext(bool clientVerification) {
    try {
        auto context = boost::make_shared<crypto::openssl::CSslContext>();
        SSL_CTX* native = context->Get();
        // Eight bytes that name this context: its handle.
        const std::uint64_t id = reinterpret_cast<std::uintptr_t>(native);
        if (SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(&id), sizeof id) < 1)
            crypto::openssl::ThrowOpenSslExc("Failed to set session Id context");
        if (clientVerification) {
            SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            context->SetVerifier(verifier_);
            SSL_CTX_set_cert_verify_callback(native, &crypto::openssl::CSslContext::VerifyCallback, context.get());
            // A resumed session never reaches the verifier: a client whose certificate was
            // withdrawn or ran out since would be admitted on an earlier handshake. Each
            // handshake is a full one (no session cache, no tickets in either version).
            SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
            if (SSL_CTX_set_num_tickets(native, 0) != 1)
                crypto::openssl::ThrowOpenSslExc("Failed to turn session tickets off");
        }
        auto certificate = storage_->GetServerCertificate();
        if (!certificate || SSL_CTX_use_certificate(native, certificate->Get()) != 1)
            throw crypto::openssl::CSslExc("can't use certificate from X509");
        auto key = storage_->GetServerPrivateKey();
        if (!key || SSL_CTX_use_PrivateKey(native, key->Get()) != 1)
            throw crypto::openssl::CSslExc("can't use private key");
        return context;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed create SSl context", e);
    }
}

}  // namespace qcp::server

void CStorageFingerprintVerifier::Verify(X509_STORE_CTX* store) {
    // The handshake's own certificate, held by a second reference: a copy would decode it again.
    X509* presented = X509_STORE_CTX_get0_cert(store);
    if (!presented || X509_up_ref(presented) != 1) throw crypto::openssl::CSslExc("Failed to duplicate certificate.");
    auto certificate = crypto::openssl::CX509::Create(presented);
    const std::string fingerprint = certificate->GetFingerprint();
    if (!storage_->ContainsClientCertificate(fingerprint)) {
        storage_->ReloadClientCertificates();
        if (!storage_->ContainsClientCertificate(fingerprint))
            throw exc::runtime_exc_t(
                "CStorageFingerprintVerifier: failed to verify fingerprint %1. Fingerprint is not present in trusted "
                "storage.",
                fingerprint);
    }
    // Trusted by fingerprint, and only inside its validity dates.
    auth::CheckCertificateDates(*certificate);
}
