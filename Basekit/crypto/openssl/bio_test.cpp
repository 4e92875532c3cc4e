// TLS over the program's devices against a raw OpenSSL client at the other
// end of a loopback connection; the BIO's handling of device failures.
#include "Basekit/crypto/openssl/bio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/make_shared.hpp>
#include <openssl/err.h>

#include "Basekit/net/socket_dev.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/net/socket_ip.h"
#include "tests/support/cert_fixtures.h"
#include "Basekit/net/net_test_util.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;
namespace ossl = crypto::openssl;

namespace {

// A device that delivers what a function says and counts its reads and closes.
class ScriptedDevice : public io::io_dev_t, public io::closeable_dev_t {
public:
    // By default a read delivers zero bytes, which the link's mode turns into either a closed
    // connection or a retry.
    std::function<std::size_t(void*, std::size_t)> read = [](void*, std::size_t) { return std::size_t{0}; };
    std::string written;
    int closes = 0;
    // When set, reads, writes and closes go on to this socket; otherwise `read` and `written`
    // stand in for the peer.
    io::socket_dev_ptr inner;
    // Relaxed, so that it orders nothing between a reader and a thread that waits for it.
    std::atomic<int> reads{0};

    std::size_t Read(void* buffer, std::size_t n) override {
        // Counted before the read starts, so a thread polling the counter sees the change while
        // the reader is still blocked in the device. Counting afterwards would leave such a poller
        // waiting for a read that cannot end.
        reads.fetch_add(1, std::memory_order_relaxed);
        return inner ? inner->Read(buffer, n) : read(buffer, n);
    }
    std::size_t Write(const void* data, std::size_t n) override {
        if (inner) return inner->Write(data, n);
        // Without a socket the whole count is taken at once, so a handshake's output never holds
        // up a test that scripts only reads.
        written.append(static_cast<const char*>(data), n);
        return n;
    }
    void close() override {
        ++closes;
        if (inner) inner->close();
    }
};

// The same over a socket whose reads take what has arrived: counts the reads
// that found nothing and the waits for the peer.
class ArrivalDevice : public ScriptedDevice, public io::arrival_read_dev_t {
public:
    std::atomic<int> emptyReads{0};
    std::atomic<int> waits{0};

    // Leaves `reads` untouched. A test that needs to know when a reader over arrivals is blocked
    // must therefore poll `waits`.
    std::size_t ReadArrived(void* buffer, std::size_t n) override {
        const std::size_t got = inner->ReadArrived(buffer, n);
        if (got == 0) emptyReads.fetch_add(1, std::memory_order_relaxed);
        return got;
    }
    void WaitForArrival() override {
        // Counted before blocking: the tests use a nonzero count as the signal to close the device
        // or to let the client send, and either is what ends this wait.
        waits.fetch_add(1, std::memory_order_relaxed);
        inner->WaitForArrival();
    }
};

struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// One server certificate and key serve the whole suite. Each test makes its own context and
// connections from them.
class TlsOverDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the folder name keeps test programs running at the same time out of
        // each other's files.
        dir_ = new std::string(
            (std::filesystem::temp_directory_path() / ("korvo_bio_" + std::to_string(::getpid()))).string());
        std::filesystem::create_directories(*dir_);
        files_ = new korvo::test::CertFiles(korvo::test::MakeCert(*dir_, "server"));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete files_;
    }

    ctx_ptr ServerContext() {
        ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
        // EXPECT rather than ASSERT, since the fatal form returns without a value and this
        // function returns one.
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), files_->cert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), files_->key.c_str(), SSL_FILETYPE_PEM), 1);
        return ctx;
    }

    // A connection whose BIO reads and writes `device`.
    ossl::CSslDescriptorPtr Over(SSL_CTX* ctx, const boost::shared_ptr<ScriptedDevice>& device, std::int32_t mode) {
        auto connection = boost::make_shared<ossl::CSslDescriptor>(ctx);
        auto holder = ossl::CIoDevBIOHolder::Create(device, mode);
        // Release empties the holder, so its destructor has nothing to free once the SSL object
        // owns the BIO. Calling Get here instead would give the BIO two owners.
        BIO* bio = holder->Release();
        // One BIO serves both directions; SSL_set_bio takes over a single reference when the two
        // arguments are the same.
        SSL_set_bio(connection->Get(), bio, bio);
        return connection;
    }

    static std::string* dir_;
    static korvo::test::CertFiles* files_;
};
std::string* TlsOverDevices::dir_ = nullptr;
korvo::test::CertFiles* TlsOverDevices::files_ = nullptr;

// A raw OpenSSL client on a loopback connection to a socket device.
class RawClient {
public:
    // `arrivals`: the server's device reads what has arrived (ArrivalDevice).
    explicit RawClient(std::function<void(SSL*)> script, bool arrivals = false) {
        listener_.Bind(port_, port_ + 20, port_, false, false, true, nullptr);
        // Listening starts before the client thread does, so that its connect finds an open port.
        listener_.Listen();
        // `script` is copied into the thread because the constructor's parameter ends first. What
        // the script itself captures by reference must outlive this object, which is why tests
        // declare those variables before the client.
        thread_ = std::thread([this, script] {
            SOCKET s = net_testing::ConnectLoopback(port_);
            if (s == INVALID_SOCKET) return;
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, static_cast<int>(s));
            // The handshake needs the server's SSL_accept, which a test calls after this
            // constructor has returned. The script runs only if the handshake succeeds.
            if (SSL_connect(ssl) == 1) script(ssl);
            // SSL_set_fd leaves the socket to its caller, so SSL_free does not close it and
            // closesocket below does. No SSL_shutdown is called, so this client ends without a
            // close_notify.
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            closesocket(s);
        });
        if (arrivals) {
            arrivalDevice = boost::make_shared<ArrivalDevice>();
            device = arrivalDevice;
        } else {
            device = boost::make_shared<ScriptedDevice>();
        }
        device->inner = boost::make_shared<io::socket_dev_t>(listener_.Accept()->Detach());
    }
    // A std::thread that is still joinable would end the process when destroyed. The device
    // members are still alive while this waits, so a script that blocks in a read needs the test
    // to close the device beforehand.
    ~RawClient() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    boost::shared_ptr<ScriptedDevice> device;
    boost::shared_ptr<ArrivalDevice> arrivalDevice;  // when the device is one

private:
    api::CSocketIP listener_;
    // Spreads test processes over ports 20000 to 39999: process 45678 gives 20000 + 5678 = 25678.
    // Bind also gets the end of a range 20 ports further up.
    std::uint16_t port_ = 20000 + static_cast<std::uint16_t>(::getpid() % 20000);
    std::thread thread_;
};

// SSL_read may return less than was asked for, at most one record at a time, hence the loop. An
// error or a close ends it early without a report, so the caller notices only through the data.
void ReadExactly(SSL* ssl, char* buffer, int n) {
    for (int done = 0; done < n;) {
        const int r = SSL_read(ssl, buffer + done, n - done);
        if (r <= 0) return;
        done += r;
    }
}

TEST_F(TlsOverDevices, ReadsFullyOrAfterTheFirstRecordAndClosesOnce) {
    auto ctx = ServerContext();
    // Both read modes run over both kinds of device. A full read of 20 bytes must span the
    // client's two records, while the other mode returns 10 after the first.
    for (const auto& [fully, arrivals] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(std::string(fully ? "fully" : "first record") + (arrivals ? ", reads what has arrived" : ""));
        std::atomic<bool> firstRead{false};
        RawClient client(
            [&](SSL* ssl) {
                SSL_write(ssl, "0123456789", 10);
                while (!fully && !firstRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The pause makes it likely that the server has used up the first record before
                // the second arrives, so a full read has to go back to its peer for more.
                if (fully) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                SSL_write(ssl, "abcdefghij", 10);
                char echo[20];
                ReadExactly(ssl, echo, 20);
                SSL_write(ssl, echo, 20);
            },
            arrivals);
        auto connection = Over(ctx.get(), client.device, ossl::SBioDeviceLink::kClosedOnZero);
        ASSERT_EQ(SSL_accept(connection->Get()), 1);
        ossl::CSslIoDev device(connection, fully);
        char buffer[20] = {};
        std::size_t got = device.Read(buffer, 20);
        if (fully) {
            EXPECT_EQ(got, 20u);
        } else {
            EXPECT_EQ(got, 10u);
            // Until this is set the client holds back its second record, so the 10 bytes above
            // cannot depend on timing.
            firstRead = true;
            got += device.Read(buffer + got, 10);
        }
        EXPECT_EQ(std::string(buffer, 20), "0123456789abcdefghij");
        EXPECT_EQ(device.Write(buffer, 20), 20u);
        char echo[20] = {};
        // The echo is gathered in a loop because a device that is not `fully` may return after any
        // part of it.
        std::size_t echoed = 0;
        while (echoed < 20) echoed += device.Read(echo + echoed, 20 - echoed);
        EXPECT_EQ(std::string(echo, 20), "0123456789abcdefghij");
        device.close();
        // The second close must not reach the device below, whose count stays at 1.
        device.close();
        EXPECT_EQ(client.device->closes, 1);
    }
}

// A close on another thread while the connection's reader waits inside the
// TLS read must not use the connection's TLS state: it closes only the device
// below, whose close ends the wait. An idle connection says close_notify first.
TEST_F(TlsOverDevices, ACloseFromAnotherThreadLeavesTheTlsStateOfABlockedReaderAlone) {
    auto ctx = ServerContext();
    for (const auto& [readerWaits, arrivals] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(std::string(readerWaits ? "reader waits" : "idle") + (arrivals ? ", reads what has arrived" : ""));
        // Written by the client's thread and read here only after Join, which orders the two.
        int peerError = SSL_ERROR_NONE;
        RawClient client(
            [&](SSL* ssl) {
                char byte;
                // The peer sends nothing and records how its read ends: SSL_ERROR_ZERO_RETURN
                // means a close_notify arrived, another value that the stream ended without one.
                peerError = SSL_get_error(ssl, SSL_read(ssl, &byte, 1));
            },
            arrivals);
        auto connection = Over(ctx.get(), client.device, ossl::SBioDeviceLink::kClosedOnZero);
        ASSERT_EQ(SSL_accept(connection->Get()), 1);
        ossl::CSslIoDev device(connection, true);
        std::string readerFailure;
        std::thread reader;
        if (readerWaits) {
            // The handshake has already read through the device, so the reader's own first read
            // shows as a change from this count, not as a nonzero one.
            const int before = client.device->reads.load(std::memory_order_relaxed);
            reader = std::thread([&] {
                char buffer[4];
                // Four bytes that never come: this read can end only with the failure that the
                // close causes.
                readerFailure = WhatOf([&] { device.Read(buffer, sizeof buffer); });
            });
            // A reader over a device of arrivals waits apart from its reads.
            if (arrivals)
                while (client.arrivalDevice->waits.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
            else
                while (client.device->reads.load(std::memory_order_relaxed) == before) std::this_thread::yield();
        }
        device.close();
        // Joined before `readerFailure` is looked at, because the reader's thread writes it.
        if (reader.joinable()) reader.join();
        EXPECT_EQ(client.device->closes, 1);
        if (readerWaits) {
            // The trace entry names the read direction, which shows that the failure came up
            // through the BIO and was rethrown from the link, not raised by the check for a closed
            // device.
            EXPECT_NE(readerFailure.find("\n--tr:IoDevBIO: I/O error occurred during read operation."),
                      std::string::npos)
                << readerFailure;
        }
        // Transfers after the close fail before they reach the connection.
        char buffer[4] = {};
        EXPECT_EQ(WhatOf([&] { device.Read(buffer, sizeof buffer); }), "SSL device has already been closed.");
        EXPECT_EQ(WhatOf([&] { device.Write(buffer, sizeof buffer); }), "SSL device has already been closed.");
        client.device.reset();
        // The client's thread has to end before `peerError` may be read.
        client.Join();
        // close_notify only from the idle connection; the other one just ends.
        EXPECT_EQ(peerError == SSL_ERROR_ZERO_RETURN, !readerWaits) << peerError;
    }
}

// Over a device that reads what has arrived, a reader whose peer is silent
// waits for it once per read that found nothing, and a message whose records
// come in pieces is read whole.
TEST_F(TlsOverDevices, AReaderOfArrivalsWaitsForItsPeerInsteadOfSpinning) {
    auto ctx = ServerContext();
    // 262144 bytes, sent as 52 writes of 5000 and a last one of 2144. Each fits in one TLS record,
    // so the full read below has to collect 53 of them.
    std::string message(256 * 1024, '\0');
    // `i * 7` repeats every 256 bytes, and `i >> 10` shifts each 1024-byte block by one more, so
    // no two blocks are equal. Byte 0 is 0 and byte 1024 is 7168 + 1, which is 1 modulo 256; a
    // lost or swapped block therefore shows.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + (i >> 10));
    std::atomic<bool> waited{false};
    RawClient client(
        [&](SSL* ssl) {
            // Silent until the server waits: its first read finds nothing.
            while (!waited) std::this_thread::yield();
            for (std::size_t at = 0; at < message.size(); at += 5000)
                SSL_write(ssl, message.data() + at, static_cast<int>(std::min<std::size_t>(5000, message.size() - at)));
            // Keeps the connection open until the server closes it, so the large read never meets
            // the end of the stream.
            char byte;
            SSL_read(ssl, &byte, 1);
        },
        true);
    auto connection = Over(ctx.get(), client.device, ossl::SBioDeviceLink::kClosedOnZero);
    ASSERT_EQ(SSL_accept(connection->Get()), 1);
    ossl::CSslIoDev device(connection, true);
    // A thread of its own has to release the client, since this one is about to block in the read
    // that the client's data ends.
    std::thread release([&] {
        while (client.arrivalDevice->waits.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
        waited = true;
    });
    std::string back(message.size(), '\0');
    EXPECT_EQ(device.Read(back.data(), back.size()), back.size());
    release.join();
    // Compared as a bool so that a mismatch does not print two strings of 256 KiB.
    EXPECT_TRUE(back == message);
    const int empty = client.arrivalDevice->emptyReads.load(std::memory_order_relaxed);
    const int waits = client.arrivalDevice->waits.load(std::memory_order_relaxed);
    EXPECT_GE(empty, 1);
    // Each read that found nothing is followed by one wait. A reader that spun would have more
    // empty reads than waits.
    EXPECT_EQ(empty, waits);
    device.close();
}

TEST_F(TlsOverDevices, AZeroReadMeansClosedInModeOneAndRetryInModeZero) {
    auto ctx = ServerContext();
    // Both connections below share this device, whose reads give zero bytes, so only the mode of
    // their links differs.
    auto device = boost::make_shared<ScriptedDevice>();
    auto closed = Over(ctx.get(), device, ossl::SBioDeviceLink::kClosedOnZero);
    EXPECT_LE(SSL_accept(closed->Get()), 0);
    // OpenSSL's error queue belongs to the thread. Entries left by the failed handshake would
    // mislead the SSL_get_error call further down.
    ERR_clear_error();
    auto& link = ossl::LinkOf(SSL_get_rbio(closed->Get()));
    // The texts run from the cause outwards: the closed connection, the trace entry of the read
    // direction, then the caller's message.
    EXPECT_EQ(
        WhatOf([&] { ossl::SBioDeviceLink::ThrowIfFailed(link, "Failed to accept."); }),
        "Connection was closed.\n--tr:IoDevBIO: I/O error occurred during read operation.\n--tr:Failed to accept.");
    // A stored failure stays.
    EXPECT_NE(WhatOf([&] { ossl::SBioDeviceLink::ThrowIfFailed(link, "Again."); }).find("Again."), std::string::npos);

    auto retry = Over(ctx.get(), device, ossl::SBioDeviceLink::kRetryOnZero);
    const int r = SSL_accept(retry->Get());
    // SSL_get_error needs the result of the call just made on the same thread. WANT_READ shows
    // that the BIO flagged the zero read as a retry.
    EXPECT_EQ(SSL_get_error(retry->Get(), r), SSL_ERROR_WANT_READ);
    // A retry stores no failure in the link, so there is nothing to throw.
    EXPECT_NO_THROW(ossl::SBioDeviceLink::ThrowIfFailed(ossl::LinkOf(SSL_get_rbio(retry->Get())), "none"));
}

TEST_F(TlsOverDevices, AClosedConnectionFromTheDeviceComesOutUnchanged) {
    auto ctx = ServerContext();
    auto device = boost::make_shared<ScriptedDevice>();
    // Thrown inside a BIO callback with OpenSSL's C frames above it. The link has to hold it until
    // SSL_accept has returned.
    device->read = [](void*, std::size_t) -> std::size_t { throw exc::CCloseTCPConnection(); };
    auto connection = Over(ctx.get(), device, ossl::SBioDeviceLink::kClosedOnZero);
    EXPECT_LE(SSL_accept(connection->Get()), 0);
    ERR_clear_error();
    try {
        ossl::SBioDeviceLink::ThrowIfFailed(ossl::LinkOf(SSL_get_rbio(connection->Get())), "Failed to accept.");
        ADD_FAILURE() << "nothing thrown";
    } catch (const exc::CCloseTCPConnection& e) {
        // Neither a trace entry nor "Failed to accept." is added, so callers can still recognise
        // an ordinary close by its type and text.
        EXPECT_STREQ(e.what(), "TCP stream was closed");
    }
    // Through the device: the read reports the stored failure with its own message.
    ossl::CSslIoDev tls(connection, true);
    char b[4];
    EXPECT_THROW(tls.Read(b, 4), exc::CCloseTCPConnection);
}

TEST_F(TlsOverDevices, TheMethodFlushesWritesTextsAndOffersNoLines) {
    auto device = boost::make_shared<ScriptedDevice>();
    // The BIO is used without an SSL object and never released, so the holder frees it at the end.
    auto holder = ossl::CIoDevBIOHolder::Create(device, ossl::SBioDeviceLink::kClosedOnZero);
    // Flush must report success although nothing is buffered: OpenSSL flushes its BIO during a
    // handshake and treats a result of zero or less as a failure.
    EXPECT_EQ(BIO_ctrl(holder->Get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(holder->Get(), BIO_CTRL_PENDING, 0, nullptr), 0);
    char line[8];
    EXPECT_EQ(BIO_gets(holder->Get(), line, sizeof line), -1);
    // The result is the number of characters, and the terminating null is not sent to the device.
    EXPECT_EQ(BIO_puts(holder->Get(), "hello"), 5);
    EXPECT_EQ(device->written, "hello");
    EXPECT_EQ(BIO_method_type(holder->Get()), BIO_TYPE_SOURCE_SINK);
    EXPECT_STREQ(BIO_method_name(holder->Get()), "io_dev_t BIO");
}

}  // namespace
