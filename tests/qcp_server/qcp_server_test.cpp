// The command server over real TCP on loopback against a Python client written
// from the byte tables: the preamble, each way of authenticating, commands of
// an authenticated session, the limits on connections waiting for their
// authentication, and the release of a server whatever its peers do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/acks.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_ssl_server.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "KorvoViDuzavivededSvc/CommandServer/Startup/start_qcp_server.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/security/secdb.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

using korvo::test::ReadText;

// Without the system interpreter the bare name is left to the shell's search path.
std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Each line is searched by itself, so a part that spans two lines does not match.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Every line gets its newline back, so the result compares directly with expected text such as
// kPreambleAnswers, which ends in a newline too.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// The peer's JSON lines.
std::vector<std::string> Lines(const std::string& out) {
    // A line counts once its newline has arrived: "a\nb" gives just "a", and text after the last
    // newline is dropped.
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// A peer running on a thread of its own until it ends.
class BackgroundPeer {
public:
    // The thread keeps `this` and writes output_, so the object has to stay where it was built;
    // Hold therefore hands it out by unique_ptr.
    BackgroundPeer(std::string command, std::string readyFile) : ready_(std::move(readyFile)) {
        thread_ = std::thread([this, command] {
            korvo::test::RunCommand(command, output_);
            // Set after the command has returned and output_ is complete, so a caller that sees
            // the flag may read the output.
            ended_ = true;
        });
    }
    // Waits for the command to end, because destroying a std::thread that is still joinable
    // terminates the program. A peer that holds its connection keeps this waiting until the server
    // closes it or the peer stops by itself.
    ~BackgroundPeer() { Join(); }
    // Whether the peer reached the state it holds (false: it ended first).
    bool WaitReady() {
        for (;;) {
            if (fs::exists(ready_)) return true;
            // Looks for the file once more: the peer may have written it and ended between the two
            // checks above, and that still counts as ready.
            if (ended_.load()) return fs::exists(ready_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // May be called again: a thread already joined is skipped and the same lines come back. The
    // destructor relies on this after a test has joined the peer.
    std::vector<std::string> Join() {
        if (thread_.joinable()) thread_.join();
        return Lines(output_);
    }
    // Takes no lock, so read it after Ended() is true or after Join(). A false answer from
    // WaitReady implies the first, which is why the tests print it in that failure message.
    const std::string& Output() const { return output_; }
    bool Ended() const { return ended_.load(); }

private:
    // Path of the file whose existence marks the held state; the peer is told of it by --ready.
    std::string ready_;
    std::string output_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Every test gets its own host root with one server certificate and one trusted client certificate
// in storage_. Start builds a server over that storage and echo_, Peer runs a client to its end
// and returns its lines, and Hold leaves a client running in the background until the server or a
// signal file ends it.
class QcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The pause is set by a free function and so outlives the fixture object; TearDown has to
        // put 2000 ms back for whatever runs next in the process.
        io::SetNegativeAckPause(std::chrono::milliseconds(1));
        // The host's path of C:\work. Files written here are the ones InstallServerCertificate
        // names by their Windows path.
        work_ = pal::hostroot::Drive('C') + "/work";
        fs::create_directories(work_);
        fs::create_directories(fs::path(pal::hostroot::Drive('C')) / "Windows/Korvo/Backup/certs");
        storage_ = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
        server_ = InstallServerCertificate("server");
        client_ = korvo::test::MakeCert(work_, "client");
        // This is what makes the client trusted. A test that withdraws the certificate has to
        // install it again before it expects another admission.
        storage_->InstallClientCertificate(crypto::openssl::CX509::FromPem(ReadText(client_.cert)));
    }
    void TearDown() override { io::SetNegativeAckPause(std::chrono::milliseconds(2000)); }

    // Through `storage`, or the server's own storage.
    korvo::test::CertFiles InstallServerCertificate(const std::string& name, ICertStorage* storage = nullptr) {
        // The name becomes the file name, so a second certificate under another name leaves the
        // first one's files readable. The returned paths let a test work out the fingerprint it
        // expects the server to present.
        const auto files = korvo::test::MakeCert(work_, name);
        korvo::test::MakePkcs12(files, work_, name);
        (storage ? storage : storage_.get())->InstallServerCertificateFromDer("C:\\work\\" + name + ".p12");
        return files;
    }
    static std::string Fingerprint(const korvo::test::CertFiles& files) {
        return crypto::openssl::CX509::FromPem(ReadText(files.cert))->GetFingerprint();
    }

    // Nothing waits for real: connections have time enough until the test releases them.
    static qcp::SServerSettings Settings() {
        // Ten minutes is far beyond the 60 seconds the release test allows, so a close seen there
        // cannot come from one of these limits running out.
        qcp::SServerSettings settings;
        settings.preamble.timeLimit = std::chrono::minutes(10);
        settings.preamble.sessionTypeLimit = std::chrono::minutes(10);
        return settings;
    }
    // Servers started in one test share echo_ and storage_: recorded calls add up across them, and
    // a certificate changed through storage_ concerns a running server too. Tests ask Port() for
    // the port that was actually taken.
    std::unique_ptr<qcp::CQcpSslServer> Start(qcp::SServerSettings settings = Settings()) {
        const std::vector<qcp::command_set_ptr> sets{std::make_shared<qcp::CQcpCommandSet>(echo_, false)};
        return std::make_unique<qcp::CQcpSslServer>(sets, storage_,
                                                    boost::make_shared<CStorageFingerprintVerifier>(storage_), 24000,
                                                    44000, korvorpc::server::listener::SBindFlags{1, 0, 0, 1}, nullptr,
                                                    boost::make_shared<CDummyPairingManager>(), std::move(settings));
    }

    // `arguments` of the mode: "cert", "idle", "resume" and "bad-args" take the client's certificate.
    std::string Command(std::uint16_t port, const std::string& mode, std::string arguments) {
        if (mode == "cert" || mode == "idle" || mode == "resume" || mode == "bad-args")
            arguments += " '" + client_.cert + "' '" + client_.key + "'";
        // Both script folders are found from this source file's path, so the tests need the source
        // tree in place but no particular working directory.
        const fs::path here = fs::path(__FILE__).parent_path();
        const fs::path authPeer = here.parent_path().parent_path() / "KorvoViDuzavivededSvc/CommandServer/Connections";
        return "QCP_AUTH_PEER_DIR='" + authPeer.string() + "' " + Python() + " '" + (here / "qcp_peer.py").string() +
               "' " + std::to_string(port) + " " + mode + " " + arguments + " 2>&1";
    }
    // Blocks until the client has ended. Its exit code is dropped, so tests judge by the lines,
    // which include the error stream and with it a Python traceback.
    std::vector<std::string> Peer(std::uint16_t port, const std::string& mode, const std::string& arguments = "") {
        std::string out;
        korvo::test::RunCommand(Command(port, mode, arguments), out);
        return Lines(out);
    }
    std::unique_ptr<BackgroundPeer> Hold(std::uint16_t port, const std::string& mode,
                                         const std::string& arguments = "") {
        // A new number for each peer: a file left by an earlier one would make WaitReady return
        // before the new peer had done anything.
        const std::string ready = work_ + "/ready." + std::to_string(++peers_);
        return std::make_unique<BackgroundPeer>(Command(port, mode, arguments + " --ready '" + ready + "'"), ready);
    }

    // NTLM accounts: alice is one of the local Administrators, bob is not.
    static void AddNtlmUsers() {
        // Passwords and group membership live in two places. Bob has a password and an account but
        // no member line, so his login can fail on the group alone; S-1-5-32-544 is the local
        // Administrators group.
        fs::create_directories(pal::hostroot::Security());
        std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\nKORVO:bob:hidden\n";
        pal::security::SetDatabaseText(pal::security::FormatDatabase(pal::security::DefaultDatabase()) +
                                       "account|S-1-5-21-7-7-7-1001|KORVO|alice|user\n"
                                       "account|S-1-5-21-7-7-7-1002|KORVO|bob|user\n"
                                       "member|S-1-5-32-544|S-1-5-21-7-7-7-1001\n");
    }

    // A token of the client for this server, signed with the client's key.
    std::string Token(std::int64_t notBeforeFromNow = -60) {
        // The script signs with PyJWT; the issuer carries the client's fingerprint and the
        // audience the server's. By default the token became valid a minute ago and expires in
        // ten. With 3600 its start lies an hour ahead, so it is refused as not valid yet.
        const std::string script = work_ + "/mint.py";
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::ofstream(script) << "import jwt\nprint(jwt.encode({'iss': 'backup;" << Fingerprint(client_)
                              << "', 'aud': 'host;" << Fingerprint(server_) << "', 'nbf': " << now + notBeforeFromNow
                              << ", 'exp': " << now + 600 << ", 'iat': " << now << "}, open('" << client_.key
                              << "').read(), algorithm='RS256'))\n";
        // Python's print ends the token with a newline, which has to go: the token is put unquoted
        // into a shell command, where a newline would cut the command in two.
        std::string token = korvo::test::RunTool(Python() + " '" + script + "'");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return token;
    }

    // Declared first, so it exists before SetUp asks for the drive's path and is destroyed last,
    // after the storage whose folder lies under it.
    korvo::test::ScopedHostRoot root_;
    std::string work_;
    std::shared_ptr<CWinStoreCertStorage> storage_;
    // The files of the server's certificate, not a running server; the tests hold that in a local
    // named `server`.
    korvo::test::CertFiles server_;
    korvo::test::CertFiles client_;
    // Records the calls that reach it, so a test can tell a refusal before the dispatcher from an
    // error after it.
    boost::shared_ptr<qcp::test::EchoDispatcher> echo_ = boost::make_shared<qcp::test::EchoDispatcher>();
    int peers_ = 0;
};

// What every peer hears before its authentication: the preamble's answers and the tag's.
const char kPreambleAnswers[] = "reattach -1\nshared-memory 0\noptions -1\nack -1\n";

// An empty text for a peer that said nothing, so the comparison fails with a message instead of
// reading past the end.
std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines.back(); }

// Takes fewer than n lines when there are fewer. Tests pass 4, the number of lines in
// kPreambleAnswers.
std::string Head(const std::vector<std::string>& lines, std::size_t n) {
    return Joined({lines.begin(), lines.begin() + std::min(n, lines.size())});
}

// The whole output is compared, so an extra line, such as an early "closed" or a traceback, fails
// the case as surely as a wrong fingerprint.
TEST_F(QcpServer, AuthenticatedPeersCallProceduresWithTheirFingerprint) {
    // Declared before the server and therefore destroyed after it, so lines logged during the
    // server's release are still captured.
    logging::scoped_log_capture_t log;
    auto server = Start();
    const std::string session = "handshake ok\nfingerprint [" + Fingerprint(client_) + "]\n";
    const std::string presented = "server-fp " + Fingerprint(server_) + "\n";
    struct Case {
        const char* name;
        std::string mode;
        std::string arguments;
        std::string expected;
    } cases[] = {
        // The fingerprint text sent in the clear is not the session's: the certificate's is.
        {"client certificate", "cert", "0123456789ABCDEF0123456789ABCDEF01234567", presented + session},
        {"signed token", "jwt", Token(), presented + "result -1 \n" + session},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = Peer(server->Port(), c.mode, c.arguments);
        EXPECT_EQ(Joined(lines), kPreambleAnswers + c.expected) << log.text();
    }
    EXPECT_NE(log.text().find("Accepted incoming qRPC connection from '"), std::string::npos);
}

// A client runs a session, then offers that TLS session on its next connection;
// its certificate is withdrawn in between or stays trusted.
TEST_F(QcpServer, AnOfferedTlsSessionIsAdmittedOnlyWithTheTrustOfTheDay) {
    // The peer stops after its first session, the test withdraws the certificate or leaves it, and
    // the go file then sends the peer into its second connection. Waiting for the ready file first
    // keeps the withdrawal from hitting the first session.
    logging::scoped_log_capture_t log;
    auto server = Start();
    const std::string fingerprint = Fingerprint(client_);
    const std::string session = "handshake ok\nfingerprint [" + fingerprint + "]\n";
    const std::string first = kPreambleAnswers + std::string("offered no\nreused False\n") + session;
    struct Case {
        const char* version;
        bool withdrawn;
    } cases[] = {{"1.2", false}, {"1.3", false}, {"1.2", true}, {"1.3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.withdrawn ? " withdrawn" : " trusted"));
        // The echo is shared by all four cases, so each one counts from here: two more calls when
        // the client stays trusted, one when it was withdrawn.
        const std::size_t calls = echo_->Calls().size();
        // Hold raises peers_ only afterwards, so the first case uses go.0 with ready.1 and the
        // next go.1 with ready.2; no case finds the go file of another.
        const std::string go = work_ + "/go." + std::to_string(peers_);
        auto peer = Hold(server->Port(), "resume", fingerprint + " --tls " + c.version + " --go '" + go + "'");
        ASSERT_TRUE(peer->WaitReady()) << peer->Output();
        if (c.withdrawn) storage_->UninstallClientCertificate(fingerprint);
        std::ofstream(go).close();
        const std::string out = Joined(peer->Join());
        // Has to stop the test on a mismatch: the substr below throws if the output is shorter
        // than the first part.
        ASSERT_EQ(out.substr(0, first.size()), first) << out;
        const std::string second = out.substr(first.size());
        // Shows that the client really offered its session. Without that, a refusal would say
        // nothing about resumed sessions.
        EXPECT_EQ(second.rfind(kPreambleAnswers + std::string("offered yes\n"), 0), 0u) << out;
        if (c.withdrawn) {
            EXPECT_EQ(second.find("handshake"), std::string::npos) << out;
            EXPECT_NE(second.find("closed"), std::string::npos) << out;
            EXPECT_EQ(echo_->Calls().size(), calls + 1);
            // Restores the trust for the next case, whose first session needs it.
            storage_->InstallClientCertificate(crypto::openssl::CX509::FromPem(ReadText(client_.cert)));
        } else {
            // Searched for and not compared whole, so the case passes whether the server resumed
            // the session or made a full handshake.
            EXPECT_NE(second.find(session), std::string::npos) << out;
            EXPECT_EQ(echo_->Calls().size(), calls + 2);
        }
    }
}

TEST_F(QcpServer, NtlmClientsOfTheAllowedGroupCallProceduresWithoutFingerprint) {
    AddNtlmUsers();
    logging::scoped_log_capture_t log;
    auto server = Start();
    // NTLM brings no certificate, so the call carries an empty fingerprint.
    EXPECT_EQ(Joined(Peer(server->Port(), "ntlm", "KORVO alice secret")),
              kPreambleAnswers + std::string("handshake ok\nfingerprint []\n"))
        << log.text();
    // Bob's password is the right one, so the log line expected below ties the refusal to the
    // group and not to the login.
    const auto refused = Peer(server->Port(), "ntlm", "KORVO bob hidden");
    EXPECT_EQ(Head(refused, 4), kPreambleAnswers);
    EXPECT_FALSE(Contains(refused, "handshake")) << Joined(refused);
    EXPECT_TRUE(Contains(refused, "closed")) << Joined(refused);
    EXPECT_NE(log.text().find("NTLM client 'KORVO\\bob' is not a member of the allowed group."), std::string::npos)
        << log.text();
    // The one call is Alice's; Bob's connection closed before it reached the dispatcher.
    ASSERT_EQ(echo_->Calls().size(), 1u);
}

TEST_F(QcpServer, RefusedPeersGetTheirAnswerAndTheClose) {
    auto server = Start();
    struct Case {
        const char* name;
        std::string mode;
        std::string arguments;
        std::vector<std::string> expected;  // parts of the lines after the preamble, in order
    } cases[] = {
        {"token of the future", "jwt", Token(3600), {"result -2 Token is not valid yet: [", "closed"}},
        {"bad token", "jwt", "abc.def.ghi", {"result -2 ", "closed"}},
        {"pairing token", "tokn", "", {"result 10 Failed to verify the client connection token.", "closed"}},
        {"unknown tag", "tag", "JWTX", {"closed"}},
        {"fingerprint of 1 GiB", "announce", "1073741824", {"closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = Peer(server->Port(), c.mode, c.arguments);
        EXPECT_EQ(Head(lines, 4), kPreambleAnswers) << Joined(lines);
        // Starts behind the four preamble lines and moves forward to the first line beginning with
        // each part. Other lines may lie between, but the order has to hold: a "closed" ahead of
        // the result does not satisfy the case.
        std::size_t at = 4;
        for (const auto& part : c.expected) {
            while (at < lines.size() && lines[at].rfind(part, 0) != 0) ++at;
            EXPECT_LT(at, lines.size()) << part << "\n" << Joined(lines);
        }
        EXPECT_FALSE(Contains(lines, "handshake")) << Joined(lines);
    }
    EXPECT_TRUE(echo_->Calls().empty());
}

TEST_F(QcpServer, ArgumentsThatAreNotUtf8FailTheirCallAndTheSessionGoesOn) {
    logging::scoped_log_capture_t log;
    auto server = Start();
    const auto lines = Peer(server->Port(), "bad-args", "F");
    EXPECT_TRUE(Contains(lines,
                         "bad-args false No mapping for the Unicode character exists in the target multi-byte "
                         "code page. | Multibyte UTF8 string cannot be converted to unicode string. Source "
                         "string: [<InputArguments><a value=\"\xEF\xBF\xBD\"/></InputArguments>]. | "
                         "--tr:Error code: 0x00000459 | Failed to invoke rpc command"))
        << Joined(lines) << log.text();
    // The echo answers a later call in the same session with the fingerprint, which shows that the
    // failed conversion did not end the session.
    const std::string fingerprint = "<ConnectedClientFingerprint value=\"" + Fingerprint(client_) + "\" />";
    EXPECT_EQ(Last(lines), "rpc <OutputArguments>" + fingerprint + "</OutputArguments>") << Joined(lines);
    // One call, the good one: the bad arguments failed before the dispatcher was reached.
    ASSERT_EQ(echo_->Calls().size(), 1u);
}

TEST_F(QcpServer, AReplacedServerCertificateIsPresentedAtTheNextHandshake) {
    auto server = Start();
    EXPECT_TRUE(Contains(Peer(server->Port(), "cert", "F"), "server-fp " + Fingerprint(server_)));
    // Replaced as the certificate tool does it, from another process.
    CWinStoreCertStorage tool("C:/Windows/Korvo/Backup/certs");
    // Goes through a second storage object over the same folder, so storage_ is not told of the
    // change. The running server has to find the new certificate by itself, without a restart.
    const auto replacement = InstallServerCertificate("replacement", &tool);
    const auto lines = Peer(server->Port(), "cert", "F");
    EXPECT_TRUE(Contains(lines, "server-fp " + Fingerprint(replacement))) << Joined(lines);
    // Replacing the server's certificate leaves the client's trust as it was.
    EXPECT_TRUE(Contains(lines, "fingerprint [" + Fingerprint(client_) + "]")) << Joined(lines);
}

// With a limit of 2, the idle session does not count, `oldest` and `second` fill the places, and
// `newcomer` is the third. `oldest` must be the one to go, while the other three stay open until
// the server is released.
TEST_F(QcpServer, ANewcomerBeyondTheLimitsClosesTheOldestWaitingConnection) {
    struct Case {
        const char* name;
        korvorpc::SConnectionLimits limits;
        const char* warning;
    } cases[] = {
        // Without graces every waiting connection counts as stalled.
        {"in all",
         {2, 16, 0, 0},
         "was closed to make room: 2 connections are waiting for their authentication already."},
        {"per address",
         {16, 2, 0, 0},
         "was closed to make room: 2 connections from this address are waiting for their authentication already."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::scoped_log_capture_t log;
        auto settings = Settings();
        settings.limits = c.limits;
        auto server = Start(settings);
        // An authenticated session does not count against the limits.
        auto session = Hold(server->Port(), "idle", "F");
        ASSERT_TRUE(session->WaitReady()) << session->Output();
        auto oldest = Hold(server->Port(), "preamble");
        ASSERT_TRUE(oldest->WaitReady());
        auto second = Hold(server->Port(), "tls-wait", "F");
        ASSERT_TRUE(second->WaitReady());
        auto newcomer = Hold(server->Port(), "preamble");
        if (!newcomer->WaitReady()) {
            ADD_FAILURE() << "the newcomer was refused: " << newcomer->Output();
            // The peers are destroyed before the server, and their destructors wait for them to
            // end; without this reset they would wait on connections that are still open.
            server.reset();  // lets the others go
            continue;
        }
        // Ends on whichever of the three closes first, so that a wrong choice by the server shows
        // up in the checks below.
        while (!oldest->Ended() && !second->Ended() && !session->Ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(second->Ended()) << second->Output();
        EXPECT_FALSE(session->Ended()) << session->Output();
        EXPECT_EQ(Last(oldest->Join()), "closed") << oldest->Output();
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        std::unique_ptr<BackgroundPeer> other;
        // Left out of the first case, where the limit covers all addresses together and one more
        // connection would push out another. Here it makes three waiting out of 16, and one out of
        // 2 for its own address.
        if (c.limits.pendingPerAddress == 2) {
            // Another address of this host is not held back by the first one's connections.
            other = Hold(server->Port(), "preamble", "--source 127.0.0.2");
            EXPECT_TRUE(other->WaitReady()) << other->Output();
            EXPECT_FALSE(second->Ended() || newcomer->Ended());
        }
        server.reset();
        // `other` is null in the first case and is skipped. The rest were still open, so their
        // last line has to come from the release above.
        for (auto* peer : {session.get(), second.get(), newcomer.get(), other.get()})
            if (peer) {
                EXPECT_EQ(Last(peer->Join()), "closed") << peer->Output();
            }
    }
}

// Four connections from each of three addresses make twelve, against limits of 6 in all and 3 per
// address, so the flood is over both at any time it is fully open. The client arrives as one more
// newcomer and has to displace a flood connection.
TEST_F(QcpServer, AFloodFromOtherAddressesDoesNotKeepATrustedClientOut) {
    logging::scoped_log_capture_t log;
    auto settings = Settings();
    // Silent connections stall at once.
    settings.limits = {6, 3, 0};
    auto server = Start(settings);
    const std::string stop = work_ + "/stop-flood";
    // Twelve silent connections from three addresses, each opened again as soon as it is closed.
    auto flood = Hold(server->Port(), "flood", "4 --sources 127.0.0.2,127.0.0.3,127.0.0.4 --stop '" + stop + "'");
    ASSERT_TRUE(flood->WaitReady()) << flood->Output();
    const std::string session = "handshake ok\nfingerprint [" + Fingerprint(client_) + "]\n";
    // Repeated because a single admission could be a lucky moment between two reconnects.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(Joined(Peer(server->Port(), "cert", "F")),
                  kPreambleAnswers + ("server-fp " + Fingerprint(server_) + "\n") + session)
            << log.text();
    // The stop file has to exist before Join, since the flood reopens its connections until it
    // sees it.
    std::ofstream(stop).close();
    EXPECT_EQ(Last(flood->Join()), "flood closed") << flood->Output();
    // Only the flood's own connections made room.
    EXPECT_NE(log.text().find("was closed to make room"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("A connection from '127.0.0.1' was closed"), std::string::npos) << log.text();
    EXPECT_EQ(echo_->Calls().size(), 3u);
}

// The flood holds up to 120 connections while one address opens 64 and then 256 sessions at once.
// Each must authenticate, and none of that address's connections may be closed to make room.
TEST_F(QcpServer, ManySessionsOpenedAtOnceFromOneAddressAllAuthenticateBesideAFlood) {
    logging::scoped_log_capture_t log;
    // The service's own limits and graces.
    auto server = Start();
    const std::string stop = work_ + "/stop-flood";
    // Forty silent connections from each of three other addresses, each opened again as soon as it is closed.
    auto flood = Hold(server->Port(), "flood", "40 --sources 127.0.0.2,127.0.0.3,127.0.0.4 --stop '" + stop + "'");
    ASSERT_TRUE(flood->WaitReady()) << flood->Output();
    for (const int sessions : {64, 256}) {
        SCOPED_TRACE(sessions);
        // Command adds no certificate for "burst", so the paths are passed here.
        const auto lines = Peer(server->Port(), "burst",
                                std::to_string(sessions) + " F '" + client_.cert + "' '" + client_.key + "'");
        EXPECT_EQ(Last(lines), "authenticated " + std::to_string(sessions) + " of " + std::to_string(sessions))
            << Joined(lines);
    }
    std::ofstream(stop).close();
    flood->Join();
    EXPECT_EQ(log.text().find("A connection from '127.0.0.1' was closed"), std::string::npos) << log.text();
}

TEST_F(QcpServer, ReleaseClosesEveryConnectionWhateverThePeersDo) {
    {
        // A server without connections is released first, in a scope of its own so that its log
        // lines do not mix with those of the busy one.
        logging::scoped_log_capture_t log;
        auto idle = Start();
        idle.reset();
        EXPECT_NE(log.text().find("qRPC exclusive port listener thread: terminating by stop event."),
                  std::string::npos);
    }
    AddNtlmUsers();
    logging::scoped_log_capture_t log;
    auto server = Start();
    std::vector<std::unique_ptr<BackgroundPeer>> peers;
    // The sessions wait for their next command inside a read of their own device.
    const std::pair<const char*, const char*> holds[] = {
        {"silent", ""}, {"preamble", ""}, {"tls-wait", "F"}, {"idle", "F"}, {"idle-ntlm", "KORVO alice secret"}};
    // The five modes stop at different stages, from a peer that sends nothing to sessions
    // authenticated by certificate and by NTLM. Each must be in place before the release starts,
    // or its stage would go untested.
    for (const auto& [mode, arguments] : holds) {
        peers.push_back(Hold(server->Port(), mode, arguments));
        ASSERT_TRUE(peers.back()->WaitReady()) << mode << ": " << peers.back()->Output();
    }
    // Silent peers hold their connections for ever: the release alone must end them.
    auto release = std::async(std::launch::async, [&] { server.reset(); });
    // Run on another thread so that a release that hangs is noticed after a minute.
    ASSERT_EQ(release.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Rethrows whatever the release threw.
    release.get();
    for (auto& peer : peers) EXPECT_EQ(Last(peer->Join()), "closed") << peer->Output();
    EXPECT_NE(log.text().find("Stopping client sessions."), std::string::npos);
}

// Arguments whose elements nest deeper than the parser's stack holds, in names
// that start with a byte of 0x7F and above, are refused with the bound's text;
// the server lives on and answers the next call.
TEST_F(QcpServer, ArgumentsNestedTooDeeplyAreRefusedAndTheServerLivesOn) {
    logging::scoped_log_capture_t log;
    auto server = Start();
    const std::string args = work_ + "/deep-args.xml";
    {
        // The scope closes the file before the peer reads it. It holds 300,016 bytes: the opening
        // tag and 100,000 nested elements, none of them closed.
        std::ofstream out(args, std::ios::binary);
        out << "<InputArguments>";
        for (int i = 0; i < 100000; ++i) out << "<\x7f>";
    }
    const auto lines = Peer(server->Port(), "cert", "F --method Echo --args-file '" + args + "'");
    EXPECT_TRUE(Contains(lines, "rpc error ")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "Error elements nested deeper than 128 levels.")) << Joined(lines);
    // A new connection to the same server object, which shows that the refusal did not bring the
    // process down.
    const auto next = Peer(server->Port(), "cert", "F --method Echo");
    EXPECT_TRUE(Contains(next, "rpc <OutputArguments")) << Joined(next);
}

// ---- the service's start of the command server ----

TEST_F(QcpServer, StartQcpServerListensOnTheServicesPort) {
    // 65535 is the largest 16-bit value, where a port counter that steps past the end of its range
    // would wrap to 0.
    logging::scoped_log_capture_t log;
    // The highest port is a port like any other.
    auto server = StartQcpServer(65535, storage_, Settings());
    EXPECT_EQ(server->Port(), 65535);
    EXPECT_NE(log.text().find("Qcp server started on port [ 65535 ]"), std::string::npos) << log.text();
    // This server was not given echo_, so the answer comes from the procedures StartQcpServer sets
    // up itself.
    const auto lines = Peer(65535, "cert", "F --method HvGetCurrentTimeUtc");
    EXPECT_TRUE(Contains(lines, "rpc <OutputArguments><TimeUtc value=")) << Joined(lines);
}

TEST_F(QcpServer, ABusyPortEndsTheStartAfterTheRetries) {
    logging::scoped_log_capture_t log;
    // Keeps its port for the whole test, so every later bind to it fails.
    auto holder = Start();
    const std::uint16_t busy = holder->Port();
    int tries = 0;
    auto settings = Settings();
    // A copy of the defaults, so the shorter retry count and the fake wait stay within this test.
    auto waits = boost::make_shared<api::SSocketWaits>(*api::DefaultSocketWaits());
    waits->bindRetryCount = 4;
    // Returns at once with the result of a wait that ran its full time without a signal, so the
    // retries follow each other without a real pause, and counts them on the way.
    waits->wait = [&tries](HANDLE, DWORD) -> DWORD {
        ++tries;
        return WAIT_TIMEOUT;
    };
    settings.socketWaits = waits;
    const std::string failure = WhatOf([&] { StartQcpServer(busy, storage_, settings); });
    EXPECT_EQ(tries, 4);
    const std::string port = std::to_string(busy);
    EXPECT_EQ(failure,
              "Failed to start Korvo RPC Server listener\n--tr:Failed to initialize QCP SSL server. Classes: "
              "Transport, port range: [" +
                  port + "-" + port + "]");
    EXPECT_NE(log.text().find("qRPC exclusive port listener failed"), std::string::npos);
    EXPECT_NE(log.text().find("Cannot bind socket to port range: [" + port + ":" + port + "]."), std::string::npos);
    EXPECT_EQ(log.text().find("Qcp server started on port"), std::string::npos);

    // The port is still held, yet the error is now about the certificate: its absence is reported
    // ahead of the busy port.
    storage_->UninstallServerCertificate();
    EXPECT_EQ(WhatOf([&] { StartQcpServer(busy, storage_, settings); }),
              "The QCP server certificate & key are not available.\n--tr:Failed to initialize QCP SSL server. "
              "Classes: Transport, port range: [" +
                  port + "-" + port + "]");
}

}  // namespace
