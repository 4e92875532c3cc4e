#pragma once
// Holders of OpenSSL certificates, keys and PKCS #12 bundles.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace crypto::openssl {

class CEvpPublicKey;

// Characters of a thumbprint: the SHA-1 digest in hexadecimal.
constexpr std::size_t kThumbprintChars = 40;

// One certificate, or none.
class CX509 {
public:
    // Takes ownership of the certificate (null: an empty holder).
    static boost::shared_ptr<CX509> Create(X509* certificate);
    // Null for an empty text.
    static boost::shared_ptr<CX509> FromPem(const std::string& pem);
    static boost::shared_ptr<CX509> FromDer(const std::vector<std::uint8_t>& der);

    X509* Get() const noexcept { return certificate_.get(); }
    // The digest in upper-case hexadecimal; SHA-1 (the thumbprint) without a digest.
    std::string GetFingerprint(const EVP_MD* digest = nullptr) const;
    std::string GetSubjectName() const;
    // The subject's and issuer's one-line texts are byte for byte equal.
    bool IsSelfIssued() const;
    boost::shared_ptr<CEvpPublicKey> GetPublicKey() const;
    void VerifySignature(const CEvpPublicKey& key) const;
    // "" for an empty holder.
    std::string ToPem() const;

private:
    explicit CX509(X509* certificate);
    boost::shared_ptr<X509> certificate_;
    // The thumbprint, made at its first use: a held certificate does not change.
    mutable std::once_flag thumbprintOnce_;
    mutable std::string thumbprint_;
};
using CX509Ptr = boost::shared_ptr<CX509>;

// X509_dup: a raw copy the caller owns.
X509* DuplicateX509(X509* certificate);

class CEvpPublicKey {
public:
    explicit CEvpPublicKey(EVP_PKEY* key) : key_(key) {}
    ~CEvpPublicKey() { EVP_PKEY_free(key_); }
    CEvpPublicKey(const CEvpPublicKey&) = delete;
    CEvpPublicKey& operator=(const CEvpPublicKey&) = delete;
    EVP_PKEY* Get() const noexcept { return key_; }

private:
    EVP_PKEY* key_;
};

class CEvpPrivateKey {
public:
    explicit CEvpPrivateKey(EVP_PKEY* key) : key_(key) {}
    ~CEvpPrivateKey() { EVP_PKEY_free(key_); }
    CEvpPrivateKey(const CEvpPrivateKey&) = delete;
    CEvpPrivateKey& operator=(const CEvpPrivateKey&) = delete;
    EVP_PKEY* Get() const noexcept { return key_; }

    // A private key in PEM form; an encrypted one needs the password.
    static boost::shared_ptr<CEvpPrivateKey> FromPem(const std::string& pem, const std::string* password = nullptr);

private:
    EVP_PKEY* key_;
};
using CEvpPrivateKeyPtr = boost::shared_ptr<CEvpPrivateKey>;

class CPkcs12 {
public:
    // A bundle of the certificate and the key (when there is one), neither encrypted.
    static boost::shared_ptr<CPkcs12> Create(const CX509& certificate, const CEvpPrivateKey* key);
    // A bundle that lacks its certificate or its key is refused.
    static boost::shared_ptr<CPkcs12> FromFile(const std::string& path, const std::string& password);
    static boost::shared_ptr<CPkcs12> FromDer(const std::vector<std::uint8_t>& der, const std::string& password);

    CPkcs12(PKCS12* bundle, CX509Ptr certificate, boost::shared_ptr<EVP_PKEY> key);
    ~CPkcs12();
    CPkcs12(const CPkcs12&) = delete;
    CPkcs12& operator=(const CPkcs12&) = delete;

    PKCS12* Get() const noexcept { return bundle_; }
    const CX509Ptr& GetCertificate() const noexcept { return certificate_; }
    const boost::shared_ptr<EVP_PKEY>& GetPrivateKey() const noexcept { return key_; }

private:
    PKCS12* bundle_;
    CX509Ptr certificate_;
    boost::shared_ptr<EVP_PKEY> key_;
};
using CPkcs12Ptr = boost::shared_ptr<CPkcs12>;

}  // namespace crypto::openssl
