#pragma once
// The command server's certificate storage: the server certificate with its
// private key, the trusted client certificates and a pre-generated server
// certificate, in three local-machine certificate stores; the thumbprint of
// the server certificate in the registry; certificates taken from files in a
// certificates folder.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "Basekit/crypto/cs/x509.h"
#include "Basekit/crypto/openssl/x509.h"

// A certificate and its private key.
struct SCertAndPrivateKey {
    boost::shared_ptr<crypto::openssl::CX509> certificate;
    boost::shared_ptr<crypto::openssl::CEvpPrivateKey> privateKey;
};
using SCertAndPrivateKeyPtr = boost::shared_ptr<SCertAndPrivateKey>;
SCertAndPrivateKeyPtr MakeSharedCertAndPrivateKey(boost::shared_ptr<crypto::openssl::CX509> certificate,
                                                  boost::shared_ptr<crypto::openssl::CEvpPrivateKey> privateKey);

class ICertStorage {
public:
    virtual void InstallClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate) = 0;
    virtual void InstallClientCertificateFromPath(const std::string& path) = 0;
    virtual void UninstallClientCertificate(const std::string& fingerprint) = 0;
    virtual bool InstallServerCertificate(const SCertAndPrivateKeyPtr& certAndKey, bool flag) = 0;
    virtual void InstallServerCertificateFromPemFiles(const std::string& certPath, const std::string& keyPath) = 0;
    virtual void InstallServerCertificateFromDer(const std::string& pkcs12Path) = 0;
    virtual void UninstallServerCertificate() = 0;
    virtual void UpdateClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate,
                                         const std::string& oldFingerprint) = 0;
    virtual void UpdateClientCertificateFromPath(const std::string& path, const std::string& oldFingerprint) = 0;
    virtual void ReloadClientCertificates() = 0;
    virtual std::string GetServerThumbprint() = 0;
    virtual bool ContainsClientCertificate(const std::string& fingerprint) = 0;
    virtual boost::shared_ptr<crypto::openssl::CPkcs12> GetServerPkcs12() = 0;
    virtual bool HasServerCertificate() = 0;
    virtual boost::shared_ptr<crypto::openssl::CX509> GetServerCertificate() = 0;
    virtual boost::shared_ptr<crypto::openssl::CEvpPrivateKey> GetServerPrivateKey() = 0;
    virtual SCertAndPrivateKeyPtr GetServerCertAndKey() = 0;
    virtual std::string GetClientPath() = 0;
    virtual void Refresh() = 0;  // nothing to do in this storage
    virtual bool FindServerCertificate() = 0;
    virtual boost::shared_ptr<crypto::openssl::CX509> FindClientCertificate(const std::string& fingerprint) = 0;
    virtual bool HasPregeneratedCertificate() = 0;
    virtual void InstallPregeneratedCertificate() = 0;
    virtual void SavePregeneratedCertificate(const SCertAndPrivateKeyPtr& certAndKey) = 0;

protected:
    ~ICertStorage() = default;
};

class CWinStoreCertStorage : public ICertStorage {
public:
    explicit CWinStoreCertStorage(std::string certificatesFolder);
    virtual ~CWinStoreCertStorage() = default;

    void SetStoreOnly(bool storeOnly) { storeOnly_ = storeOnly; }
    // Finds or installs the server certificate under the storage's lock.
    void LoadServerCertificate();

    void InstallClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate) override;
    void InstallClientCertificateFromPath(const std::string& path) override;
    void UninstallClientCertificate(const std::string& fingerprint) override;
    bool InstallServerCertificate(const SCertAndPrivateKeyPtr& certAndKey, bool flag) override;
    void InstallServerCertificateFromPemFiles(const std::string& certPath, const std::string& keyPath) override;
    void InstallServerCertificateFromDer(const std::string& pkcs12Path) override;
    void UninstallServerCertificate() override;
    void UpdateClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate,
                                 const std::string& oldFingerprint) override;
    void UpdateClientCertificateFromPath(const std::string& path, const std::string& oldFingerprint) override;
    void ReloadClientCertificates() override;
    std::string GetServerThumbprint() override;
    bool ContainsClientCertificate(const std::string& fingerprint) override;
    boost::shared_ptr<crypto::openssl::CPkcs12> GetServerPkcs12() override;
    bool HasServerCertificate() override;
    boost::shared_ptr<crypto::openssl::CX509> GetServerCertificate() override;
    boost::shared_ptr<crypto::openssl::CEvpPrivateKey> GetServerPrivateKey() override;
    SCertAndPrivateKeyPtr GetServerCertAndKey() override;
    std::string GetClientPath() override;
    void Refresh() override {}
    bool FindServerCertificate() override;
    boost::shared_ptr<crypto::openssl::CX509> FindClientCertificate(const std::string& fingerprint) override;
    bool HasPregeneratedCertificate() override;
    void InstallPregeneratedCertificate() override;
    void SavePregeneratedCertificate(const SCertAndPrivateKeyPtr& certAndKey) override;

    // ---- test seam ----
    // The pause between two searches of the server certificate (1000 ms); an
    // empty function restores Sleep.
    void SetSearchPause(std::function<void(std::uint32_t milliseconds)> pause) { pause_ = std::move(pause); }

private:
    // The server thumbprint and the certificate and key, replaced and read as a whole.
    struct ServerState {
        std::string thumbprint;
        SCertAndPrivateKeyPtr certAndKey;
    };
    ServerState Server() const;
    void SetServer(std::string thumbprint, SCertAndPrivateKeyPtr certAndKey);

    bool TryLoadServerCertificateFromRegistry(const cs::X509StorePtr& store, bool& changed);
    void InstallServerCertificateAsClient(const std::string& pemPath, const std::optional<std::string>& oldThumbprint);

    boost::mutex lock_;  // spans LoadServerCertificate and ReloadClientCertificates
    std::string folder_;
    mutable std::mutex serverLock_;
    ServerState server_;
    bool storeOnly_ = false;
    std::function<void(std::uint32_t)> pause_;
};

namespace certstorage {

// The fixed folder of the server certificate's public part.
constexpr const char* kFixedFolder = "C:\\Windows\\Korvo\\Backup\\certs";
// "cert_public_part.pem" and "cert.pem" in the fixed folder.
const std::string& PublicPartPath();
const std::string& PublicCertCopyPath();

}  // namespace certstorage
