// CNG over OpenSSL: HMAC algorithm providers and PBKDF2.
#include "Pal/crypto/bcrypt.h"

#include <climits>
#include <string>

#include <openssl/evp.h>

#include "Pal/base/winerror.h"
#include "Pal/crypto/objects.h"

namespace pal::crypto {
namespace {

// What a provider handle stands for. `md` points to a digest that OpenSSL owns, so it is not freed
// here; `hmac` keeps the flag given at opening, which BCryptDeriveKeyPBKDF2 insists on.
struct Algorithm : CryptObject {
    const EVP_MD* md = nullptr;
    bool hmac = false;
};

// The object functions take a handle as an integer, while CNG declares it as a pointer.
ULONG_PTR HandleValue(BCRYPT_ALG_HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }

NTSTATUS Status(DWORD injected) { return static_cast<NTSTATUS>(injected); }

}  // namespace
}  // namespace pal::crypto

using namespace pal::crypto;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algId, LPCWSTR implementation, ULONG flags) {
    if (!algorithm || !algId) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    if ((flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) return STATUS_INVALID_PARAMETER;
    // The name is compared by content and with regard to case, so "sha1" is not found.
    const std::u16string name(algId);
    const EVP_MD* md = name == BCRYPT_SHA1_ALGORITHM     ? EVP_sha1()
                       : name == BCRYPT_SHA256_ALGORITHM ? EVP_sha256()
                                                         : nullptr;
    // An empty implementation name counts as the default one, just as null does.
    if (!md || (implementation && *implementation)) return STATUS_NOT_FOUND;
    // Comes after the argument checks, so an injected fault cannot hide a bad argument, and before
    // the object is created, so there is nothing to undo.
    if (auto e = TakeFault(CryptCall::OpenAlgorithmProvider, name)) return Status(*e);
    auto object = std::make_shared<Algorithm>();
    object->md = md;
    object->hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    *algorithm = reinterpret_cast<BCRYPT_ALG_HANDLE>(InsertObject(std::move(object)));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    if (flags) return STATUS_INVALID_PARAMETER;
    // The handle is looked up before a fault is taken and removed only after it: a close that
    // fails by injection leaves the provider open.
    if (!FindObjectAs<Algorithm>(HandleValue(algorithm))) return STATUS_INVALID_HANDLE;
    if (auto e = TakeFault(CryptCall::CloseAlgorithmProvider)) return Status(*e);
    RemoveObjectAs<Algorithm>(HandleValue(algorithm));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG passwordLen, PUCHAR salt, ULONG saltLen,
                               ULONGLONG iterations, PUCHAR derivedKey, ULONG derivedKeyLen, ULONG flags) {
    if (flags || iterations == 0 || !derivedKey || derivedKeyLen == 0) return STATUS_INVALID_PARAMETER;
    // A null buffer is accepted only with length 0; null with a length is an error.
    if ((!password && passwordLen) || (!salt && saltLen)) return STATUS_INVALID_PARAMETER;
    auto object = FindObjectAs<Algorithm>(HandleValue(prf));
    if (!object || !object->hmac) return STATUS_INVALID_HANDLE;
    // OpenSSL counts in ints.
    if (passwordLen > INT_MAX || saltLen > INT_MAX || derivedKeyLen > INT_MAX || iterations > INT_MAX)
        return STATUS_NOT_SUPPORTED;
    if (auto e = TakeFault(CryptCall::DeriveKeyPbkdf2)) return Status(*e);
    // Stands in for a null password or salt, so that OpenSSL gets a real pointer. The length
    // passed with it is 0, so the byte is not read.
    static const unsigned char kEmpty[1] = {0};
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : kEmpty),
                                     static_cast<int>(passwordLen), salt ? salt : kEmpty, static_cast<int>(saltLen),
                                     static_cast<int>(iterations), object->md, static_cast<int>(derivedKeyLen),
                                     derivedKey);
    // OpenSSL returns 1 for success; any other result is reported as STATUS_NO_MEMORY.
    return ok == 1 ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}
