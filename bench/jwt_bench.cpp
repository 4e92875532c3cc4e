// One RS256 token parsed and validated by the server's token check, beside
// the library floor: OpenSSL's digest-verify of the same signature alone.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Basekit/runtime/base64.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"
#include "bench/key_and_cert.h"

namespace {

std::string Base64Url(const void* data, std::size_t n) {
    std::string text;
    util::Base64Encode(data, n, text);
    std::string out;
    for (char c : text) {
        if (c == '=' || c == '\r' || c == '\n') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

// A self-signed RSA-2048 certificate, its key and a token it signed.
struct Fixture {
    bench::KeyAndCert identity{"bench"};
    EVP_PKEY* key = identity.key;
    crypto::openssl::CX509Ptr certificate;
    std::string token, signingInput;
    std::vector<unsigned char> signature;

    Fixture() {
        X509_up_ref(identity.cert);
        certificate = crypto::openssl::CX509::Create(identity.cert);
        const std::string fp = certificate->GetFingerprint();
        const long now = static_cast<long>(std::time(nullptr));
        const std::string header = R"({"alg":"RS256","typ":"JWT"})";
        const std::string payload = R"({"iss":"c;)" + fp + R"(","aud":"s;)" + fp + R"(","nbf":)" +
                                    std::to_string(now - 60) + R"(,"exp":)" + std::to_string(now + 3600) +
                                    R"(,"iat":)" + std::to_string(now - 60) + "}";
        signingInput = Base64Url(header.data(), header.size()) + "." + Base64Url(payload.data(), payload.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t length = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size());
        signature.resize(length);
        EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size());
        EVP_MD_CTX_free(ctx);
        token = signingInput + "." + Base64Url(signature.data(), signature.size());
    }
};

class Certificates : public qcp::server::IQcpCertStorage {
public:
    explicit Certificates(crypto::openssl::CX509Ptr c) : certificate_(std::move(c)) {}
    bool ReloadServerCertificate() override { return false; }
    bool HasServerCertificate() override { return true; }
    void ReloadClientCertificates() override {}
    boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool) override { return nullptr; }
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string&) override { return certificate_; }
    crypto::openssl::CX509Ptr GetServerCertificate() override { return certificate_; }

private:
    crypto::openssl::CX509Ptr certificate_;
};

void BM_JwtVerify_korvo(benchmark::State& state) {
    Fixture f;
    Certificates certificates(f.certificate);
    for (auto _ : state) {
        const auto info = auth::ParseJwt(f.token, certificates, {});
        auth::ValidateJwtClaims(info, certificates);
        benchmark::DoNotOptimize(info.expires);
    }
}
BENCHMARK(BM_JwtVerify_korvo)->Name("BM_JwtVerify/korvo");

void BM_JwtVerify_openssl(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key);
        const int ok = EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(),
                                        reinterpret_cast<const unsigned char*>(f.signingInput.data()),
                                        f.signingInput.size());
        EVP_MD_CTX_free(ctx);
        if (ok != 1) state.SkipWithError("signature refused");
    }
}
BENCHMARK(BM_JwtVerify_openssl)->Name("BM_JwtVerify/openssl");

}  // namespace
