// Key sets, keys and AES key/IV blobs.
#include "Basekit/crypto/keyset/key_set.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_start.h"
#include "Basekit/logging/receivers/receivers.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;

namespace {

// Counts up from start and wraps at 256; Bytes(16, 0xf0) gives f0 to ff.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// The blob of an AES key and IV: 18 zero bytes, K and V little-endian, the bytes.
std::vector<std::uint8_t> AesBlob(std::uint32_t k, std::uint32_t v, std::size_t actual) {
    // The claimed lengths k and v are independent of the actual number of bytes that follow, which
    // lets a test build a header that promises more than the blob holds.
    std::vector<std::uint8_t> blob(18, 0);
    for (std::uint32_t value : {k, v})
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    // Payload bytes count up from 0xA0, so a value reveals its offset: 48 bytes run from 0xA0 to
    // 0xCF.
    for (std::size_t i = 0; i < actual; ++i) blob.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return blob;
}

// Each set gets the same id, the bytes f0 to ff, so the expected texts can be built from kId
// alone.
crypto::CKeySetPtr MakeSet(std::int32_t role, std::vector<crypto::CKeyPtr> keys,
                           std::vector<crypto::CKeySetRepairRecordPtr> repairs = {}) {
    return boost::make_shared<crypto::CKeySet>(boost::make_shared<crypto::CKeySetId>(Bytes(16, 0xf0)), 0, "test set",
                                               role, std::move(keys), std::move(repairs), FILETIME{});
}

crypto::CKeyPtr Key(std::int32_t type, std::vector<std::uint8_t> bytes = Bytes(4, 1)) {
    return boost::make_shared<crypto::CKey>(type, bytes);
}

// The text of Bytes(16, 0xf0), the id that MakeSet uses.
const char* kId = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(KeySetId, HoldsExactlySixteenBytesAndPrintsThemInLowerCaseHex) {
    EXPECT_EQ(crypto::CKeySetId(Bytes(16, 0xf0)).ToString(), kId);
    // A byte below 0x10 must keep its leading zero, or the text would be shorter than 32 digits.
    EXPECT_EQ(crypto::CKeySetId(std::vector<std::uint8_t>(16, 0x0a)).ToString(), "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
    // Empty, one byte short and one byte too long: the sizes around the only valid one.
    for (std::size_t n : {0u, 15u, 17u}) {
        EXPECT_EQ(WhatOf([&] { crypto::CKeySetId id(Bytes(n, 0)); }),
                  "Cannot initialize keyset id by blob: unexpected length of the blob '" + std::to_string(n) +
                      "' ( expected: '16').");
    }
}

// The expected counts appear only while the log does not mask secrets, so this relies on the log
// not masking when this process first turns a set into text.
TEST(KeySet, TextNamesIdRoleAndCountsWithoutRepairRecords) {
    struct Case {
        std::int32_t role;
        const char* text;
    } roles[] = {{1, "session"},       {2, "storage"},        {3, "meta"},        {4, "enterprise"},
                 {5, "user"},          {6, "archive"},        {8, "policy"},      {9, "agent"},
                 {10, "nas session"},  {11, "nas backup"},    {12, "kms master"}, {0, "unknown ('0')"},
                 {7, "unknown ('7')"}, {-3, "unknown ('-3')"}};
    // The roles 0, 7 and -3 at the end of the table have no name and must show their number.
    for (const auto& r : roles) {
        EXPECT_EQ(MakeSet(r.role, {Key(crypto::enAESIVKey)})->ToString(),
                  std::string("ID: ") + kId + " (" + r.text + "), keys: 1, repair records: 0");
    }
    // Two different master ids show that the records are listed in order with a single space
    // between them.
    auto master = boost::make_shared<crypto::CKeySetId>(Bytes(16, 0));
    auto other = boost::make_shared<crypto::CKeySetId>(Bytes(16, 0x10));
    auto repairs = std::vector<crypto::CKeySetRepairRecordPtr>{
        boost::make_shared<crypto::SKeySetRepairRecord>(crypto::SKeySetRepairRecord{master}),
        boost::make_shared<crypto::SKeySetRepairRecord>(crypto::SKeySetRepairRecord{other})};
    EXPECT_EQ(MakeSet(2, {}, repairs)->ToString(),
              std::string("ID: ") + kId + " (storage), keys: 0, repair records: 2 (master keys: " + master->ToString() +
                  " " + other->ToString() + ")");
}

// Keys are compared by pointer, so the result must be the very object put in. A private key stands
// in front and a second AES key behind, which rules out picking by position or taking the last
// match.
TEST(KeySet, FindKeyGivesTheFirstKeyOfTheType) {
    auto first = Key(crypto::enAESIVKey, Bytes(3, 1));
    auto set = MakeSet(1, {Key(crypto::enPrivateKey), first, Key(crypto::enAESIVKey, Bytes(3, 9))});
    EXPECT_EQ(set->FindKey(crypto::enAESIVKey), first);
    EXPECT_EQ(MakeSet(1, {Key(crypto::enPrivateKey)})->FindKey(crypto::enAESIVKey), nullptr);
    EXPECT_EQ(set->GetAlgorithm(), 0);
}

TEST(AesKeyIVBlob, ParsesWhatItsLengthsClaimAndRefusesShortBlobs) {
    auto blob = Key(crypto::enAESIVKey, AesBlob(32, 16, 48))->ToAesKeyIVBlob();
    ASSERT_EQ(blob->GetKey()->size(), 32u);
    ASSERT_EQ(blob->GetIV()->size(), 16u);
    EXPECT_EQ((*blob->GetKey())[0], 0xA0);
    // The IV starts right after the 32 key bytes, at 0xA0 + 32 = 0xC0, and its last byte is 0xA0 +
    // 47 = 0xCF.
    EXPECT_EQ((*blob->GetIV())[0], 0xA0 + 32);
    EXPECT_EQ((*blob->GetIV())[15], 0xA0 + 47);

    // Each blob fails at a different point. 20 bytes cannot fill the 26-byte header; with 47
    // payload bytes, 15 are left for an IV of 16; the third claims a key longer than the 48 bytes
    // present; the last reads its key and then claims an IV longer than the remaining 16.
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* why;
    } cases[] = {
        {std::vector<std::uint8_t>(20, 0), "shorter than the header"},
        {AesBlob(32, 16, 47), "one IV byte missing"},
        {AesBlob(0xFFFFFFF0u, 16, 48), "a key length far beyond the blob"},
        {AesBlob(32, 0xFFFFFFFFu, 48), "an IV length far beyond the blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string text = WhatOf([&] { Key(crypto::enAESIVKey, c.bytes)->ToAesKeyIVBlob(); });
        // The size reported is that of the whole blob, header included, for example 73 for the one
        // with a missing IV byte.
        EXPECT_NE(text.find("Failed to deserialize AES key/IV blob, specified data size: '" +
                            std::to_string(c.bytes.size()) + "'."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Failed to cast key blob to AES key."), std::string::npos) << text;
    }
    // The blob itself is well formed here, so the key type alone causes the failure.
    const std::string text = WhatOf([&] { Key(crypto::enPrivateKey, AesBlob(32, 16, 48))->ToAesKeyIVBlob(); });
    EXPECT_NE(text.find("Unexpected key type: 'enPrivateKey'."), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to cast key blob to AES key."), std::string::npos) << text;
    EXPECT_EQ(crypto::KeyTypeToString(7), "7");
}

TEST(Key, DestroyingWipesTheBlobAndForgetsTheType) {
    crypto::CKey key(crypto::enAESIVKey, Bytes(40, 1));
    crypto::sec_array_ptr blob = key.GetBlob();  // held beyond the key's own release
    // The address is taken before Destroy, while the array still has its 40 elements, so the old
    // bytes can be inspected afterwards.
    const std::uint8_t* bytes = blob->data();
    key.Destroy();
    EXPECT_EQ(key.GetType(), crypto::enUnknownKey);
    EXPECT_EQ(key.GetBlob(), nullptr);
    EXPECT_TRUE(blob->empty());
    // The storage is still the array's (emptied, not freed): every byte is zero.
    ASSERT_GE(blob->capacity(), 40u);
    EXPECT_TRUE(std::all_of(bytes, bytes + 40, [](std::uint8_t b) { return b == 0; }));
}

// Children: the process log masks secrets once its file is open, and a key
// set asks that once per process.
int CheckTexts(bool expectMasked) {
    // The two sets differ only in their number of keys, so masked texts must be equal and unmasked
    // ones must differ in the count.
    const std::string one = MakeSet(7, {Key(crypto::enAESIVKey)})->ToString();
    const std::string two = MakeSet(7, {Key(crypto::enAESIVKey), Key(crypto::enPrivateKey)})->ToString();
    const std::string masked = std::string("ID: ") + kId + " (unknown ('7'))";
    // The result becomes the child's exit code: 0 for the expected texts, 1 when masking was
    // expected and missing, 2 when full text was expected and missing.
    if (expectMasked) return one == masked && two == masked ? 0 : 1;
    return one == masked + ", keys: 1, repair records: 0" && two == masked + ", keys: 2, repair records: 0" ? 0 : 2;
}

// Opens the log before the first text is made, so the first question about masking is answered
// with yes.
KORVO_TEST_CHILD(keyset_text_after_log_open) {
    logging::receiver::install_receivers();
    logging::init_log("C:\\logs\\keys.log", false);
    return CheckTexts(true);
}

// Makes the first texts before the log is open, which fixes the answer as unmasked. The texts
// after opening must still carry the counts; code 3 tells a failure there from one in the first
// check.
KORVO_TEST_CHILD(keyset_text_before_log_open) {
    if (int e = CheckTexts(false)) return e;
    logging::receiver::install_receivers();
    logging::init_log("C:\\logs\\keys.log", false);
    return CheckTexts(false) ? 3 : 0;
}

// Each order of events needs a fresh process, because the answer is kept in a static variable that
// cannot be reset.
TEST(KeySet, TextMaskingIsAskedOncePerProcess) {
    korvo::test::ScopedHostRoot root;
    korvo::test::ChildProcess masked("keyset_text_after_log_open");
    EXPECT_EQ(masked.Wait(), 0);
    korvo::test::ChildProcess early("keyset_text_before_log_open");
    EXPECT_EQ(early.Wait(), 0);
}

}  // namespace
