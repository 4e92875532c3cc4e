#pragma once
// What the command server's authentication reaches of the certificate
// storage and of pairing: the certificate adapter, the pairing adapter and
// the pairing manager that offers no pairing.
#include <array>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/openssl/ssl_context.h"
#include "Basekit/crypto/openssl/x509.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"

namespace qcp::server {

class IQcpCertStorage {
public:
    virtual bool ReloadServerCertificate() = 0;
    virtual bool HasServerCertificate() = 0;
    virtual void ReloadClientCertificates() = 0;
    virtual boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool clientVerification) = 0;
    // Empty when no trusted client certificate has the fingerprint.
    virtual crypto::openssl::CX509Ptr FindClientCertificate(const std::string& fingerprint) = 0;
    virtual crypto::openssl::CX509Ptr GetServerCertificate() = 0;

protected:
    ~IQcpCertStorage() = default;
};

class IQcpPairingManager {
public:
    virtual ~IQcpPairingManager() = default;
    virtual void RegisterClient(const std::string& token, const std::string& name,
                                const std::string& certificatePem) = 0;
    virtual std::int32_t VerifyToken(const std::string& token) = 0;
};

// The certificate adapter over the service's certificate storage.
class CQcpCertStorage : public IQcpCertStorage {
public:
    CQcpCertStorage(std::shared_ptr<ICertStorage> storage, crypto::openssl::cert_verifier_ptr verifier)
        : storage_(std::move(storage)), verifier_(std::move(verifier)) {}
    virtual ~CQcpCertStorage() = default;

    bool ReloadServerCertificate() override;
    bool HasServerCertificate() override;
    void ReloadClientCertificates() override;
    // A TLS 1.2/1.3 server context with the server certificate and key; with
    // client verification, a client certificate is required and the verifier decides
    // at every handshake: no session of such a context is resumed.
    boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool clientVerification) override;
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string& fingerprint) override;
    crypto::openssl::CX509Ptr GetServerCertificate() override;

private:
    std::shared_ptr<ICertStorage> storage_;
    crypto::openssl::cert_verifier_ptr verifier_;
};

}  // namespace qcp::server

// Admits a client certificate whose fingerprint is among the trusted client
// certificates (after one reload of the client folder) and that is inside
// its validity dates.
class CStorageFingerprintVerifier : public crypto::openssl::SICertVerifyer {
public:
    explicit CStorageFingerprintVerifier(std::shared_ptr<ICertStorage> storage) : storage_(std::move(storage)) {}
    void Verify(X509_STORE_CTX* store) override;

private:
    std::shared_ptr<ICertStorage> storage_;
};

namespace lin {

// Results of a token check.
enum ETokenCheckResult : std::int32_t { TokenRejected = 10, TokenAccepted = 11, TokenRequired = 12 };

class IPairingManager {
public:
    virtual ~IPairingManager() = default;
    virtual void Reserved1() = 0;
    virtual void RegisterClient(const std::string& token, const std::string& name,
                                const std::string& certificatePem) = 0;
    virtual std::array<std::uint8_t, 128> GetPairingInfo() = 0;
    virtual std::int32_t VerifyToken(const std::string& token) = 0;
    virtual void Reserved2() = 0;
};

}  // namespace lin

// Offers no pairing: every token is rejected.
class CDummyPairingManager : public lin::IPairingManager {
public:
    void Reserved1() override {}
    void RegisterClient(const std::string&, const std::string&, const std::string&) override {}
    std::array<std::uint8_t, 128> GetPairingInfo() override { return {}; }
    std::int32_t VerifyToken(const std::string&) override { return lin::TokenRejected; }
    void Reserved2() override {}
};

namespace qcp::server {

class CQcpPairingManager : public IQcpPairingManager {
public:
    explicit CQcpPairingManager(boost::shared_ptr<lin::IPairingManager> manager) : manager_(std::move(manager)) {}
    void RegisterClient(const std::string& token, const std::string& name, const std::string& certificatePem) override {
        manager_->RegisterClient(token, name, certificatePem);
    }
    std::int32_t VerifyToken(const std::string& token) override { return manager_->VerifyToken(token); }

private:
    boost::shared_ptr<lin::IPairingManager> manager_;
};

}  // namespace qcp::server
