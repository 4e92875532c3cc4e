// The TLS traffic crypter on a socket, against the openssl command line client
// and a raw OpenSSL client: the shared-certificate handshake, its refusals,
// records made without sending, and the socket's single TLS installation.
#include "Basekit/net/tls/tls_crypter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <openssl/err.h>

#include "Basekit/crypto/openssl/tls_test_util.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"

using korvo::test::WhatOf;
using tls_testing::ReadText;

namespace {

tls_testing::CertFolder& Certs() {
    static tls_testing::CertFolder folder;
    return folder;
}
const korvo::test::CertFiles& Own() {
    static const auto files = Certs().Make("shared");
    return files;
}
const korvo::test::CertFiles& Foreign() {
    static const auto files = Certs().Make("foreign");
    return files;
}
io::pem_set_ptr PemSet(const std::string& cert, const std::string& key) {
    return boost::make_shared<const std::string>(ReadText(cert) + ReadText(key));
}

// A raw OpenSSL client presenting the given certificate, run by a script on its own thread.
class RawClient {
public:
    RawClient(std::uint16_t port, const korvo::test::CertFiles& files, std::function<void(SSL*, SOCKET)> script,
              int maxVersion = 0) {
        // The context is made here, before the thread, so that it never races
        // the set-up of the process's own OpenSSL use.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) {
            ADD_FAILURE() << "SSL_CTX_new failed: " << ERR_error_string(ERR_get_error(), nullptr);
            return;
        }
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
        SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([=] {
            SOCKET s = net_testing::ConnectLoopback(port);
            if (s == INVALID_SOCKET) {
                SSL_CTX_free(ctx);
                return;
            }
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, static_cast<int>(s));
            if (SSL_connect(ssl) == 1) script(ssl, s);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            closesocket(s);
        });
    }
    ~RawClient() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

class TlsCrypter : public ::testing::Test {
protected:
    void SetUp() override { alglib::tls::InstallTlsCrypter(); }
    tls_testing::Listener listener_;
    logging::scoped_log_capture_t log_;
};

TEST_F(TlsCrypter, AClientWithThePemSetsOwnCertificateIsAccepted) {
    tls_testing::OpensslClient client(listener_.Port(), "-cert '" + Own().cert + "' -key '" + Own().key + "'");
    auto socket = listener_.AcceptSocket();
    socket->EnableTls(PemSet(Own().cert, Own().key));
    EXPECT_NE(log_.text().find("Doing Server TLS handshake"), std::string::npos);
    EXPECT_NE(log_.text().find("TLS handshake is done, TLS version: TLSv1.3"), std::string::npos) << log_.text();
    api::CSocketIPDev device(socket);
    char line[6];
    EXPECT_EQ(device.Read(line, 6), 6u);
    EXPECT_EQ(device.Write("echo: hello\n", 12), 12u);
    socket->Close();
    EXPECT_NE(client.Join().find("echo: hello"), std::string::npos) << client.Join();

    const std::string fingerprint = crypto::openssl::CX509::FromPem(ReadText(Own().cert))->GetFingerprint();
    EXPECT_EQ(WhatOf([&] { socket->EnableTls(PemSet(Own().cert, Own().key)); }),
              "Connection is already encrypted with TLS. Current connection id: '" + fingerprint + "'.");
}

TEST_F(TlsCrypter, AClientOfAnotherAuthorityFailsWithACause) {
    tls_testing::OpensslClient client(listener_.Port(), "-cert '" + Foreign().cert + "' -key '" + Foreign().key + "'");
    auto socket = listener_.AcceptSocket();
    const std::string text = WhatOf([&] { socket->EnableTls(PemSet(Own().cert, Own().key)); });
    socket->Close();
    client.Join();
    EXPECT_EQ(text.rfind("Failed to do TLS handshake. Possible cause: ", 0), 0u) << text;
    EXPECT_NE(text.find("--tr:Failed to initiate Server TLS encryption"), std::string::npos) << text;
    EXPECT_NE(log_.text().find("Failed to do TLS handshake: SSL info:"), std::string::npos);
}

TEST_F(TlsCrypter, PemSetsMustHoldAMatchingKey) {
    struct Case {
        io::pem_set_ptr pemSet;
        std::string text;
    };
    api::CSocketIP unconnected;
    const auto ecKey = korvo::test::MakeCert(Certs().Path(), "ec", -1, 30, 0).key;
    const Case cases[] = {
        {boost::make_shared<const std::string>(ReadText(Own().cert)), "Failed to load TLS private key: "},
        {PemSet(Own().cert, ecKey), "TLS private key is incorrect: "},
        {PemSet(Own().cert, Foreign().key), "Failed to use TLS private key: "},
        {boost::make_shared<const std::string>(ReadText(Own().key)), "Failed to load TLS certificate: "},
        {boost::make_shared<const std::string>(), "Correct TLS PemSet has not been provided"},
    };
    for (const auto& c : cases) {
        const std::string text = WhatOf([&] { alglib::tls::CTrafficTlsCrypter crypter(&unconnected, c.pemSet); });
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        if (c.text.back() == ' ') {
            EXPECT_NE(text.find(":error:"), std::string::npos) << text;  // OpenSSL's lines
        }
        EXPECT_NE(text.find("--tr:Failed to initialize TLS traffic cipher"), std::string::npos) << text;
    }
    EXPECT_EQ(WhatOf([] { alglib::tls::CTrafficTlsCrypter crypter(nullptr, nullptr); }),
              "Failed to create TLS crypter: low level device has not been set");
}

TEST_F(TlsCrypter, EncryptMakesRecordsWithoutSendingThem) {
    std::atomic<bool> encrypted{false}, sent{false};
    std::string received;
    bool quiet = false;
    {
        RawClient client(
            listener_.Port(), Own(),
            [&](SSL* ssl, SOCKET s) {
                while (!encrypted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                WSAPOLLFD p{s, POLLRDNORM, 0};
                quiet = WSAPoll(&p, 1, 50) == 0;  // nothing arrived
                while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                char buffer[64];
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
            },
            TLS1_2_VERSION);  // no tickets after the handshake that could be taken for records
        struct Release {
            std::atomic<bool>& a;
            std::atomic<bool>& b;
            ~Release() { a = b = true; }
        } release{encrypted, sent};
        auto socket = listener_.AcceptSocket();
        socket->EnableTls(PemSet(Own().cert, Own().key));
        const auto& crypter = socket->GetCrypter();
        const auto records = crypter->Encrypt("secret text", 11);
        ASSERT_GT(records->size(), 11u);
        EXPECT_EQ(crypter->Encrypt("", 0)->size(), 0u);
        std::int64_t done = 0;
        EXPECT_THROW(crypter->NonBlockingWrite("x", 1, done), exc::CNotImplExc);
        encrypted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The records, sent as they are, are what the client reads.
        send(socket->GetSocket(), reinterpret_cast<const char*>(records->data()), static_cast<int>(records->size()), 0);
        sent = true;
    }
    EXPECT_TRUE(quiet);
    EXPECT_EQ(received, "secret text");
}

TEST_F(TlsCrypter, NonBlockingReadsReportWhatHasArrived) {
    std::atomic<bool> go{false};
    RawClient client(listener_.Port(), Own(), [&](SSL* ssl, SOCKET) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SSL_write(ssl, "12345", 5);
        char b[1];
        SSL_read(ssl, b, 1);  // until the server closes
    });
    struct Release {
        std::atomic<bool>& go;
        ~Release() { go = true; }
    } release{go};
    auto socket = listener_.AcceptSocket();
    socket->EnableTls(PemSet(Own().cert, Own().key));
    std::uint32_t on = 1;
    socket->Ioctl(on);
    const auto& crypter = socket->GetCrypter();
    char buffer[10];
    std::int64_t done = -1;
    EXPECT_FALSE(crypter->NonBlockingRead(buffer, 10, done));
    EXPECT_EQ(done, 0);
    go = true;
    std::string got;
    for (int i = 0; i < 2000 && got.size() < 5; ++i) {
        if (crypter->NonBlockingRead(buffer, 10, done)) got.append(buffer, static_cast<std::size_t>(done));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, "12345");
    socket.reset();
}

}  // namespace
