#pragma once
// The process's store of key sets for traffic encryption, a member of the
// common-library context. Created empty and released with the context.
#include <array>
#include <cstdint>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace crypto {

class CRuntimeKeyStore {
public:
    // An empty key-set map and no shared entries.
    CRuntimeKeyStore() = default;
    // Releases the shared entries and frees the map.
    ~CRuntimeKeyStore();
    CRuntimeKeyStore(const CRuntimeKeyStore&) = delete;
    CRuntimeKeyStore& operator=(const CRuntimeKeyStore&) = delete;

private:
    struct shared_entry_t {
        bool set = false;
        boost::shared_ptr<void> value;
    };

    boost::recursive_mutex lock_;
    std::map<std::array<std::uint8_t, 16>, boost::shared_ptr<void>> keySets_;  // by key-set id
    shared_entry_t shared_[3];
};

}  // namespace crypto
