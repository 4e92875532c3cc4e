#pragma once
// CryptoAPI key handles and the plain-text key blob that carries raw key bytes
// in and out of them.
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <wincrypt.h>

#include "Basekit/crypto/keyset/key_set.h"
#include "Basekit/crypto/win/provider.h"

namespace crypto::win {

class IKeyBlobAdapter {
public:
    virtual ~IKeyBlobAdapter() = default;
    virtual DWORD GetBlobType() const = 0;
    // The size to hand to CryptoAPI.
    virtual DWORD GetBlobSize() const = 0;
    virtual BYTE* GetBlobData() = 0;
    // The raw key bytes.
    virtual sec_array_ptr GetKey() const = 0;
};

// PLAINTEXTKEYBLOB in a zero-filled buffer of 4108 bytes: type 8, version 2,
// reserved 0, the ALG_ID, the key size N and up to 4096 key bytes. The buffer
// is wiped before it is freed.
class CPlainTextBlobAdapter : public IKeyBlobAdapter {
public:
    struct SPlainKeyBlob {
        BLOBHEADER header;
        DWORD keySize;
        BYTE key[4096];
    };
    static constexpr std::size_t kMaxKeyBytes = sizeof(SPlainKeyBlob::key);

    // All zeros, the room for an export.
    CPlainTextBlobAdapter();
    // The header and the key; exc::runtime_exc_t "Invalid key blob size: [%1]"
    // for more than 4096 bytes.
    CPlainTextBlobAdapter(ALG_ID algId, const sec_array_t& key);

    DWORD GetBlobType() const override;
    // N + 12, or the whole buffer while N is 0.
    DWORD GetBlobSize() const override;
    BYTE* GetBlobData() override;
    sec_array_ptr GetKey() const override;

private:
    // Fails with "Internal key blob is not initialized." without the buffer.
    SPlainKeyBlob& Blob() const;

    boost::shared_ptr<cnt::array_t<std::uint8_t, sec_allocator_t<std::uint8_t>>> buffer_;
};

class CCryptoKey;
using CCryptoKeyPtr = boost::shared_ptr<CCryptoKey>;

// A key handle on a provider. The failing calls throw exc::win_sys_exc_t with
// the last error; a key without a handle fails with exc::runtime_exc_t
// "Cryptographic key is not initialized.".
class CCryptoKey {
public:
    explicit CCryptoKey(CProviderPtr provider, HCRYPTKEY handle = 0);
    ~CCryptoKey();
    CCryptoKey(const CCryptoKey&) = delete;
    CCryptoKey& operator=(const CCryptoKey&) = delete;

    // These two destroy the old handle first.
    void Generate(ALG_ID algId, DWORD flags);
    void Import(IKeyBlobAdapter& adapter);
    void Export(IKeyBlobAdapter& adapter) const;
    // A new key object with a copy of the handle, IV and chaining state included.
    CCryptoKeyPtr Duplicate() const;
    DWORD GetParamSize(DWORD param) const;
    void SetParam(DWORD param, const BYTE* data);

    HCRYPTKEY Get() const;
    const CProviderPtr& GetProvider() const { return provider_; }

private:
    void Reset();
    HCRYPTPROV Provider() const;

    HCRYPTKEY handle_;
    CProviderPtr provider_;
};

}  // namespace crypto::win
