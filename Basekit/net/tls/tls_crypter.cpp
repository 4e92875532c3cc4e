#include "Basekit/net/tls/tls_crypter.h"

#include <cerrno>
#include <sstream>
#include <system_error>

#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/ssl_info.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/exc/numeric_cast.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/io/devices/mem_dev.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace alglib::tls {

// The crypter's device as OpenSSL's BIO sees it: reads switch to the socket's
// non-blocking read in mode 1, writes go to memory in mode 2.
class CIoDevWrapper : public io::io_dev_t {
public:
    enum : std::int32_t { kNormal = 0, kNonBlockingReads = 1, kCaptureWrites = 2 };

    explicit CIoDevWrapper(io::INonBlockingIoDev* device) : device_(device) {}

    std::size_t Read(void* buffer, std::size_t n) override {
        if (mode_ == kNonBlockingReads) {
            std::int64_t done = 0;
            if (!device_->NonBlockingRead(buffer, n, done)) {
                empty_ = true;
                nothingNow_ = true;
            }
            return static_cast<std::size_t>(std::max<std::int64_t>(done, 0));
        }
        const std::int64_t got = device_->Read(buffer, n);
        if (got <= 0) empty_ = true;
        return static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
    }
    std::size_t Write(const void* data, std::size_t n) override {
        if (mode_ == kCaptureWrites) return capture_->Write(data, n);
        const std::int64_t put = device_->Write(data, n);
        if (put <= 0) empty_ = true;
        return static_cast<std::size_t>(std::max<std::int64_t>(put, 0));
    }

    // Sets the mode until the returned guard ends.
    struct Restore {
        CIoDevWrapper* wrapper;
        ~Restore() { wrapper->Apply(kNormal); }
    };
    [[nodiscard]] Restore SetMode(std::int32_t mode) {
        Apply(mode);
        return Restore{this};
    }
    void Apply(std::int32_t mode) {
        mode_ = mode;
        nothingNow_ = false;
        if (mode == kCaptureWrites)
            capture_ = boost::make_shared<io::mem_dev_t>(boost::make_shared<io::byte_array_t>());
        else if (mode == kNormal)
            capture_.reset();
    }
    bool DeviceEmpty() const noexcept { return empty_; }
    // The socket had nothing in the last non-blocking read.
    bool NothingNow() const noexcept { return nothingNow_; }
    const boost::shared_ptr<io::mem_dev_t>& Capture() const noexcept { return capture_; }

private:
    io::INonBlockingIoDev* device_;
    boost::shared_ptr<io::mem_dev_t> capture_;
    std::int32_t mode_ = kNormal;
    bool empty_ = false;
    bool nothingNow_ = false;
};

namespace {

std::string QueuedErrors() {
    std::ostringstream lines;
    ERR_print_errors_cb(crypto::openssl::GetErrorLineCollector(), &lines);
    return lines.str();
}

logging::log_section_t& Log() { return logging::cli_section(); }

}  // namespace

CTrafficTlsCrypter::CTrafficTlsCrypter(io::INonBlockingIoDev* device, const io::pem_set_ptr& pemSet)
    : device_(device), pemSet_(pemSet) {
    if (!device) throw exc::runtime_exc_t("Failed to create TLS crypter: low level device has not been set");
    crypto::openssl::COpenSslModule::Instance();
    try {
        tls_ = boost::make_shared<SslContext>();
        tls_->context = SSL_CTX_new(TLS_method());
        Check(tls_->context != nullptr, "Failed to create TLS context");
        SSL_CTX_set_options(tls_->context, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                               SSL_OP_TLSEXT_PADDING | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                               SSL_OP_NO_TLSv1_1 | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_verify(tls_->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           SSL_CTX_get_verify_callback(tls_->context));
        if (!pemSet_ || pemSet_->empty()) throw exc::runtime_exc_t("Correct TLS PemSet has not been provided");
        tls_->certificate = LoadCertificate();
        Check(SSL_CTX_use_certificate(tls_->context, tls_->certificate) == 1, "Failed to use TLS certificate");
        {
            BIO* bio = BIO_new_mem_buf(pemSet_->data(), util::NumericCastToInt32(pemSet_->size()));
            Check(bio != nullptr, "Failed to create BIO for TLS certificate");
            tls_->privateKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            Check(tls_->privateKey != nullptr, "Failed to load TLS private key");
        }
        Check(SSL_CTX_use_PrivateKey(tls_->context, tls_->privateKey) == 1, "Failed to use TLS private key");
        Check(SSL_CTX_check_private_key(tls_->context) == 1, "TLS private key is incorrect");
        tls_->trusted = LoadCertificate();
        X509_STORE* store = SSL_CTX_get_cert_store(tls_->context);
        Check(store != nullptr, "Failed to get certificate store for TLS CA");
        Check(X509_STORE_add_cert(store, tls_->trusted) == 1,
              "Failed to add TLS certificate authority to certificate store");
        tls_->connection = SSL_new(tls_->context);
        Check(tls_->connection != nullptr, "Failed to initialize SSL object");
        tls_->wrapper = boost::make_shared<CIoDevWrapper>(device_);
        auto holder = crypto::openssl::CIoDevBIOHolder::Create(tls_->wrapper,
                                                               crypto::openssl::SBioDeviceLink::kRetryOnZero);
        BIO* bio = holder->Release();
        SSL_set_bio(tls_->connection, bio, bio);
        tls_->link = &crypto::openssl::LinkOf(bio);
    } catch (const std::exception& e) {
        Release();
        exc::rethrow_with_trace("Failed to initialize TLS traffic cipher", e);
    }
}

CTrafficTlsCrypter::~CTrafficTlsCrypter() { Release(); }

void CTrafficTlsCrypter::Release() noexcept {
    if (!tls_) return;
    tls_->link = nullptr;
    if (tls_->connection) SSL_free(tls_->connection);
    if (tls_->trusted) X509_free(tls_->trusted);
    if (tls_->privateKey) EVP_PKEY_free(tls_->privateKey);
    if (tls_->certificate) X509_free(tls_->certificate);
    if (tls_->context) SSL_CTX_free(tls_->context);
    tls_.reset();
}

X509* CTrafficTlsCrypter::LoadCertificate() {
    BIO* bio = BIO_new_mem_buf(pemSet_->data(), util::NumericCastToInt32(pemSet_->size()));
    Check(bio != nullptr, "Failed to create BIO for TLS certificate");
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Check(certificate != nullptr, "Failed to load TLS certificate");
    return certificate;
}

void CTrafficTlsCrypter::ThrowIfDeviceFailed(const std::string& message) {
    if (tls_ && tls_->wrapper && tls_->wrapper->DeviceEmpty()) throw exc::CCloseTCPConnection();
    if (tls_ && tls_->link) crypto::openssl::SBioDeviceLink::ThrowIfFailed(*tls_->link, message);
}

void CTrafficTlsCrypter::Fail(const std::string& message) {
    ThrowIfDeviceFailed(message);
    throw exc::runtime_exc_t(message + ": " + QueuedErrors());
}

void CTrafficTlsCrypter::Check(bool condition, const std::string& message) {
    if (!condition) Fail(message);
}

void CTrafficTlsCrypter::RunHandshake() {
    SSL* ssl = tls_->connection;
    try {
        while (!SSL_is_init_finished(ssl)) {
            const int r = SSL_do_handshake(ssl);
            if (r == 1) break;
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_NONE) break;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            if (e == SSL_ERROR_SYSCALL)
                throw std::system_error(errno, std::generic_category(), "Failed to do TLS handshake");
            Fail("Failed to do TLS handshake");
        }
        if (!SSL_is_init_finished(ssl)) throw exc::runtime_exc_t("SSL context is not initialized");
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to perform TLS handshake", e);
    }
}

void CTrafficTlsCrypter::DoServerHandshake() {
    SSL* ssl = tls_->connection;
    crypto::openssl::CSslInfoCollector collector(ssl);
    try {
        collector.CollectBeforeHandshake();
        Log().info("Doing Server TLS handshake");
        SSL_set_accept_state(ssl);
        RunHandshake();
        if (const char* version = SSL_get_version(ssl))
            Log().info(util::FormatKeepError("TLS handshake is done, TLS version: %1", version));
    } catch (const std::exception& e) {
        collector.CollectAfterHandshake();
        Log().warning(util::FormatKeepError("Failed to do TLS handshake: %1",
                                            crypto::openssl::CSslInfoPrinter(collector).ToString()));
        crypto::openssl::CSslHandshakeChecker checker(collector);
        checker.SetRequireSelfSigned();
        checker.SetVerifySignatures();
        throw exc::runtime_exc_t("Failed to do TLS handshake. Possible cause: %1, detailed info: %2",
                                 checker.GetPossibleCause(), std::string(e.what()));
    }
}

std::int64_t CTrafficTlsCrypter::Transfer(char* at, std::uint64_t n, bool read) {
    SSL* ssl = tls_->connection;
    for (std::uint64_t done = 0; done < n;) {
        const int want = util::NumericCastToInt32(std::min<std::uint64_t>(n - done, 0x7fffffff));
        const int r = read ? SSL_read(ssl, at + done, want) : SSL_write(ssl, at + done, want);
        if (r > 0) {
            done += static_cast<std::uint64_t>(r);
            continue;
        }
        if (SSL_get_error(ssl, r) == (read ? SSL_ERROR_WANT_READ : SSL_ERROR_WANT_WRITE)) continue;
        Fail(read ? "Failed to decrypt TLS data" : "Failed to encrypt TLS data");
    }
    return static_cast<std::int64_t>(n);
}

std::int64_t CTrafficTlsCrypter::Read(void* buffer, std::uint64_t n) {
    return Transfer(static_cast<char*>(buffer), n, true);
}

std::int64_t CTrafficTlsCrypter::Write(const void* data, std::uint64_t n) {
    return Transfer(const_cast<char*>(static_cast<const char*>(data)), n, false);
}

bool CTrafficTlsCrypter::NonBlockingRead(void* buffer, std::uint64_t n, std::int64_t& count) {
    SSL* ssl = tls_->connection;
    auto restore = tls_->wrapper->SetMode(CIoDevWrapper::kNonBlockingReads);
    std::uint64_t done = 0;
    while (done < n) {
        const int r = SSL_read(ssl, static_cast<char*>(buffer) + done,
                               util::NumericCastToInt32(std::min<std::uint64_t>(n - done, 0x7fffffff)));
        if (r > 0) {
            done += static_cast<std::uint64_t>(r);
            continue;
        }
        if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) {
            // The socket has nothing now: report what was delivered instead of spinning.
            if (tls_->wrapper->NothingNow()) break;
            continue;
        }
        if (r == 0) {
            if (tls_->wrapper->DeviceEmpty()) throw exc::CCloseTCPConnection();
            if (tls_->link)
                crypto::openssl::SBioDeviceLink::ThrowIfFailed(*tls_->link,
                                                               "TLS encryption: nonblocking read has failed");
            break;
        }
        Fail("Failed to decrypt TLS data");
    }
    count = static_cast<std::int64_t>(done);
    return done != 0;
}

bool CTrafficTlsCrypter::NonBlockingWrite(const void*, std::uint64_t, std::int64_t&) {
    throw exc::CNotImplExc(
        "bool __cdecl alglib::tls::CTrafficTlsCrypter::NonBlockingWrite(const char *,unsigned __int64,__int64 &)");
}

io::byte_array_ptr CTrafficTlsCrypter::Encrypt(const void* data, std::uint64_t n) {
    SSL* ssl = tls_->connection;
    auto restore = tls_->wrapper->SetMode(CIoDevWrapper::kCaptureWrites);
    std::uint64_t done = 0;
    while (done < n) {
        const int r = SSL_write(ssl, static_cast<const char*>(data) + done,
                                util::NumericCastToInt32(std::min<std::uint64_t>(n - done, 0x7fffffff)));
        if (r <= 0) Fail("Failed to write data to TLS stream");
        done += static_cast<std::uint64_t>(r);
    }
    const auto capture = tls_->wrapper->Capture();
    if (!capture) throw exc::runtime_exc_t("Inmemory buffer has not been allocated");
    return capture->array();
}

void InstallTlsCrypter() {
    api::STrafficCrypterFactory parts;
    parts.tls = [](io::INonBlockingIoDev& device, const io::pem_set_ptr& pemSet) -> io::traffic_crypter_ptr {
        auto crypter = boost::make_shared<CTrafficTlsCrypter>(&device, pemSet);
        crypter->DoServerHandshake();
        return crypter;
    };
    parts.tlsId = [](const io::pem_set_ptr& pemSet) -> std::string {
        const auto certificate = crypto::openssl::CX509::FromPem(pemSet ? *pemSet : std::string());
        return certificate ? certificate->GetFingerprint() : std::string();
    };
    api::InstallTrafficCrypters(parts);
}

}  // namespace alglib::tls
