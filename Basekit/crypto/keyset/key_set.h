#pragma once
// Key sets: a 16-byte identifier, an algorithm, a role, a description, keys,
// repair records and a creation time. The only key this system puts into a
// set is an AES key with its IV, stored as one blob of type enAESIVKey:
//
//   offset 0   18 zero bytes
//   offset 18  key length K, uint32 little-endian
//   offset 22  IV length V, uint32 little-endian
//   offset 26  K key bytes, then V IV bytes   (74 bytes for AES-256)
//
// Key material lives in secure arrays, which are wiped before they are freed.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "Basekit/crypto/sec_allocator.h"
#include "Basekit/runtime/array.h"

namespace crypto {

using sec_array_t = cnt::array_t<std::uint8_t, sec_allocator_t<std::uint8_t>>;
using sec_array_ptr = boost::shared_ptr<sec_array_t>;

// A new shared secure array of n zero bytes.
sec_array_ptr MakeSecArray(std::size_t n);

class CKeySetId {
public:
    static constexpr std::size_t kSize = 16;

    // Fails with exc::runtime_exc_t "Cannot initialize keyset id by blob:
    // unexpected length of the blob '%1' ( expected: '%2')." unless the blob
    // holds exactly 16 bytes.
    explicit CKeySetId(const std::vector<std::uint8_t>& blob);

    const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
    // 32 lower-case hexadecimal digits, first byte first.
    std::string ToString() const;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};
using CKeySetIdPtr = boost::shared_ptr<CKeySetId>;

enum EKeyType : std::int32_t {
    enPrivateKey = 0,
    enPublicKey = 1,
    enAESIVKey = 2,
    enUnknownKey = 101,
};

// The type's name, or its decimal value for any other.
std::string KeyTypeToString(std::int32_t type);

// An AES key and its initialisation vector.
class CAesKeyIVBlob {
public:
    CAesKeyIVBlob(sec_array_ptr key, sec_array_ptr iv) : key_(std::move(key)), iv_(std::move(iv)) {}
    const sec_array_ptr& GetKey() const { return key_; }
    const sec_array_ptr& GetIV() const { return iv_; }

private:
    sec_array_ptr key_;
    sec_array_ptr iv_;
};
using CAesKeyIVBlobPtr = boost::shared_ptr<CAesKeyIVBlob>;

class CKey {
public:
    // Copies the bytes into a new secure array.
    CKey(std::int32_t type, const std::vector<std::uint8_t>& bytes);
    CKey(std::int32_t type, const sec_array_t& bytes);
    ~CKey();
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;

    std::int32_t GetType() const { return type_; }
    const sec_array_ptr& GetBlob() const { return blob_; }

    // The key and IV of an enAESIVKey blob. Fails with "Unexpected key type:
    // '%1'." for another type and "Failed to deserialize AES key/IV blob,
    // specified data size: '%1'." for a blob too short for its lengths, both
    // under the trace entry "Failed to cast key blob to AES key.".
    CAesKeyIVBlobPtr ToAesKeyIVBlob() const;

    // Overwrites the blob with zeros, empties it and makes the key enUnknownKey.
    // The destructor does this.
    void Destroy();

private:
    std::int32_t type_;
    sec_array_ptr blob_;
};
using CKeyPtr = boost::shared_ptr<CKey>;

// A repair record starts with the id of a master key; this system makes none.
struct SKeySetRepairRecord {
    CKeySetIdPtr masterKeyId;
};
using CKeySetRepairRecordPtr = boost::shared_ptr<SKeySetRepairRecord>;

// "session", "storage" ... for the known roles, else "unknown ('<role>')".
std::string KeySetRoleToString(std::int32_t role);

class CKeySet {
public:
    CKeySet(CKeySetIdPtr id, std::int32_t algorithm, std::string description, std::int32_t role,
            std::vector<CKeyPtr> keys, std::vector<CKeySetRepairRecordPtr> repairRecords, FILETIME created);

    std::int32_t GetAlgorithm() const;
    CKeySetIdPtr GetId() const;
    // The first key of the type, in the order of the keys, or null.
    CKeyPtr FindKey(std::int32_t type) const;

    // "ID: <id> (<role>)", and unless the process log masks secrets
    // ", keys: N, repair records: M" with " (master keys: <id> ...)" when there
    // are repair records. Whether the log masks is asked once per process.
    std::string ToString() const;

private:
    mutable boost::recursive_mutex lock_;
    std::int32_t algorithm_;
    CKeySetIdPtr id_;
    std::string description_;
    std::vector<CKeyPtr> keys_;
    std::vector<CKeySetRepairRecordPtr> repairRecords_;
    std::int32_t role_;
    FILETIME created_;
};
using CKeySetPtr = boost::shared_ptr<CKeySet>;

}  // namespace crypto
