#pragma once
// CNG HMAC algorithm providers and PBKDF2 (PKCS #5 version 2) key derivation.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include <bcrypt.h>

#include "Basekit/crypto/keyset/key_set.h"

namespace crypto::win {

// An algorithm provider opened as HMAC; closed when the last holder lets go.
class CCngProvider {
public:
    // CCryptoApiExc "Failed to open Cryptography Next Generation Algorithm
    // Provider. AlgId '%1', Flags '%2', NT status code '%3'" on a negative status.
    explicit CCngProvider(const std::u16string& algorithm);
    ~CCngProvider();
    CCngProvider(const CCngProvider&) = delete;
    CCngProvider& operator=(const CCngProvider&) = delete;

    // exc::runtime_exc_t "Cryptography Next Generation Algorithm Provider is
    // not initialized." when there is no handle.
    BCRYPT_ALG_HANDLE Get() const;

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// HMAC-SHA1 with 10000 iterations.
sec_array_ptr DerivePbkdf2Sha1(const sec_array_ptr& password, const sec_array_ptr& salt, std::size_t length);
// HMAC-SHA256 with the given iterations.
sec_array_ptr DerivePbkdf2Sha256(const sec_array_ptr& password, const sec_array_ptr& salt, std::uint64_t iterations,
                                 std::size_t length);

}  // namespace crypto::win
