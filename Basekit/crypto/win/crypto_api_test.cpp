// Keys, blob adapters, hashes, the provider and PBKDF2 over CryptoAPI and CNG.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/cng.h"
#include "Basekit/crypto/win/crypto_api_exc.h"
#include "Basekit/crypto/win/crypto_key.h"
#include "Basekit/crypto/win/crypto_test_util.h"
#include "Basekit/crypto/win/hash.h"
#include "Basekit/crypto/win/provider.h"
#include "Pal/crypto/crypt_faults.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;
using pal::crypto::CryptCall;

namespace {

crypto::sec_array_ptr Secure(std::size_t n, std::uint8_t start = 0) {
    auto a = crypto::MakeSecArray(n);
    for (std::size_t i = 0; i < n; ++i) (*a)[i] = static_cast<std::uint8_t>(start + i * 3);
    return a;
}

using crypto::testing::Hex;
using crypto::testing::Outside;
using crypto::testing::TempFile;

class CryptoApi : public ::testing::Test {
protected:
    void TearDown() override { pal::crypto::ClearCryptFaults(); }
};

TEST_F(CryptoApi, PlainTextBlobsHoldUpTo4096KeyBytes) {
    crypto::win::CPlainTextBlobAdapter full(CALG_AES_256, *Secure(4096));
    EXPECT_EQ(full.GetBlobSize(), 4096u + 12);
    EXPECT_EQ(full.GetBlobType(), PLAINTEXTKEYBLOB);
    EXPECT_EQ(full.GetKey()->size(), 4096u);
    EXPECT_EQ(WhatOf([] { crypto::win::CPlainTextBlobAdapter(CALG_AES_256, *Secure(4097)); }),
              "Invalid key blob size: [4097]");

    crypto::win::CPlainTextBlobAdapter small(CALG_AES_256, *Secure(32, 5));
    EXPECT_EQ(Hex(small.GetBlobData(), 12),
              "0802000010660000"
              "20000000");
    EXPECT_EQ(small.GetBlobSize(), 44u);
}

TEST_F(CryptoApi, ExportOffersTheWholeBufferAndGivesTheKeyBack) {
    auto provider = crypto::win::CProvider::Create();
    crypto::win::CCryptoKey key(provider);
    key.Generate(CALG_AES_256, CRYPT_EXPORTABLE);
    crypto::win::CPlainTextBlobAdapter exported;
    EXPECT_EQ(exported.GetBlobSize(), 4108u);
    key.Export(exported);
    const auto bytes = exported.GetKey();
    EXPECT_EQ(bytes->size(), 32u);
    EXPECT_EQ(exported.GetBlobSize(), 44u);

    // Imported again, the bytes make a key that reads the first key's messages.
    crypto::win::CCryptoKey again(provider);
    crypto::win::CPlainTextBlobAdapter in(CALG_AES_256, *bytes);
    again.Import(in);
    EXPECT_EQ(again.GetParamSize(KP_IV), 16u);
    BYTE data[32] = {1, 2, 3};
    DWORD len = 5;
    ASSERT_TRUE(CryptEncrypt(key.Get(), 0, TRUE, 0, data, &len, sizeof(data)));
    ASSERT_TRUE(CryptDecrypt(again.Get(), 0, TRUE, 0, data, &len));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Hex(data, 5), "0102030000");

    // A key without a handle and failed calls.
    crypto::win::CCryptoKey empty(provider);
    EXPECT_EQ(WhatOf([&] { empty.Duplicate(); }), "Cryptographic key is not initialized.");
    pal::crypto::InjectCryptFault(CryptCall::SetKeyParam, NTE_FAIL, 1, u"4");
    const DWORD cbc = CRYPT_MODE_CBC;
    try {
        again.SetParam(KP_MODE, reinterpret_cast<const BYTE*>(&cbc));
        ADD_FAILURE() << "no failure";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), NTE_FAIL);
        EXPECT_NE(std::string(e.what()).find("Failed to set crypto key param. Param '4'."), std::string::npos)
            << e.what();
    }
    pal::crypto::InjectCryptFault(CryptCall::ImportKey, NTE_BAD_DATA, 1);
    EXPECT_NE(WhatOf([&] { again.Import(in); }).find("Failed to import crypto key."), std::string::npos);
    EXPECT_EQ(WhatOf([&] { again.Get(); }), "Cryptographic key is not initialized.");  // the old handle is gone
}

TEST_F(CryptoApi, ProviderTriesThePrototypeNameOnceOnOlderSystems) {
    struct Case {
        std::uint32_t family;
        std::u16string failingName;  // empty: every name
        int failures;
        bool created;
        int failuresLeft;
    } cases[] = {
        {600, u"", 2, false, 1},  // one attempt
        {0, u"", 2, false, 1},    // an unknown family is not an old one
        {520, u"", 1, true, 0},   // the second name is tried
        {520, u"", 3, false, 1},  // and only once
        {520, MS_ENH_RSA_AES_PROV_W, -1, true, -1},
        {10000, MS_ENH_RSA_AES_PROV_W, -1, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " " << c.failures);
        pal::crypto::ClearCryptFaults();
        pal::crypto::InjectCryptFault(CryptCall::AcquireContext, ERROR_BUSY, c.failures, c.failingName);
        if (c.created) {
            EXPECT_NE(crypto::win::CProvider::CreateForOsFamily(c.family)->Get(), 0u);
        } else {
            try {
                crypto::win::CProvider::CreateForOsFamily(c.family);
                ADD_FAILURE() << "created";
            } catch (const crypto::win::CCryptoApiExc& e) {
                EXPECT_EQ(static_cast<DWORD>(e.code()), static_cast<DWORD>(ERROR_BUSY));
                EXPECT_NE(std::string(e.what()).find("Failed to create RSA and AES cryptographic provider"),
                          std::string::npos);
            }
        }
        if (c.failuresLeft < 0) continue;
        // What the provider left of the injected failures shows how often it tried.
        int left = 0;
        HCRYPTPROV p = 0;
        while (!CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) && left < 10) ++left;
        CryptReleaseContext(p, 0);
        EXPECT_EQ(left, c.failuresLeft);
    }
}

TEST_F(CryptoApi, DigestsMatchOutsideTools) {
    std::vector<std::uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    const std::uint8_t salt[5] = {9, 8, 7, 6, 5};
    TempFile file(data);
    const std::string path = file.Path();

    auto sha = crypto::win::CalcSha256(data.data(), data.size(), nullptr, 0);
    EXPECT_EQ(Hex(sha->data(), sha->size()), Outside("sha256sum " + path + " | cut -c1-64").substr(0, 64));
    auto md5 = crypto::win::CalcMd5(data.data(), data.size());
    EXPECT_EQ(Hex(md5->data(), md5->size()), Outside("md5sum " + path + " | cut -c1-32").substr(0, 32));
    auto salted = crypto::win::CalcSha256(data.data(), data.size(), salt, sizeof(salt));
    EXPECT_EQ(Hex(salted->data(), salted->size()) + "\n",
              Outside("python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read() + "
                      "bytes([9,8,7,6,5])).hexdigest())\" " +
                      path));

    pal::crypto::InjectCryptFault(CryptCall::HashData, NTE_BAD_HASH, 1);
    const std::string text = WhatOf([&] { crypto::win::CalcMd5(data.data(), 7); });
    EXPECT_NE(text.find("Failed to hash data. Data size '7'"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to calculate MD5 digest"), std::string::npos) << text;
    EXPECT_EQ(WhatOf([] { crypto::win::CSha256HashInfo().GetHashOid(); }), "Method is not implemented.");
}

TEST_F(CryptoApi, Pbkdf2FailuresNameTheirStatus) {
    pal::crypto::InjectCryptFault(CryptCall::OpenAlgorithmProvider, static_cast<DWORD>(STATUS_NOT_FOUND), 1, u"SHA256");
    std::string text = WhatOf([] { crypto::win::DerivePbkdf2Sha256(Secure(3), Secure(8), 2, 16); });
    EXPECT_NE(text.find("Failed to open Cryptography Next Generation Algorithm Provider. AlgId 'SHA256', Flags '8', "
                        "NT status code '3221226021'"),
              std::string::npos)
        << text;
    pal::crypto::InjectCryptFault(CryptCall::DeriveKeyPbkdf2, static_cast<DWORD>(STATUS_NO_MEMORY), 1);
    text = WhatOf([] { crypto::win::DerivePbkdf2Sha1(Secure(3), Secure(8), 16); });
    EXPECT_NE(text.find("Failed to derive PKCS5 key. NT status code '3221225495'"), std::string::npos) << text;
    // An empty password and salt are derived from, not refused.
    EXPECT_EQ(crypto::win::DerivePbkdf2Sha256(crypto::MakeSecArray(0), nullptr, 1, 20)->size(), 20u);
}

}  // namespace
