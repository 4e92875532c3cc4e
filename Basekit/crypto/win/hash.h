#pragma once
// CryptoAPI hashes (SHA-256, MD5) and the digest functions over them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <wincrypt.h>

#include "Basekit/crypto/win/provider.h"

namespace crypto::win {

class IHashInfo {
public:
    virtual ~IHashInfo() = default;
    virtual ALG_ID GetAlgId() const = 0;
    // Not offered by the descriptors of this system: exc::runtime_exc_t
    // "Method is not implemented.".
    virtual void GetHashOid() const = 0;
    virtual DWORD GetHashSize() const = 0;
};
using IHashInfoPtr = boost::shared_ptr<IHashInfo>;

template <ALG_ID AlgId, DWORD Size>
class CHashInfo : public IHashInfo {
public:
    ALG_ID GetAlgId() const override { return AlgId; }
    void GetHashOid() const override;
    DWORD GetHashSize() const override { return Size; }
};
using CSha256HashInfo = CHashInfo<32780, 32>;
using CMd5HashInfo = CHashInfo<32771, 16>;

namespace detail {
[[noreturn]] void ThrowNotImplemented();
}

template <ALG_ID AlgId, DWORD Size>
void CHashInfo<AlgId, Size>::GetHashOid() const {
    detail::ThrowNotImplemented();
}

// A hash handle. The CryptoAPI failures throw exc::win_sys_exc_t with the last error.
class CHash {
public:
    CHash() = default;
    ~CHash();
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    // Resets, keeps the descriptor and creates the hash on the provider.
    void Create(const CProviderPtr& provider, IHashInfoPtr info);
    void HashData(const BYTE* data, DWORD size);
    // Fills `value`, which holds the descriptor's size.
    void GetValue(BYTE* value);
    // Drops the descriptor and destroys the handle.
    void Reset();

private:
    HCRYPTHASH Get() const;

    HCRYPTHASH handle_ = 0;
    IHashInfoPtr info_;
};

using byte_vector_ptr = boost::shared_ptr<std::vector<std::uint8_t>>;

// SHA-256 of the data, followed by the salt when there is one, on a provider
// of its own. Failures carry the trace entry "Failed to calculate SHA256 digest".
byte_vector_ptr CalcSha256(const void* data, std::size_t size, const void* salt, std::size_t saltSize);
// MD5 of the data; failures carry "Failed to calculate MD5 digest".
byte_vector_ptr CalcMd5(const void* data, std::size_t size);

}  // namespace crypto::win
