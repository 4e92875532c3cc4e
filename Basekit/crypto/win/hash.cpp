#include "Basekit/crypto/win/hash.h"

#include <exception>
#include <limits>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"

namespace crypto::win {

void detail::ThrowNotImplemented() { throw exc::runtime_exc_t("Method is not implemented."); }

CHash::~CHash() { Reset(); }

void CHash::Reset() {
    info_.reset();
    if (handle_) CryptDestroyHash(handle_);
    handle_ = 0;
}

HCRYPTHASH CHash::Get() const {
    if (!handle_) throw exc::runtime_exc_t("Cryptographic hash is not initialized.");
    if (!info_) throw exc::runtime_exc_t("Hash info not initialized.");
    return handle_;
}

void CHash::Create(const CProviderPtr& provider, IHashInfoPtr info) {
    Reset();
    info_ = std::move(info);
    if (!provider) throw exc::runtime_exc_t("Cryptographic Service Provider is not initialized.");
    if (!info_) throw exc::runtime_exc_t("Hash info not initialized.");
    if (!CryptCreateHash(provider->Get(), info_->GetAlgId(), 0, 0, &handle_)) {
        handle_ = 0;
        throw exc::win_sys_exc_t("Failed to create hash. AlgID. '%1'", std::to_string(info_->GetAlgId()),
                                 GetLastError());
    }
}

void CHash::HashData(const BYTE* data, DWORD size) {
    if (!CryptHashData(Get(), data, size, 0))
        throw exc::win_sys_exc_t("Failed to hash data. Data size '%1'", std::to_string(size), GetLastError());
}

void CHash::GetValue(BYTE* value) {
    const HCRYPTHASH handle = Get();
    DWORD size = 0;
    if (!CryptGetHashParam(handle, HP_HASHVAL, nullptr, &size, 0))
        throw exc::win_sys_exc_t("Failed to get hash value size.", GetLastError());
    // The caller's buffer holds the descriptor's size and no more.
    if (size > info_->GetHashSize())
        throw exc::runtime_exc_t("Unexpected hash value size '%1' (expected: '%2').", size, info_->GetHashSize());
    if (!CryptGetHashParam(handle, HP_HASHVAL, value, &size, 0))
        throw exc::win_sys_exc_t("Failed to get hash value. Value size '%1'", std::to_string(size), GetLastError());
}

namespace {

// Hashes data of any size in pieces a DWORD can count.
void HashAll(CHash& hash, const void* data, std::size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    do {
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        hash.HashData(p, piece);
        p += piece;
        size -= piece;
    } while (size > 0);
}

byte_vector_ptr Digest(const IHashInfoPtr& info, const void* data, std::size_t size, const void* salt,
                       std::size_t saltSize) {
    CHash hash;
    hash.Create(CProvider::Create(), info);
    HashAll(hash, data, size);
    if (saltSize != 0) HashAll(hash, salt, saltSize);
    auto value = boost::make_shared<std::vector<std::uint8_t>>(info->GetHashSize());
    hash.GetValue(value->data());
    return value;
}

}  // namespace

byte_vector_ptr CalcSha256(const void* data, std::size_t size, const void* salt, std::size_t saltSize) {
    try {
        return Digest(boost::make_shared<CSha256HashInfo>(), data, size, salt, saltSize);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to calculate SHA256 digest", e);
    }
}

byte_vector_ptr CalcMd5(const void* data, std::size_t size) {
    try {
        return Digest(boost::make_shared<CMd5HashInfo>(), data, size, nullptr, 0);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to calculate MD5 digest", e);
    }
}

}  // namespace crypto::win
