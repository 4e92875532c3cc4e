#pragma once
// CryptoAPI: one provider type (PROV_RSA_AES, verify contexts only) with
// AES-256 keys in CBC mode with PKCS #5 padding, SHA-256 and MD5 hashes and
// random numbers, computed by OpenSSL.
//
// Keys chain in CBC across CryptEncrypt and CryptDecrypt calls whose Final is
// FALSE; a Final call ends the message and the next one starts again from the
// key's IV. Chunks that are not final must be whole blocks (NTE_BAD_LEN), and
// a non-final decryption returns every block it was given.
#include "Pal/base/wintypes.h"

using ALG_ID = unsigned int;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

#define MS_ENH_RSA_AES_PROV_W u"Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_XP_W u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"

constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;

constexpr ALG_ID CALG_AES_256 = 0x6610;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_MD5 = 0x8003;

// Key blobs: a BLOBHEADER, then for PLAINTEXTKEYBLOB the key size in bytes
// (DWORD) and the key bytes.
constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
constexpr BYTE CUR_BLOB_VERSION = 2;

struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
using PUBLICKEYSTRUC = BLOBHEADER;

// Key parameters.
constexpr DWORD KP_IV = 1;
constexpr DWORD KP_PADDING = 3;
constexpr DWORD KP_MODE = 4;
constexpr DWORD PKCS5_PADDING = 1;
constexpr DWORD CRYPT_MODE_CBC = 1;

// Hash parameters.
constexpr DWORD HP_ALGID = 0x0001;
constexpr DWORD HP_HASHVAL = 0x0002;
constexpr DWORD HP_HASHSIZE = 0x0004;

// `container` must be null and `flags` CRYPT_VERIFYCONTEXT (NTE_BAD_KEYSET
// otherwise); `provider` null or one of the two names above (NTE_KEYSET_NOT_DEF).
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

// CALG_AES_256 only; the upper 16 bits of `flags` may give the key length in bits (256).
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algId, DWORD flags, HCRYPTKEY* key);
// PLAINTEXTKEYBLOB of a 32-byte AES-256 key, without an import key.
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD dataLen, HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY* key);
// PLAINTEXTKEYBLOB of a key made with CRYPT_EXPORTABLE (NTE_BAD_KEY_STATE otherwise).
// A null `data` asks for the size; a short buffer fails with ERROR_MORE_DATA and the size.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataLen);
// The copy has the key's parameters and where its message stands.
BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* newKey);
BOOL CryptDestroyKey(HCRYPTKEY key);
// KP_IV (16 bytes), KP_MODE and KP_PADDING (DWORD). Setting the IV restarts the message.
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);

// *dataLen holds the plaintext length and receives the ciphertext length; a
// null `data` asks for that length. A buffer smaller than it fails with
// ERROR_MORE_DATA and the length. Hashing while encrypting is not offered.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen, DWORD bufLen);
// *dataLen holds the ciphertext length and receives the plaintext length.
// Padding that does not check out fails with NTE_BAD_DATA.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen);

// CALG_SHA_256 and CALG_MD5, without a key.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// Fails with NTE_BAD_HASH_STATE once the value has been read.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLen, DWORD flags);
// HP_HASHVAL, HP_HASHSIZE and HP_ALGID; a null `data` asks for the size.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLen, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

#include "Pal/crypto/certstore.h"
