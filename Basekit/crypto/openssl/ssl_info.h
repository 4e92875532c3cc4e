#pragma once
// Handshake diagnostics: what OpenSSL tells about a connection and its last
// TLS messages, the report of a failed handshake, and its possible cause.
// Nothing here ever makes a handshake fail.
#include <cstdint>
#include <deque>
#include <string>

#include <openssl/ssl.h>

namespace crypto::openssl {

// One TLS message seen by the message callback.
struct SSslEvent {
    enum : std::int32_t { kIncoming = 0, kOutgoing = 1 };
    enum : std::int32_t { kAlert = 0, kHandshake = 1, kOther = 2 };
    enum : std::int32_t { kNone = 0, kWarning = 1, kFatal = 2 };
    std::int32_t direction = kIncoming;
    std::int32_t content = kOther;
    std::int32_t level = kNone;
    std::int32_t code = 0;
    std::string state;
};

struct SSslInfo {
    static constexpr std::size_t kMaxEvents = 20;
    std::string highestVersion;
    std::string negotiatedVersion;
    std::string availableCiphers;
    std::string sharedCiphers;
    std::string supportedSharedCiphers;
    std::string chosenCipher;
    std::string localCertificate;  // PEM
    std::string peerCertificate;   // PEM
    std::string verificationError;
    std::deque<SSslEvent> events;  // oldest first
};

// Records a connection's facts and messages; installs the message callback
// for its life.
class CSslInfoCollector {
public:
    explicit CSslInfoCollector(SSL* ssl);
    ~CSslInfoCollector();
    CSslInfoCollector(const CSslInfoCollector&) = delete;
    CSslInfoCollector& operator=(const CSslInfoCollector&) = delete;

    // Versions, ciphers and the local certificate before the handshake; never throws.
    void CollectBeforeHandshake() noexcept;
    // The peer's certificate, the negotiated version and ciphers, the verification result; never throws.
    void CollectAfterHandshake() noexcept;
    void OnMessage(int writeP, int version, int recordType, const void* bytes, std::size_t length, SSL* ssl);

    const SSslInfo& Info() const noexcept { return info_; }
    SSslInfo& Info() noexcept { return info_; }

private:
    SSL* ssl_;
    SSslInfo info_;
};

// The report text of a collector's record.
class CSslInfoPrinter {
public:
    explicit CSslInfoPrinter(const CSslInfoCollector& collector) : collector_(collector) {}
    std::string ToString() const;

private:
    const CSslInfoCollector& collector_;
};

// Fixed checks over a collector's record; the first one that fails is the possible cause.
class CSslHandshakeChecker {
public:
    explicit CSslHandshakeChecker(const CSslInfoCollector& collector) : collector_(collector) {}
    void SetVerifySignatures() noexcept { verifySignatures_ = true; }
    void SetRequireSelfSigned() noexcept { requireSelfSigned_ = true; }
    // "Unexpected error" when every check passes.
    std::string GetPossibleCause() const;

private:
    const CSslInfoCollector& collector_;
    bool verifySignatures_ = false;
    bool requireSelfSigned_ = false;
};

}  // namespace crypto::openssl
