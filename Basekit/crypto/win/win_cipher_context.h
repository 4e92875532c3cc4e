#pragma once
// AES-256 in CBC mode with PKCS #5 padding through CryptoAPI, set up from a
// key set's enAESIVKey key. Whole-buffer calls start every message from the
// key set's IV; a stream runs on a duplicated key handle of its own from
// StartEncryption to EncryptFinal (StartDecryption to DecryptFinal), so the
// two directions can run on two threads. GenerateRandomKey and
// DeriveKeyFromPassword replace the key and must not run beside other calls.
#include <array>
#include <cstdint>
#include <string>

#include "Basekit/crypto/keyset/cipher_context.h"
#include "Basekit/crypto/win/crypto_key.h"
#include "Basekit/crypto/win/provider.h"

namespace crypto::win {

// The salt of key-set ids: id = MD5(SHA-256(key bytes, salt)).
extern const std::array<std::uint8_t, 64> kKeySetIdSalt;

class CWinCipherContext : public ICipherContext, public IStreamCipherContext {
public:
    static constexpr std::int32_t kBlockSize = 16;

    explicit CWinCipherContext(const CKeySetPtr& keySet);
    ~CWinCipherContext() override;

    byte_vector_ptr Encrypt(const byte_vector_ptr& data) override;
    sec_array_ptr Encrypt(const sec_array_ptr& data) override;
    std::int32_t Encrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;
    byte_vector_ptr Decrypt(const byte_vector_ptr& data) override;
    sec_array_ptr Decrypt(const sec_array_ptr& data) override;
    std::int32_t Decrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;
    std::int32_t GetOutputSize(std::int32_t n) const override;
    CAlgInfoPtr GetAlgInfo() const override;
    bool IsPadding() const override { return padding_; }
    CKeySetPtr GenerateRandomKey(const std::string& description, std::int32_t role) override;
    CKeySetPtr DeriveKeyFromPassword(const sec_array_ptr& password, const std::string& description, sec_array_ptr& salt,
                                     std::uint8_t kind) override;

    std::uint64_t GetStreamOutputSize(std::uint64_t n) const override;
    void StartEncryption() override;
    std::int32_t EncryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;
    std::int32_t EncryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;
    void StartDecryption() override;
    std::int32_t DecryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;
    std::int32_t DecryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) override;

private:
    const CCryptoKeyPtr& Key() const;
    const CProviderPtr& Provider() const;
    void SetKey(const sec_array_t& key, const sec_array_t& iv);
    void SetModeAndPadding(CCryptoKey& key);
    CKeySetPtr MakeKeySet(const sec_array_t& key, const sec_array_t& iv, const std::string& description,
                          std::int32_t role) const;
    std::int32_t EncryptChunk(const CCryptoKeyPtr& key, bool final, const std::uint8_t* in, std::int32_t n,
                              std::uint8_t* out, std::uint64_t room);
    std::int32_t DecryptChunk(const CCryptoKeyPtr& key, bool final, const std::uint8_t* in, std::int32_t n,
                              std::uint8_t* out);

    bool padding_ = true;
    CAlgInfoPtr algInfo_;
    CProviderPtr provider_;
    CCryptoKeyPtr key_;
    CCryptoKeyPtr encryptKey_;
    CCryptoKeyPtr decryptKey_;
};

}  // namespace crypto::win
