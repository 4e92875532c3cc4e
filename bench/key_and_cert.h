#pragma once
// A key and a self-signed certificate made in memory, for the benchmarks that
// run TLS: the OpenSSL objects and their PEM texts.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace bench {

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    // With `dnsName`, the certificate also names that host in its subject alternative names.
    explicit KeyAndCert(const char* name, const char* dnsName = nullptr) {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        if (dnsName) {
            const std::string value = std::string("DNS:") + dnsName;
            if (X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str())) {
                X509_add_ext(cert, names, -1);
                X509_EXTENSION_free(names);
            }
        }
        X509_sign(cert, key, EVP_sha256());
    }
    ~KeyAndCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    KeyAndCert(const KeyAndCert&) = delete;
    KeyAndCert& operator=(const KeyAndCert&) = delete;

    std::string CertPem() const {
        return Pem([this](BIO* out) { return PEM_write_bio_X509(out, cert); });
    }
    std::string KeyPem() const {
        return Pem(
            [this](BIO* out) { return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
    }

private:
    template <class Write>
    static std::string Pem(Write write) {
        BIO* out = BIO_new(BIO_s_mem());
        std::string text;
        if (write(out) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(out, &data);
            text.assign(data, static_cast<std::size_t>(n));
        }
        BIO_free(out);
        return text;
    }
};

}  // namespace bench
