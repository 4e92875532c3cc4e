#pragma once
// JSON Web Tokens of clients that authenticate with a token signed by the key
// of a trusted client certificate: parsed, their RS256 signature verified
// with that certificate's RSA key, and their claims checked against the
// server certificate, the client certificate and the clock.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"

namespace auth {

struct JwtTokenInfo {
    std::int64_t notBefore = 0;
    std::int64_t expires = 0;
    std::int64_t issuedAt = 0;
    std::string serverFingerprint;
    std::string clientFingerprint;
    std::string audience;
    std::string issuer;
    std::map<std::string, std::string> extraClaims;
};

// Base64url ("-" and "_", padding optional) to text or bytes.
std::string DecodeBase64UrlText(const std::string& piece);
std::vector<std::uint8_t> DecodeBase64UrlBytes(const std::string& piece);

// Failures carry the trace entry "Failed to deserialize JWT token".
JwtTokenInfo ParseJwt(const std::string& token, qcp::server::IQcpCertStorage& certificates,
                      const std::set<std::string>& extraClaims);
// Failures carry the trace entry "JWT token validation failed".
void ValidateJwtClaims(const JwtTokenInfo& info, qcp::server::IQcpCertStorage& certificates);

// The client certificate is inside its validity dates now; else
// "CStorageFingerprintVerifier: certificate %1 is not valid at the current time." (fingerprint).
void CheckCertificateDates(const crypto::openssl::CX509& certificate);

}  // namespace auth
