/*
 * Encrypts and decrypts with AES-256 through CryptoAPI and builds key sets from random or
 * password-derived keys. The constructor takes key and IV from a key set and loads them into a
 * master key handle. Encryption and decryption run on duplicates of that handle, because CryptoAPI
 * keeps the CBC chaining state inside the key. Whole-buffer calls use one duplicate per message,
 * while a stream keeps its own from the start call to the final one. Both paths end in the same
 * two chunk helpers.
 */
#include "Basekit/crypto/win/win_cipher_context.h"

#include <cstring>
#include <exception>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/cng.h"
#include "Basekit/crypto/win/crypto_api_exc.h"
#include "Basekit/crypto/win/hash.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/runtime/exceptions.h"

namespace crypto::win {

// Part of how key-set ids are computed: changing one byte gives the same key a different id, so
// ids stored earlier would stop matching recomputed ones.
const std::array<std::uint8_t, 64> kKeySetIdSalt = {
    0x6b, 0x3e, 0x91, 0x0c, 0xd4, 0x27, 0x58, 0xa3, 0x1f, 0xe0, 0x74, 0xb9, 0x42, 0x8d, 0x05, 0xc6,
    0x9a, 0x13, 0x6e, 0xf7, 0x30, 0xbb, 0x84, 0x59, 0xcd, 0x02, 0x47, 0xe8, 0x71, 0x1a, 0x96, 0x3f,
    0xa5, 0x60, 0xdb, 0x28, 0x8f, 0x14, 0xc3, 0x7e, 0x09, 0xf2, 0x55, 0xbe, 0x63, 0xa0, 0x3b, 0xd6,
    0x12, 0x87, 0x4c, 0xe9, 0x76, 0x2d, 0xb0, 0x5b, 0xce, 0x01, 0x98, 0x45, 0xfa, 0x2f, 0x6c, 0x83,
};

namespace {

// Also the split point of password-derived material: bytes 0 to 31 are the key and bytes 32 to 47
// the IV.
constexpr std::uint32_t kAesKeyBytes = 32;
constexpr std::uint32_t kAesIvBytes = 16;

// Guards signed lengths before they are cast to unsigned types, where -1 would become a huge
// count. Zero passes.
void RequireLength(std::int32_t n) {
    if (n < 0) throw exc::runtime_exc_t("Invalid buffer size: [%1]", n);
}

}  // namespace

// The provider has to exist before SetKey, which creates the key on it. If a step throws, the
// destructor does not run, but the members set so far are shared pointers and release themselves.
CWinCipherContext::CWinCipherContext(const CKeySetPtr& keySet) {
    try {
        if (!keySet) throw CCryptoApiExc("KeySet is not initialized.", GetLastError());
        CKeyPtr key = keySet->FindKey(enAESIVKey);
        if (!key) throw CCryptoApiExc("KeySet does not contain AESIVKey entry.", GetLastError());
        CAesKeyIVBlobPtr blob = key->ToAesKeyIVBlob();
        if (!blob || !blob->GetKey() || !blob->GetIV())
            throw CCryptoApiExc("KeySet does not contain AESIVKey blob.", GetLastError());
        algInfo_ = boost::make_shared<CAlgInfo>(keySet->GetAlgorithm());
        // SetKey imports the bytes as CALG_AES_256 whatever the id says, so any other algorithm
        // has to be stopped here.
        if (algInfo_->GetId() != CAlgInfo::kAes256)
            throw CCryptoApiExc("Failed to create Cipher context, unknown algorithm '%1'.",
                                std::to_string(algInfo_->GetId()), GetLastError());
        try {
            provider_ = CProvider::Create();
        } catch (const std::exception& e) {
            exc::rethrow_with_message("Cipher context: failed to create Cryptographic Service Provider.", e);
        }
        SetKey(*blob->GetKey(), *blob->GetIV());
    } catch (const std::exception& e) {
        // A null key set is one of the failures that arrive here, so it needs its own text instead
        // of a ToString call.
        exc::rethrow_with_trace("Failed to initialize cipher context (Win). Keyset: '%1'.",
                                keySet ? keySet->ToString() : std::string("null"), e);
    }
}

// Keys go before the provider, since CryptoAPI key handles are no longer valid once their context
// is released. The declaration order of the members gives the same sequence; keep the two in step.
CWinCipherContext::~CWinCipherContext() {
    decryptKey_.reset();
    encryptKey_.reset();
    key_.reset();
    provider_.reset();
    algInfo_.reset();
}

// Throws instead of returning null, so callers can use the result at once. Take a duplicate for
// encrypting or decrypting: running data through this handle would advance its chaining state and
// later messages would no longer start from the IV.
const CCryptoKeyPtr& CWinCipherContext::Key() const {
    if (!key_) throw CCryptoApiExc("Crypto key is not initialized.", GetLastError());
    return key_;
}

const CProviderPtr& CWinCipherContext::Provider() const {
    if (!provider_) throw CCryptoApiExc("Cryptographic Service Provider is not initialized.", GetLastError());
    return provider_;
}

CAlgInfoPtr CWinCipherContext::GetAlgInfo() const {
    if (!algInfo_) throw CCryptoApiExc("Internal Info is not initialized.", GetLastError());
    return algInfo_;
}

// CryptoAPI takes each of these values as a pointer to a DWORD, hence the casts. They are set once
// on the master key, and duplicates made afterwards carry them along.
void CWinCipherContext::SetModeAndPadding(CCryptoKey& key) {
    const DWORD mode = CRYPT_MODE_CBC;
    key.SetParam(KP_MODE, reinterpret_cast<const BYTE*>(&mode));
    const DWORD padding = PKCS5_PADDING;
    key.SetParam(KP_PADDING, reinterpret_cast<const BYTE*>(&padding));
}

// Replaces the master key. A stream that has already started holds its own duplicate and goes on
// under the old key until its final call.
void CWinCipherContext::SetKey(const sec_array_t& key, const sec_array_t& iv) {
    key_ = boost::make_shared<CCryptoKey>(Provider());
    CPlainTextBlobAdapter adapter(CALG_AES_256, key);
    key_->Import(adapter);
    // CryptoAPI reads a whole block of IV.
    if (iv.size() < kAesIvBytes) throw exc::runtime_exc_t("Invalid IV size: [%1]", iv.size());
    // KP_IV is passed without a length, which is why the size is checked first. An IV longer than
    // 16 bytes is accepted and its first 16 bytes are used.
    key_->SetParam(KP_IV, iv.data());
    SetModeAndPadding(*key_);
}

// Padding adds 1 to 16 bytes, so a whole number of blocks still grows by one: 16 gives 32, 17
// gives 32 and 100 gives 112. The sum is done in 64 bits so that rounding up cannot overflow
// before the range check.
std::int32_t CWinCipherContext::GetOutputSize(std::int32_t n) const {
    RequireLength(n);
    const std::int64_t size = (static_cast<std::int64_t>(n) / kBlockSize + 1) * kBlockSize;
    // The largest length that passes is 2147483631, which needs 2147483632 bytes; one byte more
    // would round up to 2147483648.
    if (size > INT32_MAX) throw exc::runtime_exc_t("Invalid buffer size: [%1]", n);
    return static_cast<std::int32_t>(size);
}

// The same rounding as GetOutputSize in unsigned form: 32 gives 32 + 16 - 0 = 48, and 33 gives 33
// + 16 - 1 = 48.
std::uint64_t CWinCipherContext::GetStreamOutputSize(std::uint64_t n) const {
    return n + kBlockSize - (n % kBlockSize);
}

// CryptEncrypt works in place, so the input is first copied to the output. The whole room is
// zeroed before that copy, so the output must really have that many bytes and must not overlap the
// input.
std::int32_t CWinCipherContext::EncryptChunk(const CCryptoKeyPtr& key, bool final, const std::uint8_t* in,
                                             std::int32_t n, std::uint8_t* out, std::uint64_t room) {
    RequireLength(n);
    std::memset(out, 0, static_cast<std::size_t>(room));
    if (n) std::memmove(out, in, static_cast<std::size_t>(n));
    DWORD length = static_cast<DWORD>(n);
    // On entry the length is the plaintext size, on return the ciphertext size; room tells
    // CryptoAPI how far it may write. With final set, padding is added and any length will do.
    // Without it, the length must be a multiple of 16, and the key handle remembers the last block
    // for the next call.
    if (!CryptEncrypt(key->Get(), 0, final ? TRUE : FALSE, 0, out, &length, static_cast<DWORD>(room)))
        throw CCryptoApiExc("Failed to call CryptEncrypt", GetLastError());
    return static_cast<std::int32_t>(length);
}

// Needs no room argument, because decrypted data is not longer than its input. With final set, the
// padding is checked and removed, so 80 bytes of ciphertext can come back as 69.
std::int32_t CWinCipherContext::DecryptChunk(const CCryptoKeyPtr& key, bool final, const std::uint8_t* in,
                                             std::int32_t n, std::uint8_t* out) {
    RequireLength(n);
    if (n) std::memmove(out, in, static_cast<std::size_t>(n));
    DWORD length = static_cast<DWORD>(n);
    if (!CryptDecrypt(key->Get(), 0, final ? TRUE : FALSE, 0, out, &length))
        throw CCryptoApiExc("Failed to call CryptDecrypt", GetLastError());
    return static_cast<std::int32_t>(length);
}

// The output needs GetOutputSize(n) bytes. Empty input is valid and yields one block of padding.
std::int32_t CWinCipherContext::Encrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    try {
        const std::int32_t room = GetOutputSize(n);
        // A copy of the key, so that every message starts from the key set's IV.
        return EncryptChunk(Key()->Duplicate(), true, in, n, out, static_cast<std::uint64_t>(room));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to encrypt buffer using AES algorithm, buffer size '%1'.", std::to_string(n),
                                e);
    }
}

std::int32_t CWinCipherContext::Decrypt(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    try {
        // Clears more than the plaintext can fill: for 112 bytes of ciphertext it zeroes 128. The
        // caller's buffer must therefore have GetOutputSize(n) bytes here too, not just n.
        std::memset(out, 0, static_cast<std::size_t>(GetOutputSize(n)));
        return DecryptChunk(Key()->Duplicate(), true, in, n, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to decrypt raw data using AES algorithm, buffer size '%1'.", std::to_string(n),
                                e);
    }
}

namespace {

// The input's size as the raw forms take it.
template <class Bytes>
std::int32_t InputSize(const Bytes& data) {
    if (!data) throw exc::runtime_exc_t("Incorrect parameter <data: {null}>");
    // Keeps the cast below lossless and leaves a block for the padding. The limit, 2147483647 - 16
    // = 2147483631, is the largest length GetOutputSize accepts.
    if (data->size() > static_cast<std::size_t>(INT32_MAX) - CWinCipherContext::kBlockSize)
        throw exc::runtime_exc_t("Invalid buffer size: [%1]", data->size());
    return static_cast<std::int32_t>(data->size());
}

// The shared forms: an output of the room the raw form needs, cut to what it gives back.
template <class Array, class Raw>
boost::shared_ptr<Array> WholeBuffer(const CWinCipherContext& context, const boost::shared_ptr<Array>& data,
                                     const char* failure, const Raw& raw) {
    // Encrypting 100 bytes allocates 112 and keeps 112. Decrypting those 112 allocates 128 and
    // shrinks to the 100 that the raw form reports.
    try {
        const std::int32_t n = InputSize(data);
        auto out = boost::make_shared<Array>(static_cast<std::size_t>(context.GetOutputSize(n)));
        out->resize(static_cast<std::size_t>(raw(data->data(), n, out->data())));
        return out;
    } catch (const std::exception& e) {
        // Null data is one of the failures caught here, so its size is given as 0.
        exc::rethrow_with_trace(failure, std::to_string(data ? data->size() : 0), e);
    }
}

constexpr const char* kEncryptFailure = "Failed to encrypt buffer using AES algorithm, buffer size '%1'.";
constexpr const char* kDecryptFailure = "Failed to decrypt buffer using AES algorithm, buffer size '%1'.";

}  // namespace

byte_vector_ptr CWinCipherContext::Encrypt(const byte_vector_ptr& data) {
    // The lambda settles which overload is meant: its three arguments select the raw form, which a
    // plain member pointer to the overloaded name would leave open.
    return WholeBuffer(*this, data, kEncryptFailure, [this](const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
        return Encrypt(in, n, out);
    });
}

sec_array_ptr CWinCipherContext::Encrypt(const sec_array_ptr& data) {
    return WholeBuffer(*this, data, kEncryptFailure, [this](const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
        return Encrypt(in, n, out);
    });
}

byte_vector_ptr CWinCipherContext::Decrypt(const byte_vector_ptr& data) {
    return WholeBuffer(*this, data, kDecryptFailure, [this](const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
        return Decrypt(in, n, out);
    });
}

sec_array_ptr CWinCipherContext::Decrypt(const sec_array_ptr& data) {
    return WholeBuffer(*this, data, kDecryptFailure, [this](const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
        return Decrypt(in, n, out);
    });
}

// The duplicate begins at the key set's IV. Calling this during a running stream drops that
// stream's key and begins a new one.
void CWinCipherContext::StartEncryption() {
    try {
        encryptKey_ = Key()->Duplicate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to start stream encryption using AES algorithm.", e);
    }
}

// n must be a multiple of 16, since no padding is added before the final call. The output needs
// GetStreamOutputSize(n) bytes, so 48 for a chunk of 32, although 32 are returned. A failure here
// leaves the stream key in place.
std::int32_t CWinCipherContext::EncryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    try {
        if (!encryptKey_) throw CCryptoApiExc("Encrypt stream key is not initialized.", GetLastError());
        // Has to come before the cast in the next call, where a negative length would turn into an
        // enormous room.
        RequireLength(n);
        return EncryptChunk(encryptKey_, false, in, n, out, GetStreamOutputSize(static_cast<std::uint64_t>(n)));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to encrypt stream buffer using AES algorithm, buffer size '%1'.",
                                std::to_string(n), e);
    }
}

std::int32_t CWinCipherContext::EncryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    CCryptoKeyPtr key = std::move(encryptKey_);  // the stream ends here, also when the call fails
    try {
        if (!key) throw CCryptoApiExc("Encrypt stream key is not initialized.", GetLastError());
        RequireLength(n);
        // The last chunk may have any length: 5 bytes become one block of 16, and 0 bytes become a
        // block of padding alone.
        return EncryptChunk(key, true, in, n, out, GetStreamOutputSize(static_cast<std::uint64_t>(n)));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to finalize stream encryption using AES algorithm, buffer size '%1'.",
                                std::to_string(n), e);
    }
}

// Uses a handle separate from the encrypting one, so a stream in one direction does not disturb
// the chaining of the other.
void CWinCipherContext::StartDecryption() {
    try {
        decryptKey_ = Key()->Duplicate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize stream decryption using AES algorithm.", e);
    }
}

// Takes whole blocks and needs n bytes of output, unlike Decrypt, which clears one block more.
std::int32_t CWinCipherContext::DecryptUpdate(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    try {
        if (!decryptKey_) throw CCryptoApiExc("Decrypt stream key is not initialized.", GetLastError());
        // DecryptChunk checks the length again, but the memset comes first and would run far past
        // the buffer on a negative one.
        RequireLength(n);
        std::memset(out, 0, static_cast<std::size_t>(n));
        return DecryptChunk(decryptKey_, false, in, n, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to continue stream decryption using AES algorithm, buffer size '%1'.",
                                std::to_string(n), e);
    }
}

std::int32_t CWinCipherContext::DecryptFinal(const std::uint8_t* in, std::int32_t n, std::uint8_t* out) {
    // Moving the handle out ends the stream on success and on failure alike, so another update
    // needs StartDecryption first.
    CCryptoKeyPtr key = std::move(decryptKey_);
    try {
        if (!key) throw CCryptoApiExc("Decrypt stream key is not initialized.", GetLastError());
        RequireLength(n);
        std::memset(out, 0, static_cast<std::size_t>(n));
        return DecryptChunk(key, true, in, n, out);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to finalize stream decryption using AES algorithm.", e);
    }
}

// Lays the blob out as 18 zero bytes, the two lengths as 32-bit integers, then key and IV. With 32
// and 16 bytes that makes 18 + 8 + 48 = 74.
CKeySetPtr CWinCipherContext::MakeKeySet(const sec_array_t& key, const sec_array_t& iv, const std::string& description,
                                         std::int32_t role) const {
    io::sec_mem_stream_t stream;
    const std::uint8_t zeros[18] = {};
    stream.write_exact(zeros, sizeof(zeros));
    stream.write_uint32(static_cast<std::uint32_t>(key.size()));
    stream.write_uint32(static_cast<std::uint32_t>(iv.size()));
    if (!key.empty()) stream.write_exact(key.data(), key.size());
    if (!iv.empty()) stream.write_exact(iv.data(), iv.size());
    auto aesKey = boost::make_shared<CKey>(enAESIVKey, *stream.get_buffer());

    // The id depends on the key bytes alone: key sets that share a key but differ in IV,
    // description or role get the same id.
    CKeySetIdPtr id;
    try {
        auto sha = CalcSha256(key.data(), key.size(), kKeySetIdSalt.data(), kKeySetIdSalt.size());
        if (!sha || sha->empty()) throw exc::runtime_exc_t("Failed to calculate SHA256 digest.");
        auto md5 = CalcMd5(sha->data(), sha->size());
        if (!md5 || md5->empty()) throw exc::runtime_exc_t("Failed to calculate MD5 digest.");
        id = boost::make_shared<CKeySetId>(*md5);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to calculate Id of key.", e);
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The algorithm id is copied from this context, so the constructor accepts the new key set.
    return boost::make_shared<CKeySet>(id, GetAlgInfo()->GetId(), description, role, std::vector<CKeyPtr>{aesKey},
                                       std::vector<CKeySetRepairRecordPtr>{}, now);
}

// Besides returning the key set, this makes its key the context's own, so later calls encrypt
// under the new key.
CKeySetPtr CWinCipherContext::GenerateRandomKey(const std::string& description, std::int32_t role) {
    try {
        key_ = boost::make_shared<CCryptoKey>(Provider());
        // The key bytes are read back with Export further down, which CryptoAPI refuses for a key
        // created without CRYPT_EXPORTABLE.
        key_->Generate(CALG_AES_256, CRYPT_EXPORTABLE);
        const DWORD ivSize = key_->GetParamSize(KP_IV);
        auto iv = MakeSecArray(ivSize);
        if (!CryptGenRandom(Provider()->Get(), ivSize, iv->data()))
            throw CCryptoApiExc("Can't generate random initialize vector.", GetLastError());
        // The handle must get the same IV that goes into the key set; otherwise a context opened
        // from that set would get the first block of each message wrong.
        key_->SetParam(KP_IV, iv->data());
        SetModeAndPadding(*key_);
        CPlainTextBlobAdapter adapter;
        key_->Export(adapter);
        return MakeKeySet(*adapter.GetKey(), *iv, description, role);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to generate random AES key.", e);
    }
}

// The salt goes both ways: a null or empty one is replaced by 64 random bytes, which the caller
// has to keep to derive the same key again. A filled one is used as it is.
CKeySetPtr CWinCipherContext::DeriveKeyFromPassword(const sec_array_ptr& password, const std::string& description,
                                                    sec_array_ptr& salt, std::uint8_t kind) {
    try {
        if (!salt || salt->empty()) {
            auto fresh = MakeSecArray(64);
            if (!CryptGenRandom(Provider()->Get(), static_cast<DWORD>(fresh->size()), fresh->data()))
                throw CCryptoApiExc("Can't generate random salt.", GetLastError());
            // Assigned before the derivation, so the caller holds the new salt even if a later
            // step throws.
            salt = fresh;
        }
        constexpr std::size_t kLength = kAesKeyBytes + kAesIvBytes;
        sec_array_ptr derived;
        // The kind fixes hash and iteration count together. Changing the count of an existing kind
        // would derive a different key from the same password and salt, so a new count needs a new
        // kind.
        switch (kind) {
            case 0: derived = DerivePbkdf2Sha1(password, salt, kLength); break;
            case 1: derived = DerivePbkdf2Sha256(password, salt, 310000, kLength); break;
            case 2: derived = DerivePbkdf2Sha256(password, salt, 600000, kLength); break;
            default: throw exc::runtime_exc_t("Unsupported password derived key type: [%1]", static_cast<int>(kind));
        }
        auto key = MakeSecArray(kAesKeyBytes);
        auto iv = MakeSecArray(kAesIvBytes);
        std::memcpy(key->data(), derived->data(), kAesKeyBytes);
        std::memcpy(iv->data(), derived->data() + kAesKeyBytes, kAesIvBytes);
        SetKey(*key, *iv);
        return MakeKeySet(*key, *iv, description, 5);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to generate user AES key.", e);
    }
}

}  // namespace crypto::win
