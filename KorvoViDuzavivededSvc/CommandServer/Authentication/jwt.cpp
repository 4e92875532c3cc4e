#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"

#include <charconv>
#include <ctime>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <windows.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/runtime/base64.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/strutil.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/json_object.h"

namespace auth {
namespace {

constexpr int kMinRsaBits = 2048;

// A failure's text reaches the log; what it quotes of a token was sent by a
// client that is not authenticated yet, and is shown as one bounded line.
constexpr std::size_t kShownValueBytes = 64;
std::string Shown(const std::string& value) { return util::PeerText(value, kShownValueBytes); }
std::string ShownFingerprint(const std::string& value) {
    return util::PeerText(value, crypto::openssl::kThumbprintChars);
}

// Pieces between separators, blanks and tabs around them skipped, empty pieces dropped.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        std::size_t a = start, b = end;
        while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        if (b > a) pieces.push_back(text.substr(a, b - a));
        start = end + 1;
    }
    return pieces;
}

std::string Base64UrlToBase64(std::string piece) {
    for (auto& c : piece) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    return piece;
}

const JsonValue& Member(const JsonObject& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) throw exc::runtime_exc_t("Failed to find the key: [%1]", key);
    return it->second;
}

std::int64_t IntegerClaim(const JsonObject& payload, const std::string& key) {
    const JsonValue& value = Member(payload, key);
    std::int64_t number = 0;
    const char* first = value.text.data();
    const char* last = first + value.text.size();
    if (value.kind != JsonValue::Kind::Number) throw exc::runtime_exc_t("Token claim [%1] is not a number", key);
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) throw exc::runtime_exc_t("Token claim [%1] is not a number", key);
    return number;
}

std::int64_t NowSeconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    const std::int64_t seconds = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    return seconds > 0 ? seconds : 0;
}

std::string UtcText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// RSASSA-PKCS1-v1_5 with SHA-256 over the signing input.
void VerifyRs256(const crypto::openssl::CX509& certificate, const std::string& input,
                 const std::vector<std::uint8_t>& signature) {
    crypto::openssl::COpenSslModule::Instance();
    auto key = certificate.GetPublicKey();
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx) crypto::openssl::ThrowOpenSslExc("Failed to create verification context");
    if (!key || !key->Get()) throw exc::runtime_exc_t("Verification key cannot be null");
    // The algorithm is pinned: an RSA key of at least 2048 bits, whatever the token says.
    if (EVP_PKEY_get_base_id(key->Get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key->Get()) < kMinRsaBits)
        throw exc::runtime_exc_t("Verification key is not an RSA key of at least 2048 bits");
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &keyContext, "SHA256", nullptr, "fips=no", key->Get(), nullptr) < 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) < 1)
        crypto::openssl::ThrowOpenSslExc("Failed to initialize verification context");
    if (EVP_DigestVerifyUpdate(ctx.get(), input.data(), input.size()) < 1)
        crypto::openssl::ThrowOpenSslExc("Failed to verify update");
    const int result = EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size());
    if (result < 0) crypto::openssl::ThrowOpenSslExc("Signature verification error");
    if (result != 1) {
        ERR_clear_error();
        throw exc::runtime_exc_t("Token verification failed");
    }
}

}  // namespace

std::string DecodeBase64UrlText(const std::string& piece) {
    return util::Base64DecodeToString(Base64UrlToBase64(piece));
}

std::vector<std::uint8_t> DecodeBase64UrlBytes(const std::string& piece) {
    const std::string text = Base64UrlToBase64(piece);
    std::vector<std::uint8_t> bytes;
    util::Base64Decode(text.data(), text.size(), bytes);
    return bytes;
}

void CheckCertificateDates(const crypto::openssl::CX509& certificate) {
    std::time_t now = static_cast<std::time_t>(NowSeconds());
    if (X509_cmp_time(X509_get0_notBefore(certificate.Get()), &now) >= 0 ||
        X509_cmp_time(X509_get0_notAfter(certificate.Get()), &now) <= 0)
        throw exc::runtime_exc_t("CStorageFingerprintVerifier: certificate %1 is not valid at the current time.",
                                 certificate.GetFingerprint());
}

JwtTokenInfo ParseJwt(const std::string& token, qcp::server::IQcpCertStorage& certificates,
                      const std::set<std::string>& extraClaims) {
    try {
        const auto pieces = Split(token, '.');
        if (pieces.size() != 3) throw exc::runtime_exc_t("Invalid token format");
        const JsonObject header = ParseJsonObject(DecodeBase64UrlText(pieces[0]));
        const JsonObject payload = ParseJsonObject(DecodeBase64UrlText(pieces[1]));
        const JsonValue& alg = Member(header, "alg");
        const JsonValue& typ = Member(header, "typ");
        if (alg.kind != JsonValue::Kind::String || alg.text != "RS256")
            throw exc::runtime_exc_t("Algorithm type [%1] is not suppoerted", Shown(alg.text));
        if (typ.kind != JsonValue::Kind::String || typ.text != "JWT")
            throw exc::runtime_exc_t("Token type [%1] is not suppoerted", Shown(typ.text));

        JwtTokenInfo info;
        const auto iss = Split(Member(payload, "iss").text, ';');
        if (iss.size() != 2) throw exc::runtime_exc_t("Bad issuer format");
        info.issuer = iss[0];
        info.clientFingerprint = iss[1];

        const std::size_t lastDot = token.rfind('.');
        const std::string input = token.substr(0, lastDot);
        const auto signature = DecodeBase64UrlBytes(token.substr(lastDot + 1));
        auto client = certificates.FindClientCertificate(info.clientFingerprint);
        if (!client) throw exc::runtime_exc_t("Client certificate not found");
        CheckCertificateDates(*client);
        VerifyRs256(*client, input, signature);

        info.notBefore = IntegerClaim(payload, "nbf");
        info.expires = IntegerClaim(payload, "exp");
        info.issuedAt = IntegerClaim(payload, "iat");
        const auto aud = Split(Member(payload, "aud").text, ';');
        if (aud.size() != 2) throw exc::runtime_exc_t("Bad audience format");
        info.audience = aud[0];
        info.serverFingerprint = aud[1];
        for (const auto& name : extraClaims) info.extraClaims.emplace(name, Member(payload, name).text);
        return info;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to deserialize JWT token", e);
    }
}

void ValidateJwtClaims(const JwtTokenInfo& info, qcp::server::IQcpCertStorage& certificates) {
    try {
        auto server = certificates.GetServerCertificate();
        if (!server) throw exc::runtime_exc_t("Server certificate not found");
        const std::string serverFingerprint = server->GetFingerprint();
        if (serverFingerprint != info.serverFingerprint)
            throw exc::runtime_exc_t("Invalid server certificate fingerprint: [%1] = [%2]",
                                     ShownFingerprint(info.serverFingerprint), serverFingerprint);
        auto client = certificates.FindClientCertificate(info.clientFingerprint);
        if (!client)
            throw exc::runtime_exc_t("Client certificate not found: [%1]", ShownFingerprint(info.clientFingerprint));
        const std::string clientFingerprint = client->GetFingerprint();
        if (clientFingerprint != info.clientFingerprint)
            throw exc::runtime_exc_t("Invalid client certificate fingerprint: [%1] = [%2]",
                                     ShownFingerprint(info.clientFingerprint), clientFingerprint);
        const std::int64_t now = NowSeconds();
        if (now < info.notBefore) throw exc::runtime_exc_t("Token is not valid yet: [%1]", UtcText(info.notBefore));
        if (now > info.expires) throw exc::runtime_exc_t("Token expired: [%1]", UtcText(info.expires));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("JWT token validation failed", e);
    }
}

}  // namespace auth
