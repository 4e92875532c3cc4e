#pragma once
// A P-256 key and a self-signed certificate for the TLS servers of the fuzz
// targets, made once per process and kept for its life.
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fuzz {

inline const std::pair<X509*, EVP_PKEY*>& SelfSignedCertificate() {
    static const std::pair<X509*, EVP_PKEY*> made = [] {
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
        return std::make_pair(cert, key);
    }();
    return made;
}

}  // namespace fuzz
