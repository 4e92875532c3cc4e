#include "Basekit/crypto/openssl/x509.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include <boost/make_shared.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/exc/numeric_cast.h"
#include "Basekit/runtime/exceptions.h"

namespace crypto::openssl {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using bio_ptr = std::unique_ptr<BIO, BioDeleter>;

bio_ptr MemoryOf(const std::string& text) {
    return bio_ptr(BIO_new_mem_buf(text.data(), util::NumericCastToInt32(text.size())));
}

// What a PEM read's password callback needs and leaves behind.
struct SPasswordHolder {
    bool given = false;
    std::string password;
    std::exception_ptr failure;
};

int PasswordCallback(char* buffer, int size, int, void* data) {
    auto* holder = static_cast<SPasswordHolder*>(data);
    try {
        if (!holder->given) throw exc::runtime_exc_t("No password provided for encrypted PEM.");
        if (util::NumericCastToInt32(holder->password.size()) > size)
            throw exc::runtime_exc_t("The password is too long for the encrypted PEM file.");
        std::memcpy(buffer, holder->password.data(), holder->password.size());
        return static_cast<int>(holder->password.size());
    } catch (...) {
        holder->failure = std::current_exception();
        return -1;
    }
}

boost::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* key) { return boost::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

}  // namespace

CX509::CX509(X509* certificate) : certificate_(certificate, &X509_free) {}

boost::shared_ptr<CX509> CX509::Create(X509* certificate) { return boost::shared_ptr<CX509>(new CX509(certificate)); }

X509* DuplicateX509(X509* certificate) {
    X509* copy = X509_dup(certificate);
    if (!copy) throw CSslExc("Failed to duplicate certificate.");
    return copy;
}

std::string CX509::GetFingerprint(const EVP_MD* digest) const {
    const auto compute = [this](const EVP_MD* md) {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(certificate_.get(), md, bytes, &n);
        return ToUpperHex(bytes, n);
    };
    if (digest) return compute(digest);
    std::call_once(thumbprintOnce_, [&] { thumbprint_ = compute(EVP_sha1()); });
    return thumbprint_;
}

std::string CX509::GetSubjectName() const {
    const X509_NAME* name = X509_get_subject_name(certificate_.get());
    if (!name) throw CSslExc("Failed to X509_get_subject_name");
    return NameToText(name);
}

bool CX509::IsSelfIssued() const {
    const X509_NAME* subject = X509_get_subject_name(certificate_.get());
    if (!subject) throw CSslExc("Failed to X509_get_subject_name");
    const X509_NAME* issuer = X509_get_issuer_name(certificate_.get());
    if (!issuer) throw CSslExc("Failed to X509_get_issuer_name");
    return NameToText(subject) == NameToText(issuer);
}

boost::shared_ptr<CEvpPublicKey> CX509::GetPublicKey() const {
    try {
        EVP_PKEY* key = X509_get_pubkey(certificate_.get());
        if (!key) throw CSslExc("Failed to get public key from certificate");
        return boost::make_shared<CEvpPublicKey>(key);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("%1: Failed to get public key.", "CX509", e);
    }
}

void CX509::VerifySignature(const CEvpPublicKey& key) const {
    if (X509_verify(certificate_.get(), key.Get()) != 1)
        throw CSslExc("Failed to verify signature for certificate [%1]", GetSubjectName());
}

std::string CX509::ToPem() const {
    if (!certificate_) return {};
    try {
        bio_ptr bio(BIO_new(BIO_s_mem()));
        if (!bio) throw exc::runtime_exc_t("Failed to allocate BIO buffer.");
        if (PEM_write_bio_X509(bio.get(), certificate_.get()) != 1)
            throw exc::runtime_exc_t("Failed to write X509 into BIO buffer.");
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to convert X509 certificate to PEM string.", e);
    }
}

boost::shared_ptr<CX509> CX509::FromPem(const std::string& pem) {
    if (pem.empty()) return {};
    try {
        bio_ptr bio = MemoryOf(pem);
        if (!bio) throw exc::runtime_exc_t("Failed to allocate BIO buffer.");
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!certificate) throw exc::runtime_exc_t("Reading PEM failed.");
        return Create(certificate);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to convert PEM string to X509 certificate.", e);
    }
}

boost::shared_ptr<CX509> CX509::FromDer(const std::vector<std::uint8_t>& der) {
    try {
        const unsigned char* at = der.data();
        X509* certificate = d2i_X509(nullptr, &at, util::NumericCastToInt32(der.size()));
        if (!certificate) throw CSslExc("d2i_X509 failed");
        return Create(certificate);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to convert DER to X509 certificate.", e);
    }
}

boost::shared_ptr<CEvpPrivateKey> CEvpPrivateKey::FromPem(const std::string& pem, const std::string* password) {
    SPasswordHolder holder;
    holder.given = password != nullptr;
    if (password) holder.password = *password;
    try {
        if (pem.empty()) throw exc::runtime_exc_t("PEM string is empty.");
        bio_ptr bio = MemoryOf(pem);
        if (!bio) {
            COpenSslModule::Instance();
            ThrowOpenSslExc("Can't create memory BIO from memory buffer");
        }
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback, &holder);
        if (holder.failure) {
            EVP_PKEY_free(key);
            std::rethrow_exception(holder.failure);
        }
        if (!key) throw CSslExc("Failed to get private key from BIO");
        return boost::make_shared<CEvpPrivateKey>(key);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to parse PEM(encrypted: %1) .", holder.given ? "true" : "false", e);
    }
}

CPkcs12::CPkcs12(PKCS12* bundle, CX509Ptr certificate, boost::shared_ptr<EVP_PKEY> key)
    : bundle_(bundle), certificate_(std::move(certificate)), key_(std::move(key)) {}

CPkcs12::~CPkcs12() { PKCS12_free(bundle_); }

boost::shared_ptr<CPkcs12> CPkcs12::Create(const CX509& certificate, const CEvpPrivateKey* key) {
    COpenSslModule::Instance();
    char name[] = "";
    PKCS12* bundle = PKCS12_create(nullptr, name, key ? key->Get() : nullptr, certificate.Get(), nullptr, -1, -1, 0, 0,
                                   0);
    if (!bundle) throw CSslExc("PKCS12_create failed");
    X509_up_ref(certificate.Get());
    boost::shared_ptr<EVP_PKEY> ownKey;
    if (key) {
        EVP_PKEY_up_ref(key->Get());
        ownKey = OwnKey(key->Get());
    }
    return boost::make_shared<CPkcs12>(bundle, CX509::Create(certificate.Get()), ownKey);
}

boost::shared_ptr<CPkcs12> CPkcs12::FromFile(const std::string& path, const std::string& password) {
    COpenSslModule::Instance();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw CSslExc("Unable to open PKCS12 file %1", path);
    PKCS12* bundle = d2i_PKCS12_fp(file, nullptr);
    std::fclose(file);
    if (!bundle) throw CSslExc("Unable to read PKCS12 file %1", path);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    if (PKCS12_parse(bundle, password.empty() ? nullptr : password.c_str(), &key, &certificate, nullptr) == 0) {
        PKCS12_free(bundle);
        throw CSslExc("Unable to parse PKCS12 file %1", path);
    }
    // A holder without its key or certificate would be used as if it had both.
    if (!key || !certificate) {
        EVP_PKEY_free(key);
        X509_free(certificate);
        PKCS12_free(bundle);
        throw exc::runtime_exc_t(!key ? "No private key found" : "No certificate found");
    }
    return boost::make_shared<CPkcs12>(bundle, CX509::Create(certificate), OwnKey(key));
}

boost::shared_ptr<CPkcs12> CPkcs12::FromDer(const std::vector<std::uint8_t>& der, const std::string& password) {
    PKCS12* bundle = nullptr;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    try {
        COpenSslModule::Instance()->EnterLegacyMode("");
        const unsigned char* at = der.data();
        bundle = d2i_PKCS12(nullptr, &at, util::NumericCastToInt32(der.size()));
        if (!bundle) throw CSslExc("d2i_PKCS12 failed");
        if (PKCS12_parse(bundle, password.empty() ? nullptr : password.c_str(), &key, &certificate, nullptr) != 1)
            throw CSslExc("PKCS12_parse failed");
        if (!key) throw exc::runtime_exc_t("No private key found");
        if (!certificate) throw exc::runtime_exc_t("No certificate found");
        return boost::make_shared<CPkcs12>(bundle, CX509::Create(certificate), OwnKey(key));
    } catch (const std::exception& e) {
        EVP_PKEY_free(key);
        X509_free(certificate);
        PKCS12_free(bundle);
        exc::rethrow_with_message("Failed to parse Pkcs12 from der", e);
    }
}

}  // namespace crypto::openssl
