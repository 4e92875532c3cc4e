/*
 * Empties the store on destruction: shared entries first, then the key sets.
 */
#include "Basekit/crypto/keystore/runtime_key_store.h"

namespace crypto {

CRuntimeKeyStore::~CRuntimeKeyStore() {
    for (auto& entry : shared_) {
        entry.value.reset();
        entry.set = false;
    }
    keySets_.clear();
}

}  // namespace crypto
