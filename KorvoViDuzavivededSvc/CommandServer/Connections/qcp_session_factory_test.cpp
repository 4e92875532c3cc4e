// The session factory against a client written in python from the byte tables
// of the authentication exchange, over loopback TCP: client certificates,
// signed tokens, pairing tokens, NTLM accounts and their groups, and what a
// client may send before it is authenticated.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/acks.h"
#include "Basekit/runtime/base64.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/connection_context.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/security/secdb.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/fd_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

using korvo::test::ReadText;

std::string Upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What one connection came to: the factory's failure (empty when a session
// ran to its end), the peer's lines, and the bytes the server read.
struct Outcome {
    std::string failure;
    std::string peer;
    std::size_t consumed = 0;
};

class QcpSessionFactory : public ::testing::Test {
protected:
    void SetUp() override {
        io::SetNegativeAckPause(std::chrono::milliseconds(1));
        work_ = pal::hostroot::Drive('C') + "/work";
        fs::create_directories(work_);
        fs::create_directories(fs::path(pal::hostroot::Drive('C')) / "Windows/Korvo/Backup/certs");
        storage_ = NewStorage();
        verifier_ = boost::make_shared<CStorageFingerprintVerifier>(storage_);
        certificates_ = std::make_shared<qcp::server::CQcpCertStorage>(storage_, verifier_);
        pairing_ = std::make_shared<qcp::server::CQcpPairingManager>(boost::make_shared<CDummyPairingManager>());
        client_ = korvo::test::MakeCert(work_, "client");
        storage_->InstallClientCertificate(crypto::openssl::CX509::FromPem(ReadText(client_.cert)));
        clientFingerprint_ = Upper(korvo::test::OpenSslThumbprint(client_.cert));
    }
    void TearDown() override {
        io::SetNegativeAckPause(std::chrono::milliseconds(2000));
        qcp::server::AuthSettings() = qcp::server::SQcpAuthSettings();
    }

    std::shared_ptr<CWinStoreCertStorage> NewStorage() {
        auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
        storage->SetSearchPause([](std::uint32_t) {});
        return storage;
    }

    // Installs a new server certificate through a storage of its own, as
    // another process would; returns its fingerprint.
    std::string InstallServerCertificate(const std::string& name) {
        const auto files = korvo::test::MakeCert(work_, name);
        korvo::test::MakePkcs12(files, work_, name);
        NewStorage()->InstallServerCertificateFromDer("C:\\work\\" + name + ".p12");
        return Upper(korvo::test::OpenSslThumbprint(files.cert));
    }

    // The service starts with a server certificate in its storage.
    std::string StartWithServerCertificate() {
        const std::string fingerprint = InstallServerCertificate("server");
        storage_->FindServerCertificate();
        return fingerprint;
    }

    // The storage's thumbprint names a certificate that is no longer in the store.
    static void RemoveServerCertificate() {
        certstorage::SaveThumbprintToRegistry(certstorage::kServerThumbprintValue, std::string(40, '0'));
    }

    std::shared_ptr<qcp::server::CQcpSessionFactory> Factory() {
        auto transport = std::make_shared<qcp::CQcpCommandSet>(dispatcher_, false);
        return std::make_shared<qcp::server::CQcpSessionFactory>(certificates_, pairing_,
                                                                 std::vector<qcp::command_set_ptr>{transport},
                                                                 std::vector<qcp::command_set_ptr>{transport});
    }

    // One connection of the peer with these arguments, served by the factory
    // under the connection's context when one is given.
    Outcome Connect(qcp::server::CQcpSessionFactory& factory, const std::string& arguments,
                    std::shared_ptr<korvorpc::CConnectionContext> connection = nullptr) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const std::string script = (fs::path(__FILE__).parent_path() / "qcp_auth_peer.py").string();
        const std::string command = "timeout 30 /usr/bin/python3 '" + script + "' " +
                                    std::to_string(ntohs(address.sin_port)) + " " + arguments + " 2>&1";
        auto peer = std::async(std::launch::async, [command] {
            std::string out;
            korvo::test::RunCommand(command, out);
            return out;
        });
        Outcome outcome;
        {
            auto device = boost::make_shared<korvo::test::WholeFdDevice>(::accept(listener, nullptr, nullptr));
            ::close(listener);
            if (connection) connection->Guard(device);
            korvorpc::CConnectionContext::CCurrent current(connection);
            try {
                auto session = factory.CreateRawSocketSession(device, qcp::QcpSessionTypeGuid, "peer", false, false);
                session->Run();
            } catch (const std::exception& e) {
                outcome.failure = e.what();
            }
            outcome.consumed = device->consumed;
            device->close();
        }
        outcome.peer = peer.get();
        return outcome;
    }

    std::string CertArguments(const std::string& fingerprintText = "0011") {
        return "cert " + fingerprintText + " '" + client_.cert + "' '" + client_.key + "'";
    }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t log_;
    std::string work_;
    std::shared_ptr<CWinStoreCertStorage> storage_;
    crypto::openssl::cert_verifier_ptr verifier_;
    std::shared_ptr<qcp::server::CQcpCertStorage> certificates_;
    std::shared_ptr<qcp::server::CQcpPairingManager> pairing_;
    boost::shared_ptr<qcp::test::EchoDispatcher> dispatcher_ = boost::make_shared<qcp::test::EchoDispatcher>();
    korvo::test::CertFiles client_;
    std::string clientFingerprint_;
};

// ---- the factory's answers about session types ----

TEST_F(QcpSessionFactory, ClaimsOnlyTheCommandSessionTypeAndNoLocalSessions) {
    auto factory = Factory();
    EXPECT_TRUE(factory->IsRawSocketSessionType(qcp::QcpSessionTypeGuid));
    auto other = qcp::QcpSessionTypeGuid;
    other[0] ^= 1;
    EXPECT_FALSE(factory->IsRawSocketSessionType(other));
    EXPECT_FALSE(factory->NeedsThrottling(qcp::QcpSessionTypeGuid));
    EXPECT_FALSE(factory->IsLocalSessionType(qcp::QcpSessionTypeGuid));
    EXPECT_EQ(WhatOf([&] { factory->CreateLocalSession(nullptr, qcp::QcpSessionTypeGuid, "id"); }),
              "Unexpected local sessiontype.");
}

// ---- TLS methods ----

TEST_F(QcpSessionFactory, ClientCertificateSessionCarriesTheCertificatesFingerprint) {
    const std::string server = StartWithServerCertificate();
    auto factory = Factory();
    // The fingerprint text the client sends is not the one the session carries.
    const Outcome outcome = Connect(*factory, CertArguments("FFFF"));
    EXPECT_EQ(outcome.failure, "");
    EXPECT_NE(
        outcome.peer.find("ack -1\nserver-fp " + server + "\nhandshake ok\nfingerprint [" + clientFingerprint_ + "]\n"),
        std::string::npos)
        << outcome.peer;
    EXPECT_NE(log_.text().find("Client fingerprint: FFFF"), std::string::npos);
    ASSERT_EQ(dispatcher_->Calls().size(), 1u);
    EXPECT_EQ(dispatcher_->Calls()[0].name, "Echo");
}

TEST_F(QcpSessionFactory, UntrustedClientCertificateFailsTheHandshake) {
    StartWithServerCertificate();
    client_ = korvo::test::MakeCert(work_, "stranger");
    auto factory = Factory();
    const Outcome outcome = Connect(*factory, CertArguments());
    EXPECT_NE(outcome.failure.find("Failed to accept SSl connection"), std::string::npos) << outcome.failure;
    EXPECT_NE(outcome.failure.find("Failed to accept QCP session"), std::string::npos);
    EXPECT_TRUE(dispatcher_->Calls().empty());
}

TEST_F(QcpSessionFactory, WithoutServerCertificateOnlyNtlmIsServedUntilOneAppears) {
    auto factory = Factory();
    EXPECT_NE(log_.text().find("Server certificate was not provided. Only NTLM authentication is allowed."),
              std::string::npos);
    struct Case {
        std::string arguments, failure;
    } cases[] = {
        {CertArguments(), "Server certificate has not been provided. SSL authentication is not allowed."},
        {"jwt x.y.z", "Server certificate was not provided. Authentication by connection token is not allowed."},
        {"tokn", "Server certificate was not provided. Authentication by connection token is not allowed."},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Connect(*factory, c.arguments);
        EXPECT_EQ(outcome.failure.find(c.failure), 0u) << c.arguments << ": " << outcome.failure;
        EXPECT_NE(outcome.peer.find("ack -1"), std::string::npos) << outcome.peer;
    }

    // A certificate that appears later is presented at the next handshake,
    // and a replaced one at the handshake after the replacement.
    const std::string first = InstallServerCertificate("first");
    // The connection that finds the new certificate fails on its own; the next one is served with it.
    EXPECT_NE(Connect(*factory, "announce 1073741824").failure.find("exceeds the limit"), std::string::npos);
    EXPECT_NE(Connect(*factory, CertArguments()).peer.find("server-fp " + first + "\nhandshake ok"), std::string::npos);
    const std::string second = InstallServerCertificate("second");
    EXPECT_NE(Connect(*factory, CertArguments()).peer.find("server-fp " + second + "\nhandshake ok"),
              std::string::npos);
    EXPECT_NE(Connect(*factory, "tokn").peer.find("server-fp " + second), std::string::npos);
}

TEST_F(QcpSessionFactory, RemovedServerCertificateRefusesTheTlsMethods) {
    StartWithServerCertificate();
    auto factory = Factory();
    RemoveServerCertificate();
    EXPECT_EQ(Connect(*factory, CertArguments())
                  .failure.find("Server certificate has been removed. SSL authentication is not allowed."),
              0u);
    InstallServerCertificate("again");
    RemoveServerCertificate();
    EXPECT_EQ(
        Connect(*factory, "tokn")
            .failure.find("Server certificate has been removed. Authentication by connection token is not allowed."),
        0u);
}

TEST_F(QcpSessionFactory, PairingTokensAreRejectedByTheServicesPairingManager) {
    StartWithServerCertificate();
    auto factory = Factory();
    const Outcome outcome = Connect(*factory, "tokn");
    EXPECT_NE(outcome.peer.find("result 10 Failed to verify the client connection token.\nclosed"), std::string::npos)
        << outcome.peer;
    EXPECT_EQ(outcome.failure.find("Failed to verify the client connection token."), 0u) << outcome.failure;
    EXPECT_NE(outcome.failure.find("Failed to authenticate connection by connection token"), std::string::npos);
}

// A token of the client certificate's key, made by python3-jwt.
std::string MakeJwt(const korvo::test::CertFiles& key, const std::string& issuer, const std::string& audience,
                    const std::string& algorithm = "RS256", int notBeforeOffset = -60, int expiresOffset = 600) {
    const std::string script =
        "import jwt, sys, time; now = int(time.time()); "
        "print(jwt.encode({'iss': sys.argv[2], 'aud': sys.argv[3], 'nbf': now + int(sys.argv[5]), "
        "'exp': now + int(sys.argv[6]), 'iat': now}, open(sys.argv[1]).read(), algorithm=sys.argv[4]), end='')";
    return korvo::test::RunTool("/usr/bin/python3 -c \"" + script + "\" '" + key.key + "' '" + issuer + "' '" +
                                audience + "' " + algorithm + " " + std::to_string(notBeforeOffset) + " " +
                                std::to_string(expiresOffset));
}

TEST_F(QcpSessionFactory, SignedTokensOpenSessionsOrAreRefusedWithTheReason) {
    const std::string server = StartWithServerCertificate();
    auto factory = Factory();
    const std::string issuer = "backup;" + clientFingerprint_, audience = "host;" + server;
    const auto stranger = korvo::test::MakeCert(work_, "stranger");
    struct Case {
        const char* name;
        std::string token;
        std::string answer;  // the peer's result line
    } cases[] = {
        {"valid", MakeJwt(client_, issuer, audience), "result -1 \nhandshake ok\nfingerprint [" + clientFingerprint_},
        {"other key", MakeJwt(stranger, issuer, audience), "result -2 Token verification failed"},
        {"expired", MakeJwt(client_, issuer, audience, "RS256", -600, -60), "result -2 Token expired: ["},
        {"old server", MakeJwt(client_, issuer, "host;" + clientFingerprint_),
         "result -2 Invalid server certificate fingerprint: [" + clientFingerprint_ + "] = [" + server + "]"},
        {"not a token", "x.y", "result -2 Invalid token format"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Connect(*factory, "jwt '" + c.token + "'");
        EXPECT_NE(outcome.peer.find("ack -1\nserver-fp " + server + "\n" + c.answer), std::string::npos)
            << c.name << ":\n"
            << outcome.peer;
        if (std::string(c.name) == "valid") {
            EXPECT_EQ(outcome.failure, "") << c.name;
        } else {
            EXPECT_NE(outcome.failure.find("Failed to authenticate connection by JWT token"), std::string::npos)
                << c.name << ": " << outcome.failure;
        }
    }
}

// ---- the tag and what comes before authentication ----

// The argument of the peer that stands for these bytes.
std::string HexArgument(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A token whose pieces are these texts, Base64url, with a signature of no worth.
std::string UnsignedJwt(const std::string& header, const std::string& payload) {
    auto piece = [](const std::string& text) {
        std::string out;
        util::Base64Encode(text.data(), text.size(), out);
        for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!out.empty() && out.back() == '=') out.pop_back();
        return out;
    };
    return piece(header) + "." + piece(payload) + ".c2lnbmF0dXJl";
}

TEST_F(QcpSessionFactory, WhatAClientSendsBeforeItIsAuthenticatedStaysInsideItsOwnLine) {
    StartWithServerCertificate();
    auto factory = Factory();
    // A whole line of the log, as a peer would forge it.
    const std::string forged = "\r\n2026-12-18 12:00:00.000 hvl | WARN|forged by a peer";
    const std::string forgedJson = "\\r\\n2026-12-18 12:00:00.000 hvl | WARN|forged by a peer";
    const std::string escaped = "\\x0D\\x0A2026-12-18 12:00:00.000 hvl | WARN|forged by a peer";
    const std::string payload = R"({"iss":"backup;)" + clientFingerprint_ +
                                R"(","aud":"host;0","nbf":0,"exp":0,"iat":0})";
    struct Case {
        const char* name;
        std::string arguments;
        std::string shown;  // the line of the log or of the failure that quotes the peer, as it must read
    } cases[] = {
        // A fingerprint's length of it, on the one line.
        {"fingerprint text", CertArguments(HexArgument("0011" + forged)),
         "Client fingerprint: 0011\\x0D\\x0A2026-12-18 12:00:00.000 hvl | WARN..."},
        // Of a text of 60 KB.
        {"long fingerprint text", CertArguments(std::string(30000, 'F') + "X"),
         "Client fingerprint: " + std::string(40, 'F') + "..."},
        {"token algorithm", "jwt '" + UnsignedJwt(R"({"alg":"RS256)" + forgedJson + R"(","typ":"JWT"})", payload) + "'",
         "Algorithm type [RS256" + escaped + "] is not suppoerted"},
        {"token type", "jwt '" + UnsignedJwt(R"({"alg":"RS256","typ":")" + forgedJson + R"("})", payload) + "'",
         "Token type [" + escaped + "] is not suppoerted"},
        {"repeated claim",
         "jwt '" +
             UnsignedJwt(R"({"alg":"RS256","typ":"JWT"})",
                         R"({"x)" + forgedJson + R"(":1,"x)" + forgedJson + R"(":2})") +
             "'",
         "member \"x" + escaped + "\" repeated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.receiver().clear();
        const Outcome outcome = Connect(*factory, c.arguments);
        // The client processor logs the failure as it is.
        const std::string logged = log_.text() + "\n" + outcome.failure + "\n";
        EXPECT_NE(logged.find(c.shown), std::string::npos) << logged;
        std::size_t start = 0;
        for (std::size_t end; (end = logged.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
            const std::string line = logged.substr(start, end - start);
            if (line.find("forged by a peer") != std::string::npos) {
                EXPECT_NE(line.find("\\x0D\\x0A2026"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(logged.find(std::string(41, 'F')), std::string::npos);
    }
}

TEST_F(QcpSessionFactory, TheConnectionsTimeLimitEndsSilentClientsAndEndsWithAuthentication) {
    StartWithServerCertificate();
    auto factory = Factory();
    for (const char* step : {"before-tag", "before-fingerprint", "in-handshake"}) {
        auto connection = std::make_shared<korvorpc::CConnectionContext>("127.0.0.1", std::chrono::milliseconds(300));
        const Outcome outcome = Connect(*factory, std::string("stall ") + step, connection);
        EXPECT_TRUE(connection->Expired()) << step;
        EXPECT_FALSE(connection->IsAuthenticated()) << step;
        EXPECT_NE(outcome.failure.find("Failed to accept QCP session"), std::string::npos) << step << outcome.failure;
        EXPECT_NE(outcome.peer.find("closed"), std::string::npos) << step << outcome.peer;
    }
    auto connection = std::make_shared<korvorpc::CConnectionContext>("127.0.0.1", std::chrono::minutes(1));
    EXPECT_EQ(Connect(*factory, CertArguments(), connection).failure, "");
    EXPECT_TRUE(connection->IsAuthenticated());
}

TEST_F(QcpSessionFactory, UnknownTagsAreAcknowledgedThenRefused) {
    auto factory = Factory();
    for (const char* tag : {"JWTX", "jwt_", "CERt"}) {
        const Outcome outcome = Connect(*factory, std::string("tag ") + tag);
        EXPECT_EQ(outcome.peer, "ack -1\nclosed\n") << tag;
        EXPECT_EQ(outcome.failure,
                  "Not supported authentication type for qcp session\n--tr:Failed to accept QCP session")
            << tag;
    }
}

TEST_F(QcpSessionFactory, ValuesAnnouncedAboveTheLimitAreRefusedBeforeTheyAreRead) {
    StartWithServerCertificate();
    qcp::server::AuthSettings().preAuthValueMaxBytes = 512;
    auto factory = Factory();
    struct Case {
        std::uint64_t announced;
        bool refused;
    } cases[] = {{1ull << 30, true}, {513, true}, {512, false}};
    for (const auto& c : cases) {
        const Outcome outcome = Connect(*factory, "announce " + std::to_string(c.announced));
        const std::string limit = "exceeds the limit (512 bytes)";
        EXPECT_EQ(outcome.failure.find(limit) != std::string::npos, c.refused) << c.announced << outcome.failure;
        // The tag and the header: nothing of the value itself was read.
        if (c.refused) {
            EXPECT_EQ(outcome.consumed, 12u) << c.announced;
        }
    }
    // A value that inflates beyond what it says: inflation stops at the limit.
    const Outcome bomb = Connect(*factory, "inflate 262144");
    EXPECT_NE(bomb.failure.find("Decompressed value exceeds the limit (512 bytes)."), std::string::npos)
        << bomb.failure;
}

// ---- NTLM ----

class QcpNtlmSessions : public QcpSessionFactory {
protected:
    void SetUp() override {
        QcpSessionFactory::SetUp();
        std::filesystem::create_directories(pal::hostroot::Security());
        std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\nKORVO:bob:hidden\nKORVO:carol:open\n";
        pal::security::SetDatabaseText(pal::security::FormatDatabase(pal::security::DefaultDatabase()) +
                                       "account|S-1-5-21-7-7-7-1001|KORVO|alice|user\n"
                                       "account|S-1-5-21-7-7-7-1002|KORVO|bob|user\n"
                                       "account|S-1-5-21-7-7-7-1100|KORVO|Operators|group\n"
                                       "member|S-1-5-32-544|S-1-5-21-7-7-7-1001\n"
                                       "member|S-1-5-21-7-7-7-1100|S-1-5-21-7-7-7-1002\n"
                                       "member|S-1-5-32-551|S-1-5-21-7-7-7-1100\n");
    }
};

TEST_F(QcpNtlmSessions, MembersOfTheAllowedGroupGetSessionsWithoutFingerprint) {
    auto factory = Factory();  // no server certificate: NTLM is served all the same
    struct Case {
        const char* allowedGroup;  // "QcpAllowedGroup"; empty: not set
        const char* user;
        const char* password;
        bool admitted;
    } cases[] = {
        {"", "alice", "secret", true},
        {"", "bob", "hidden", false},
        // A user the host's accounts do not know: no group at all.
        {"", "carol", "open", false},
        // Backup Operators, of which bob is a member through a group of his.
        {"S-1-5-32-551", "bob", "hidden", true},
        {"S-1-5-32-551", "alice", "secret", false},
        {"KORVO\\Operators", "bob", "hidden", true},
    };
    for (const auto& c : cases) {
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, qcp::server::AuthSettings().serviceKey,
                                                  KEY_ALL_ACCESS);
        if (*c.allowedGroup) {
            key->set_wstring(u"QcpAllowedGroup",
                             std::u16string(c.allowedGroup, c.allowedGroup + std::strlen(c.allowedGroup)));
        } else {
            key->delete_value("QcpAllowedGroup");
        }
        const Outcome outcome = Connect(*factory, std::string("ntlm KORVO ") + c.user + " " + c.password);
        const std::string line = std::string(c.allowedGroup) + " " + c.user + ":\n" + outcome.peer + outcome.failure;
        if (c.admitted) {
            EXPECT_EQ(outcome.failure, "") << line;
            EXPECT_NE(outcome.peer.find("handshake ok\nfingerprint []"), std::string::npos) << line;
        } else {
            EXPECT_NE(outcome.failure.find(std::string("NTLM client 'KORVO\\") + c.user +
                                           "' is not a member of the allowed group."),
                      std::string::npos)
                << line;
            EXPECT_NE(outcome.failure.find("Failed to accept NTLM client"), std::string::npos) << line;
            EXPECT_EQ(outcome.peer.find("handshake"), std::string::npos) << line;
        }
    }
    EXPECT_NE(log_.text().find("NTLM client 'KORVO\\bob' is not a member of the allowed group."), std::string::npos);
}

// The account whose group is checked is the one whose credentials the exchange verified. User files and
// account databases that hold one user name in two domains, logins written in every way a client may
// write them, and both forms of the client's tokens (SPNEGO, and NTLM messages without it).
TEST_F(QcpNtlmSessions, TheGroupRuleHoldsForTheAccountThatWasVerified) {
    using pal::security::Database;
    // The machine is KORVO; its Administrator is a member of the Administrators.
    Database base = pal::security::DefaultDatabase();
    for (auto& account : base.accounts)
        if (account.domain == base.machine) account.domain = u"KORVO";
    base.machine = u"KORVO";
    const std::string machineDb = pal::security::FormatDatabase(base);
    // Another domain's administrator, a member too; the machine's own is not.
    std::string otherDb = machineDb +
                          "account|S-1-5-21-9-9-9-500|OTHER|administrator|user\n"
                          "member|S-1-5-32-544|S-1-5-21-9-9-9-500\n";
    otherDb.erase(otherDb.find("member|S-1-5-32-544|S-1-5-21-1004336348-1177238915-682003330-500\n"),
                  std::strlen("member|S-1-5-32-544|S-1-5-21-1004336348-1177238915-682003330-500\n"));
    const char* otherOnly = "OTHER:administrator:other-pw\n";
    const char* both = "OTHER:administrator:other-pw\nKORVO:Administrator:local-pw\n";
    enum class Expect { Admitted, NotMember, Denied };
    struct Case {
        const char* users;
        const std::string* database;
        const char* login;  // as the client writes it
        const char* password;
        Expect expect;
        const char* shown;  // the account named by the refusal
    } cases[] = {
        // OTHER's credentials never make the machine's Administrator.
        {otherOnly, &machineDb, "OTHER\\administrator", "other-pw", Expect::NotMember, "OTHER\\administrator"},
        {otherOnly, &machineDb, "administrator", "other-pw", Expect::Denied, ""},
        {otherOnly, &machineDb, "\\administrator", "other-pw", Expect::Denied, ""},
        {otherOnly, &machineDb, "ADMINISTRATOR", "other-pw", Expect::Denied, ""},
        {otherOnly, &machineDb, ".\\administrator", "other-pw", Expect::Denied, ""},
        {otherOnly, &machineDb, "KORVO\\administrator", "other-pw", Expect::Denied, ""},
        {otherOnly, &machineDb, "NOWHERE\\administrator", "other-pw", Expect::Denied, ""},
        // Without a domain, the machine's own account, with its own password only.
        {both, &machineDb, "administrator", "local-pw", Expect::Admitted, ""},
        {both, &machineDb, "administrator", "other-pw", Expect::Denied, ""},
        {both, &machineDb, "\\Administrator", "local-pw", Expect::Admitted, ""},
        {both, &machineDb, ".\\administrator", "local-pw", Expect::Admitted, ""},
        {both, &machineDb, "korvo\\ADMINISTRATOR", "local-pw", Expect::Admitted, ""},
        {both, &machineDb, "OTHER\\administrator", "local-pw", Expect::Denied, ""},
        {both, &machineDb, "OTHER\\administrator", "other-pw", Expect::NotMember, "OTHER\\administrator"},
        // OTHER's administrator is the member: the machine's own name does not reach it.
        {both, &otherDb, "OTHER\\administrator", "other-pw", Expect::Admitted, ""},
        {both, &otherDb, "administrator", "local-pw", Expect::NotMember, "KORVO\\administrator"},
        {both, &otherDb, "administrator", "other-pw", Expect::Denied, ""},
        {both, &otherDb, "KORVO\\Administrator", "local-pw", Expect::NotMember, "KORVO\\Administrator"},
    };
    auto factory = Factory();
    for (const char* form : {"spnego", "bare"}) {
        for (const auto& c : cases) {
            std::ofstream(pal::hostroot::NtlmUsers()) << c.users;
            pal::security::SetDatabaseText(*c.database);
            const auto got = Connect(*factory, std::string("ntlm-as '") + c.login + "' " + c.password + " " + form);
            const std::string line = std::string(form) + " " + c.login + " " + c.password + " [" + c.users + "]:\n" +
                                     got.peer + got.failure;
            switch (c.expect) {
                case Expect::Admitted:
                    EXPECT_EQ(got.failure, "") << line;
                    EXPECT_NE(got.peer.find("handshake ok\nfingerprint []"), std::string::npos) << line;
                    break;
                case Expect::NotMember:
                    EXPECT_NE(got.failure.find(std::string("NTLM client '") + c.shown +
                                               "' is not a member of the allowed group."),
                              std::string::npos)
                        << line;
                    EXPECT_EQ(got.peer.find("handshake"), std::string::npos) << line;
                    break;
                case Expect::Denied:
                    EXPECT_NE(got.failure.find("Failed to accept NTLM client"), std::string::npos) << line;
                    EXPECT_EQ(got.failure.find("allowed group"), std::string::npos) << line;
                    EXPECT_EQ(got.peer.find("handshake"), std::string::npos) << line;
                    break;
            }
        }
    }
    EXPECT_TRUE(dispatcher_->Calls().size() > 0);
}

TEST_F(QcpNtlmSessions, WrongPasswordFailsTheNegotiation) {
    auto factory = Factory();
    const Outcome outcome = Connect(*factory, "ntlm KORVO alice wrong");
    EXPECT_NE(outcome.failure.find("Failed to accept NTLM client"), std::string::npos) << outcome.failure;
    EXPECT_TRUE(dispatcher_->Calls().empty());
}

}  // namespace
