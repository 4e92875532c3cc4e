// The TLS server context against the openssl command line client, its
// failures with their report and possible cause, and the report and checks
// themselves over recorded values.
#include "Basekit/crypto/openssl/ssl_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "Basekit/crypto/openssl/ssl_info.h"
#include "Basekit/crypto/openssl/tls_test_util.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"

using korvo::test::WhatOf;
using tls_testing::ReadText;
namespace ossl = crypto::openssl;

namespace {

// Created on first use, so kClientCert can already call it while namespace-scope objects are being
// initialized. The folder is finished before the file sets made in it, and so outlives them.
tls_testing::CertFolder& Certs() {
    static tls_testing::CertFolder folder;
    return folder;
}
const korvo::test::CertFiles& Server() {
    static const auto files = Certs().Make("server");
    return files;
}
const korvo::test::CertFiles& Client() {
    static const auto files = Certs().Make("client");
    return files;
}

// Accepts every certificate, or throws the given text.
class TestVerifier : public ossl::SICertVerifyer {
public:
    explicit TestVerifier(std::string refusal = {}) : refusal_(std::move(refusal)) {}
    // Runs inside CSslContext::VerifyCallback, which turns the throw into a refused handshake. The
    // call is counted before the refusal, so refused certificates count too.
    void Verify(X509_STORE_CTX* store) override {
        ++calls;
        if (!refusal_.empty()) throw exc::runtime_exc_t(refusal_);
        ASSERT_NE(X509_STORE_CTX_get0_cert(store), nullptr);
    }
    // Atomic because connections accepted on several threads share one verifier.
    std::atomic<int> calls{0};

private:
    std::string refusal_;
};

// A context set up as the server's certificate adapter does.
boost::shared_ptr<ossl::CSslContext> MakeContext(const boost::shared_ptr<TestVerifier>& verifier) {
    // With a null verifier the context asks for no client certificate, so clients can connect
    // without one.
    auto context = boost::make_shared<ossl::CSslContext>();
    SSL_CTX* ctx = context->Get();
    static const unsigned char id[] = "korvo";
    // OpenSSL needs a session id context on a server that verifies clients, or resuming a session
    // fails. The array holds 6 bytes with its terminator; sizeof id - 1 passes the 5 letters.
    EXPECT_EQ(SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1), 1);
    if (verifier) {
        // The first flag requests a certificate; the second makes the handshake fail when the
        // client sends none, a case in which the verifier is not called.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        context->SetVerifier(verifier);
        // OpenSSL keeps this plain pointer without owning it, so the context object must live as
        // long as handshakes run on its SSL_CTX.
        SSL_CTX_set_cert_verify_callback(ctx, &ossl::CSslContext::VerifyCallback, context.get());
    }
    const auto cert = ossl::CX509::FromPem(ReadText(Server().cert));
    const auto key = ossl::CEvpPrivateKey::FromPem(ReadText(Server().key));
    // The SSL_CTX takes its own references to certificate and key, so the local objects may go.
    // With the certificate set first, setting the key also checks that the two belong together.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert->Get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key->Get()), 1);
    return context;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Options that make the openssl client present its certificate, needed wherever the context has a
// verifier.
const std::string kClientCert = "-cert '" + Client().cert + "' -key '" + Client().key + "'";

TEST(SslContext, AcceptsTls12And13AndEchoes) {
    auto verifier = boost::make_shared<TestVerifier>();
    auto context = MakeContext(verifier);
    tls_testing::Listener listener;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        tls_testing::OpensslClient client(listener.Port(), std::string(version) + " " + kClientCert);
        auto plain = context->Accept(listener.AcceptDevice());
        char line[6];
        // The client's line is 6 bytes with its newline, and one Read must deliver the whole count
        // even if it arrives in pieces.
        ASSERT_EQ(plain->Read(line, sizeof line), sizeof line);
        EXPECT_EQ(std::string(line, 6), "hello\n");
        EXPECT_EQ(plain->Write("echo: hello\n", 12), 12u);
        // Closing comes before Join, so that the client sees the end of the connection and can
        // finish.
        dynamic_cast<io::closeable_dev_t&>(*plain).close();
        EXPECT_NE(client.Join().find("echo: hello"), std::string::npos) << client.Join();
    }
    // One full handshake for each protocol version, each asking the verifier once.
    EXPECT_EQ(verifier->calls.load(), 2);
}

// OpenSSL's blocks of a record buffer's size (16 KiB and more) that are
// allocated and not yet freed, counted through its memory functions.
std::atomic<int> g_largeBlocks{0};
constexpr std::size_t kLarge = 16 * 1024;
// Room in front of each block for its size. Sixteen bytes rather than sizeof(std::size_t) keep the
// returned pointer on a 16-byte boundary whenever malloc's is.
constexpr std::size_t kHeader = 16;

// The free function gets no size, so the size is stored in the header and the caller receives the
// address after it. A request of 16384 bytes counts as large, one of 16383 does not; the header is
// left out of the comparison.
void* CountedMalloc(std::size_t n, const char*, int) {
    auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!block) return nullptr;
    std::memcpy(block, &n, sizeof n);
    if (n >= kLarge) ++g_largeBlocks;
    return block + kHeader;
}
// Steps back to the header to learn the size, so it may only be given blocks from CountedMalloc or
// CountedRealloc.
void CountedFree(void* p, const char*, int) {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    if (n >= kLarge) --g_largeBlocks;
    std::free(block);
}
// Moves the data to a new block every time, which keeps the count right when a size crosses the
// limit: growing from 100 to 20000 bytes adds one large block, copies 100 bytes and frees the
// small one. If allocation fails the old block stays valid, as with realloc.
void* CountedRealloc(void* p, std::size_t n, const char* file, int line) {
    if (!p) return CountedMalloc(n, file, line);
    void* moved = CountedMalloc(n, file, line);
    if (!moved) return nullptr;
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(p) - kHeader, sizeof old);
    std::memcpy(moved, p, std::min(old, n));
    CountedFree(p, file, line);
    return moved;
}

// The server's socket device, noting how many record buffers OpenSSL holds
// whenever the connection waits for its peer.
class WaitingReadProbe : public io::io_dev_t, public io::closeable_dev_t, public io::arrival_read_dev_t {
public:
    explicit WaitingReadProbe(io::socket_dev_ptr device) : device_(std::move(device)) {}
    std::size_t Read(void* buffer, std::size_t n) override { return device_->Read(buffer, n); }
    std::size_t Write(const void* data, std::size_t n) override { return device_->Write(data, n); }
    void close() override { device_->close(); }
    std::size_t ReadArrived(void* buffer, std::size_t n) override { return device_->ReadArrived(buffer, n); }
    // The count is taken before blocking, while OpenSSL's buffers are as the connection left them.
    // The flag file must also appear before the wait: the client holds its line back until the
    // file exists, so the other order would leave both sides waiting.
    void WaitForArrival() override {
        heldWhileWaiting = std::max(heldWhileWaiting.load(), g_largeBlocks.load());
        if (++waits == 1) std::ofstream(waitingFlag).put('1');
        device_->WaitForArrival();
    }

    std::atomic<int> heldWhileWaiting{0};
    std::atomic<int> waits{0};
    // Made when the connection first waits for its peer.
    std::string waitingFlag;

private:
    io::socket_dev_ptr device_;
};

// The memory functions are OpenSSL's only before its first allocation: a child of its own.
KORVO_TEST_CHILD(tls_idle_reader_buffers) {
    // OpenSSL refuses new memory functions once it has allocated anything, so this precedes every
    // other use of it, including the context's creation.
    if (CRYPTO_set_mem_functions(&CountedMalloc, &CountedRealloc, &CountedFree) != 1) return 2;
    auto context = MakeContext(nullptr);
    tls_testing::Listener listener;
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
        // The client sends its line once the server waits for it.
        const std::string flag = Certs().Path() + "/waiting" + version;
        // The command blocks until the client ends, so it runs beside the accepting thread. The
        // flag's name contains the version, such as "waiting-tls1_2", so the second round does not
        // find the first round's file.
        std::thread client([&] {
            std::string output;
            korvo::test::RunCommand("(while [ ! -e '" + flag + "' ]; do sleep 0.02; done; printf 'hello\\n') | " +
                                        "timeout 20 openssl s_client -connect 127.0.0.1:" +
                                        std::to_string(listener.Port()) + " " + version + " -quiet 2>&1",
                                    output);
        });
        auto probe = boost::make_shared<WaitingReadProbe>(listener.AcceptDevice());
        probe->waitingFlag = flag;
        auto plain = context->Accept(probe);
        char line[6];
        const bool read = plain->Read(line, sizeof line) == sizeof line && std::string(line, 6) == "hello\n";
        // With -quiet the client does not stop at the end of its input; it ends when the server
        // closes. Joining first would wait for the 20-second timeout.
        dynamic_cast<io::closeable_dev_t&>(*plain).close();
        client.join();
        // The exit codes are returned only after the join, since destroying a thread that is still
        // joinable terminates the process. Code 3 means the line did not arrive as sent.
        if (!read) return 3;
        if (probe->waits.load() == 0) return 5;
        if (probe->heldWhileWaiting.load() != 0) return 10 + probe->heldWhileWaiting.load();
    }
    return 0;
}

// A connection that waits for its peer holds neither record buffer (about 17 KiB each) meanwhile.
TEST(SslContext, AnIdleReaderWaitsForItsPeerWithoutRecordBuffers) {
    korvo::test::ChildProcess child("tls_idle_reader_buffers");
    // 5: the reads waited inside OpenSSL; 11 or 12: the read or both record buffers held while waiting.
    EXPECT_EQ(child.Wait(), 0);
}

TEST(SslContext, AnOldProtocolIsRefusedWithTheReportAndACause) {
    auto context = MakeContext(nullptr);
    tls_testing::Listener listener;
    logging::scoped_log_capture_t log;
    // Security level 0 lets the client itself offer TLS 1.1, so that the refusal comes from the
    // server.
    tls_testing::OpensslClient client(listener.Port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    const std::string text = WhatOf([&] { context->Accept(listener.AcceptDevice()); });
    client.Join();
    // The opening bracket matches the trace text that carries a cause; the next check rules out
    // the fallback cause.
    EXPECT_NE(text.find("--tr:Failed to accept SSL connection ("), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to accept SSL connection (Unexpected error)."), std::string::npos) << text;
    EXPECT_EQ(Count(log.text(), "Failed to accept SSL connection: SSL info:"), 1u) << log.text();
    EXPECT_NE(log.text().find("SSL events:"), std::string::npos);
}

TEST(SslContext, ClientCertificatesAreRequiredAndLeftToTheVerifier) {
    tls_testing::Listener listener;
    {
        auto context = MakeContext(boost::make_shared<TestVerifier>());
        // This client has no certificate. The verifier would accept any, so the failure comes from
        // the requirement alone.
        tls_testing::OpensslClient client(listener.Port(), "-tls1_2");
        EXPECT_NE(WhatOf([&] { context->Accept(listener.AcceptDevice()); }).find("Failed to accept SSL connection ("),
                  std::string::npos);
    }
    {
        auto verifier = boost::make_shared<TestVerifier>("Fingerprint is not present in trusted storage.");
        auto context = MakeContext(verifier);
        logging::scoped_log_capture_t log;
        tls_testing::OpensslClient client(listener.Port(), "-tls1_3 " + kClientCert);
        EXPECT_FALSE(WhatOf([&] { context->Accept(listener.AcceptDevice()); }).empty());
        // The verifier's own words are looked for in the log, because VerifyCallback passes
        // OpenSSL only a 0.
        EXPECT_NE(log.text().find("CSslContext:: verifier ex: "), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("Fingerprint is not present in trusted storage."), std::string::npos);
    }
}

// A device whose reads do what a function says.
class ScriptedDevice : public io::io_dev_t {
public:
    std::function<std::size_t()> read;
    std::size_t Read(void*, std::size_t) override { return read(); }
    // Claims every byte as written and drops it, so in these tests only the read side can fail.
    std::size_t Write(const void*, std::size_t n) override { return n; }
};

TEST(SslContext, DeviceFailuresDuringTheHandshake) {
    auto context = MakeContext(nullptr);
    auto closed = boost::make_shared<ScriptedDevice>();
    // A read of zero bytes stands for a closed peer, as Accept creates its BIO with kClosedOnZero.
    closed->read = [] { return std::size_t{0}; };
    const std::string text = WhatOf([&] { context->Accept(closed); });
    // rfind with position 0 tests for a prefix: the device's error must come first, with the trace
    // after it.
    EXPECT_EQ(text.rfind("Connection was closed.", 0), 0u) << text;
    EXPECT_NE(text.find("--tr:Failed to accept SSL connection."), std::string::npos) << text;

    auto throwing = boost::make_shared<ScriptedDevice>();
    // The exception starts beneath OpenSSL's C frames, yet must reach the caller of Accept with
    // its original text in front.
    throwing->read = []() -> std::size_t { throw exc::CCloseTCPConnection(); };
    try {
        context->Accept(throwing);
        ADD_FAILURE() << "accepted";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TCP stream was closed", 0), 0u) << e.what();
    }
}

// Run under the thread sanitizer: several accepts on one context at once.
TEST(SslContext, SeveralThreadsAcceptOnOneContext) {
    auto context = MakeContext(boost::make_shared<TestVerifier>());
    tls_testing::Listener listener;
    std::vector<io::socket_dev_ptr> devices;
    std::vector<std::unique_ptr<tls_testing::OpensslClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<tls_testing::OpensslClient>(listener.Port(), "-tls1_3 " + kClientCert));
        // Connections are taken one after another here; only the handshakes and the echo run in
        // parallel.
        devices.push_back(listener.AcceptDevice());
    }
    std::atomic<int> echoed{0};
    std::vector<std::thread> threads;
    // Each thread copies its device pointer and refers to the other locals, which stay alive until
    // the joins below.
    for (auto& device : devices)
        threads.emplace_back([&, device] {
            auto plain = context->Accept(device);
            char line[6];
            plain->Read(line, 6);
            plain->Write(line, 6);
            dynamic_cast<io::closeable_dev_t&>(*plain).close();
            ++echoed;
        });
    for (auto& t : threads) t.join();
    // The threads do not check their own reads and writes; a failed echo shows up in the client's
    // output.
    for (auto& c : clients) EXPECT_NE(c->Join().find("hello"), std::string::npos);
    EXPECT_EQ(echoed.load(), 3);
}

// ---- the report and the checks, over recorded values ----

class Diagnostics : public ::testing::Test {
protected:
    // No handshake runs on this SSL; tests write the recorded values themselves. Equal versions
    // keep the version check quiet until a test changes one.
    void SetUp() override {
        ctx_ = SSL_CTX_new(TLS_method());
        ssl_ = SSL_new(ctx_);
        collector_ = std::make_unique<ossl::CSslInfoCollector>(ssl_);
        auto& info = collector_->Info();
        info.highestVersion = info.negotiatedVersion = "TLSv1.3";
    }
    void TearDown() override {
        // The collector was built on ssl_, so it goes before the SSL is freed.
        collector_.reset();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // Feeds the collector as OpenSSL's message callback would: writeP is 0 for a received message
    // and 1 for a sent one, and the bytes start with the message's own header.
    void Message(int writeP, int type, std::vector<std::uint8_t> bytes) {
        collector_->OnMessage(writeP, TLS1_3_VERSION, type, bytes.data(), bytes.size(), ssl_);
    }
    std::string Report() const { return ossl::CSslInfoPrinter(*collector_).ToString(); }
    std::string Cause() const { return ossl::CSslHandshakeChecker(*collector_).GetPossibleCause(); }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::unique_ptr<ossl::CSslInfoCollector> collector_;
};

TEST_F(Diagnostics, TheLastTwentyMessagesAreKeptOldestFirst) {
    // Of the codes 0 to 24 the first five are dropped, leaving 5 to 24. The direction is i % 2, so
    // code 5 was outgoing (1) and code 24 incoming (0).
    for (int i = 0; i < 25; ++i) Message(i % 2, 22, {static_cast<std::uint8_t>(i), 0, 0, 0});
    const auto& events = collector_->Info().events;
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events.front().code, 5);
    EXPECT_EQ(events.back().code, 24);
    EXPECT_EQ(events.front().direction, 1);
    EXPECT_EQ(events.back().direction, 0);
}

TEST_F(Diagnostics, EventLinesNameLevelsContentsAndMessages) {
    struct Case {
        int writeP, type;
        std::vector<std::uint8_t> bytes;
        std::string line;  // "" when the event is not printed
    };
    // Alerts carry level and description, handshake messages start with their type. Codes without
    // a known name, 255 and 99 here, are printed as numbers.
    const Case cases[] = {
        {0, 21, {2, 40}, "(Fatal)\t[Alert - Incoming]\t"},    {1, 21, {1, 0}, "(Warning)\t[Alert - Outgoing]\t"},
        {0, 21, {2, 255}, "(Fatal)\t[Alert - Incoming]\t"},   {1, 22, {1, 0, 0, 5}, "(Info)\t[Handshake - Outgoing]\t"},
        {0, 22, {99, 0}, "(Info)\t[Handshake - Incoming]\t"}, {0, 20, {1}, ""},
    };
    // Matched to the cases by index, so both lists must keep the same order and length.
    const char* names[] = {": handshake failure\n", ": close notify\n", ": 255\n", ": client hello\n", ": 99\n", ""};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Emptied for each case, so that the report holds just the one event under test.
        collector_->Info().events.clear();
        Message(cases[i].writeP, cases[i].type, cases[i].bytes);
        const std::string report = Report();
        // Skips the heading, which is 12 characters with its newline; what remains is the event
        // lines alone.
        const std::string events = report.substr(report.find("SSL events:\n") + 12);
        if (cases[i].line.empty()) {
            EXPECT_EQ(events, "") << i;
            EXPECT_EQ(collector_->Info().events.size(), 1u);  // kept, not printed
            continue;
        }
        EXPECT_EQ(events.rfind("  " + cases[i].line, 0), 0u) << events;
        EXPECT_NE(events.find(names[i]), std::string::npos) << events;
    }
}

// The fields build up over the test and are cleared only where shown, so each expected cause also
// depends on what earlier steps left behind.
TEST_F(Diagnostics, ChecksNameTheFirstFailingCause) {
    EXPECT_EQ(Cause(), "Unexpected error");
    auto& info = collector_->Info();
    Message(0, 21, {2, 40});
    EXPECT_EQ(Cause(), "Invalid handshake prarameters");
    info.events.clear();
    Message(0, 22, {2, 0, 0, 0});
    EXPECT_EQ(Cause(), "Interrupted by peer");
    info.events.clear();
    // With this as the last message the handshake no longer counts as interrupted. The event stays
    // recorded, so the later steps are judged on the other fields.
    Message(0, 22, {20, 0, 0, 0});
    EXPECT_EQ(Cause(), "Unexpected error");
    // A filled list can still fail: this cipher is not among those the check accepts, while an
    // empty list raises no cause.
    info.sharedCiphers = "AES128-SHA";
    EXPECT_EQ(Cause(), "No supported shared ciphers");
    info.sharedCiphers.clear();
    info.verificationError = "[20]: unable to get local issuer certificate";
    EXPECT_EQ(Cause(), "Verification failed with the following error: [20]: unable to get local issuer certificate");
    info.verificationError.clear();
    // Both bounds are negative, so the validity ended in the past; the "future" certificate below
    // has both positive and has not begun.
    info.peerCertificate = ReadText(Certs().Make("expired", -10, -1).cert);
    EXPECT_EQ(Cause(), "Certificate expired. Please check local time\nPeer certificate is not valid");
    info.peerCertificate = ReadText(Certs().Make("future", 5, 10).cert);
    EXPECT_EQ(Cause(), "Certificate is not valid yet. Please check local time\nPeer certificate is not valid");
    // The certificate from the step before is still set and still invalid, so this shows that the
    // version is checked before the certificate.
    info.negotiatedVersion = "TLSv1.2";
    EXPECT_EQ(Cause(), "Incompatible SSL version: available - TLSv1.3, negotiated - TLSv1.2");
}

TEST_F(Diagnostics, TheReportShowsUnknownFieldsAndOnlyCertificatesThatAreThere) {
    auto& info = collector_->Info();
    info.negotiatedVersion.clear();
    std::string report = Report();
    EXPECT_EQ(report.rfind("SSL info:\n  Highest available version: TLSv1.3\n  Negotiated version: Unknown\n", 0), 0u)
        << report;
    // The lower-case search text fits the headings of both the local and the peer certificate, so
    // neither may appear.
    EXPECT_EQ(report.find("certificate: "), std::string::npos);
    // The report judges this cipher as the handshake check does and prints the fallback text
    // instead of its name.
    info.sharedCiphers = "AES128-SHA";
    EXPECT_NE(Report().find("  Supported shared ciphers: No supported ciphers\n"), std::string::npos);

    info.localCertificate = ReadText(Server().cert);
    report = Report();
    const auto cert = ossl::CX509::FromPem(info.localCertificate);
    EXPECT_NE(report.find("Local certificate: \n  Fingerprint: " + cert->GetFingerprint() + "\n"), std::string::npos)
        << report;
    // X.509 stores versions counted from zero, so 2 stands for a version 3 certificate.
    EXPECT_NE(report.find("  Subject Name: /CN=server\n  Version: 2\n  Not before: "), std::string::npos) << report;
    EXPECT_EQ(report.find("Peer certificate: "), std::string::npos);
    // The public key digest: SHA-256 of the key's PEM, as openssl computes it.
    const std::string expected = korvo::test::RunTool("openssl x509 -in '" + Server().cert +
                                                      "' -pubkey -noout | openssl dgst -sha256 -r | cut -c1-64");
    std::string spaced;
    // Splits the tool's 64 hex digits into pairs to match the report, "a1b2c3" becoming "a1 b2
    // c3", and stops at a newline if the output has one.
    for (std::size_t i = 0; i + 1 < expected.size() && expected[i] != '\n'; i += 2)
        spaced += (spaced.empty() ? "" : " ") + expected.substr(i, 2);
    EXPECT_NE(report.find("  Public key SHA256: " + spaced + "\n"), std::string::npos) << report << spaced;
}

}  // namespace
