// The AES-256 cipher context: whole buffers and streams checked by openssl,
// key sets decoded by Python, derived keys recomputed by hashlib.
#include "Basekit/crypto/win/win_cipher_context.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/crypto_api_exc.h"
#include "Basekit/crypto/win/crypto_test_util.h"
#include "Pal/crypto/crypt_faults.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;
using pal::crypto::CryptCall;

namespace {

using crypto::testing::Hex;
using crypto::testing::Outside;
using crypto::testing::TempFile;

// The key set's AES blob as Python's struct module reads it: "<key hex> <iv hex>".
std::string KeyAndIvByPython(const crypto::CKeySetPtr& set) {
    // 74 is 18 zero bytes, two 4-byte lengths, a 32-byte key and a 16-byte IV.
    const auto blob = set->FindKey(crypto::enAESIVKey)->GetBlob();
    EXPECT_EQ(blob->size(), 74u);
    TempFile file(*blob);
    std::string out = Outside(
        "python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); assert b[:18]==bytes(18); "
        "k,v=struct.unpack_from('<II',b,18); assert len(b)==26+k+v; print(b[26:26+k].hex(), b[26+k:26+k+v].hex())\" " +
        file.Path());
    // Python's print ends the line; without the newline, callers can cut the text at its one space
    // and use both halves in a command.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Repeatable test data: 1, 14, 27 and so on, modulo 256. As 13 is odd, no value recurs within 256
// bytes, so swapped or repeated blocks would show up in a comparison.
crypto::byte_vector_ptr Plain(std::size_t n) {
    auto v = boost::make_shared<std::vector<std::uint8_t>>(n);
    for (std::size_t i = 0; i < n; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

// Starts from a hand-built key set, lets a throwaway context generate a random one from it, and
// gives the tests a second context over that random set. Each test therefore also depends on
// GenerateRandomKey producing a set that the constructor can load.
class CipherContext : public ::testing::Test {
protected:
    void SetUp() override {
        // A context needs a key set to start from; a random one serves.
        crypto::win::CWinCipherContext maker(Seed());
        set_ = maker.GenerateRandomKey("test", 1);
        context_ = std::make_unique<crypto::win::CWinCipherContext>(set_);
    }
    // Clears injected faults so that one a test did not use up cannot hit the next test.
    void TearDown() override { pal::crypto::ClearCryptFaults(); }

    // A key set of a fixed key, built as the blob layout describes.
    static crypto::CKeySetPtr Seed() {
        // The lengths 32 and 16 are written as little-endian integers. The 48 bytes after them
        // count up from 0, so the key is 0 to 31 and the IV 32 to 47.
        std::vector<std::uint8_t> blob(18, 0);
        for (std::uint8_t b : {32, 0, 0, 0, 16, 0, 0, 0}) blob.push_back(b);
        for (int i = 0; i < 48; ++i) blob.push_back(static_cast<std::uint8_t>(i));
        return boost::make_shared<crypto::CKeySet>(
            boost::make_shared<crypto::CKeySetId>(std::vector<std::uint8_t>(16, 1)), 0, "seed", 1,
            std::vector<crypto::CKeyPtr>{boost::make_shared<crypto::CKey>(crypto::enAESIVKey, blob)},
            std::vector<crypto::CKeySetRepairRecordPtr>{}, FILETIME{});
    }

    crypto::CKeySetPtr set_;
    std::unique_ptr<crypto::win::CWinCipherContext> context_;
};

// Multiples of 16, including 0, must gain a whole block, and the whole-buffer and stream formulas
// must agree on that.
TEST_F(CipherContext, SizesLeaveRoomForThePadding) {
    EXPECT_EQ(context_->GetOutputSize(0), 16);
    EXPECT_EQ(context_->GetOutputSize(16), 32);
    EXPECT_EQ(context_->GetOutputSize(17), 32);
    EXPECT_EQ(context_->GetStreamOutputSize(0), 16u);
    EXPECT_EQ(context_->GetStreamOutputSize(32), 48u);
    EXPECT_EQ(context_->GetStreamOutputSize(33), 48u);
    EXPECT_TRUE(context_->IsPadding());
    // The id 0 comes from the seed set and reaches this context through the set that
    // GenerateRandomKey built.
    EXPECT_EQ(context_->GetAlgInfo()->GetId(), 0);
}

// Checks the ciphertext against a separate implementation first, since a round trip through the
// context alone would not notice a wrong mode, IV or padding used in both directions.
TEST_F(CipherContext, WholeBuffersRepeatAndOpensslDecryptsThem) {
    const auto plain = Plain(100);
    const auto cipher = context_->Encrypt(plain);
    // 100 bytes fill six blocks and 4 bytes of a seventh, so the result is 7 * 16 = 112.
    EXPECT_EQ(cipher->size(), 112u);
    EXPECT_EQ(*context_->Encrypt(plain), *cipher);  // every call starts from the key set's IV

    const std::string keyAndIv = KeyAndIvByPython(set_);
    const auto space = keyAndIv.find(' ');
    TempFile in(*cipher);
    // openssl removes the same padding by default, so its output has to equal the 100 plain bytes
    // exactly.
    EXPECT_EQ(
        Outside("openssl enc -d -aes-256-cbc -K " + keyAndIv.substr(0, space) + " -iv " + keyAndIv.substr(space + 1) +
                " -in " + in.Path() + " | python3 -c \"import sys; print(sys.stdin.buffer.read().hex())\""),
        Hex(*plain) + "\n");

    EXPECT_EQ(*context_->Decrypt(cipher), *plain);
    auto secure = crypto::MakeSecArray(plain->size());
    std::copy(plain->begin(), plain->end(), secure->begin());
    // The secure-array overload shares its path with the vector one and must give identical
    // ciphertext for the same key and IV.
    const auto secureCipher = context_->Encrypt(secure);
    EXPECT_EQ(Hex(*secureCipher), Hex(*cipher));
    EXPECT_EQ(Hex(*context_->Decrypt(secureCipher)), Hex(*plain));

    // Another context over the same key set reads them too.
    crypto::win::CWinCipherContext other(set_);
    EXPECT_EQ(*other.Decrypt(cipher), *plain);
}

// Splits 69 bytes into 32, 32 and 5: the first two go through updates as whole blocks and the odd
// rest goes to the final call.
TEST_F(CipherContext, StreamChunksDecryptInOneFinalCall) {
    const auto plain = Plain(69);
    std::vector<std::uint8_t> cipher;
    context_->StartEncryption();
    std::size_t at = 0;
    for (std::int32_t chunk : {32, 32, 5}) {
        std::vector<std::uint8_t> out(context_->GetStreamOutputSize(chunk));
        // True for the third chunk, where 64 + 5 reaches 69.
        const bool last = at + chunk == plain->size();
        const std::int32_t n = last ? context_->EncryptFinal(plain->data() + at, chunk, out.data())
                                    : context_->EncryptUpdate(plain->data() + at, chunk, out.data());
        cipher.insert(cipher.end(), out.begin(), out.begin() + n);
        at += chunk;
    }
    // 32 + 32 from the updates and 16 from the padded 5 bytes.
    ASSERT_EQ(cipher.size(), 80u);
    EXPECT_EQ(cipher, *context_->Encrypt(plain));  // the chained chunks are the whole message

    std::vector<std::uint8_t> out(cipher.size());
    context_->StartDecryption();
    // The chunking used for encryption leaves no mark in the ciphertext, so one final call can
    // take all of it without an update before.
    EXPECT_EQ(context_->DecryptFinal(cipher.data(), static_cast<std::int32_t>(cipher.size()), out.data()), 69);
    out.resize(69);
    EXPECT_EQ(out, *plain);

    // Updates hand back whole blocks, the final call the rest.
    context_->StartDecryption();
    out.assign(80, 0);
    // The 64 bytes hold no padding, so the update returns them in full. The last block carries 5
    // bytes of data and 11 of padding.
    EXPECT_EQ(context_->DecryptUpdate(cipher.data(), 64, out.data()), 64);
    EXPECT_EQ(context_->DecryptFinal(cipher.data() + 64, 16, out.data() + 64), 5);
    out.resize(69);
    EXPECT_EQ(out, *plain);
}

// Covers both ways a stream can fail: a failed final call ends it, while a refused update leaves
// it usable.
TEST_F(CipherContext, StreamFailuresCarryTheirCodeAndEndTheStream) {
    const auto plain = Plain(48);
    std::vector<std::uint8_t> cipher(64);
    context_->StartEncryption();
    cipher.resize(context_->EncryptFinal(plain->data(), 48, cipher.data()));
    // In CBC a flipped ciphertext bit flips the same bit in the next block's plaintext. 48 bytes
    // encrypt to 64, so index 47 is the last byte of the third block and alters the last padding
    // byte, turning 0x10 into 0x50, which is no valid padding length.
    cipher[cipher.size() - 17] ^= 0x40;  // changes the last block's plaintext: its padding

    std::vector<std::uint8_t> out(cipher.size());
    context_->StartDecryption();
    try {
        context_->DecryptFinal(cipher.data(), static_cast<std::int32_t>(cipher.size()), out.data());
        ADD_FAILURE() << "decrypted";
    } catch (const crypto::win::CCryptoApiExc& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), NTE_BAD_DATA);
        const std::string text = e.what();
        EXPECT_NE(text.find("Failed to call CryptDecrypt"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to finalize stream decryption using AES algorithm."), std::string::npos) << text;
    }
    // The failed final call has already given up the key, so this update must be refused until
    // StartDecryption runs again.
    EXPECT_NE(WhatOf([&] {
                  context_->DecryptUpdate(cipher.data(), 16, out.data());
              }).find("Decrypt stream key is not initialized."),
              std::string::npos);

    context_->StartEncryption();
    // 64 bytes cover both calls below: the 17-byte chunk has 32 bytes cleared before CryptoAPI
    // refuses it, and the final 48 bytes need 64.
    out.resize(64);
    try {
        context_->EncryptUpdate(plain->data(), 17, out.data());
        ADD_FAILURE() << "a 17-byte chunk went through";
    } catch (const crypto::win::CCryptoApiExc& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), NTE_BAD_LEN);
        EXPECT_NE(std::string(e.what()).find("Failed to encrypt stream buffer using AES algorithm, buffer size '17'."),
                  std::string::npos);
    }
    // The refused chunk left the stream where it was.
    EXPECT_EQ(context_->EncryptFinal(plain->data(), 48, out.data()), 64);
    // Equal to a whole-buffer encryption, so the refused chunk neither advanced the chaining nor
    // added output.
    EXPECT_EQ(Hex(out.data(), 64), Hex(*context_->Encrypt(plain)));
}

// Each refusal must carry its own cause and also name the key set, including the case where there
// is none to name.
TEST_F(CipherContext, KeySetsWithoutAnAesKeyAreRefused) {
    auto noAes = boost::make_shared<crypto::CKeySet>(
        boost::make_shared<crypto::CKeySetId>(std::vector<std::uint8_t>(16, 0xab)), 0, "", 3,
        std::vector<crypto::CKeyPtr>{
            boost::make_shared<crypto::CKey>(crypto::enPrivateKey, std::vector<std::uint8_t>(4))},
        std::vector<crypto::CKeySetRepairRecordPtr>{}, FILETIME{});
    std::string text = WhatOf([&] { crypto::win::CWinCipherContext c(noAes); });
    EXPECT_NE(text.find("KeySet does not contain AESIVKey entry."), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to initialize cipher context (Win). Keyset: '" + noAes->ToString() + "'."),
              std::string::npos)
        << text;
    text = WhatOf([] { crypto::win::CWinCipherContext c(nullptr); });
    EXPECT_NE(text.find("KeySet is not initialized."), std::string::npos) << text;
    EXPECT_NE(text.find("Keyset: 'null'."), std::string::npos) << text;

    // The fault is aimed at parameter 4, KP_MODE. SetKey sets the IV before the mode, so the IV
    // goes through and the error names the second parameter.
    pal::crypto::InjectCryptFault(CryptCall::SetKeyParam, NTE_BAD_FLAGS, 1, u"4");
    try {
        crypto::win::CWinCipherContext c(set_);
        ADD_FAILURE() << "made";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), NTE_BAD_FLAGS);
        EXPECT_NE(std::string(e.what()).find("Failed to set crypto key param. Param '4'."), std::string::npos)
            << e.what();
    }
}

// Recomputes key, IV and id in Python for each supported kind, so a change of hash, iteration
// count or byte split is noticed.
TEST_F(CipherContext, PasswordKeysAreWhatHashlibDerives) {
    auto password = crypto::MakeSecArray(9);
    const std::string text = "pass word";
    std::copy(text.begin(), text.end(), password->begin());
    struct Case {
        std::uint8_t kind;
        const char* digest;
        // These counts must follow the switch in DeriveKeyFromPassword. The SHA-1 count is not
        // passed there, so this table is where it gets checked.
        int iterations;
    } cases[] = {{0, "sha1", 10000}, {1, "sha256", 310000}, {2, "sha256", 600000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Null on purpose: the call has to supply the salt, which the Python side then reads.
        crypto::sec_array_ptr salt;
        auto set = context_->DeriveKeyFromPassword(password, "user key", salt, c.kind);
        ASSERT_TRUE(salt);
        ASSERT_EQ(salt->size(), 64u);
        const std::string keyAndIv = KeyAndIvByPython(set);
        // Python derives 48 bytes and cuts them at 32, in the same order as the context.
        EXPECT_EQ(keyAndIv + "\n",
                  Outside("python3 -c \"import hashlib; d=hashlib.pbkdf2_hmac('" + std::string(c.digest) +
                          "', b'pass word', bytes.fromhex('" + Hex(*salt) + "'), " + std::to_string(c.iterations) +
                          ", 48); print(d[:32].hex(), d[32:].hex())\""));
        EXPECT_NE(set->ToString().find("(user)"), std::string::npos);

        // The id is MD5 of the SHA-256 of the key and the built-in salt.
        EXPECT_EQ(set->GetId()->ToString() + "\n",
                  Outside("python3 -c \"import hashlib; print(hashlib.md5(hashlib.sha256(bytes.fromhex('" +
                          keyAndIv.substr(0, 64) + "') + bytes.fromhex('" + Hex(crypto::win::kKeySetIdSalt) +
                          "')).digest()).hexdigest())\""));

        // The same password and salt give the same key set; the context uses its key.
        crypto::sec_array_ptr same = salt;
        // The different description must not matter, since the id is computed from the key alone.
        auto again = context_->DeriveKeyFromPassword(password, "again", same, c.kind);
        // Compares the pointers, which shows that a salt passed in is not replaced.
        EXPECT_EQ(same, salt);
        EXPECT_EQ(again->GetId()->ToString(), set->GetId()->ToString());
        crypto::win::CWinCipherContext reader(set);
        // The reader was opened from the first set and the context now holds the key of the second
        // derivation, so this works if both key and IV came out the same.
        EXPECT_EQ(*reader.Decrypt(context_->Encrypt(Plain(33))), *Plain(33));
    }
    crypto::sec_array_ptr salt;
    // 3 is the first kind beyond the supported ones.
    const std::string failure = WhatOf([&] { context_->DeriveKeyFromPassword(password, "", salt, 3); });
    EXPECT_NE(failure.find("Unsupported password derived key type: [3]"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Failed to generate user AES key."), std::string::npos) << failure;
}

// Two calls on one context must give different keys and so different ids, and the context must be
// left on the later one.
TEST_F(CipherContext, RandomKeysAreNewEachTime) {
    auto first = context_->GenerateRandomKey("a", 2);
    auto second = context_->GenerateRandomKey("b", 2);
    EXPECT_NE(first->GetId()->ToString(), second->GetId()->ToString());
    EXPECT_NE(KeyAndIvByPython(first), KeyAndIvByPython(second));
    // Opened from the second set, because the second call replaced the key that the first had
    // installed.
    crypto::win::CWinCipherContext reader(second);
    EXPECT_EQ(*reader.Decrypt(context_->Encrypt(Plain(5))), *Plain(5));

    // Random bytes are requested directly for the IV, after the key has been generated, so the
    // expected text is the one about the initialize vector.
    pal::crypto::InjectCryptFault(CryptCall::GenRandom, NTE_FAIL, 1);
    const std::string text = WhatOf([&] { context_->GenerateRandomKey("c", 2); });
    EXPECT_NE(text.find("Can't generate random initialize vector."), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to generate random AES key."), std::string::npos) << text;
}

}  // namespace
