#pragma once
// The TLS server side of the command server: one context that accepts TLS 1.2
// and 1.3 over any byte device, leaves client certificates to a verifier, and
// explains a failed handshake in the log with a possible cause.
#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include "Basekit/crypto/openssl/bio.h"
#include "Basekit/io/devices/io_dev.h"

namespace crypto::openssl {

// Decides on a client's certificate: returns to accept it, throws to refuse it.
class SICertVerifyer {
public:
    virtual ~SICertVerifyer() = default;
    virtual void Verify(X509_STORE_CTX* store) = 0;
};
using cert_verifier_ptr = boost::shared_ptr<SICertVerifyer>;

class CSslContext {
public:
    CSslContext();
    ~CSslContext();
    CSslContext(const CSslContext&) = delete;
    CSslContext& operator=(const CSslContext&) = delete;

    // The server handshake over the connection's device; the device of the
    // plain bytes, reading and writing whole counts.
    io::io_dev_ptr Accept(const io::io_dev_ptr& device);

    // For SSL_CTX_set_cert_verify_callback with the context as its argument.
    static int VerifyCallback(X509_STORE_CTX* store, void* context);

    // The context, set up by its owner before the first Accept.
    SSL_CTX* Get() const noexcept { return context_; }
    void SetVerifier(cert_verifier_ptr verifier) { verifier_ = std::move(verifier); }

private:
    void HandleAcceptError(int result, const CSslDescriptor& connection, BIO* writeBio);

    SSL_CTX* context_ = nullptr;
    cert_verifier_ptr verifier_;
};
using CSslContextPtr = boost::shared_ptr<CSslContext>;

}  // namespace crypto::openssl
