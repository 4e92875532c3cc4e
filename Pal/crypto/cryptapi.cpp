// CryptoAPI over OpenSSL: the provider, AES-256 keys and their CBC messages, hashes.
#include "Pal/crypto/wincrypt.h"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/crypto/objects.h"

namespace pal::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeyBytes = 32;
// The largest piece handed to one OpenSSL call, whose lengths are ints.
constexpr std::size_t kSlice = std::size_t{1} << 30;

struct Provider : CryptObject {};

struct Key : CryptObject {
    std::mutex lock;  // one message at a time per handle
    std::array<BYTE, kKeyBytes> key{};
    std::array<BYTE, kBlock> iv{};     // KP_IV: where every message starts
    std::array<BYTE, kBlock> chain{};  // where the current message stands
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = PKCS5_PADDING;
    bool exportable = false;

    ~Key() override {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(chain.data(), chain.size());
    }
    // A copy for CryptDuplicateKey, taken under the source's lock.
    void CopyTo(Key& other) {
        std::lock_guard<std::mutex> g(lock);
        other.key = key;
        other.iv = iv;
        other.chain = chain;
        other.mode = mode;
        other.padding = padding;
        other.exportable = exportable;
    }
};

struct Hash : CryptObject {
    std::mutex lock;
    ALG_ID algId = 0;
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    std::array<BYTE, EVP_MAX_MD_SIZE> value{};
    unsigned int size = 0;

    ~Hash() override { EVP_MD_CTX_free(ctx); }
};

const EVP_CIPHER* Aes256Cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

DWORD RandomBytes(BYTE* buffer, std::size_t n) {
    while (n > 0) {
        const std::size_t piece = n < kSlice ? n : kSlice;
        if (RAND_bytes(buffer, static_cast<int>(piece)) != 1) return NTE_FAIL;
        buffer += piece;
        n -= piece;
    }
    return ERROR_SUCCESS;
}

// Runs whole blocks through AES-256-CBC in place from `chain`, and leaves in
// `chain` the last ciphertext block.
DWORD RunCbc(bool encrypt, const Key& k, std::array<BYTE, kBlock>& chain, BYTE* data, std::size_t n) {
    if (n == 0) return ERROR_SUCCESS;
    const EVP_CIPHER* cipher = Aes256Cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx) {
        EVP_CIPHER_CTX_free(ctx);
        return NTE_NO_MEMORY;
    }
    std::array<BYTE, kBlock> next;
    if (!encrypt) std::memcpy(next.data(), data + n - kBlock, kBlock);
    DWORD result = ERROR_SUCCESS;
    if (EVP_CipherInit_ex2(ctx, cipher, k.key.data(), chain.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        result = NTE_FAIL;
    }
    for (std::size_t done = 0; result == ERROR_SUCCESS && done < n;) {
        const std::size_t piece = n - done < kSlice ? n - done : kSlice;
        int out = 0;
        if (EVP_CipherUpdate(ctx, data + done, &out, data + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(out) != piece) {
            result = NTE_FAIL;
        }
        done += piece;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (result != ERROR_SUCCESS) return result;
    if (encrypt) std::memcpy(next.data(), data + n - kBlock, kBlock);
    chain = next;
    return ERROR_SUCCESS;
}

DWORD Encrypt(HCRYPTKEY handle, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen, DWORD bufLen) {
    if (!dataLen) return ERROR_INVALID_PARAMETER;
    if (hash) return NTE_BAD_HASH;
    if (flags) return NTE_BAD_FLAGS;
    auto k = FindObjectAs<Key>(handle);
    if (!k) return ERROR_INVALID_HANDLE;
    if (auto e = TakeFault(CryptCall::Encrypt)) return *e;
    const std::uint64_t n = *dataLen;
    if (!final && n % kBlock != 0) return NTE_BAD_LEN;
    const std::uint64_t out = final ? (n / kBlock + 1) * kBlock : n;
    if (out > 0xFFFFFFFFu) return NTE_BAD_LEN;
    if (!data) {
        *dataLen = static_cast<DWORD>(out);
        return ERROR_SUCCESS;
    }
    if (bufLen < out) {
        *dataLen = static_cast<DWORD>(out);
        return ERROR_MORE_DATA;
    }
    if (final) std::memset(data + n, static_cast<int>(out - n), static_cast<std::size_t>(out - n));
    std::lock_guard<std::mutex> g(k->lock);
    if (DWORD e = RunCbc(true, *k, k->chain, data, static_cast<std::size_t>(out))) return e;
    if (final) k->chain = k->iv;
    *dataLen = static_cast<DWORD>(out);
    return ERROR_SUCCESS;
}

DWORD Decrypt(HCRYPTKEY handle, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen) {
    if (!dataLen) return ERROR_INVALID_PARAMETER;
    if (hash) return NTE_BAD_HASH;
    if (flags) return NTE_BAD_FLAGS;
    auto k = FindObjectAs<Key>(handle);
    if (!k) return ERROR_INVALID_HANDLE;
    if (auto e = TakeFault(CryptCall::Decrypt)) return *e;
    const std::size_t n = *dataLen;
    if (n % kBlock != 0) return final ? NTE_BAD_DATA : NTE_BAD_LEN;
    if (final && n == 0) return NTE_BAD_DATA;
    if (!data && n != 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(k->lock);
    DWORD e = RunCbc(false, *k, k->chain, data, n);
    if (!final || e != ERROR_SUCCESS) {
        if (e == ERROR_SUCCESS) *dataLen = static_cast<DWORD>(n);
        return e;
    }
    // The message ends here, whether its padding checks out or not.
    k->chain = k->iv;
    const BYTE pad = data[n - 1];
    if (pad == 0 || pad > kBlock) return NTE_BAD_DATA;
    for (std::size_t i = n - pad; i < n; ++i) {
        if (data[i] != pad) return NTE_BAD_DATA;
    }
    *dataLen = static_cast<DWORD>(n - pad);
    return ERROR_SUCCESS;
}

bool KnownProviderName(LPCWSTR name) {
    if (!name) return true;
    const std::u16string text(name);
    return text == MS_ENH_RSA_AES_PROV_W || text == MS_ENH_RSA_AES_PROV_XP_W;
}

DWORD AcquireContext(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags) {
    if (!prov) return ERROR_INVALID_PARAMETER;
    *prov = 0;
    if (provType != PROV_RSA_AES) return NTE_PROV_TYPE_NOT_DEF;
    if (!KnownProviderName(provider)) return NTE_KEYSET_NOT_DEF;
    // Only verify contexts: this provider keeps no key containers.
    if (container) return NTE_BAD_FLAGS;
    if (flags != CRYPT_VERIFYCONTEXT) return NTE_BAD_KEYSET;
    if (auto e = TakeFault(CryptCall::AcquireContext, provider ? std::u16string(provider) : std::u16string()))
        return *e;
    *prov = InsertObject(std::make_shared<Provider>());
    return ERROR_SUCCESS;
}

DWORD GenKey(HCRYPTPROV prov, ALG_ID algId, DWORD flags, HCRYPTKEY* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    *key = 0;
    if (!FindObjectAs<Provider>(prov)) return ERROR_INVALID_HANDLE;
    if (algId != CALG_AES_256) return NTE_BAD_ALGID;
    const DWORD bits = flags >> 16;
    if ((flags & 0xFFFF & ~CRYPT_EXPORTABLE) != 0 || (bits != 0 && bits != kKeyBytes * 8)) return NTE_BAD_FLAGS;
    if (auto e = TakeFault(CryptCall::GenKey)) return *e;
    auto k = std::make_shared<Key>();
    if (DWORD e = RandomBytes(k->key.data(), k->key.size())) return e;
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    *key = InsertObject(std::move(k));
    return ERROR_SUCCESS;
}

constexpr DWORD kPlainBlobSize = sizeof(BLOBHEADER) + sizeof(DWORD) + kKeyBytes;

DWORD ImportKey(HCRYPTPROV prov, const BYTE* data, DWORD dataLen, HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    *key = 0;
    if (!data) return ERROR_INVALID_PARAMETER;
    if (!FindObjectAs<Provider>(prov)) return ERROR_INVALID_HANDLE;
    if (pubKey) return NTE_BAD_KEY;
    if ((flags & ~CRYPT_EXPORTABLE) != 0) return NTE_BAD_FLAGS;
    if (dataLen < sizeof(BLOBHEADER) + sizeof(DWORD)) return NTE_BAD_DATA;
    BLOBHEADER header;
    std::memcpy(&header, data, sizeof(header));
    if (header.bType != PLAINTEXTKEYBLOB) return NTE_BAD_TYPE;
    if (header.bVersion != CUR_BLOB_VERSION) return NTE_BAD_VER;
    if (header.aiKeyAlg != CALG_AES_256) return NTE_BAD_ALGID;
    DWORD size = 0;
    std::memcpy(&size, data + sizeof(header), sizeof(size));
    if (size != kKeyBytes || dataLen < kPlainBlobSize) return NTE_BAD_DATA;
    if (auto e = TakeFault(CryptCall::ImportKey)) return *e;
    auto k = std::make_shared<Key>();
    std::memcpy(k->key.data(), data + sizeof(header) + sizeof(size), kKeyBytes);
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    *key = InsertObject(std::move(k));
    return ERROR_SUCCESS;
}

DWORD ExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataLen) {
    if (!dataLen) return ERROR_INVALID_PARAMETER;
    auto k = FindObjectAs<Key>(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (expKey) return NTE_BAD_KEY;
    if (flags) return NTE_BAD_FLAGS;
    if (blobType != PLAINTEXTKEYBLOB) return NTE_BAD_TYPE;
    if (!k->exportable) return NTE_BAD_KEY_STATE;
    if (auto e = TakeFault(CryptCall::ExportKey)) return *e;
    if (!data) {
        *dataLen = kPlainBlobSize;
        return ERROR_SUCCESS;
    }
    if (*dataLen < kPlainBlobSize) {
        *dataLen = kPlainBlobSize;
        return ERROR_MORE_DATA;
    }
    const BLOBHEADER header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_AES_256};
    const DWORD size = kKeyBytes;
    std::memcpy(data, &header, sizeof(header));
    std::memcpy(data + sizeof(header), &size, sizeof(size));
    std::lock_guard<std::mutex> g(k->lock);
    std::memcpy(data + sizeof(header) + sizeof(size), k->key.data(), kKeyBytes);
    *dataLen = kPlainBlobSize;
    return ERROR_SUCCESS;
}

DWORD DuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* newKey) {
    if (!newKey || reserved) return ERROR_INVALID_PARAMETER;
    *newKey = 0;
    if (flags) return NTE_BAD_FLAGS;
    auto k = FindObjectAs<Key>(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (auto e = TakeFault(CryptCall::DuplicateKey)) return *e;
    auto copy = std::make_shared<Key>();
    k->CopyTo(*copy);
    *newKey = InsertObject(std::move(copy));
    return ERROR_SUCCESS;
}

// Copies a parameter's value out: a null `data` asks for its size.
DWORD GiveParam(const void* value, DWORD size, BYTE* data, DWORD* dataLen) {
    if (data && *dataLen < size) {
        *dataLen = size;
        return ERROR_MORE_DATA;
    }
    if (data) std::memcpy(data, value, size);
    *dataLen = size;
    return ERROR_SUCCESS;
}

DWORD GetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
    if (!dataLen) return ERROR_INVALID_PARAMETER;
    if (flags) return NTE_BAD_FLAGS;
    auto k = FindObjectAs<Key>(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (param != KP_IV && param != KP_MODE && param != KP_PADDING) return NTE_BAD_TYPE;
    if (auto e = TakeFault(CryptCall::GetKeyParam, Decimal(param))) return *e;
    std::lock_guard<std::mutex> g(k->lock);
    if (param == KP_IV) return GiveParam(k->iv.data(), kBlock, data, dataLen);
    return GiveParam(param == KP_MODE ? &k->mode : &k->padding, sizeof(DWORD), data, dataLen);
}

DWORD SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
    if (!data) return ERROR_INVALID_PARAMETER;
    if (flags) return NTE_BAD_FLAGS;
    auto k = FindObjectAs<Key>(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (param != KP_IV && param != KP_MODE && param != KP_PADDING) return NTE_BAD_TYPE;
    if (auto e = TakeFault(CryptCall::SetKeyParam, Decimal(param))) return *e;
    std::lock_guard<std::mutex> g(k->lock);
    if (param == KP_IV) {
        std::memcpy(k->iv.data(), data, kBlock);
        k->chain = k->iv;
        return ERROR_SUCCESS;
    }
    DWORD value;
    std::memcpy(&value, data, sizeof(value));
    // The only mode and padding of this provider's block cipher.
    if (param == KP_MODE && value != CRYPT_MODE_CBC) return NTE_BAD_DATA;
    if (param == KP_PADDING && value != PKCS5_PADDING) return NTE_BAD_DATA;
    return ERROR_SUCCESS;
}

DWORD CreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    if (!hash) return ERROR_INVALID_PARAMETER;
    *hash = 0;
    if (!FindObjectAs<Provider>(prov)) return ERROR_INVALID_HANDLE;
    if (key) return NTE_BAD_KEY;
    if (flags) return NTE_BAD_FLAGS;
    const char* name = algId == CALG_SHA_256 ? "SHA256" : algId == CALG_MD5 ? "MD5" : nullptr;
    if (!name) return NTE_BAD_ALGID;
    if (auto e = TakeFault(CryptCall::CreateHash)) return *e;
    auto h = std::make_shared<Hash>();
    h->algId = algId;
    h->ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    const bool ok = h->ctx && md && EVP_DigestInit_ex2(h->ctx, md, nullptr) == 1;
    EVP_MD_free(md);
    if (!ok) return NTE_FAIL;
    *hash = InsertObject(std::move(h));
    return ERROR_SUCCESS;
}

DWORD HashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLen, DWORD flags) {
    if (!data && dataLen) return ERROR_INVALID_PARAMETER;
    if (flags) return NTE_BAD_FLAGS;
    auto h = FindObjectAs<Hash>(hash);
    if (!h) return ERROR_INVALID_HANDLE;
    if (auto e = TakeFault(CryptCall::HashData)) return *e;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->finished) return NTE_BAD_HASH_STATE;
    if (dataLen && EVP_DigestUpdate(h->ctx, data, dataLen) != 1) return NTE_FAIL;
    return ERROR_SUCCESS;
}

DWORD GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
    if (!dataLen) return ERROR_INVALID_PARAMETER;
    if (flags) return NTE_BAD_FLAGS;
    auto h = FindObjectAs<Hash>(hash);
    if (!h) return ERROR_INVALID_HANDLE;
    if (param != HP_HASHVAL && param != HP_HASHSIZE && param != HP_ALGID) return NTE_BAD_TYPE;
    if (auto e = TakeFault(CryptCall::GetHashParam, Decimal(param))) return *e;
    std::lock_guard<std::mutex> g(h->lock);
    const DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(h->ctx));
    if (param == HP_HASHSIZE) return GiveParam(&size, sizeof(size), data, dataLen);
    if (param == HP_ALGID) return GiveParam(&h->algId, sizeof(DWORD), data, dataLen);
    if (data && *dataLen >= size && !h->finished) {
        if (EVP_DigestFinal_ex(h->ctx, h->value.data(), &h->size) != 1) return NTE_FAIL;
        h->finished = true;
    }
    return GiveParam(h->value.data(), size, data, dataLen);
}

}  // namespace
}  // namespace pal::crypto

using namespace pal::crypto;
using pal::Fail;

// The exported functions set the last error once, when they fail.
static BOOL Done(DWORD error) { return error == ERROR_SUCCESS ? TRUE : Fail(error); }

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags) {
    return Done(AcquireContext(prov, container, provider, provType, flags));
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    if (flags) return Fail(NTE_BAD_FLAGS);
    if (!FindObjectAs<Provider>(prov)) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = TakeFault(CryptCall::ReleaseContext)) return Fail(*e);
    RemoveObjectAs<Provider>(prov);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
    if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER);
    if (!FindObjectAs<Provider>(prov)) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = TakeFault(CryptCall::GenRandom)) return Fail(*e);
    return Done(RandomBytes(buffer, length));
}

BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algId, DWORD flags, HCRYPTKEY* key) {
    return Done(GenKey(prov, algId, flags, key));
}

BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD dataLen, HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY* key) {
    return Done(ImportKey(prov, data, dataLen, pubKey, flags, key));
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataLen) {
    return Done(ExportKey(key, expKey, blobType, flags, data, dataLen));
}

BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* newKey) {
    return Done(DuplicateKey(key, reserved, flags, newKey));
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    if (!FindObjectAs<Key>(key)) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = TakeFault(CryptCall::DestroyKey)) return Fail(*e);
    RemoveObjectAs<Key>(key);
    return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
    return Done(GetKeyParam(key, param, data, dataLen, flags));
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
    return Done(SetKeyParam(key, param, data, flags));
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen, DWORD bufLen) {
    return Done(Encrypt(key, hash, final, flags, data, dataLen, bufLen));
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen) {
    return Done(Decrypt(key, hash, final, flags, data, dataLen));
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    return Done(CreateHash(prov, algId, key, flags, hash));
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLen, DWORD flags) {
    return Done(HashData(hash, data, dataLen, flags));
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
    return Done(GetHashParam(hash, param, data, dataLen, flags));
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    if (!FindObjectAs<Hash>(hash)) return Fail(ERROR_INVALID_HANDLE);
    if (auto e = TakeFault(CryptCall::DestroyHash)) return Fail(*e);
    RemoveObjectAs<Hash>(hash);
    return TRUE;
}
