// The key-set crypter: frames that openssl decrypts from the key set's IV,
// frames read in bounded chunks, reads that stop and go on.
#include "Basekit/net/crypter/traffic_crypter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/crypto_test_util.h"
#include "Basekit/crypto/win/win_cipher_context.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/net/socket_ip.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;

namespace {

using crypto::testing::Hex;
using crypto::testing::Outside;
using crypto::testing::TempFile;
using Bytes = std::vector<std::uint8_t>;

// Key bytes 0..31, IV bytes 32..47.
crypto::CKeySetPtr FixedKeySet() {
    Bytes blob(18, 0);
    for (std::uint8_t b : {32, 0, 0, 0, 16, 0, 0, 0}) blob.push_back(b);
    for (int i = 0; i < 48; ++i) blob.push_back(static_cast<std::uint8_t>(i));
    return boost::make_shared<crypto::CKeySet>(
        boost::make_shared<crypto::CKeySetId>(Bytes(16, 7)), 0, "link", 1,
        std::vector<crypto::CKeyPtr>{boost::make_shared<crypto::CKey>(crypto::enAESIVKey, blob)},
        std::vector<crypto::CKeySetRepairRecordPtr>{}, FILETIME{});
}
const char* const kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kIvHex = "202122232425262728292a2b2c2d2e2f";

Bytes Plain(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// A device over bytes in memory that records the size of every read it was
// asked for; non-blocking reads hand out at most `slice` bytes and report
// "would block" once the bytes run out.
class MemoryDevice : public io::INonBlockingIoDev {
public:
    Bytes written;
    std::deque<std::uint8_t> incoming;
    std::vector<std::uint64_t> reads;
    std::size_t slice = SIZE_MAX;

    std::int64_t Read(void* buffer, std::uint64_t size) override {
        reads.push_back(size);
        const std::size_t n = std::min<std::size_t>(size, incoming.size());
        Take(buffer, n);
        return static_cast<std::int64_t>(n);
    }
    std::int64_t Write(const void* data, std::uint64_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        written.insert(written.end(), p, p + size);
        return static_cast<std::int64_t>(size);
    }
    bool NonBlockingRead(void* buffer, std::uint64_t size, std::int64_t& done) override {
        reads.push_back(size);
        if (incoming.empty()) return false;
        const std::size_t n = std::min<std::size_t>({size, incoming.size(), slice});
        Take(buffer, n);
        done = static_cast<std::int64_t>(n);
        return true;
    }
    bool NonBlockingWrite(const void*, std::uint64_t, std::int64_t&) override { return false; }

private:
    void Take(void* buffer, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            static_cast<std::uint8_t*>(buffer)[i] = incoming.front();
            incoming.pop_front();
        }
    }
};

std::uint32_t LengthOf(const Bytes& frame, std::size_t at = 0) {
    return frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16 | static_cast<std::uint32_t>(frame[at + 3]) << 24;
}

class KeySetCrypter : public ::testing::Test {
protected:
    MemoryDevice wire_;
    crypto::CKeySetPtr keySet_ = FixedKeySet();
    alglib::crypter::CTrafficCrypterImpl crypter_{wire_, keySet_, false};

    // The frames written so far, fed back as the peer's bytes.
    void Loop() {
        wire_.incoming.assign(wire_.written.begin(), wire_.written.end());
        wire_.written.clear();
    }
};

TEST_F(KeySetCrypter, EveryFrameDecryptsWithOpensslFromTheKeySetIv) {
    struct Case {
        std::size_t plain;
        std::uint32_t length;
    };
    for (const Case c : {Case{0, 16}, Case{16, 32}, Case{1000, 1008}}) {
        wire_.written.clear();
        const Bytes plain = Plain(c.plain);
        ASSERT_EQ(crypter_.Write(plain.data(), plain.size()), static_cast<std::int64_t>(c.plain));
        ASSERT_EQ(wire_.written.size(), c.length + 4u) << c.plain;
        EXPECT_EQ(LengthOf(wire_.written), c.length);
        TempFile body(Bytes(wire_.written.begin() + 4, wire_.written.end()));
        EXPECT_EQ(Outside(std::string("openssl enc -d -aes-256-cbc -K ") + kKeyHex + " -iv " + kIvHex + " -in " +
                          body.Path() + " | python3 -c \"import sys; print(sys.stdin.buffer.read().hex())\""),
                  Hex(plain) + "\n")
            << c.plain;
    }
}

TEST_F(KeySetCrypter, AnEmptyFrameIsDeliveredAsNothingAndTheNextFrameFollows) {
    const Bytes second = Plain(40);
    crypter_.Write(nullptr, 0);
    crypter_.Write(second.data(), second.size());
    Loop();
    Bytes got(40);
    EXPECT_EQ(crypter_.Read(got.data(), got.size()), 40);
    EXPECT_EQ(got, second);
}

TEST_F(KeySetCrypter, AFrameIsReadInChunksOfTheRequestThenOfAPage) {
    const Bytes plain = Plain(9999);  // 10,000 bytes of ciphertext
    crypter_.Write(plain.data(), plain.size());
    ASSERT_EQ(LengthOf(wire_.written), 10000u);
    Loop();
    Bytes got;
    Bytes part(100);
    while (got.size() < plain.size()) {
        const auto n = crypter_.Read(part.data(), std::min<std::size_t>(100, plain.size() - got.size()));
        ASSERT_GT(n, 0);
        got.insert(got.end(), part.begin(), part.begin() + n);
    }
    EXPECT_EQ(got, plain);
    EXPECT_EQ(wire_.reads, (std::vector<std::uint64_t>{4, 112, 4096, 4096, 1696}));
}

TEST_F(KeySetCrypter, AReadOfNothingStillDecryptsTheNextChunk) {
    const Bytes plain = Plain(5000);
    crypter_.Write(plain.data(), plain.size());
    Loop();
    EXPECT_EQ(crypter_.Read(nullptr, 0), 0);
    EXPECT_EQ(wire_.reads, (std::vector<std::uint64_t>{4, 4096}));
    Bytes got(5000);
    EXPECT_EQ(crypter_.Read(got.data(), got.size()), 5000);
    EXPECT_EQ(got, plain);
}

TEST_F(KeySetCrypter, APartialNonBlockingReadReturnsFalseAndTheNextCallGoesOn) {
    const Bytes plain = Plain(300);
    crypter_.Write(plain.data(), plain.size());
    const Bytes frame = wire_.written;
    wire_.written.clear();
    // The first half of the frame arrives, in slices of 50 bytes.
    wire_.slice = 50;
    wire_.incoming.assign(frame.begin(), frame.begin() + 160);
    Bytes got(300);
    std::int64_t done = -1;
    EXPECT_FALSE(crypter_.NonBlockingRead(got.data(), got.size(), done));
    EXPECT_EQ(done, 0);
    wire_.incoming.assign(frame.begin() + 160, frame.end());
    EXPECT_TRUE(crypter_.NonBlockingRead(got.data(), got.size(), done));
    EXPECT_EQ(done, 300);
    EXPECT_EQ(got, plain);
}

TEST_F(KeySetCrypter, ADamagedLastChunkFailsInTheCipher) {
    const Bytes plain = Plain(20);
    crypter_.Write(plain.data(), plain.size());
    wire_.written.back() ^= 0x55;
    Loop();
    Bytes got(20);
    EXPECT_FALSE(WhatOf([&] { crypter_.Read(got.data(), got.size()); }).empty());
}

TEST_F(KeySetCrypter, NonBlockingWriteIsNotOffered) {
    std::int64_t done = 0;
    EXPECT_THROW(crypter_.NonBlockingWrite("x", 1, done), exc::CNotImplExc);
    EXPECT_NE(WhatOf([&] { crypter_.NonBlockingWrite("x", 1, done); }).find("NonBlockingWrite"), std::string::npos);
}

TEST_F(KeySetCrypter, ForceAgentTlsRefusesEveryTransferAndSendsNothing) {
    alglib::crypter::CTrafficCrypterImpl forced(wire_, keySet_, true);
    const std::string text = "Using KeySet encryption is prohibited. This might happen if ForceAgentTLS option is on.";
    Bytes b(16);
    EXPECT_EQ(WhatOf([&] { forced.Write(b.data(), b.size()); }), text);
    EXPECT_EQ(WhatOf([&] { forced.Encrypt(b.data(), b.size()); }), text);
    wire_.incoming.assign(20, 0);
    EXPECT_EQ(WhatOf([&] { forced.Read(b.data(), b.size()); }), text);
    EXPECT_TRUE(wire_.written.empty());
    EXPECT_TRUE(wire_.reads.empty());
}

}  // namespace

namespace {

// Two sockets of one loopback connection, both encrypted with the key set.
TEST(KeySetLink, SocketsInstallTheCrypterAndTheirDevicesUseIt) {
    alglib::crypter::InstallKeySetCrypter();
    api::CSocketIP listener;
    std::uint16_t port = 0;
    listener.Bind(20000, 60000, port, false, false, true, nullptr);
    listener.Listen();
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto server = listener.Accept();
    auto near = boost::make_shared<api::CSocketIP>(client, true, "client");

    const auto keySet = FixedKeySet();
    server->EnableEncryption(keySet);
    near->EnableEncryption(keySet);
    EXPECT_NE(WhatOf([&] {
                  server->EnableEncryption(keySet);
              }).find("Connection is already encrypted. Current connection keyset: 'ID: 07070707"),
              std::string::npos);

    api::CSocketIPDev writer(near), reader(server);
    const Bytes plain = Plain(5000);
    EXPECT_EQ(writer.Write(plain.data(), plain.size()), plain.size());
    Bytes got(plain.size());
    EXPECT_EQ(reader.Read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, plain);

    // On the wire: one frame of the padded length.
    EXPECT_EQ(writer.Write("abc", 3), 3u);
    std::uint8_t header[4];
    EXPECT_EQ(recv(server->GetSocket(), reinterpret_cast<char*>(header), 4, MSG_WAITALL), 4);
    EXPECT_EQ(LengthOf(Bytes(header, header + 4)), 16u);
}

}  // namespace
