// Any text as a JSON Web Token through the parser and the claim check, with a
// fixed certificate adapter that trusts one RSA client certificate; and the
// same bytes as a JSON object. Every input ends in the system's own error
// with a text or in a token that passes.
#include <cstdint>
#include <string>

#include "KorvoViDuzavivededSvc/CommandServer/Authentication/json_object.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"
#include "fuzz/fuzz_support.h"

namespace {

// A self-signed RSA-2048 certificate, valid from 2025 to 2125.
const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIICmTCCAYGgAwIBAgIBATANBgkqhkiG9w0BAQsFADAPMQ0wCwYDVQQDDARmdXp6
MCAXDTI1MDEwMTAwMDAwMFoYDzIxMjUwMTAxMDAwMDAwWjAPMQ0wCwYDVQQDDARm
dXp6MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA9rZxdo3Qs7gFNf3I
6w7LLXwGsWFRzz2nuNKOfhnE8fPLjiFYpb7iWx5CuocBEmyx/E7ewu+1QoHigUy9
qvvVXkwHri7uB0EmRlAoUeKF0feEjMZOegkCBibFunQXKj2t36dDlWIyjLQip/Yq
TxWrStO3l7iq8UEfRJV6cJ9uiW4Kv+6yhgiPBbb02n2e+uYGmkwtWemhsfrWqm7k
dic9IZ51vP9SyCDOmSDrX3JZAdcDPWRT5h2WeeBEwtvWCGZkGdYWfKS4LNI23lpY
bkWp9uY6tkhxghV7Ofe0+AeWUfzTfoSYaTLwTDRiqAbS+bX28UrSvq46DDHu+8sf
1vOI5QIDAQABMA0GCSqGSIb3DQEBCwUAA4IBAQChcZADzRHjIvc/Pv6DZYWKJSQ9
IpZBsdlP5XaEy74ecfAJSmPvjhpA3gQzhXPm6+kvomqzyvkC6YwHWEW41+Z7anMd
dL4T1aIbSMSwPGoRwP98ZNAN3Y70/WQEyGy4YF/MLRbTN2Xi01tbMLafWTi0HCpy
Mh9+WkJaYYh1c5X0SDmkNqEVilKshyFDhA7dP4w7g5fNHEnUyfAhzaJxmiVgSdka
HRnAl2zFFLgNRtnINtE5IskKe3wOI6gFEbaRNREcu5EFJqn7r/WVbE7McT0zFgHh
5GrQEKExn82LWderBKPqNOadjpLLOy8p1dREiLNJTXdaBUoO55oCb8DKGkP/
-----END CERTIFICATE-----
)";

class Certificates : public qcp::server::IQcpCertStorage {
public:
    Certificates() : certificate_(crypto::openssl::CX509::FromPem(kCertificate)) {}
    bool ReloadServerCertificate() override { return false; }
    bool HasServerCertificate() override { return true; }
    void ReloadClientCertificates() override {}
    boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool) override { return nullptr; }
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string& fingerprint) override {
        return fingerprint == certificate_->GetFingerprint() ? certificate_ : nullptr;
    }
    crypto::openssl::CX509Ptr GetServerCertificate() override { return certificate_; }

private:
    crypto::openssl::CX509Ptr certificate_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Certificates certificates;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::Expecting([&] {
        const auto info = auth::ParseJwt(text, certificates, {"sub"});
        auth::ValidateJwtClaims(info, certificates);
    });
    fuzz::Expecting([&] { auth::ParseJsonObject(text); });
    return 0;
}
