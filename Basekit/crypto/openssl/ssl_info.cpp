#include "Basekit/crypto/openssl/ssl_info.h"

#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/hexdump.h"

namespace crypto::openssl {
namespace {

void MessageCallback(int writeP, int version, int contentType, const void* buf, size_t len, SSL* ssl, void* arg) {
    if (arg) static_cast<CSslInfoCollector*>(arg)->OnMessage(writeP, version, contentType, buf, len, ssl);
}

// The certificate's PEM text. It is printed from a second reference: a copy
// would decode the certificate again for nothing.
std::string PemOf(X509* certificate) {
    if (!certificate || X509_up_ref(certificate) != 1) return {};
    return CX509::Create(certificate)->ToPem();
}

std::string OrUnknown(const std::string& s) { return s.empty() ? std::string("Unknown") : s; }

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, BioDeleter>;

std::vector<std::uint8_t> PublicKeyPem(const CX509& certificate) {
    try {
        const auto key = certificate.GetPublicKey();
        if (!key || !key->Get()) throw exc::runtime_exc_t("Public key cannot be null");
        bio_ptr bio(BIO_new(BIO_s_mem()));
        if (!bio) throw exc::runtime_exc_t("Unable to allocate buffer public key value");
        if (PEM_write_bio_PUBKEY(bio.get(), key->Get()) != 1)
            throw exc::runtime_exc_t("Failed to convert public key to string");
        const int pending = static_cast<int>(BIO_pending(bio.get()));
        if (pending <= 0) throw exc::runtime_exc_t("Incorrect key size");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pending));
        if (BIO_read(bio.get(), bytes.data(), pending) <= 0) throw exc::runtime_exc_t("Failed to get public key");
        return bytes;
    } catch (const std::exception& e) {
        logging::default_section().warning("Unable to print public key value", e);
        return {};
    }
}

std::string TimeText(const ASN1_TIME* time) {
    try {
        if (!time) throw exc::runtime_exc_t("Time cannot be null");
        bio_ptr bio(BIO_new(BIO_s_mem()));
        if (!bio) throw exc::runtime_exc_t("Unable to allocate buffer for time parsing");
        if (ASN1_TIME_print(bio.get(), time) != 1) throw exc::runtime_exc_t("Failed to print time");
        BUF_MEM* memory = nullptr;
        BIO_get_mem_ptr(bio.get(), &memory);
        if (!memory) throw exc::runtime_exc_t("Failed to get time data");
        return std::string(memory->data, memory->length);
    } catch (const std::exception& e) {
        logging::default_section().warning("Unable to print time", e);
        return {};
    }
}

void PrintCertificate(std::ostringstream& out, const std::string& title, const std::string& pem) {
    if (pem.empty()) return;
    try {
        const auto certificate = CX509::FromPem(pem);
        if (!certificate) throw exc::runtime_exc_t("Certificate data is not valid");
        const std::string fingerprint = certificate->GetFingerprint();
        const auto keyPem = PublicKeyPem(*certificate);
        const auto digest = CalcSha256(keyPem, {});
        const X509_NAME* issuer = X509_get_issuer_name(certificate->Get());
        if (!issuer) throw CSslExc("Failed to X509_get_issuer_name");
        const X509_NAME* subject = X509_get_subject_name(certificate->Get());
        if (!subject) throw CSslExc("Failed to X509_get_subject_name");
        out << title << "\n";
        out << "  Fingerprint: " << OrUnknown(fingerprint) << "\n";
        out << "  Public key SHA256: " << OrUnknown(util::BytesToHexDump(digest->size(), digest->data())) << "\n";
        out << "  Issuer: " << OrUnknown(NameToText(issuer)) << "\n";
        out << "  Subject Name: " << OrUnknown(NameToText(subject)) << "\n";
        out << "  Version: " << X509_get_version(certificate->Get()) << "\n";
        out << "  Not before: " << OrUnknown(TimeText(X509_get0_notBefore(certificate->Get()))) << "\n";
        out << "  Not after: " << OrUnknown(TimeText(X509_get0_notAfter(certificate->Get()))) << "\n";
    } catch (const std::exception& e) {
        logging::default_section().warning("Unable to print certificate info", e);
    }
}

const char* LevelName(std::int32_t v) {
    static const char* const names[] = {"Info", "Warning", "Fatal"};
    return v >= 0 && v < 3 ? names[v] : "Unknown";
}
const char* ContentName(std::int32_t v) {
    static const char* const names[] = {"Alert", "Handshake", "Other"};
    return v >= 0 && v < 3 ? names[v] : "Unknown";
}
const char* DirectionName(std::int32_t v) {
    static const char* const names[] = {"Incoming", "Outgoing"};
    return v >= 0 && v < 2 ? names[v] : "Unknown";
}

std::string MessageName(const SSslEvent& e) {
    static const std::map<std::int32_t, const char*> alerts = {
        {0, "close notify"},
        {10, "unexpected message"},
        {20, "bad record_mac"},
        {21, "decryption failed"},
        {22, "record overflow"},
        {30, "decompression failure"},
        {40, "handshake failure"},
        {42, "bad certificate"},
        {43, "unsupported certificate"},
        {44, "certificate revoked"},
        {45, "certificate expired"},
        {46, "certificate unknown"},
        {47, "illegal parameter"},
        {48, "unknown ca"},
        {49, "access denied"},
        {50, "decode error"},
        {51, "decrypt error"},
        {60, "export restriction"},
        {70, "protocol version"},
        {71, "insufficient security"},
        {80, "internal error"},
        {90, "user cancelled"},
        {100, "no renegotiation"},
        {110, "unsupported extension"},
        {111, "certificate unobtainable"},
        {112, "unrecognised name"},
        {113, "bad certificate status response"},
        {114, "bad certificate hash value"},
        {115, "unknown psk identity"},
    };
    static const std::map<std::int32_t, const char*> handshakes = {
        {0, "hello request"},        {1, "client hello"},         {2, "server hello"},
        {3, "hello verify request"}, {4, "new session ticket"},   {11, "certificate"},
        {12, "server key exchange"}, {13, "certificate request"}, {14, "server hello done"},
        {15, "certificate verify"},  {16, "client key exchange"}, {20, "finished"},
        {22, "certificate status"},  {67, "next proto"},
    };
    const std::map<std::int32_t, const char*>* table = e.content == SSslEvent::kAlert       ? &alerts
                                                       : e.content == SSslEvent::kHandshake ? &handshakes
                                                                                            : nullptr;
    if (table) {
        auto it = table->find(e.code);
        if (it != table->end()) return it->second;
    }
    return std::to_string(e.code);
}

void CheckValidity(const std::string& name, const CX509Ptr& certificate) {
    try {
        if (!certificate || !certificate->Get()) throw exc::runtime_exc_t("Invalid certificate data");
        const ASN1_TIME* notBefore = X509_get0_notBefore(certificate->Get());
        if (!notBefore) throw exc::runtime_exc_t("Failed to get not before date from certificate");
        std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> now(ASN1_UTCTIME_set(nullptr, std::time(nullptr)),
                                                             &ASN1_TIME_free);
        if (!now) throw exc::runtime_exc_t("Failed to create local time object for certificate check");
        const ASN1_TIME* notAfter = X509_get0_notAfter(certificate->Get());
        if (!notAfter) throw exc::runtime_exc_t("Failed to get not after date from certificate");
        if (ASN1_TIME_compare(now.get(), notBefore) < 0)
            throw exc::runtime_exc_t("Certificate is not valid yet. Please check local time");
        if (ASN1_TIME_compare(now.get(), notAfter) > 0)
            throw exc::runtime_exc_t("Certificate expired. Please check local time");
    } catch (const std::exception& e) {
        exc::rethrow_with_message("%1 is not valid", name, e);
    }
}

void CheckSignature(const std::string& name, const CX509Ptr& certificate, const CX509Ptr& keyHolder) {
    try {
        if (!certificate || !keyHolder) throw exc::runtime_exc_t("Parameters cannot be null");
        const auto key = keyHolder->GetPublicKey();
        if (!key) throw exc::runtime_exc_t("Parameters cannot be null");
        certificate->VerifySignature(*key);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("%1 verification failed", name, e);
    }
}

}  // namespace

CSslInfoCollector::CSslInfoCollector(SSL* ssl) : ssl_(ssl) {
    if (!ssl) throw exc::runtime_exc_t("SSL structure cannot be null");
    SSL_set_msg_callback(ssl_, &MessageCallback);
    SSL_set_msg_callback_arg(ssl_, this);
}

CSslInfoCollector::~CSslInfoCollector() {
    SSL_set_msg_callback(ssl_, nullptr);
    SSL_set_msg_callback_arg(ssl_, nullptr);
}

void CSslInfoCollector::OnMessage(int writeP, int, int recordType, const void* bytes, std::size_t length, SSL* ssl) {
    SSslEvent e;
    e.direction = writeP ? SSslEvent::kOutgoing : SSslEvent::kIncoming;
    e.content = recordType == 21 ? SSslEvent::kAlert : recordType == 22 ? SSslEvent::kHandshake : SSslEvent::kOther;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    if (length == 2 && e.content == SSslEvent::kAlert) {
        e.level = b[0] == 1 ? SSslEvent::kWarning : b[0] == 2 ? SSslEvent::kFatal : SSslEvent::kNone;
        e.code = b[1];
    } else if (length > 0 && b && e.content == SSslEvent::kHandshake) {
        e.code = b[0];
    }
    const char* state = ssl ? SSL_state_string_long(ssl) : nullptr;
    e.state = state ? state : "";
    if (info_.events.size() >= SSslInfo::kMaxEvents) info_.events.pop_front();
    info_.events.push_back(std::move(e));
}

void CSslInfoCollector::CollectBeforeHandshake() noexcept {
    try {
        info_.highestVersion = SSL_get_version(ssl_);
        std::string ciphers;
        for (int i = 0;; ++i) {
            const char* name = SSL_get_cipher_list(ssl_, i);
            if (!name) break;
            ciphers += name;
            ciphers += ":";
        }
        info_.availableCiphers = ciphers;
        info_.localCertificate = PemOf(SSL_get_certificate(ssl_));
    } catch (const std::exception& e) {
        logging::default_section().warning("Failed to initialize SSL info collector", e);
    }
}

void CSslInfoCollector::CollectAfterHandshake() noexcept {
    try {
        info_.peerCertificate = PemOf(SSL_get0_peer_certificate(ssl_));
        info_.negotiatedVersion = SSL_get_version(ssl_);
        char shared[512] = {};
        if (SSL_get_shared_ciphers(ssl_, shared, 511)) info_.sharedCiphers = shared;
        if (!info_.sharedCiphers.empty()) {
            std::string supported;
            if (STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl_)) {
                std::set<std::string> names;
                for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
                    names.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
                sk_SSL_CIPHER_free(list);
                std::istringstream parts(info_.sharedCiphers);
                for (std::string name; std::getline(parts, name, ':');)
                    if (names.count(name)) supported += (supported.empty() ? "" : ":") + name;
            }
            info_.supportedSharedCiphers = supported;
        }
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
        info_.chosenCipher = cipher ? SSL_CIPHER_get_name(cipher) : "";
        const long result = SSL_get_verify_result(ssl_);
        info_.verificationError = result == X509_V_OK
                                      ? std::string()
                                      : "[" + std::to_string(result) + "]: " + X509_verify_cert_error_string(result);
    } catch (const std::exception& e) {
        logging::default_section().warning("Failed to collect SSL info", e);
    }
}

std::string CSslInfoPrinter::ToString() const {
    const SSslInfo& info = collector_.Info();
    std::ostringstream out;
    out << "SSL info:\n";
    out << "  Highest available version: " << OrUnknown(info.highestVersion) << "\n";
    out << "  Negotiated version: " << OrUnknown(info.negotiatedVersion) << "\n";
    out << "  Available ciphers: " << OrUnknown(info.availableCiphers) << "\n";
    out << "  Shared ciphers: " << OrUnknown(info.sharedCiphers) << "\n";
    out << "  Supported shared ciphers: "
        << (!info.sharedCiphers.empty() && info.supportedSharedCiphers.empty() ? std::string("No supported ciphers")
                                                                               : OrUnknown(info.supportedSharedCiphers))
        << "\n";
    out << "  Chosen cipher: " << OrUnknown(info.chosenCipher) << "\n";
    PrintCertificate(out, "Local certificate: ", info.localCertificate);
    PrintCertificate(out, "Peer certificate: ", info.peerCertificate);
    out << "SSL events:\n";
    for (const auto& e : info.events) {
        if (e.content == SSslEvent::kOther) continue;
        out << "  "
            << util::FormatKeepError("(%1)\t[%2 - %3]\t%4: %5", LevelName(e.level), ContentName(e.content),
                                     DirectionName(e.direction), e.state, MessageName(e))
            << "\n";
    }
    return out.str();
}

std::string CSslHandshakeChecker::GetPossibleCause() const {
    const SSslInfo info = collector_.Info();
    try {
        if (info.highestVersion != info.negotiatedVersion)
            throw exc::runtime_exc_t("Incompatible SSL version: available - %1, negotiated - %2", info.highestVersion,
                                     info.negotiatedVersion);
        CX509Ptr local;
        if (!info.localCertificate.empty()) {
            local = CX509::FromPem(info.localCertificate);
            CheckValidity("Local certificate", local);
            if (requireSelfSigned_ && !local->IsSelfIssued())
                throw exc::runtime_exc_t("Local certificate is not self-signed");
        }
        if (!info.peerCertificate.empty()) {
            const auto peer = CX509::FromPem(info.peerCertificate);
            CheckValidity("Peer certificate", peer);
            if (requireSelfSigned_ && !peer->IsSelfIssued())
                throw exc::runtime_exc_t("Peer certificate is not self-signed");
            if (verifySignatures_) {
                CheckSignature("Local certificate", local, peer);
                CheckSignature("Peer certificate", peer, local);
            }
        } else if (!info.verificationError.empty()) {
            throw exc::runtime_exc_t("Verification failed with the following error: %1", info.verificationError);
        }
        if (!info.sharedCiphers.empty() && info.supportedSharedCiphers.empty())
            throw exc::runtime_exc_t("No supported shared ciphers");
        for (const auto& e : info.events)
            if (e.level == SSslEvent::kFatal) throw exc::runtime_exc_t("Invalid handshake prarameters");
        if (!info.events.empty() && info.events.back().content == SSslEvent::kHandshake &&
            info.events.back().code != 20)
            throw exc::runtime_exc_t("Interrupted by peer");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "Unexpected error";
}

}  // namespace crypto::openssl
