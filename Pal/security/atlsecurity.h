#pragma once
// The SID class of the platform's wrapper library: a copy of a SID whose
// account and domain names are looked up on the local system when asked for.
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/security/securitybaseapi.h"

namespace ATL {

class CSid {
public:
    CSid() = default;
    // Copies the SID (an invalid one leaves the object invalid).
    explicit CSid(const void* sid);

    bool IsValid() const;
    const void* GetPSID() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    UINT GetLength() const { return static_cast<UINT>(bytes_.size()); }
    // The names the local system has for the SID; empty when none is mapped
    // or the look-up fails.
    std::u16string AccountName() const;
    std::u16string Domain() const;
    SID_NAME_USE SidNameUse() const;

private:
    void Lookup() const;

    std::vector<BYTE> bytes_;
    mutable bool looked_ = false;
    mutable std::u16string account_;
    mutable std::u16string domain_;
    mutable SID_NAME_USE use_ = SidTypeInvalid;
};

}  // namespace ATL
