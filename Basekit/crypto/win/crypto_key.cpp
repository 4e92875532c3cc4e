#include "Basekit/crypto/win/crypto_key.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"

namespace crypto::win {

CPlainTextBlobAdapter::CPlainTextBlobAdapter() : buffer_(boost::make_shared<sec_array_t>(sizeof(SPlainKeyBlob))) {}

CPlainTextBlobAdapter::CPlainTextBlobAdapter(ALG_ID algId, const sec_array_t& key) {
    if (key.size() > kMaxKeyBytes) throw exc::runtime_exc_t("Invalid key blob size: [%1]", key.size());
    buffer_ = boost::make_shared<sec_array_t>(sizeof(SPlainKeyBlob));
    SPlainKeyBlob& blob = Blob();
    blob.header = BLOBHEADER{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, algId};
    blob.keySize = static_cast<DWORD>(key.size());
    if (!key.empty()) std::memcpy(blob.key, key.data(), key.size());
}

CPlainTextBlobAdapter::SPlainKeyBlob& CPlainTextBlobAdapter::Blob() const {
    if (!buffer_ || buffer_->size() < sizeof(SPlainKeyBlob))
        throw exc::runtime_exc_t("Internal key blob is not initialized.");
    return *reinterpret_cast<SPlainKeyBlob*>(buffer_->data());
}

DWORD CPlainTextBlobAdapter::GetBlobType() const {
    Blob();
    return PLAINTEXTKEYBLOB;
}

DWORD CPlainTextBlobAdapter::GetBlobSize() const {
    const DWORD n = Blob().keySize;
    return n != 0 ? n + offsetof(SPlainKeyBlob, key) : static_cast<DWORD>(sizeof(SPlainKeyBlob));
}

BYTE* CPlainTextBlobAdapter::GetBlobData() { return reinterpret_cast<BYTE*>(&Blob()); }

sec_array_ptr CPlainTextBlobAdapter::GetKey() const {
    const SPlainKeyBlob& blob = Blob();
    // An exported size larger than the room is not believed.
    const std::size_t n = blob.keySize < kMaxKeyBytes ? blob.keySize : kMaxKeyBytes;
    auto key = MakeSecArray(n);
    if (n) std::memcpy(key->data(), blob.key, n);
    return key;
}

CCryptoKey::CCryptoKey(CProviderPtr provider, HCRYPTKEY handle) : handle_(handle), provider_(std::move(provider)) {}

CCryptoKey::~CCryptoKey() { Reset(); }

void CCryptoKey::Reset() {
    if (handle_) CryptDestroyKey(handle_);
    handle_ = 0;
}

HCRYPTPROV CCryptoKey::Provider() const {
    if (!provider_) throw exc::runtime_exc_t("Cryptographic Service Provider is not initialized.");
    return provider_->Get();
}

HCRYPTKEY CCryptoKey::Get() const {
    if (!handle_) throw exc::runtime_exc_t("Cryptographic key is not initialized.");
    return handle_;
}

void CCryptoKey::Generate(ALG_ID algId, DWORD flags) {
    const HCRYPTPROV prov = Provider();
    Reset();
    if (!CryptGenKey(prov, algId, flags, &handle_)) {
        handle_ = 0;
        throw exc::win_sys_exc_t("Failed to generate random crypto key.", GetLastError());
    }
}

void CCryptoKey::Import(IKeyBlobAdapter& adapter) {
    const HCRYPTPROV prov = Provider();
    Reset();
    if (!CryptImportKey(prov, adapter.GetBlobData(), adapter.GetBlobSize(), 0, CRYPT_EXPORTABLE, &handle_)) {
        handle_ = 0;
        throw exc::win_sys_exc_t("Failed to import crypto key.", GetLastError());
    }
}

void CCryptoKey::Export(IKeyBlobAdapter& adapter) const {
    DWORD size = adapter.GetBlobSize();
    if (!CryptExportKey(Get(), 0, adapter.GetBlobType(), 0, adapter.GetBlobData(), &size))
        throw exc::win_sys_exc_t("Failed to export crypto key.", GetLastError());
}

CCryptoKeyPtr CCryptoKey::Duplicate() const {
    HCRYPTKEY copy = 0;
    if (!CryptDuplicateKey(Get(), nullptr, 0, &copy))
        throw exc::win_sys_exc_t("Failed to duplicate key handle.", GetLastError());
    return boost::make_shared<CCryptoKey>(provider_, copy);
}

DWORD CCryptoKey::GetParamSize(DWORD param) const {
    DWORD size = 0;
    if (!CryptGetKeyParam(Get(), param, nullptr, &size, 0))
        throw exc::win_sys_exc_t("Failed to get crypto key param size. Param '%1'.", std::to_string(param),
                                 GetLastError());
    return size;
}

void CCryptoKey::SetParam(DWORD param, const BYTE* data) {
    if (!CryptSetKeyParam(Get(), param, data, 0))
        throw exc::win_sys_exc_t("Failed to set crypto key param. Param '%1'.", std::to_string(param), GetLastError());
}

}  // namespace crypto::win
