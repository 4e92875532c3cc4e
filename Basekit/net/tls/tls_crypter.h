#pragma once
// The TLS traffic crypter: the server side of a TLS connection made directly
// on a socket, from a PEM set whose certificate is also the only trusted
// authority. A client is accepted only with that certificate or one it issued.
#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include "Basekit/crypto/openssl/bio.h"
#include "Basekit/net/socket_ip.h"

namespace alglib::tls {

class CIoDevWrapper;

class CTrafficTlsCrypter : public io::ITrafficCrypter {
public:
    // `device` carries the TLS records and must outlive the crypter.
    CTrafficTlsCrypter(io::INonBlockingIoDev* device, const io::pem_set_ptr& pemSet);
    ~CTrafficTlsCrypter() override;
    CTrafficTlsCrypter(const CTrafficTlsCrypter&) = delete;
    CTrafficTlsCrypter& operator=(const CTrafficTlsCrypter&) = delete;

    // The server handshake, run once right after construction.
    void DoServerHandshake();

    std::int64_t Read(void* buffer, std::uint64_t n) override;
    std::int64_t Write(const void* data, std::uint64_t n) override;
    // Reads what has arrived, up to n bytes; stops when the socket has nothing
    // more and reports the count delivered.
    bool NonBlockingRead(void* buffer, std::uint64_t n, std::int64_t& done) override;
    // Not offered: exc::CNotImplExc.
    bool NonBlockingWrite(const void* data, std::uint64_t n, std::int64_t& done) override;
    // The TLS records of the data; nothing is sent.
    io::byte_array_ptr Encrypt(const void* data, std::uint64_t n) override;

    struct SslContext {
        SSL_CTX* context = nullptr;
        SSL* connection = nullptr;
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        X509* trusted = nullptr;
        crypto::openssl::SBioDeviceLink* link = nullptr;
        boost::shared_ptr<CIoDevWrapper> wrapper;
    };

private:
    void Release() noexcept;
    void Check(bool condition, const std::string& message);
    [[noreturn]] void Fail(const std::string& message);
    void ThrowIfDeviceFailed(const std::string& message);
    X509* LoadCertificate();
    void RunHandshake();
    // SSL_read into or SSL_write from `at` (never written to for a write) until n bytes are done.
    std::int64_t Transfer(char* at, std::uint64_t n, bool read);

    io::INonBlockingIoDev* device_;
    io::pem_set_ptr pemSet_;
    boost::shared_ptr<SslContext> tls_;
};

// Lets sockets make TLS crypters (api::CSocketIP::EnableTls).
void InstallTlsCrypter();

}  // namespace alglib::tls
