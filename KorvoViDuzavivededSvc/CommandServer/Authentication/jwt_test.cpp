// Tokens made in the test by Python's JWT package with the keys of
// certificates made by Python's cryptography package, read by the server's
// token check against an adapter double; the clock pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <windows.h>

#include "KorvoViDuzavivededSvc/CommandServer/Authentication/json_object.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/jwt.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

constexpr std::int64_t kNow = 1765000000;  // the pinned clock, seconds since 1970

using korvo::test::ReadText;

class Certificates : public qcp::server::IQcpCertStorage {
public:
    bool ReloadServerCertificate() override { return false; }
    bool HasServerCertificate() override { return server != nullptr; }
    void ReloadClientCertificates() override {}
    boost::shared_ptr<crypto::openssl::CSslContext> CreateSslContext(bool) override { return nullptr; }
    crypto::openssl::CX509Ptr FindClientCertificate(const std::string& fingerprint) override {
        auto it = clients.find(fingerprint);
        return it == clients.end() ? nullptr : it->second;
    }
    crypto::openssl::CX509Ptr GetServerCertificate() override { return server; }

    std::map<std::string, crypto::openssl::CX509Ptr> clients;
    crypto::openssl::CX509Ptr server;
};

class Jwt : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = root_.Path() + "/work";
        std::filesystem::create_directories(work_);
        pal::time::PinSystemClock((static_cast<std::uint64_t>(kNow) + 11644473600ULL) * 10000000ULL);
        client_ = korvo::test::MakeCert(work_, "client", -400, 400);
        other_ = korvo::test::MakeCert(work_, "other", -400, 400);
        ec_ = korvo::test::MakeCert(work_, "ec", -400, 400, 0);
        server_ = korvo::test::MakeCert(work_, "server", -400, 400);
        for (const auto* files : {&client_, &ec_}) {
            auto x = crypto::openssl::CX509::FromPem(ReadText(files->cert));
            certificates_.clients[x->GetFingerprint()] = x;
        }
        certificates_.server = crypto::openssl::CX509::FromPem(ReadText(server_.cert));
    }
    void TearDown() override { pal::time::PinSystemClock(std::nullopt); }

    static std::string Fingerprint(const korvo::test::CertFiles& files) {
        return crypto::openssl::CX509::FromPem(ReadText(files.cert))->GetFingerprint();
    }

    // A token from Python's JWT package; `payload` and `headers` are Python
    // expressions, `key` a key file or, for HS256, the secret. "ES256 as RS256"
    // signs with ES256 under a header that names RS256.
    std::string Token(const std::string& payload, const std::string& key, const std::string& algorithm = "RS256",
                      const std::string& headers = "{}") {
        const std::string script = work_ + "/mint_token.py";
        std::ofstream out(script);
        out << "import base64, json, jwt\npayload = " << payload << "\n";
        if (algorithm == "ES256 as RS256") {
            out << "from jwt.algorithms import ECAlgorithm\n"
                   "b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()\n"
                   "signing = b64(json.dumps({'alg': 'RS256', 'typ': 'JWT'}).encode()) + '.' + "
                   "b64(json.dumps(payload).encode())\n"
                   "ec = ECAlgorithm(ECAlgorithm.SHA256)\n"
                   "print(signing + '.' + b64(ec.sign(signing.encode(), ec.prepare_key(open('"
                << key << "').read()))))\n";
        } else {
            const std::string secret = algorithm == "HS256" ? "'" + key + "'" : "open('" + key + "').read()";
            out << "print(jwt.encode(payload, " << secret << ", algorithm='" << algorithm << "', headers=" << headers
                << "))\n";
        }
        out.close();
        std::string token = korvo::test::RunTool(Python() + " '" + script + "'");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return token;
    }
    // The claims of a good token, with `extra` (Python dict items) in front.
    std::string Claims(const std::string& extra = "", std::int64_t nbf = kNow - 60, std::int64_t exp = kNow + 60) {
        return "{" + extra + "'iss': 'korvo-client;" + Fingerprint(client_) + "', 'aud': 'korvo-server;" +
               Fingerprint(server_) + "', 'nbf': " + std::to_string(nbf) + ", 'exp': " + std::to_string(exp) +
               ", 'iat': " + std::to_string(kNow - 60) + "}";
    }
    static std::string Python() {
        // The system's interpreter, where the JWT package is installed.
        return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    }
    // "" when the token passes both checks, else the failure's text.
    std::string Check(const std::string& token) {
        try {
            auto info = auth::ParseJwt(token, certificates_, {});
            auth::ValidateJwtClaims(info, certificates_);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    korvo::test::ScopedHostRoot root_;
    std::string work_;
    korvo::test::CertFiles client_, other_, ec_, server_;
    Certificates certificates_;
};

TEST_F(Jwt, TokensFromTheTable) {
    const std::string good = Token(Claims(), client_.key);
    struct Case {
        std::string name, token, text, trace;  // text and trace empty: passes
    } cases[] = {
        {"good", good, "", ""},
        {"HS256", Token(Claims(), "secret", "HS256"), "Algorithm type [HS256] is not suppoerted",
         "Failed to deserialize JWT token"},
        {"HS256 and JOSE", Token(Claims(), "secret", "HS256", "{'typ': 'JOSE'}"),
         "Algorithm type [HS256] is not suppoerted", "Failed to deserialize JWT token"},
        {"no typ", Token(Claims(), client_.key, "RS256", "{'typ': None}"), "Failed to find the key: [typ]",
         "Failed to deserialize JWT token"},
        {"typ JOSE", Token(Claims(), client_.key, "RS256", "{'typ': 'JOSE'}"), "Token type [JOSE] is not suppoerted",
         "Failed to deserialize JWT token"},
        {"three issuer pieces", Token("{**" + Claims() + ", 'iss': 'a;b;" + Fingerprint(client_) + "'}", client_.key),
         "Bad issuer format", "Failed to deserialize JWT token"},
        {"doubled separator", Token("{**" + Claims() + ", 'iss': 'a;;" + Fingerprint(client_) + "'}", client_.key), "",
         ""},
        {"other key", Token(Claims(), other_.key), "Token verification failed", "Failed to deserialize JWT token"},
        {"EC signature", Token("{**" + Claims() + ", 'iss': 'a;" + Fingerprint(ec_) + "'}", ec_.key, "ES256 as RS256"),
         "Verification key is not an RSA key of at least 2048 bits", "Failed to deserialize JWT token"},
        {"older server", Token("{**" + Claims() + ", 'aud': 'korvo-server;" + Fingerprint(other_) + "'}", client_.key),
         "Invalid server certificate fingerprint: [" + Fingerprint(other_) + "] = [" + Fingerprint(server_) + "]",
         "JWT token validation failed"},
        {"nbf ahead", Token(Claims("", kNow + 1), client_.key), "Token is not valid yet: [2025-12-06 05:46:41]",
         "JWT token validation failed"},
        {"exp now", Token(Claims("", kNow - 60, kNow), client_.key), "", ""},
        {"exp past", Token(Claims("", kNow - 60, kNow - 1), client_.key), "Token expired: [2025-12-06 05:46:39]",
         "JWT token validation failed"},
        {"exp abc", Token("{**" + Claims() + ", 'exp': 'abc'}", client_.key), "Token claim [exp] is not a number",
         "Failed to deserialize JWT token"},
        {"exp in a value", Token(Claims("'note': '\"exp\": 1', "), client_.key), "", ""},
        {"ends in a dot", good.substr(0, good.rfind('.') + 1), "Invalid token format",
         "Failed to deserialize JWT token"},
    };
    for (const auto& c : cases) {
        const std::string what = Check(c.token);
        if (c.text.empty()) {
            EXPECT_EQ(what, "") << c.name;
            continue;
        }
        EXPECT_NE(what.find(c.text), std::string::npos) << c.name << ": " << what;
        EXPECT_NE(what.find(c.trace), std::string::npos) << c.name << ": " << what;
    }
}

TEST_F(Jwt, AnExpiredClientCertificateSignsNoToken) {
    const auto expired = korvo::test::MakeCert(work_, "expired", -30, -1);
    auto x = crypto::openssl::CX509::FromPem(ReadText(expired.cert));
    certificates_.clients[x->GetFingerprint()] = x;
    const std::string token = Token("{**" + Claims() + ", 'iss': 'a;" + x->GetFingerprint() + "'}", expired.key);
    EXPECT_NE(Check(token).find("CStorageFingerprintVerifier: certificate " + x->GetFingerprint() +
                                " is not valid at the current time."),
              std::string::npos);
}

TEST(JsonObject, MembersAreWholeNamesAndRepeatsAreRefused) {
    const auto object = auth::ParseJsonObject(R"({"a":"x\"exp\": 1","exp":5,"n":{"exp":[1,2]},"t":true})");
    EXPECT_EQ(object.at("exp").text, "5");
    EXPECT_EQ(object.at("a").text, "x\"exp\": 1");
    EXPECT_EQ(object.at("n").text, R"({"exp":[1,2]})");
    struct Case {
        const char* text;
        const char* what;
    } bad[] = {
        {R"({"a":1,"a":2})", "member \"a\" repeated"}, {R"({"a":1} x)", "text after the object"},
        {R"(["a"])", "an object must open the text"},  {"{\"a\":\"\xff\"}", "text is no UTF-8"},
        {R"({"a":01})", "',' or '}' expected"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(WhatOf([&] { auth::ParseJsonObject(c.text); }), std::string("Invalid JSON object: ") + c.what)
            << c.text;
}

}  // namespace
