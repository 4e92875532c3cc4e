/*
 * Stores key sets and the key bytes in them, and unpacks the one blob layout used for AES. A
 * caller asks a set for a key by type, then has that key split its blob into separate arrays for
 * the key and the IV. The reading methods of a set take its mutex, while a key has no lock of its
 * own, so one thread must not destroy a key that another still reads. Key bytes are passed on as
 * shared pointers to secure arrays, and wiping a key therefore also empties the array seen by
 * other holders.
 */
#include "Basekit/crypto/keyset/key_set.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/logging/log.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/hexdump.h"
#include "Basekit/runtime/rethrow.h"

namespace crypto {
namespace {

// 18 leading bytes and two 4-byte lengths make 18 + 4 + 4 = 26, so these two constants change
// together.
constexpr std::size_t kAesBlobHeader = 26;
constexpr std::size_t kAesBlobZeros = 18;

// Works byte by byte, so neither the alignment of p nor the byte order of the machine matters: 20
// 00 00 00 gives 32. Each byte is widened before its shift to keep the arithmetic unsigned.
std::uint32_t LittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads n bytes of the stream into a new secure array. A length larger than
// what the stream still holds fails before anything is allocated for it.
sec_array_ptr ReadSecure(io::sec_mem_stream_t& stream, std::uint64_t n, std::uint64_t remaining) {
    if (n > remaining)
        throw exc::runtime_exc_t(
            "Failed to retrieve value from the binary stream: received less bytes (%1) than expected (%2).", remaining,
            n);
    auto bytes = MakeSecArray(static_cast<std::size_t>(n));
    // A length of 0 is valid and gives an empty array without touching the stream.
    if (n) stream.read_exact(bytes->data(), static_cast<std::size_t>(n));
    return bytes;
}

// Whether the process log masks secrets, asked once per process.
bool LogMasksSecrets() {
    // The initialiser runs on the first call, so the first set turned into text fixes the answer,
    // even if the log is opened later.
    static const bool masking = logging::log_t::instance()->is_masking_enabled();
    return masking;
}

}  // namespace

sec_array_ptr MakeSecArray(std::size_t n) { return boost::make_shared<sec_array_t>(n); }

CKeySetId::CKeySetId(const std::vector<std::uint8_t>& blob) {
    // The id has room for exactly 16 bytes, so this check must stay ahead of the copy, which would
    // overrun it with a longer blob.
    if (blob.size() != kSize)
        throw exc::runtime_exc_t(
            "Cannot initialize keyset id by blob: unexpected length of the blob '%1' ( expected: '%2').", blob.size(),
            kSize);
    std::copy(blob.begin(), blob.end(), bytes_.begin());
}

std::string CKeySetId::ToString() const {
    std::string text;
    text.reserve(kSize * 2);
    for (std::uint8_t b : bytes_) text += util::ByteToHex(b);
    return text;
}

std::string KeyTypeToString(std::int32_t type) {
    switch (type) {
        case enPrivateKey: return "enPrivateKey";
        case enPublicKey: return "enPublicKey";
        case enAESIVKey: return "enAESIVKey";
        case enUnknownKey: return "enUnknownKey";
        default: return std::to_string(type);
    }
}

CKey::CKey(std::int32_t type, const std::vector<std::uint8_t>& bytes) : type_(type), blob_(MakeSecArray(bytes.size())) {
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(blob_->data(), bytes.data(), bytes.size());
}

CKey::CKey(std::int32_t type, const sec_array_t& bytes) : type_(type), blob_(MakeSecArray(bytes.size())) {
    if (!bytes.empty()) std::memcpy(blob_->data(), bytes.data(), bytes.size());
}

CKey::~CKey() { Destroy(); }

void CKey::Destroy() {
    if (!blob_ || blob_->empty()) return;
    // The wipe comes before clear(), which sets the size to 0 and would leave nothing to
    // overwrite.
    SecureZero(blob_->data(), blob_->size());
    blob_->clear();
    type_ = enUnknownKey;
    blob_.reset();
}

// Cuts the blob by the lengths in its header. For a 74-byte blob with K = 32 and V = 16, 48 bytes
// remain after the header and 16 after the key, just enough for the IV. A wrong type gets only the
// outer trace entry, a blob that is too short gets both.
CAesKeyIVBlobPtr CKey::ToAesKeyIVBlob() const {
    try {
        if (type_ != enAESIVKey) throw exc::runtime_exc_t("Unexpected key type: '%1'.", KeyTypeToString(type_));
        const std::size_t size = blob_ ? blob_->size() : 0;
        try {
            io::sec_mem_stream_t stream(blob_ ? blob_ : MakeSecArray(0));
            std::uint8_t header[kAesBlobHeader];
            // Fails for fewer than 26 bytes, so the subtraction of the header size below cannot
            // wrap around.
            stream.read_exact(header, sizeof(header));
            const std::uint64_t keyLength = LittleEndian32(header + kAesBlobZeros);
            const std::uint64_t ivLength = LittleEndian32(header + kAesBlobZeros + 4);
            auto key = ReadSecure(stream, keyLength, size - kAesBlobHeader);
            // The key must be read first: that call has proved keyLength no larger than the rest,
            // which keeps this difference from wrapping.
            auto iv = ReadSecure(stream, ivLength, size - kAesBlobHeader - keyLength);
            return boost::make_shared<CAesKeyIVBlob>(std::move(key), std::move(iv));
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to deserialize AES key/IV blob, specified data size: '%1'.",
                                    std::to_string(size), e);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to cast key blob to AES key.", e);
    }
}

// Role 7 has no name, so it takes the default branch like any number outside the list.
std::string KeySetRoleToString(std::int32_t role) {
    switch (role) {
        case 1: return "session";
        case 2: return "storage";
        case 3: return "meta";
        case 4: return "enterprise";
        case 5: return "user";
        case 6: return "archive";
        case 8: return "policy";
        case 9: return "agent";
        case 10: return "nas session";
        case 11: return "nas backup";
        case 12: return "kms master";
        default: return util::Format("unknown ('%1')", role);
    }
}

CKeySet::CKeySet(CKeySetIdPtr id, std::int32_t algorithm, std::string description, std::int32_t role,
                 std::vector<CKeyPtr> keys, std::vector<CKeySetRepairRecordPtr> repairRecords, FILETIME created)
    : algorithm_(algorithm),
      id_(std::move(id)),
      description_(std::move(description)),
      keys_(std::move(keys)),
      repairRecords_(std::move(repairRecords)),
      role_(role),
      created_(created) {}

std::int32_t CKeySet::GetAlgorithm() const {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    return algorithm_;
}

CKeySetIdPtr CKeySet::GetId() const {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    return id_;
}

CKeyPtr CKeySet::FindKey(std::int32_t type) const {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    for (const auto& key : keys_) {
        // Null entries in the list are skipped. The returned pointer shares ownership, so the key
        // stays alive after the lock is released.
        if (key && key->GetType() == type) return key;
    }
    return {};
}

std::string CKeySet::ToString() const {
    boost::lock_guard<boost::recursive_mutex> g(lock_);
    std::string text = "ID: " + (id_ ? id_->ToString() : std::string()) + " (" + KeySetRoleToString(role_) + ")";
    if (LogMasksSecrets()) return text;
    text += ", keys: " + std::to_string(keys_.size()) + ", repair records: " + std::to_string(repairRecords_.size());
    if (!repairRecords_.empty()) {
        text += " (master keys:";
        for (const auto& record : repairRecords_)
            text += " " + (record && record->masterKeyId ? record->masterKeyId->ToString() : std::string());
        text += ")";
    }
    return text;
}

}  // namespace crypto
