#pragma once
// TLS over the program's byte devices: a BIO method whose reads and writes go
// to an io::io_dev_t, the link record that keeps device failures out of
// OpenSSL and rethrows them afterwards, the owner of a TLS connection's SSL
// object, and the device that moves plain bytes over a TLS connection.
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "Basekit/io/devices/arrival_read_dev.h"
#include "Basekit/io/devices/io_dev.h"

namespace crypto::openssl {

// The data of every BIO of the method.
struct SBioDeviceLink {
    // A transfer of zero bytes: 1 the connection is closed, 0 try again later.
    enum : std::int32_t { kRetryOnZero = 0, kClosedOnZero = 1 };

    io::io_dev_ptr device;
    std::int32_t mode = kClosedOnZero;
    // The device's reads of what has arrived, once a TLS device waits for its
    // peer apart (CSslIoDev): a read finding nothing asks OpenSSL to retry.
    io::arrival_read_dev_t* arrivals = nullptr;
    std::mutex lock;
    std::exception_ptr readFailure;
    std::exception_ptr writeFailure;

    // Returns when no failure is stored; else throws the stored failure: an
    // exc::CCloseTCPConnection unchanged, any other as a copy of the system's
    // family with the trace entries of the failed directions and `message`.
    static void ThrowIfFailed(SBioDeviceLink& link, const std::string& message);
    // Closes the device; a failure is rethrown with "Failed to close BIO socket".
    static void CloseDevice(SBioDeviceLink& link);
};

// The link of a BIO of the method; "Expected initialized BIO device" for one without.
SBioDeviceLink& LinkOf(BIO* bio);
// The method's BIO, made once per process.
const BIO_METHOD* IoDevBioMethod();

// Owns one BIO of the method until it is handed to an SSL object (Release).
class CIoDevBIOHolder {
public:
    static boost::shared_ptr<CIoDevBIOHolder> Create(io::io_dev_ptr device, std::int32_t mode);
    explicit CIoDevBIOHolder(BIO* bio) : bio_(bio) {}
    ~CIoDevBIOHolder();
    CIoDevBIOHolder(const CIoDevBIOHolder&) = delete;
    CIoDevBIOHolder& operator=(const CIoDevBIOHolder&) = delete;

    BIO* Get() const noexcept { return bio_; }
    // Gives the BIO up (to SSL_set_bio).
    BIO* Release() noexcept {
        BIO* b = bio_;
        bio_ = nullptr;
        return b;
    }

private:
    BIO* bio_;
};

// Owns the SSL object of one connection, which owns its BIO.
class CSslDescriptor {
public:
    explicit CSslDescriptor(SSL_CTX* context);
    ~CSslDescriptor();
    CSslDescriptor(const CSslDescriptor&) = delete;
    CSslDescriptor& operator=(const CSslDescriptor&) = delete;
    SSL* Get() const noexcept { return ssl_; }

private:
    SSL* ssl_;
};
using CSslDescriptorPtr = boost::shared_ptr<CSslDescriptor>;

// Plain bytes over a TLS connection. Over a device that reads what has
// arrived without waiting (a socket), a read waits for its peer outside
// OpenSSL, which gives its record buffers back between records: an idle
// connection holds none of them.
class CSslIoDev : public io::io_dev_t, public io::closeable_dev_t {
public:
    // `fully`: a read or write returns only when the whole count is done.
    CSslIoDev(CSslDescriptorPtr connection, bool fully);
    ~CSslIoDev() override;

    // After close: "SSL device has already been closed.".
    std::size_t Read(void* buffer, std::size_t n) override;
    std::size_t Write(const void* data, std::size_t n) override;
    // The first call closes the devices below; later calls do nothing. Safe
    // from another thread: an SSL object serves one thread at a time, so
    // close_notify is sent first only when no read or write is in progress.
    // One that is (a reader waiting for its peer) ends with the failure of
    // the closed device below.
    void close() override;

    const CSslDescriptorPtr& Connection() const noexcept { return connection_; }
    [[noreturn]] void ThrowIoError(int error, const std::string& message);

private:
    // SSL_read into or SSL_write from `at` (never written to for a write).
    std::size_t Transfer(char* at, std::size_t n, bool read);
    // OpenSSL wants more of the peer: waits for it when reads do not wait themselves.
    void WaitForPeer();

    CSslDescriptorPtr connection_;
    bool fully_;
    std::mutex stateLock_;
    bool closed_ = false;
    int transfers_ = 0;  // reads and writes in progress
};

}  // namespace crypto::openssl
