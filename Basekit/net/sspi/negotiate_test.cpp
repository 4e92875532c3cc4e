// The SSPI objects, the authentication context, the handshake frames and the
// negotiate stream: against a client of this process on the platform's SSPI,
// scripted peers, and the GSSAPI client program over real TCP.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/net/sspi/negotiate.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/ntlm_client_leaks.h"
#include "tests/support/fd_device.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using korvo::test::WhatOf;

using korvo::test::FdDevice;

// Bytes the peer end of a socket pair received, waiting briefly for them.
Bytes Drain(int fd) {
    Bytes all;
    std::uint8_t buffer[4096];
    for (;;) {
        // Set again in each round, because select may count the timeval down. The result is
        // complete once the line has been quiet for 200 ms or the peer has ended, so a sender that
        // pauses longer is cut short.
        timeval wait{0, 200000};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        if (::select(fd + 1, &set, nullptr, nullptr, &wait) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

cs::ByteArrayPtr Array(const Bytes& b) { return cs::ByteArray::Create(b.data(), static_cast<std::int32_t>(b.size())); }

class Negotiate : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist first, as ofstream does not create one. The temporary stream
        // is closed at the end of its statement, so the record is on disk before a logon reads it.
        std::filesystem::create_directories(pal::hostroot::Security());
        std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
    }
    void TearDown() override {
        // A zero dwUpper marks a handle that was not filled, as in tests that run no client here.
        // The context goes before the credential it was made from.
        if (clientCtx_.dwUpper) DeleteSecurityContext(&clientCtx_);
        if (client_.dwUpper) FreeCredentialsHandle(&client_);
    }

    // A server context authenticated by a client of this process.
    cs::NTAuthenticationPtr Authenticated(const char* package = "Negotiate", bool seal = true) {
        // Plays both ends in memory: each round the client turns the server's last token into a
        // new one and the server answers it. Call it once per test, because a second call would
        // overwrite client_ and clientCtx_, and TearDown releases just one of each.
        const std::u16string name(package, package + std::strlen(package));
        auto server = boost::make_shared<cs::_NTAuthentication>(name, cs::NetworkCredential::Create(u"", u"", u""),
                                                                0x8081C, nullptr);
        std::u16string user = u"alice", domain = u"KORVO", pw = u"secret";
        // The lengths count UTF-16 characters without a terminator: 5 for alice, 5 for KORVO, 6
        // for secret. The record only points into the three strings, so they must live until the
        // credential has been acquired.
        SEC_WINNT_AUTH_IDENTITY_W id{
            reinterpret_cast<USHORT*>(user.data()), 5, reinterpret_cast<USHORT*>(domain.data()), 5,
            reinterpret_cast<USHORT*>(pw.data()),   6, SEC_WINNT_AUTH_IDENTITY_UNICODE};
        EXPECT_EQ(AcquireCredentialsHandleW(nullptr, name.c_str(), SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr,
                                            &client_, nullptr),
                  SEC_E_OK);
        cs::ByteArrayPtr toClient;
        // The bound of four rounds makes a handshake that does not converge fail at the checks
        // below instead of looping for good.
        for (int step = 0; step < 4 && !server->IsCompleted(); ++step) {
            Bytes out(48256);
            SecBuffer inBuf{toClient ? static_cast<ULONG>(toClient->Size()) : 0, SECBUFFER_TOKEN,
                            toClient ? toClient->Data() : nullptr};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
            // On input cbBuffer is the room in out, on return the length of the token written.
            // That is why only the first cbBuffer bytes go to the server.
            SecBuffer outBuf{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
            ULONG attrs = 0;
            // Round 0 passes neither a context nor an input token, which is how SSPI is told to
            // start a new context. Later rounds pass the handle that round 0 filled. Multiplying
            // by seal gives the confidentiality flag or 0.
            InitializeSecurityContextW(&client_, step ? &clientCtx_ : nullptr, nullptr, ISC_REQ_CONFIDENTIALITY * seal,
                                       0, 0, step ? &inDesc : nullptr, 0, &clientCtx_, &outDesc, &attrs, nullptr);
            std::int32_t status = 0;
            toClient = server->ExchangeToken(Array(Bytes(out.begin(), out.begin() + outBuf.cbBuffer)), &status);
            // Failing SSPI statuses are negative as signed numbers; 0 means done and a positive
            // one, such as continue needed, is a normal step.
            EXPECT_GE(status, 0);
        }
        // The server can complete while still handing out a last token. The client has to take it
        // in too, or its own context stays unfinished and ClientProtect could not use it. No reply
        // is expected, hence the output buffer without room.
        if (toClient && toClient->Size()) {
            SecBuffer inBuf{static_cast<ULONG>(toClient->Size()), SECBUFFER_TOKEN, toClient->Data()};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
            SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
            ULONG attrs = 0;
            InitializeSecurityContextW(&client_, &clientCtx_, nullptr, ISC_REQ_CONFIDENTIALITY * seal, 0, 0, &inDesc, 0,
                                       &clientCtx_, &outDesc, &attrs, nullptr);
        }
        EXPECT_TRUE(server->IsCompleted());
        EXPECT_TRUE(server->IsValid());
        return server;
    }

    // The client's protected form of the bytes: signature, then the data.
    Bytes ClientProtect(Bytes data, ULONG qop = 0) {
        // EncryptMessage works in place: it fills the 16 signature bytes and overwrites data with
        // the protected bytes. Joined, one byte of input gives a message of 17. There is no length
        // prefix in front, unlike in what the server's Encrypt returns.
        Bytes signature(16);
        SecBuffer buffers[] = {{16, SECBUFFER_TOKEN, signature.data()},
                               {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()}};
        SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
        EXPECT_EQ(EncryptMessage(&clientCtx_, qop, &desc, 0), SEC_E_OK);
        signature.insert(signature.end(), data.begin(), data.end());
        return signature;
    }

    korvo::test::ScopedHostRoot root_;
    CredHandle client_{};
    CtxtHandle clientCtx_{};
};

// ---- packages and objects ----

class CountingSspi : public cs::SSPIAuthType {
public:
    // The pause keeps the first enumeration running for 50 ms, so the second thread very likely
    // arrives while the cache is still empty. The counter goes up before the pause and is atomic
    // because two threads may get here.
    cs::SecurityPackageListPtr EnumerateSecurityPackages() override {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cs::SSPIAuthType::EnumerateSecurityPackages();
    }
    std::atomic<int> calls{0};
};

// Both threads need the package list at about the same time, and the count of 1 shows that the
// loser of the race takes the winner's list instead of asking the platform again.
TEST_F(Negotiate, PackagesAreFoundByNameWithoutCaseAndEnumeratedOnce) {
    auto sspi = boost::make_shared<CountingSspi>();
    cs::SSPIInterfacePtr table = sspi;
    std::thread a([&] { cs::FindSecurityPackage(table, u"NTLM"); });
    std::thread b([&] { cs::FindSecurityPackage(table, u"negotiate"); });
    a.join();
    b.join();
    EXPECT_EQ(sspi->calls, 1);
    EXPECT_EQ(cs::FindSecurityPackage(table, u"negotiate")->name, u"Negotiate");
    // Names must match in full: leaving out the last letter finds nothing, and the message repeats
    // the name as the caller spelled it.
    EXPECT_EQ(WhatOf([&] { cs::FindSecurityPackage(table, u"Negotiat"); }),
              "Security package 'Negotiat' not supported.");
    // The null arguments do no harm, since this override throws without looking at them.
    EXPECT_EQ(WhatOf([&] { cs::SecureChannelSspi()->CompleteAuthToken(nullptr, nullptr); }),
              "Operation 'CompleteAuthToken' not supported by {SSPISecureChannelType}.");
}

TEST_F(Negotiate, BuffersIdentitiesAndCredentials) {
    // A buffer of size 0 shows a null data pointer although its storage holds one byte. Code that
    // needs an address must therefore not take it from data without looking at the size.
    cs::SecurityBuffer empty(0, SECBUFFER_TOKEN);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.owned.size(), 1u);
    EXPECT_EQ(empty.ToByteArray()->Size(), 0u);
    EXPECT_EQ(WhatOf([] { cs::SecurityBuffer(-1, SECBUFFER_TOKEN); }), "Incorrect parameter <size: less than zero>");

    // One non-empty field is enough to make a credential explicit: a password alone or a user
    // alone already turns IsDefault off.
    struct Case {
        std::u16string user, password, domain;
        bool isDefault;
    } cases[] = {{u"", u"", u"", true}, {u"", u"pw", u"", false}, {u"bob", u"", u"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(cs::NetworkCredential::Create(c.user, c.password, c.domain)->IsDefault(), c.isDefault);
    // Create folds the user and the domain to upper case but leaves the password as given, since
    // its case matters.
    auto upper = cs::NetworkCredential::Create(u"alice", u"secret", u"korvo");
    EXPECT_EQ(upper->userName, u"ALICE");
    EXPECT_EQ(upper->domain, u"KORVO");
    EXPECT_EQ(upper->password->GetText(), u"secret");

    // The domain comes first in this argument list, then user and password. An empty domain
    // reaches the native record as a null pointer with length 0, and the Flags value 2 is
    // SEC_WINNT_AUTH_IDENTITY_UNICODE.
    auto identity = cs::AuthIdentity::Create(u"", u"alice", u"secret");
    EXPECT_EQ(identity->native.Domain, nullptr);
    EXPECT_EQ(identity->native.DomainLength, 0u);
    EXPECT_EQ(identity->native.UserLength, 5u);
    EXPECT_EQ(identity->native.Flags, 2u);

    // A package that shrinks a token record from 1,000 to 200 bytes.
    auto token = boost::make_shared<cs::SecurityBuffer>(1000, SECBUFFER_TOKEN);
    cs::SecurityBufferDescriptor descriptor(token);
    SecBuffer& record = descriptor.Native()->pBuffers[0];
    // Writes through the native record, as a package would, so the test covers the path from
    // pBuffers back to the SecurityBuffer.
    for (int i = 0; i < 200; ++i) static_cast<std::uint8_t*>(record.pvBuffer)[i] = static_cast<std::uint8_t>(i);
    record.cbBuffer = 200;
    // The shorter count lives only in the native record until this call copies it back. Afterwards
    // ToByteArray yields 200 bytes, the last of them 199, and not the 1,000 that were reserved.
    descriptor.SyncFromNative();
    EXPECT_EQ(token->size, 200);
    const auto bytes = token->ToByteArray();
    ASSERT_EQ(bytes->Size(), 200u);
    EXPECT_EQ((*bytes)[199], 199);
}

// ---- the authentication context ----

TEST_F(Negotiate, ContextProtectsInTheNtlmLayout) {
    // With no token exchanged yet there is no context to ask, so GetSizes throws, while
    // GetPackageName answers with an empty string.
    auto server = boost::make_shared<cs::_NTAuthentication>(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""),
                                                            0x8081C, nullptr);
    EXPECT_NE(WhatOf([&] { server->GetSizes(); }).find("Fatal logic error"), std::string::npos);
    EXPECT_EQ(server->GetPackageName(), u"");

    server = Authenticated();
    EXPECT_TRUE(server->IsNtlm());
    // The 25 bytes are a 4-byte length, a 16-byte signature and the 5 data bytes. The length
    // counts what follows it, 16 + 5 = 21 = 0x15, low byte first. The data starts at offset 20 and
    // must differ from the plain text.
    const auto message = server->Encrypt(Array({1, 2, 3, 4, 5}), 1);
    ASSERT_EQ(message->Size(), 25u);
    EXPECT_EQ(Bytes(message->Data(), message->Data() + 4), (Bytes{0x15, 0, 0, 0}));
    EXPECT_NE(Bytes(message->Data() + 20, message->Data() + 25), (Bytes{1, 2, 3, 4, 5}));

    // These two sizes sit on either side of the check against the 16-byte signature. 15 bytes are
    // refused by that check; 16 pass it but leave no data, so the access to the first data byte
    // throws from ByteArray instead.
    EXPECT_EQ(WhatOf([&] { server->DecryptNtlm(Array(Bytes(15)), 1); }),
              "Failed decrypt SSPI NTLM message. Incoreect size of payload.");
    EXPECT_EQ(WhatOf([&] { server->DecryptNtlm(Array(Bytes(16)), 1); }),
              "ByteArray::DataWithOffset(): Fatal logic error: Index out of a range");
    // Decrypt takes the message without the length prefix, which is the form ClientProtect
    // returns: 16 signature bytes and one data byte.
    const auto plain = server->Decrypt(Array(ClientProtect({42})), 1);
    ASSERT_EQ(plain->Size(), 1u);
    EXPECT_EQ((*plain)[0], 42);
}

TEST_F(Negotiate, SignedMessagesAreRefusedByDecryptAndAcceptedByVerify) {
    auto server = Authenticated();
    // Splits a message at byte 16 into the signature and the data, in that buffer order. A message
    // of 3 bytes of data thus gives buffers of 16 and 3; anything shorter than 16 bytes must not
    // be passed.
    auto descriptorOf = [](const Bytes& message) {
        auto token = boost::make_shared<cs::SecurityBuffer>(Array(Bytes(message.begin(), message.begin() + 16)));
        auto data = boost::make_shared<cs::SecurityBuffer>(
            static_cast<std::int32_t>(message.size() - 16),
            static_cast<std::int32_t>(SECBUFFER_DATA | SECBUFFER_READONLY));
        std::memcpy(data->owned.data(), message.data() + 16, message.size() - 16);
        return boost::make_shared<cs::SecurityBufferDescriptor>(std::vector<cs::SecurityBufferPtr>{token, data});
    };
    // The signature is valid here, but the bytes travelled unencrypted. DecryptMessage looks at
    // the QOP that SSPI reports and refuses, so a caller who expects secrecy does not accept
    // readable data.
    EXPECT_EQ(WhatOf([&] {
                  cs::AuthSspi()->DecryptMessage(server->Context(),
                                                 descriptorOf(ClientProtect({'a', 'b'}, SECQOP_WRAP_NO_ENCRYPT)), 1);
              }),
              "Failed to decrypt SSPI message. Unexpected QOP value = SECQOP_WRAP_NO_ENCRYPT.");
    // Success shows as the absence of an exception. The same kind of message passes because
    // VerifySignature disregards the reported QOP.
    cs::AuthSspi()->VerifySignature(server->Context(), descriptorOf(ClientProtect({'c'}, SECQOP_WRAP_NO_ENCRYPT)), 2);
}

// ---- handshake frames from a scripted peer ----

class Frames : public Negotiate {
protected:
    // The base SetUp runs first, as the user record must be there before authentication begins.
    // The server's end is wrapped in a device, while peer_ stays a plain descriptor so that tests
    // can send any bytes, malformed ones included.
    void SetUp() override {
        Negotiate::SetUp();
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        device_ = boost::make_shared<FdDevice>(sv[0]);
        peer_ = sv[1];
        state_ = std::make_shared<cs::NegoState>(device_);
        state_->BeginAuthentication(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
    }
    void TearDown() override {
        ::close(peer_);
        Negotiate::TearDown();
    }
    void Send(const Bytes& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    boost::shared_ptr<FdDevice> device_;
    int peer_ = -1;
    std::shared_ptr<cs::NegoState> state_;
};

TEST_F(Frames, WhatThePeerSendsDecidesTheOutcome) {
    // A handshake frame is one byte of message id, two of version, two of payload length with the
    // high byte first, then the payload. In the second case 0x15 is the id, 1 0 the version, 0 8
    // the length, and the payload ends in the status 80 09 03 0C. The third case carries only 4
    // payload bytes, too few for a status.
    struct Case {
        Bytes frame;
        std::string text;    // found in what()
        std::uint32_t code;  // of a win_sys_exc_t, else 0
        // Compared for equality with all that Drain returns, so an empty value demands that the
        // server sent nothing. Only the last case gets an answer: there the server itself found
        // the fault, while the others end without a reply.
        Bytes answerPrefix;  // what the server sent back
    } cases[] = {
        {{0x17, 1, 0, 0, 1, 0xAA}, "Failed to complete SSPI authentication. Unexpected message id received.", 0, {}},
        {{0x15, 1, 0, 0, 8, 0, 0, 0, 0, 0x80, 0x09, 0x03, 0x0C},
         "Failed to complete SSPI authentication. Failed to logon.",
         0x8009030C,
         {}},
        {{0x15, 1, 0, 0, 4, 0, 0, 0, 0}, "Failed to complete SSPI authentication. Incorrect error message data.", 0, {}},
        {{0x16, 1, 0, 0, 0}, "SSPI internal error. Message is empty but handshake isn't complete.", 0, {}},
        // Other versions pass the framer; the garbage token is SSPI's to refuse.
        {{0x16, 2, 5, 0, 3, 1, 2, 3},
         "Negotiate protocol error.",
         0x80090308,
         {0x15, 1, 0, 0, 8, 0, 0, 0, 0, 0x80, 0x09, 0x03, 0x08}},
    };
    for (const auto& c : cases) {
        SetUp();
        Send(c.frame);
        try {
            state_->RunHandshake();
            ADD_FAILURE() << c.text;
        } catch (const exc::exc_base_t& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // The cases with code 0 are checked by text alone. For the others the cast proves that
            // the status survives as a number and not just inside the message.
            if (c.code) {
                auto* sys = dynamic_cast<const exc::win_sys_exc_t*>(&e);
                ASSERT_NE(sys, nullptr) << c.text;
                EXPECT_EQ(static_cast<std::uint32_t>(sys->code()), c.code);
            }
        }
        EXPECT_EQ(Drain(peer_), c.answerPrefix) << c.text;
        EXPECT_NE(state_->RecordedError(), nullptr);
        TearDown();
    }
}

TEST_F(Frames, PayloadsUpTo65535BytesAreWritten) {
    // The length field has two bytes, so 65535 is the largest payload and 65536 no longer fits.
    cs::StreamFramer framer(device_);
    EXPECT_EQ(WhatOf([&] { framer.WriteFrame(boost::make_shared<cs::ByteArray>(65536)); }),
              "Failed to set payload size for frame header. Incorrect value '65536'.");
    // The reader has to run at the same time, because the frame may be larger than the socket's
    // buffer and the write would then wait for room.
    auto received = std::async(std::launch::async, [&] { return Drain(peer_); });
    framer.WriteFrame(boost::make_shared<cs::ByteArray>(65535));
    const Bytes frame = received.get();
    // The exact total also shows that the refused frame above left no bytes on the line, not even
    // a header.
    ASSERT_EQ(frame.size(), 5u + 65535u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x16, 1, 0, 0xFF, 0xFF}));
}

TEST_F(Frames, DataFrameLengthsOutsideTheBoundAreRefusedBeforeAnyAllocation) {
    // Data frames start with a signed 4-byte length, low byte first. 01 00 10 00 reads as
    // 0x00100001 = 1048577, one more than 1 MiB. The other two set the top bit and come out
    // negative, FF FF FF FF as -1.
    struct Case {
        Bytes prefix;
        std::string text;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, "Invalid negotiate stream frame length: [-1]."},
        {{0x01, 0x00, 0x10, 0x00}, "Invalid negotiate stream frame length: [1048577]."},
        {{0x00, 0x00, 0x00, 0x80}, "Invalid negotiate stream frame length: [-2147483648]."},
    };
    for (const auto& c : cases) {
        SetUp();
        // No handshake has run, and only the prefix is sent. The error must therefore come from
        // the length alone, before the stream waits for a payload or tries to decrypt.
        cs::NegotiateStream stream(device_);
        Send(c.prefix);
        std::uint8_t byte;
        EXPECT_EQ(WhatOf([&] { stream.Read(&byte, 1); }), c.text);
        TearDown();
    }
}

// A device that remembers the most bytes it was asked for at once.
class AskingDevice : public io::io_dev_t {
public:
    explicit AskingDevice(boost::shared_ptr<io::io_dev_t> inner) : inner_(std::move(inner)) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        // Noted before the call is passed on, so a request counts even when the inner read throws.
        largest = std::max(largest, n);
        return inner_->Read(buffer, n);
    }
    std::size_t Write(const void* data, std::size_t n) override { return inner_->Write(data, n); }
    std::size_t largest = 0;

private:
    boost::shared_ptr<io::io_dev_t> inner_;
};

TEST_F(Frames, RoomForADataFrameGrowsWithTheBytesThatArrive) {
    // 1 MiB announced, 100 bytes sent, then the peer leaves.
    auto asking = boost::make_shared<AskingDevice>(device_);
    cs::NegotiateStream stream(asking);
    // 00 00 10 00 is 0x00100000 = 1048576, which is exactly the bound and therefore accepted. The
    // announced length alone must not decide how much is asked for.
    Bytes frame{0x00, 0x00, 0x10, 0x00};
    frame.resize(4 + 100, 'x');
    Send(frame);
    ::shutdown(peer_, SHUT_WR);
    std::uint8_t byte;
    // The shutdown lets the read find the end of the data after the 100 bytes; with the peer still
    // open it would wait for the rest.
    EXPECT_EQ(WhatOf([&] { stream.Read(&byte, 1); }), "Connection was closed.");
    // The stream is measured by its requests: asking for the whole frame at once would show up as
    // 1048576 here.
    EXPECT_LE(asking->largest, 64u * 1024u);
}

// One end of a socket pair whose close shuts the connection down, as a socket device's does.
class CloseableFdDevice : public FdDevice, public io::closeable_dev_t {
public:
    explicit CloseableFdDevice(int fd) : FdDevice(fd), fd_(fd) {}
    // Shutdown wakes a thread blocked in a read and tells the peer, yet leaves the descriptor
    // number valid. Closing it while another thread still reads could let the number be reused
    // under that thread.
    void close() override {
        ++closes;
        ::shutdown(fd_, SHUT_RDWR);
    }
    std::atomic<int> closes{0};

private:
    int fd_;
};

TEST(NegotiateDevice, ACloseFromAnotherThreadClosesTheDeviceBelowAndEndsAWaitingRead) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto below = boost::make_shared<CloseableFdDevice>(sv[0]);
    auto device = boost::make_shared<win::io::net::CNegotiateStream>(boost::make_shared<cs::NegotiateStream>(below));
    std::string failure;
    // The peer sends nothing, so this read can only end through the close. The main thread spins
    // until the device below has counted a read, which makes sure that the close meets a read
    // already under way. The text in failure is looked at only after join, so it needs no lock.
    std::thread reader([&] {
        std::uint8_t byte;
        failure = WhatOf([&] { device->Read(&byte, 1); });
    });
    while (below->reads.load() == 0) std::this_thread::yield();
    io::io_dev_ptr session = device;
    // The caller holds just the outer stream as a general device. The count of one close on the
    // inner device shows that the call is passed down, and passed down once.
    io::CloseDevice(session);
    reader.join();
    EXPECT_EQ(failure, "Connection was closed.");
    EXPECT_EQ(below->closes.load(), 1);
    std::uint8_t byte;
    EXPECT_EQ(::recv(sv[1], &byte, 1, 0), 0);  // the peer sees the end
    ::close(sv[1]);
}

// ---- the stream with the GSSAPI client over TCP ----

class OverTcp : public Negotiate {
protected:
    void SetUp() override {
        Negotiate::SetUp();
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays 0, which lets the system pick a free one, and getsockname reads the
        // choice back for the client's command line. Since the socket already listens, a client
        // may connect before the test calls Accept.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        ::close(listener_);
        Negotiate::TearDown();
    }
    // Starts the client; its exit code and output come with the future.
    std::future<std::pair<int, std::string>> Client(const std::string& password, const std::string& options) {
        // The command runs on a thread of its own while the test plays the server. Error output is
        // merged into the text, so a failed expectation can show it. The lambda copies the command
        // because it outlives this function's locals.
        const std::string command = std::string(KORVO_BUILD_DIR) + "/tools/nnsclient/korvo_nnsclient " +
                                    std::to_string(port_) + " KORVO alice " + password + " " + options + " 2>&1";
        return std::async(std::launch::async, [command] {
            std::string out;
            const int code = korvo::test::RunCommand(command, out);
            return std::make_pair(code, out);
        });
    }
    // Blocks until a connection arrives, so the client has to be started first.
    boost::shared_ptr<FdDevice> Accept() { return boost::make_shared<FdDevice>(::accept(listener_, nullptr, nullptr)); }

    int listener_ = -1;
    int port_ = 0;
};

TEST_F(OverTcp, ExchangesDataInFramesOfAtMost32KiB) {
    auto client = Client("secret", "--echo 70000");
    auto device = Accept();
    auto stream = boost::make_shared<cs::NegotiateStream>(device);
    // The order matters: BeginAuthentication sets the package and the credential with which
    // RunHandshake then answers the client's tokens.
    stream->State().BeginAuthentication(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
    stream->State().RunHandshake();
    ASSERT_TRUE(stream->State().IsEncrypted());
    win::io::net::CNegotiateStream dev(stream);
    Bytes data(70000);
    // One call gathers the contents of several frames: 70000 = 32768 + 32768 + 4464, which is also
    // why both sequence counters stand at 3 further down.
    dev.Read(data.data(), data.size());
    // The client fills byte i with i * 7 mod 251, so byte 36 is 252 mod 251 = 1. As the pattern
    // does not repeat at frame boundaries, a lost or swapped frame would show.
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7 % 251)) << i;
    EXPECT_EQ(dev.Write(data.data(), data.size()), data.size());
    EXPECT_EQ(stream->State().WriteSequence(), 3);
    EXPECT_EQ(stream->State().ReadSequence(), 3);
    const auto [code, out] = client.get();
    EXPECT_EQ(code, 0) << out;
    // The client prints the size of each frame it receives, which proves the split on the wire and
    // not just the totals.
    EXPECT_NE(out.find("frame-in 32768\nframe-in 32768\nframe-in 4464\nok"), std::string::npos) << out;
}

TEST_F(OverTcp, ReadsAreServedFromTheFrameWithoutTheDevice) {
    auto client = Client("secret", "--echo 25");
    auto device = Accept();
    // The factory looks after the handshake, so the test calls neither BeginAuthentication nor
    // RunHandshake.
    auto serverDevice = win::io::net::CreateNegotiateServerStream(device);
    std::uint8_t buffer[10];
    serverDevice->Read(buffer, 10);
    // The first read has fetched the whole 25-byte frame. The next ones take 10 and 5 from what is
    // left, and the read of 0 bytes must return without waiting for another frame.
    const int reads = device->reads;
    serverDevice->Read(buffer, 10);
    serverDevice->Read(buffer, 5);
    serverDevice->Read(buffer, 0);
    EXPECT_EQ(device->reads, reads);
    // The client expects its own pattern back and reports a match through exit code 0.
    Bytes back(25);
    for (std::size_t i = 0; i < back.size(); ++i) back[i] = static_cast<std::uint8_t>(i * 7 % 251);
    serverDevice->Write(back.data(), back.size());
    EXPECT_EQ(client.get().first, 0);
}

TEST_F(OverTcp, RefusedLogonsAndWeakProtectionAnswerWithAnErrorFrame) {
    // The frame is given as hex text, as the client prints it: id 15, version 0100, length 0008,
    // four zero bytes and the status. 1790 is 0x6FE, hence the ending 000006FE. In the second case
    // the password is right and only the missing encryption leads to the refusal.
    struct Case {
        std::string password, options, frame, text;
        std::uint32_t code;
    } cases[] = {
        {"wrong", "", "1501000008000000008009030C", "Negotiate protocol error.", 0x8009030C},
        {"secret", "--no-seal", "150100000800000000000006FE", "Protection level too low.", 1790},
    };
    for (const auto& c : cases) {
        auto client = Client(c.password, c.options);
        auto device = Accept();
        cs::NegoState state(device);
        state.BeginAuthentication(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
        try {
            state.RunHandshake();
            ADD_FAILURE() << c.text;
        } catch (const exc::win_sys_exc_t& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(static_cast<std::uint32_t>(e.code()), c.code);
        }
        const auto [code, out] = client.get();
        EXPECT_EQ(code, 3) << out;
        EXPECT_NE(out.find("error-frame " + c.frame), std::string::npos) << out;
        // After a denied logon the exchange is over, so IsCompleted is true while IsValid is
        // false. Code that asks only for completion would take this client for an authenticated
        // one.
        if (c.code == 0x8009030C) {
            EXPECT_TRUE(state.Context()->IsCompleted());
            EXPECT_FALSE(state.Context()->IsValid());
        }
        EXPECT_THROW(win::io::net::CNegotiateStream(nullptr), exc::exc_base_t);
    }
    EXPECT_EQ(WhatOf([] { win::io::net::CreateNegotiateServerStream(nullptr); }), "Invalid device pointer");
}

// A client of the NTLM package itself: its first token is an NTLM message, which the "Negotiate" package
// continues in NTLM, with the same checks.
TEST_F(OverTcp, NegotiateContinuesAClientThatSpeaksNtlmItself) {
    struct Case {
        const char* password;
        const char* options;
        std::uint32_t refusal;  // 0: authenticated
    } cases[] = {
        {"secret", "--ntlm", 0},
        {"wrong", "--ntlm", 0x8009030C},
        {"secret", "--ntlm --no-seal", 1790},
    };
    for (const auto& c : cases) {
        auto client = Client(c.password, c.options);
        auto device = Accept();
        auto state = boost::make_shared<cs::NegoState>(device);
        state->BeginAuthentication(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
        // Here a refusal shows as the status in the exception and exit code 3 at the client.
        if (c.refusal) {
            try {
                state->RunHandshake();
                ADD_FAILURE() << c.options;
            } catch (const exc::win_sys_exc_t& e) {
                EXPECT_EQ(static_cast<std::uint32_t>(e.code()), c.refusal) << e.what();
            }
            EXPECT_EQ(client.get().first, 3) << c.options;
            continue;
        }
        state->RunHandshake();
        ASSERT_TRUE(state->IsAuthenticated());
        // Negotiate was asked for, but the context reports the package that really did the work,
        // which callers need in order to choose the message layout.
        EXPECT_EQ(state->Context()->GetPackageName(), u"NTLM");
        EXPECT_EQ(client.get().first, 0);
    }
}

TEST_F(OverTcp, AnEmptyLastTokenEndsWithABareDoneFrame) {
    auto client = Client("secret", "--ntlm");
    auto device = Accept();
    cs::NegoState state(device);
    // NTLM ends with a message from the client, so the server has no token left to send. It still
    // has to tell the client that it is done: id 14, version 0100 and length 0000, with no
    // payload.
    state.BeginAuthentication(u"NTLM", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
    state.RunHandshake();
    EXPECT_TRUE(state.IsAuthenticated());
    const auto [code, out] = client.get();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("done-frame 1401000000\n"), std::string::npos) << out;
}

}  // namespace
