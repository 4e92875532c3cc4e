#pragma once
// Test seams of CryptoAPI and CNG (Pal/crypto/wincrypt.h, Pal/crypto/bcrypt.h).
#include <string>

#include "Pal/base/wintypes.h"

namespace pal::crypto {

enum class CryptCall {
    AcquireContext,
    ReleaseContext,
    GenRandom,
    GenKey,
    ImportKey,
    ExportKey,
    DuplicateKey,
    DestroyKey,
    GetKeyParam,
    SetKeyParam,
    Encrypt,
    Decrypt,
    CreateHash,
    HashData,
    GetHashParam,
    DestroyHash,
    OpenAlgorithmProvider,
    CloseAlgorithmProvider,
    DeriveKeyPbkdf2,
    OpenStore,
    CloseStore,
    DuplicateStore,
    ControlStore,
    CreateCertificateContext,
    EnumCertificates,
    FindCertificate,
    AddCertificate,
    AddCertificateLink,
    DeleteCertificate,
    SetCertificateProperty,
    HashCertificate,
    PfxImport,
    PfxExport,
};

// The next `times` calls fail with `error` (-1: every call; 0 removes the
// entry). A CNG call returns `error` as its NTSTATUS. With a `subject`, only
// calls whose subject equals it fail: the provider name of
// CryptAcquireContextW, the store name of CertOpenStore, the decimal parameter number of the key and hash
// parameter calls, the algorithm name of BCryptOpenAlgorithmProvider.
void InjectCryptFault(CryptCall call, DWORD error, int times, std::u16string subject = {});
void ClearCryptFaults();

}  // namespace pal::crypto
