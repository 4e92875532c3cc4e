#pragma once
// The objects behind CryptoAPI and CNG handles, in one table of their own:
// these handles are not kernel handles, and CloseHandle knows nothing of them.
#include <memory>
#include <optional>
#include <string>

#include "Pal/base/faults.h"
#include "Pal/base/wintypes.h"
#include "Pal/crypto/crypt_faults.h"

namespace pal::crypto {

class CryptObject {
public:
    virtual ~CryptObject() = default;
};

// A new handle value, never 0.
ULONG_PTR InsertObject(std::shared_ptr<CryptObject> object);
std::shared_ptr<CryptObject> FindObject(ULONG_PTR handle);
std::shared_ptr<CryptObject> RemoveObject(ULONG_PTR handle);

template <class T>
std::shared_ptr<T> FindObjectAs(ULONG_PTR handle) {
    return std::dynamic_pointer_cast<T>(FindObject(handle));
}

// Removes the object when it is a T; null, and the table unchanged, otherwise.
template <class T>
std::shared_ptr<T> RemoveObjectAs(ULONG_PTR handle) {
    if (!FindObjectAs<T>(handle)) return nullptr;
    return std::dynamic_pointer_cast<T>(RemoveObject(handle));
}

// A number as decimal text, the subject of the parameter calls' failures.
inline std::u16string Decimal(DWORD value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// The injected failure of a call, if any.
std::optional<DWORD> TakeFault(CryptCall call, const std::u16string& subject = {});

}  // namespace pal::crypto
