/*
 * Lets OpenSSL run over the program's own I/O devices and offers the resulting SSL connection as a
 * device again. A read or write on the SSL device calls OpenSSL, which calls the BIO functions
 * here, which reach the real device through a link stored in the BIO. Exceptions must not pass
 * through OpenSSL's C code, so the BIO functions park them in the link and the SSL device rethrows
 * them once OpenSSL has returned. The link belongs to its BIO and is deleted with it. Closing
 * marks the device first, so new transfers are refused while running ones are ended by closing the
 * devices underneath.
 */
#include "Basekit/crypto/openssl/bio.h"

#include <cstring>
#include <mutex>

#include <boost/make_shared.hpp>
#include <openssl/err.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/io/devices/close_device.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"

namespace crypto::openssl {
namespace {

// The cast trusts the type of the stored pointer, so only BIOs made with the method table in this
// namespace may be passed. Null means no BIO, or one without a link yet.
SBioDeviceLink* FindLink(BIO* bio) { return bio ? static_cast<SBioDeviceLink*>(BIO_get_data(bio)) : nullptr; }

// Must be called inside a catch block, where there is a current exception. Reads and writes have
// separate slots, so a failure of one does not hide the other.
void Store(SBioDeviceLink& link, bool read) {
    std::lock_guard<std::mutex> g(link.lock);
    (read ? link.readFailure : link.writeFailure) = std::current_exception();
}

// Moves bytes between OpenSSL and the device. A positive result is the count moved; otherwise the
// retry flags tell OpenSSL whether to try again or treat the call as failed.
int Transfer(BIO* bio, char* buffer, int n, bool read) {
    SBioDeviceLink* link = FindLink(bio);
    try {
        if (!link) throw exc::runtime_exc_t("Expected initialized BIO device");
        // A device that reports arrivals is read without waiting. When nothing has come, the retry
        // flag makes SSL_read end with SSL_ERROR_WANT_READ, and the wait then happens in
        // WaitForPeer, outside OpenSSL.
        if (read && link->arrivals) {
            const std::size_t arrived = link->arrivals->ReadArrived(buffer, static_cast<std::size_t>(n));
            BIO_clear_retry_flags(bio);
            if (arrived) return static_cast<int>(arrived);
            BIO_set_retry_read(bio);
            return -1;
        }
        const std::size_t done =
            read ? link->device->Read(buffer, static_cast<std::size_t>(n))
                 : static_cast<io::IWriteOnlyDev&>(*link->device).Write(buffer, static_cast<std::size_t>(n));
        BIO_clear_retry_flags(bio);
        if (done) return static_cast<int>(done);
        // In this mode zero bytes mean the end of the connection. The throw lands in the handler
        // below, so it is stored like a failure of the device itself.
        if (link->mode == SBioDeviceLink::kClosedOnZero) throw exc::runtime_exc_t("Connection was closed.");
        if (read)
            BIO_set_retry_read(bio);
        else
            BIO_set_retry_write(bio);
        return 0;
    } catch (...) {
        // With no retry flag set, OpenSSL reports an I/O failure instead of asking for another
        // attempt, and the caller goes on to look for the stored exception.
        BIO_clear_retry_flags(bio);
        if (link) Store(*link, read);
        return 0;
    }
}

int BioWrite(BIO* bio, const char* data, int n) { return Transfer(bio, const_cast<char*>(data), n, false); }
int BioRead(BIO* bio, char* buffer, int n) { return Transfer(bio, buffer, n, true); }
int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(std::strlen(text))); }
int BioGets(BIO*, char*, int) { return -1; }
// OpenSSL flushes the BIO during a handshake and takes a result of 0 as a failure, so the flush
// must succeed although nothing is buffered here.
long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    if (!bio) return 0;
    // OpenSSL refuses to read or write a BIO that is not marked as initialised. The link is
    // attached later by CIoDevBIOHolder::Create.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int BioDestroy(BIO* bio) {
    if (!bio) return 0;
    delete FindLink(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

// Freed when the process ends.
struct MethodHolder {
    BIO_METHOD* method;
    MethodHolder() {
        method = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "io_dev_t BIO");
        BIO_meth_set_write(method, &BioWrite);
        BIO_meth_set_read(method, &BioRead);
        BIO_meth_set_puts(method, &BioPuts);
        BIO_meth_set_gets(method, &BioGets);
        BIO_meth_set_ctrl(method, &BioCtrl);
        BIO_meth_set_create(method, &BioCreate);
        BIO_meth_set_destroy(method, &BioDestroy);
    }
    ~MethodHolder() { BIO_meth_free(method); }
};

}  // namespace

const BIO_METHOD* IoDevBioMethod() {
    // Built on first use; C++ makes the initialisation of a local static run once even when
    // several threads arrive together.
    static MethodHolder holder;
    return holder.method;
}

// The throwing counterpart of FindLink, for callers that need a link to be there.
SBioDeviceLink& LinkOf(BIO* bio) {
    SBioDeviceLink* link = FindLink(bio);
    if (!link) throw exc::runtime_exc_t("Expected initialized BIO device");
    return *link;
}

// Returns quietly when nothing is stored. If both directions failed, the read failure is rethrown
// and the trace names both. The stored failures are not cleared, so a later call throws again.
void SBioDeviceLink::ThrowIfFailed(SBioDeviceLink& link, const std::string& message) {
    std::lock_guard<std::mutex> g(link.lock);
    if (!link.readFailure && !link.writeFailure) return;
    try {
        std::rethrow_exception(link.readFailure ? link.readFailure : link.writeFailure);
    } catch (const exc::CCloseTCPConnection&) {
        throw;
    } catch (const std::exception& e) {
        auto copy = exc::to_shared_exc(e);
        if (link.readFailure) copy->add_trace("IoDevBIO: I/O error occurred during read operation.");
        if (link.writeFailure) copy->add_trace("IoDevBIO: I/O error occurred during write operation.");
        copy->add_trace(message);
        copy->rethrow();
    }
}

void SBioDeviceLink::CloseDevice(SBioDeviceLink& link) {
    try {
        // A separate shared pointer keeps the device alive during the close and leaves the one in
        // the link untouched.
        io::io_dev_ptr device = link.device;
        io::CloseDevice(device);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to close BIO socket", e);
    }
}

boost::shared_ptr<CIoDevBIOHolder> CIoDevBIOHolder::Create(io::io_dev_ptr device, std::int32_t mode) {
    BIO* bio = BIO_new(IoDevBioMethod());
    if (!bio) {
        COpenSslModule::Instance();
        ThrowOpenSslExc("Failed to create BIO.");
    }
    // The holder takes the BIO before the link is allocated, so the BIO is freed if that
    // allocation throws.
    auto holder = boost::make_shared<CIoDevBIOHolder>(bio);
    auto* link = new SBioDeviceLink;
    link->device = std::move(device);
    link->mode = mode;
    BIO_set_data(bio, link);
    return holder;
}

CIoDevBIOHolder::~CIoDevBIOHolder() {
    if (bio_) BIO_free(bio_);
}

CSslDescriptor::CSslDescriptor(SSL_CTX* context) : ssl_(nullptr) {
    try {
        ssl_ = SSL_new(context);
        if (!ssl_) throw CSslExc();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create SSL connection descriptor.", e);
    }
}

CSslDescriptor::~CSslDescriptor() { SSL_free(ssl_); }

// Expects a connection whose BIOs are already set. Only a device that can report arrivals gets the
// memory-saving mode and waiting outside OpenSSL; for others the link stays as it was.
CSslIoDev::CSslIoDev(CSslDescriptorPtr connection, bool fully) : connection_(std::move(connection)), fully_(fully) {
    SSL* ssl = connection_->Get();
    SBioDeviceLink* link = FindLink(SSL_get_rbio(ssl));
    auto* arrivals = link ? dynamic_cast<io::arrival_read_dev_t*>(link->device.get()) : nullptr;
    if (!arrivals) return;
    // A read that finds nothing gives the empty read buffer back, and a write
    // its buffer once sent; the handshake's go now (kept when they hold data).
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_free_buffers(ssl);
    link->arrivals = arrivals;
}

// Returns at once when the device does not report arrivals; its next read is then simply tried
// again.
void CSslIoDev::WaitForPeer() {
    if (SBioDeviceLink* link = FindLink(SSL_get_rbio(connection_->Get())))
        if (link->arrivals) link->arrivals->WaitForArrival();
}

CSslIoDev::~CSslIoDev() {
    try {
        // An exception leaving a destructor would end the process, so a failed close is only
        // logged.
        close();
    } catch (const std::exception& e) {
        logging::default_section().error("Error occured while closing SSL device.", e);
    }
}

// Turns an SSL error code into an exception and does not return normally. For SSL_ERROR_SYSCALL
// the failure stored by the BIO is preferred; when none is stored, control reaches the general
// message at the end.
void CSslIoDev::ThrowIoError(int error, const std::string& message) {
    SSL* ssl = connection_->Get();
    switch (error) {
        case SSL_ERROR_SSL: COpenSslModule::Instance(); ThrowOpenSslExc(message);
        case SSL_ERROR_SYSCALL: {
            BIO* bio = SSL_get_wbio(ssl);
            if (!bio) throw exc::runtime_exc_t("BIO device is not expected to be null/");
            SBioDeviceLink* link = FindLink(bio);
            if (!link) throw exc::runtime_exc_t("BIO device is not properly initialized.");
            SBioDeviceLink::ThrowIfFailed(*link, message);
            break;
        }
        case SSL_ERROR_ZERO_RETURN: throw exc::runtime_exc_t("SSL connection was closed.");
        default: break;
    }
    throw exc::runtime_exc_t(util::FormatKeepError("%1\nUnknown error.", message));
}

// Shared loop of Read and Write. With fully_ set it goes on until all n bytes are moved, otherwise
// it returns after the first successful call.
std::size_t CSslIoDev::Transfer(char* at, std::size_t n, bool read) {
    {
        // The check and the count share one lock, so close() either sees this transfer as running
        // or makes it fail here.
        std::lock_guard<std::mutex> g(stateLock_);
        if (closed_) throw exc::runtime_exc_t("SSL device has already been closed.");
        ++transfers_;
    }
    // Lowers the count on each way out, exceptions included; a count left too high would make
    // close() skip the close_notify.
    struct Leave {
        CSslIoDev& device;
        ~Leave() {
            std::lock_guard<std::mutex> g(device.stateLock_);
            --device.transfers_;
        }
    } leave{*this};
    SSL* ssl = connection_->Get();
    std::size_t done = 0;
    for (;;) {
        try {
            // OpenSSL takes an int, so large requests are split: 3000000000 bytes are asked for as
            // 2147483647 and, once those are done, 852516353. After a retry result done is
            // unchanged, so SSL_write gets the same pointer and length again, as it requires by
            // default.
            const int want = static_cast<int>(std::min<std::size_t>(n - done, 0x7fffffff));
            const int r = read ? SSL_read(ssl, at + done, want) : SSL_write(ssl, at + done, want);
            if (r > 0) done += static_cast<std::size_t>(r);
            const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            if (e == SSL_ERROR_NONE) {
                if (done == n || !fully_) return done;
                continue;
            }
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!fully_ && done != 0) return done;
                // Tests the error and not the direction, because a write may also need data from
                // the peer first.
                if (e == SSL_ERROR_WANT_READ) WaitForPeer();
                continue;
            }
            ThrowIoError(e, read ? "SSL read operation has failed." : "SSL write operation has failed.");
        } catch (const std::exception& e) {
            logging::default_section().error(e);
            // The exception stored by the BIO names the real cause, so it replaces the one just
            // caught. Without one, the caught exception goes on.
            if (BIO* bio = read ? SSL_get_rbio(ssl) : SSL_get_wbio(ssl))
                if (SBioDeviceLink* link = FindLink(bio))
                    SBioDeviceLink::ThrowIfFailed(*link, read ? "Failed to read data from SSL IO device."
                                                              : "Failed to write data to SSL IO device.");
            throw;
        }
    }
}

std::size_t CSslIoDev::Read(void* buffer, std::size_t n) { return Transfer(static_cast<char*>(buffer), n, true); }

std::size_t CSslIoDev::Write(const void* data, std::size_t n) {
    return Transfer(const_cast<char*>(static_cast<const char*>(data)), n, false);
}

void CSslIoDev::close() {
    bool idle = false;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // A repeated close does nothing, which lets the destructor call it after an explicit
        // close.
        if (closed_) return;
        closed_ = true;
        idle = transfers_ == 0;
    }
    try {
        SSL* ssl = connection_->Get();
        // A transfer in progress owns the SSL object until it returns, which
        // the close of the devices below makes it do: no close_notify then.
        if (idle) {
            try {
                // Sends close_notify without waiting for the peer's. A result of 0
                // or 1 is done whatever errno holds, so the devices below always close.
                const int r = SSL_shutdown(ssl);
                if (r < 0) {
                    const int e = SSL_get_error(ssl, r);
                    if (e == SSL_ERROR_SSL) throw CSslExc();
                }
                // Leftover entries in this thread's OpenSSL error queue would make a later
                // SSL_get_error misjudge another connection.
                ERR_clear_error();
            } catch (const std::exception& e) {
                exc::rethrow_with_trace("Failed to shutdown SSL I/O device.", e);
            }
        }
        try {
            // The BIOs are fixed before the device is made; reading them does not disturb a transfer.
            BIO* rbio = SSL_get_rbio(ssl);
            BIO* wbio = SSL_get_wbio(ssl);
            if (SBioDeviceLink* link = FindLink(rbio)) SBioDeviceLink::CloseDevice(*link);
            // Reading and writing often share one BIO, whose device must then be closed just once.
            if (wbio != rbio)
                if (SBioDeviceLink* link = FindLink(wbio)) SBioDeviceLink::CloseDevice(*link);
        } catch (const std::exception& e) {
            exc::rethrow_with_message("Failed to close underlying device", e);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to close SSL device", e);
    }
}

}  // namespace crypto::openssl
