#include "Basekit/crypto/win/cng.h"

#include "Basekit/crypto/win/crypto_api_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace crypto::win {
namespace {

std::string StatusText(NTSTATUS status) { return std::to_string(static_cast<std::uint32_t>(status)); }

PUCHAR BytesOf(const sec_array_ptr& bytes) { return bytes && !bytes->empty() ? bytes->data() : nullptr; }

ULONG SizeOf(const sec_array_ptr& bytes) {
    if (!bytes) return 0;
    if (bytes->size() > 0xFFFFFFFFu) throw exc::runtime_exc_t("Invalid PKCS5 input size: [%1]", bytes->size());
    return static_cast<ULONG>(bytes->size());
}

sec_array_ptr DerivePbkdf2(const char16_t* algorithm, const sec_array_ptr& password, const sec_array_ptr& salt,
                           std::uint64_t iterations, std::size_t length) {
    auto result = MakeSecArray(length);
    CCngProvider provider(algorithm);
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(provider.Get(), BytesOf(password), SizeOf(password), BytesOf(salt),
                                                  SizeOf(salt), iterations, result->data(), SizeOf(result), 0);
    if (status < 0)
        throw CCryptoApiExc("Failed to derive PKCS5 key. NT status code '%1'", StatusText(status), GetLastError());
    return result;
}

}  // namespace

CCngProvider::CCngProvider(const std::u16string& algorithm) {
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle_, algorithm.c_str(), nullptr,
                                                        BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (status < 0) {
        handle_ = nullptr;
        throw CCryptoApiExc(
            "Failed to open Cryptography Next Generation Algorithm Provider. AlgId '%1', Flags '%2', NT status code "
            "'%3'",
            util::WideToAnsi(algorithm), "8", StatusText(status), GetLastError());
    }
}

CCngProvider::~CCngProvider() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
}

BCRYPT_ALG_HANDLE CCngProvider::Get() const {
    if (!handle_) throw exc::runtime_exc_t("Cryptography Next Generation Algorithm Provider is not initialized.");
    return handle_;
}

sec_array_ptr DerivePbkdf2Sha1(const sec_array_ptr& password, const sec_array_ptr& salt, std::size_t length) {
    return DerivePbkdf2(BCRYPT_SHA1_ALGORITHM, password, salt, 10000, length);
}

sec_array_ptr DerivePbkdf2Sha256(const sec_array_ptr& password, const sec_array_ptr& salt, std::uint64_t iterations,
                                 std::size_t length) {
    return DerivePbkdf2(BCRYPT_SHA256_ALGORITHM, password, salt, iterations, length);
}

}  // namespace crypto::win
