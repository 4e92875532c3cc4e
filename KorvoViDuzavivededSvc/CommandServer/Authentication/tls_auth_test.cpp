// Client certificates in the TLS handshake: the openssl command line client
// against a server context of the certificate adapter over the certificate
// storage, on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/cs/x509.h"
#include "Basekit/logging/memory_receiver.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/fd_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

// A byte device over an accepted loopback socket, closed with the object.
using korvo::test::FdDevice;

class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t Port() const { return port_; }
    boost::shared_ptr<FdDevice> AcceptDevice() { return boost::make_shared<FdDevice>(::accept(fd_, nullptr, nullptr)); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

using korvo::test::ReadText;

// The openssl command line client against a loopback port, on its own thread.
class OpensslClient {
public:
    OpensslClient(std::uint16_t port, const std::string& options) {
        thread_ = std::thread([this, port, options] {
            korvo::test::RunCommand("printf 'hello\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                        std::to_string(port) + " " + options + " -quiet 2>&1",
                                    output_);
        });
    }
    ~OpensslClient() { Join(); }
    const std::string& Join() {
        if (thread_.joinable()) thread_.join();
        return output_;
    }

private:
    std::thread thread_;
    std::string output_;
};

std::string Upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class TlsAuth : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = pal::hostroot::Drive('C') + "/work";
        fs::create_directories(work_);
        fs::create_directories(Certs());
        storage_ = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
        const auto server = korvo::test::MakeCert(work_, "server");
        korvo::test::MakePkcs12(server, work_, "server");
        storage_->InstallServerCertificateFromDer("C:\\work\\server.p12");
        verifier_ = boost::make_shared<CStorageFingerprintVerifier>(storage_);
        adapter_ = std::make_shared<qcp::server::CQcpCertStorage>(storage_, verifier_);
    }
    static fs::path Certs() { return fs::path(pal::hostroot::Drive('C')) / "Windows/Korvo/Backup/certs"; }

    // Whether the server accepted the client's handshake; the failure's text in `why`.
    bool Handshake(const korvo::test::CertFiles& client, const std::string& version, std::string* why = nullptr) {
        auto context = adapter_->CreateSslContext(true);
        OpensslClient peer(listener_.Port(), version + " -cert '" + client.cert + "' -key '" + client.key + "'");
        bool admitted = false;
        {
            auto device = listener_.AcceptDevice();
            try {
                auto tls = context->Accept(device);
                char hello[6];
                tls->Read(hello, sizeof hello);  // in TLS 1.3 the client's certificate is judged by now
                admitted = true;
            } catch (const std::exception& e) {
                if (why) *why = e.what();
            }
        }  // the connection closes here, and the client ends
        peer.Join();
        return admitted;
    }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t log_;
    std::string work_;
    std::shared_ptr<CWinStoreCertStorage> storage_;
    crypto::openssl::cert_verifier_ptr verifier_;
    std::shared_ptr<qcp::server::CQcpCertStorage> adapter_;
    Listener listener_;
};

TEST_F(TlsAuth, TrustedClientsAreAdmittedByFingerprintAndDates) {
    const auto trusted = korvo::test::MakeCert(work_, "trusted");
    storage_->InstallClientCertificate(crypto::openssl::CX509::FromPem(ReadText(trusted.cert)));
    const auto stranger = korvo::test::MakeCert(work_, "stranger");
    const auto late = korvo::test::MakeCert(work_, "late");
    const auto expired = korvo::test::MakeCert(work_, "expired", -30, -1);
    {
        // Trusted by fingerprint, put into the store as it is.
        const auto der = korvo::test::DerOf(expired.cert);
        auto store = cs::X509Store::Create(10);
        store->Open();
        store->Add(boost::make_shared<cs::X509Certificate>(der.data(), static_cast<DWORD>(der.size())));
    }
    struct Case {
        const char* name;
        korvo::test::CertFiles files;
        std::string version;
        bool admitted;
        std::string logged;
    } cases[] = {
        {"trusted 1.2", trusted, "-tls1_2", true, ""},
        {"trusted 1.3", trusted, "-tls1_3", true, ""},
        {"stranger", stranger, "-tls1_2", false,
         "CStorageFingerprintVerifier: failed to verify fingerprint " +
             Upper(korvo::test::OpenSslThumbprint(stranger.cert)) + ". Fingerprint is not present in trusted storage."},
        {"expired", expired, "-tls1_2", false,
         "CStorageFingerprintVerifier: certificate " + Upper(korvo::test::OpenSslThumbprint(expired.cert)) +
             " is not valid at the current time."},
        {"TLS 1.1", trusted, "-tls1_1", false, ""},
    };
    for (const auto& c : cases) {
        log_.receiver().clear();
        std::string why;
        EXPECT_EQ(Handshake(c.files, c.version, &why), c.admitted) << c.name << ": " << why;
        if (!c.logged.empty()) {
            EXPECT_NE(log_.text().find(c.logged), std::string::npos) << c.name << log_.text();
        }
    }
    // Dropped into the client folder after start: admitted at its first handshake.
    fs::create_directories(Certs() / "client");
    fs::copy_file(late.cert, Certs() / "client" / "late.pem");
    EXPECT_TRUE(Handshake(late, "-tls1_2"));
}

TEST_F(TlsAuth, FingerprintsContextsWithoutKeyAndPairing) {
    const auto files = korvo::test::MakeCert(work_, "any");
    EXPECT_EQ(crypto::openssl::CX509::FromPem(ReadText(files.cert))->GetFingerprint(),
              Upper(korvo::test::OpenSslThumbprint(files.cert)));
    storage_->InstallServerCertificate(
        MakeSharedCertAndPrivateKey(crypto::openssl::CX509::FromPem(ReadText(files.cert)), nullptr), true);
    const std::string what = WhatOf([&] { adapter_->CreateSslContext(false); });
    EXPECT_NE(what.find("can't use private key"), std::string::npos) << what;
    EXPECT_NE(what.find("Failed create SSl context"), std::string::npos) << what;
    qcp::server::CQcpPairingManager pairing(boost::make_shared<CDummyPairingManager>());
    for (const char* token : {"", "token", "0123456789"}) EXPECT_EQ(pairing.VerifyToken(token), 10);
}

}  // namespace
