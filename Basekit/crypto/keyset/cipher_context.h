#pragma once
// Ciphers over key sets: whole buffers, one independent message per call
// (ICipherContext), and long messages in chunks chained from one to the next
// (IStreamCipherContext).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/keyset/key_set.h"

namespace crypto {

// An algorithm id of key sets; 0 is AES-256, the only one known.
class CAlgInfo {
public:
    static constexpr std::int32_t kAes256 = 0;

    explicit CAlgInfo(std::int32_t id) : id_(id) {}
    std::int32_t GetId() const { return id_; }

private:
    std::int32_t id_;
};
using CAlgInfoPtr = boost::shared_ptr<CAlgInfo>;

using byte_vector_ptr = boost::shared_ptr<std::vector<std::uint8_t>>;

class ICipherContext {
public:
    virtual ~ICipherContext() = default;

    virtual byte_vector_ptr Encrypt(const byte_vector_ptr& data) = 0;
    virtual sec_array_ptr Encrypt(const sec_array_ptr& data) = 0;
    // `out` holds GetOutputSize(n) bytes; returns the ciphertext length.
    virtual std::int32_t Encrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
    virtual byte_vector_ptr Decrypt(const byte_vector_ptr& data) = 0;
    virtual sec_array_ptr Decrypt(const sec_array_ptr& data) = 0;
    // `out` holds GetOutputSize(n) bytes; returns the plaintext length.
    virtual std::int32_t Decrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
    // The room one encryption of n bytes needs.
    virtual std::int32_t GetOutputSize(std::int32_t n) const = 0;
    virtual CAlgInfoPtr GetAlgInfo() const = 0;
    virtual bool IsPadding() const = 0;
    // A new key set with a random key, which the context then uses.
    virtual CKeySetPtr GenerateRandomKey(const std::string& description, std::int32_t role) = 0;
    // A new key set with a key derived from the password; an empty salt holder
    // receives a new random salt. The context then uses the key.
    virtual CKeySetPtr DeriveKeyFromPassword(const sec_array_ptr& password, const std::string& description,
                                             sec_array_ptr& salt, std::uint8_t kind) = 0;
};

class IStreamCipherContext {
public:
    virtual ~IStreamCipherContext() = default;

    // The room one chunk of n bytes needs.
    virtual std::uint64_t GetStreamOutputSize(std::uint64_t n) const = 0;
    virtual void StartEncryption() = 0;
    // Every chunk but the final one is a whole number of blocks.
    virtual std::int32_t EncryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
    virtual std::int32_t EncryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
    virtual void StartDecryption() = 0;
    virtual std::int32_t DecryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
    virtual std::int32_t DecryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) = 0;
};

}  // namespace crypto
