#pragma once
// CNG: HMAC algorithm providers for PBKDF2 key derivation, computed by OpenSSL.
// The functions return an NTSTATUS and leave the last error alone.
#include "Pal/base/wintypes.h"

using BCRYPT_HANDLE = PVOID;
using BCRYPT_ALG_HANDLE = PVOID;

#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"

constexpr ULONG BCRYPT_ALG_HANDLE_HMAC_FLAG = 0x00000008;

// "SHA1" and "SHA256" in the default implementation (a null `implementation`);
// STATUS_NOT_FOUND for any other.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algId, LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
// On a provider opened with BCRYPT_ALG_HANDLE_HMAC_FLAG (STATUS_INVALID_HANDLE
// otherwise). An empty password or salt may be passed as null with length 0.
NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG passwordLen, PUCHAR salt, ULONG saltLen,
                               ULONGLONG iterations, PUCHAR derivedKey, ULONG derivedKeyLen, ULONG flags);
