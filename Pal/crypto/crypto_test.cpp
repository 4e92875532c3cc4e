// CryptoAPI and CNG: the Windows codes the callers rely on, and results
// checked by openssl's command line and Python's hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <bcrypt.h>
#include <wincrypt.h>

#include "Pal/crypto/crypt_faults.h"
#include "tests/support/test_support.h"

using pal::crypto::CryptCall;

namespace {

using Bytes = std::vector<BYTE>;

// Gives two lower-case digits per byte, high half first, so 0x5A becomes "5a". Python's hex() and
// hexdigest() print the same form, so their output can be compared as text.
std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (BYTE c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Byte i is start + 7 * i, cut to eight bits: Seq(3, 9) is 9, 16, 23. The data is the same on
// every run, and since 7 is odd, no value repeats within 256 bytes, so swapped or repeated blocks
// show up.
Bytes Seq(std::size_t n, BYTE start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(start + i * 7);
    return b;
}

// Reads standard input, prints it as hexadecimal digits and a line break.
const std::string kToHex = " | python3 -c \"import sys; print(sys.stdin.buffer.read().hex())\"";

// Runs a command and returns its standard output; a test failure when it fails.
std::string Outside(const std::string& command) {
    std::string out;
    // EXPECT rather than ASSERT, since gtest's fatal checks need a function that returns void.
    // After a failure the caller still gets whatever output there was.
    EXPECT_EQ(korvo::test::RunCommand(command, out), 0) << command;
    return out;
}

// The caller removes the file. The process id keeps test processes running side by side apart, and
// the counter does so for files within one process.
std::string TempFile(const Bytes& content) {
    static int counter = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("korvo_crypt_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // another program opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    return path.string();
}

// Gives each test its own provider and destroys the keys listed in keys_ before releasing it.
class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CryptAcquireContextW(&prov_, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override {
        // Faults are set through free functions and not held by the fixture, so one still armed
        // would otherwise reach the clean-up calls below and the next test.
        pal::crypto::ClearCryptFaults();
        for (HCRYPTKEY k : keys_) CryptDestroyKey(k);
        CryptReleaseContext(prov_, 0);
    }

    // An AES-256 key from its bytes through a PLAINTEXTKEYBLOB, with an IV.
    HCRYPTKEY Import(const Bytes& key, const Bytes& iv, DWORD flags = 0) {
        // Type, version, two reserved bytes, the algorithm id 0x6610 (CALG_AES_256) with its low
        // byte first, then the key length 32 as a DWORD. The header is fixed, so the key that
        // follows must be 32 bytes long.
        Bytes blob = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0x10, 0x66, 0, 0, 32, 0, 0, 0};
        blob.insert(blob.end(), key.begin(), key.end());
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, &k));
        // The call takes no length for the IV: it reads one AES block, so iv must hold at least 16
        // bytes.
        EXPECT_TRUE(CryptSetKeyParam(k, KP_IV, iv.data(), 0));
        keys_.push_back(k);
        return k;
    }

    // Works in place on its own copy of the data. The length goes in as the plain size and comes
    // back as the cipher size. Padding adds 1 to 16 bytes, so 16 more always suffice: 16 bytes
    // become 32 and 17 also become 32. A non-final call adds none, and the last resize drops the
    // unused room.
    Bytes EncryptAll(HCRYPTKEY k, Bytes data, BOOL final = TRUE) {
        DWORD len = static_cast<DWORD>(data.size());
        data.resize(data.size() + 16);
        EXPECT_TRUE(CryptEncrypt(k, 0, final, 0, data.data(), &len, static_cast<DWORD>(data.size())))
            << std::hex << GetLastError();
        data.resize(len);
        return data;
    }

    // Decrypts in place. A final call strips the padding and returns a smaller length, to which
    // the buffer is cut.
    Bytes DecryptAll(HCRYPTKEY k, Bytes data, BOOL final = TRUE) {
        DWORD len = static_cast<DWORD>(data.size());
        EXPECT_TRUE(CryptDecrypt(k, 0, final, 0, data.data(), &len)) << std::hex << GetLastError();
        data.resize(len);
        return data;
    }

    HCRYPTPROV prov_ = 0;
    // TearDown destroys these handles, so a test that destroys a listed key itself takes it out
    // again.
    std::vector<HCRYPTKEY> keys_;
};

TEST_F(Crypt, ProvidersByNameTypeAndFlags) {
    struct Case {
        LPCWSTR container;
        LPCWSTR name;
        // An error of 0 marks a row that must succeed; any other value is the last error expected
        // from the refused call.
        DWORD type, flags, error;
    } cases[] = {
        {nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_ENH_RSA_AES_PROV_XP_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, u"Microsoft Strong Cryptographic Provider", PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {nullptr, MS_ENH_RSA_AES_PROV_W, 1, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
        {nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0, NTE_BAD_KEYSET},
        {u"box", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.error);
        // Starts as a value other than zero, so that the zero expected after a refusal must have
        // been written by the call.
        HCRYPTPROV p = 123;
        SetLastError(0);
        const BOOL ok = CryptAcquireContextW(&p, c.container, c.name, c.type, c.flags);
        EXPECT_EQ(ok, c.error == 0);
        if (ok) {
            EXPECT_NE(p, 0u);
            EXPECT_TRUE(CryptReleaseContext(p, 0));
            EXPECT_FALSE(CryptReleaseContext(p, 0));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        } else {
            EXPECT_EQ(p, 0u);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST_F(Crypt, WholeMessagesMatchOpensslAndRestartFromTheIv) {
    const Bytes key = Seq(32, 1), iv = Seq(16, 100);
    HCRYPTKEY k = Import(key, iv);
    // The sizes sit on both sides of the block edges. Padding is added even to whole blocks: 0 and
    // 15 give 16 bytes, 16 and 17 give 32, and 69 gives 80.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 69u}) {
        SCOPED_TRACE(n);
        const Bytes plain = Seq(n, 9);
        const Bytes cipher = EncryptAll(k, plain);
        EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16);
        EXPECT_EQ(EncryptAll(k, plain), cipher);  // each final call starts again from the IV
        const std::string in = TempFile(cipher);
        // openssl gets the raw key and IV and strips the padding itself. Its output goes through
        // the hex printer, so binary bytes compare as text and an empty message gives just the
        // line break.
        EXPECT_EQ(Outside("openssl enc -d -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in + kToHex),
                  Hex(plain) + "\n");
        std::remove(in.c_str());
        EXPECT_EQ(DecryptAll(k, cipher), plain);
    }
}

TEST_F(Crypt, ChunksChainAcrossCallsAndDuplicatesCarryTheChain) {
    HCRYPTKEY k = Import(Seq(32, 3), Seq(16, 4));
    const Bytes plain = Seq(69, 11);
    // This final call leaves the key back at its IV, so the chunked run below starts from the same
    // state.
    const Bytes whole = EncryptAll(k, plain);

    Bytes chunked = EncryptAll(k, Bytes(plain.begin(), plain.begin() + 32), FALSE);
    HCRYPTKEY copy = 0;
    // Copied after 32 bytes, in the middle of a message. The loop finishes the message on k first
    // and then on the copy, so equal results show that the two chains don't share state.
    ASSERT_TRUE(CryptDuplicateKey(k, nullptr, 0, &copy));
    keys_.push_back(copy);
    for (HCRYPTKEY key : {k, copy}) {
        Bytes rest = EncryptAll(key, Bytes(plain.begin() + 32, plain.begin() + 64), FALSE);
        // The last 5 of the 69 bytes are padded to 16, which brings the chunks to 32 + 32 + 16 =
        // 80 bytes, the size of the whole cipher text.
        Bytes last = EncryptAll(key, Bytes(plain.begin() + 64, plain.end()), TRUE);
        Bytes all = chunked;
        all.insert(all.end(), rest.begin(), rest.end());
        all.insert(all.end(), last.begin(), last.end());
        EXPECT_EQ(all, whole);
    }

    // A non-final decryption hands back every block it gets.
    const Bytes head = DecryptAll(k, Bytes(whole.begin(), whole.begin() + 48), FALSE);
    EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + 48));
    // The remaining 32 cipher bytes yield 21 plain ones. Their first block is chained to the last
    // block of the call before, so the two decryptions must run in this order on one key.
    EXPECT_EQ(DecryptAll(k, Bytes(whole.begin() + 48, whole.end())), Bytes(plain.begin() + 48, plain.end()));
}

TEST_F(Crypt, LengthsBuffersAndPaddingFailWithTheirCodes) {
    HCRYPTKEY k = Import(Seq(32), Seq(16));
    Bytes buf(64);
    // A call that is not final takes only whole 16-byte blocks. The length is both input and
    // output, so it is set again before each call here.
    DWORD len = 17;
    EXPECT_FALSE(CryptEncrypt(k, 0, FALSE, 0, buf.data(), &len, 64));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
    len = 17;
    EXPECT_FALSE(CryptDecrypt(k, 0, FALSE, 0, buf.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);

    len = 16;
    EXPECT_TRUE(CryptEncrypt(k, 0, TRUE, 0, nullptr, &len, 0));  // asks for the room
    EXPECT_EQ(len, 32u);
    // Sixteen bytes need a full block of padding, 32 in all, so a buffer of 31 is one byte short.
    // The refused call still reports the size needed.
    len = 16;
    EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &len, 31));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, 32u);

    // Twenty bytes become 32, ending in twelve padding bytes. Changing any byte of the last cipher
    // block garbles that whole block when decrypted; key, IV and data are fixed, so it garbles the
    // same way on each run.
    Bytes cipher = EncryptAll(k, Seq(20));
    cipher.back() ^= 0x5A;  // the last block decrypts to other padding bytes
    len = static_cast<DWORD>(cipher.size());
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, cipher.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // The same kind of bad length gives NTE_BAD_DATA on a final decryption, but NTE_BAD_LEN on the
    // non-final one above.
    len = 20;
    EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &len));  // not whole blocks
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // The failed message is over: the key starts the next one from its IV.
    EXPECT_EQ(DecryptAll(k, EncryptAll(k, Seq(20))), Seq(20));
}

TEST_F(Crypt, KeysAreGeneratedExportedAndTheirParametersRead) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(prov_, CALG_AES_256, CRYPT_EXPORTABLE, &k));
    keys_.push_back(k);
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_IV, nullptr, &size, 0));
    EXPECT_EQ(size, 16u);
    DWORD mode = 0;
    size = sizeof(mode);
    ASSERT_TRUE(CryptGetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&mode), &size, 0));
    EXPECT_EQ(mode, CRYPT_MODE_CBC);
    const DWORD ecb = 2;
    EXPECT_FALSE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    size = 0;
    ASSERT_TRUE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &size));
    // 8 bytes of header, 4 of key length and 32 of key.
    EXPECT_EQ(size, 44u);
    Bytes blob(size);
    // One byte too few. The next export passes size on without setting it again, so it succeeds
    // only if this refused call has put 44 back.
    size = 43;
    EXPECT_FALSE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &size));
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), (Bytes{8, 2, 0, 0, 0x10, 0x66, 0, 0, 32, 0, 0, 0}));

    // The exported bytes are the key: a key imported from them decrypts its messages.
    HCRYPTKEY again = Import(Bytes(blob.begin() + 12, blob.end()), Bytes(16));
    // No IV was set on k, while the imported key has one of zeros. The first block matches only if
    // a generated key starts from a zero IV too.
    EXPECT_EQ(DecryptAll(again, EncryptAll(k, Seq(40))), Seq(40));

    // Keys made without CRYPT_EXPORTABLE stay inside.
    size = 44;
    // Import passed no flags, so this key is not exportable. The size of 44 is enough, which rules
    // out the buffer as the reason for the refusal.
    EXPECT_FALSE(CryptExportKey(again, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    HCRYPTKEY other = 0;
    EXPECT_FALSE(CryptGenKey(prov_, CALG_MD5, 0, &other));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_TRUE(CryptDestroyKey(again));
    EXPECT_FALSE(CryptDestroyKey(again));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Import put this handle last in the list, and it is already destroyed, so TearDown must not
    // get it again.
    keys_.pop_back();
}

// Each case spoils one thing in an otherwise good blob, so the code returned belongs to that field
// alone.
TEST_F(Crypt, ImportRefusesBlobsOfOtherKinds) {
    const Bytes good = [] {
        Bytes b = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0x10, 0x66, 0, 0, 32, 0, 0, 0};
        b.resize(44, 7);
        return b;
    }();
    struct Case {
        // Offset 0 is the blob type, 1 the version, 4 the low byte of the algorithm id and 8 the
        // low byte of the key length.
        std::size_t offset;
        BYTE value;
        // The last two rows write the right type over itself, so only the length differs: 43 cuts
        // off the last key byte, and 11 ends inside the 12-byte header.
        DWORD length;
        DWORD error;
    } cases[] = {
        {0, 7, 44, NTE_BAD_TYPE},  // PUBLICKEYBLOB, not plain text
        {1, 3, 44, NTE_BAD_VER},
        {4, 0x0F, 44, NTE_BAD_ALGID},  // AES-192
        {8, 16, 44, NTE_BAD_DATA},     // a 16-byte key
        {0, PLAINTEXTKEYBLOB, 43, NTE_BAD_DATA},
        {0, PLAINTEXTKEYBLOB, 11, NTE_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes blob = good;
        blob[c.offset] = c.value;
        HCRYPTKEY k = 1;
        EXPECT_FALSE(CryptImportKey(prov_, blob.data(), c.length, 0, 0, &k));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(k, 0u);
    }
}

TEST_F(Crypt, HashesMatchHashlib) {
    const Bytes data = Seq(1000, 5);
    const std::string file = TempFile(data);
    // The name is also the hashlib function called by the command below, so the two must stay
    // paired.
    for (auto [alg, name] : {std::pair{CALG_SHA_256, "sha256"}, std::pair{CALG_MD5, "md5"}}) {
        SCOPED_TRACE(name);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
        // Split into 600 and 400 bytes, so the digest is right only if the hash carries its state
        // from call to call.
        ASSERT_TRUE(CryptHashData(h, data.data(), 600, 0));
        ASSERT_TRUE(CryptHashData(h, data.data() + 600, 400, 0));
        DWORD size = 0;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &size, 0));
        Bytes value(size);
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &size, 0));
        EXPECT_EQ(Hex(value) + "\n", Outside(std::string("python3 -c \"import hashlib,sys; print(hashlib.") + name +
                                             "(open(sys.argv[1],'rb').read()).hexdigest())\" " + file));
        // Reading the value again gives the same digest, but once it has been read the hash takes
        // no more data.
        Bytes again(size);
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, again.data(), &size, 0));
        EXPECT_EQ(again, value);
        EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
        EXPECT_TRUE(CryptDestroyHash(h));
    }
    std::remove(file.c_str());
    HCRYPTHASH h = 0;
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_AES_256, 0, 0, &h));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST_F(Crypt, InjectedFailuresReachTheLastErrorOfTheirCall) {
    HCRYPTKEY k = Import(Seq(32), Seq(16));
    // The arguments are the call, its error, how often it fails, and a text to match. For this
    // call the text is the parameter number in decimal, and KP_MODE is 4.
    pal::crypto::InjectCryptFault(CryptCall::SetKeyParam, NTE_FAIL, 1, u"4");
    // CRYPT_MODE_CBC and PKCS5_PADDING are both 1, so this value is valid for either parameter.
    const DWORD cbc = CRYPT_MODE_CBC;
    EXPECT_TRUE(CryptSetKeyParam(k, KP_PADDING, reinterpret_cast<const BYTE*>(&cbc), 0));  // another parameter
    EXPECT_FALSE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&cbc), 0));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    EXPECT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&cbc), 0));  // once only

    pal::crypto::InjectCryptFault(CryptCall::AcquireContext, ERROR_BUSY, -1, MS_ENH_RSA_AES_PROV_W);
    HCRYPTPROV p = 0;
    EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    // The XP name is the enhanced provider's name with a suffix, so its success with the fault
    // still armed shows that the name must match as a whole.
    ASSERT_TRUE(CryptAcquireContextW(&p, nullptr, MS_ENH_RSA_AES_PROV_XP_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    CryptReleaseContext(p, 0);

    pal::crypto::InjectCryptFault(CryptCall::Encrypt, NTE_BAD_KEY, 1);
    // An empty final message fits in 16 bytes and would succeed, so the failure comes from the
    // fault, which has no text to match.
    DWORD len = 0;
    Bytes buf(16);
    EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &len, 16));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
}

class Pbkdf2 : public ::testing::Test {
protected:
    void TearDown() override { pal::crypto::ClearCryptFaults(); }
};

TEST_F(Pbkdf2, DerivesWhatHashlibDerives) {
    struct Case {
        LPCWSTR alg;
        const char* name;
        std::string password;
        Bytes salt;
        ULONGLONG iterations;
        // Lengths that are not multiples of the digest size make the derivation join blocks and
        // cut the last: 48 bytes take three SHA-1 blocks of 20, and 100 take four SHA-256 blocks
        // of 32.
        ULONG length;
    } cases[] = {
        {BCRYPT_SHA1_ALGORITHM, "sha1", "secret", Seq(64), 1000, 48},
        {BCRYPT_SHA256_ALGORITHM, "sha256", "pass\0word", Seq(16, 3), 3, 48},
        {BCRYPT_SHA256_ALGORITHM, "sha256", "", {}, 1, 20},
        {BCRYPT_SHA256_ALGORITHM, "sha256", "x", Seq(5), 2, 100},
    };
    // The table builds this string from a plain literal, which stops at the zero byte and leaves
    // "pass". The explicit length of 9 keeps the whole password; the index ties this line to the
    // second row.
    cases[1].password = std::string("pass\0word", 9);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.iterations));
        BCRYPT_ALG_HANDLE alg = nullptr;
        // PBKDF2 runs on HMAC, so the handle must be opened with this flag; the next test shows
        // the refusal without it.
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, c.alg, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG), STATUS_SUCCESS);
        Bytes out(c.length);
        Bytes password(c.password.begin(), c.password.end());
        ASSERT_EQ(BCryptDeriveKeyPBKDF2(alg, password.empty() ? nullptr : password.data(),
                                        static_cast<ULONG>(password.size()), c.salt.empty() ? nullptr : c.salt.data(),
                                        static_cast<ULONG>(c.salt.size()), c.iterations, out.data(), c.length, 0),
                  STATUS_SUCCESS);
        // Password and salt travel as hex, so a zero byte or an empty value survives the command
        // line.
        EXPECT_EQ(Hex(out) + "\n",
                  Outside("python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('" + std::string(c.name) +
                          "', bytes.fromhex('" + Hex(password) + "'), bytes.fromhex('" + Hex(c.salt) + "'), " +
                          std::to_string(c.iterations) + ", " + std::to_string(c.length) + ").hex())\""));
        EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    }
}

TEST_F(Pbkdf2, RefusesWhatItCannotDerive) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"MD4", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG), STATUS_NOT_FOUND);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    BYTE out[16];
    BYTE salt[4] = {1, 2, 3, 4};
    // The handle itself is valid, as the close below shows; it is refused here because it was
    // opened without the HMAC flag.
    EXPECT_EQ(BCryptDeriveKeyPBKDF2(alg, nullptr, 0, salt, 4, 1, out, 16, 0), STATUS_INVALID_HANDLE);  // no HMAC
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_INVALID_HANDLE);

    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDeriveKeyPBKDF2(alg, nullptr, 0, salt, 4, 0, out, 16, 0), STATUS_INVALID_PARAMETER);
    // The fault takes a DWORD, so the status is cast. It must come back as the same negative
    // NTSTATUS, because callers tell failure by the sign.
    pal::crypto::InjectCryptFault(CryptCall::DeriveKeyPbkdf2, static_cast<DWORD>(STATUS_NO_MEMORY), 1);
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(alg, nullptr, 0, salt, 4, 1, out, 16, 0);
    EXPECT_EQ(status, STATUS_NO_MEMORY);
    EXPECT_LT(status, 0);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);

    // Opening SHA-256 first must not use up the single failure, which is meant for SHA1.
    pal::crypto::InjectCryptFault(CryptCall::OpenAlgorithmProvider, static_cast<DWORD>(STATUS_NOT_FOUND), 1, u"SHA1");
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_NOT_FOUND);
    // Before the refused call alg still held the closed SHA-256 handle, so null here shows that a
    // failed open clears it.
    EXPECT_EQ(alg, nullptr);
}

}  // namespace
