/*
 * Keeps its own copy of a SID and resolves account name, domain and use on the first request. The
 * getters all go through Lookup, which marks itself done before it starts, so a failure is cached
 * too and not retried.
 */
#include "Pal/security/atlsecurity.h"

#include "Pal/security/secdb.h"

namespace ATL {

CSid::CSid(const void* sid) {
    const std::size_t n = pal::security::SidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (n) bytes_.assign(static_cast<const BYTE*>(sid), static_cast<const BYTE*>(sid) + n);
}

bool CSid::IsValid() const { return !bytes_.empty() && IsValidSid(const_cast<BYTE*>(bytes_.data())); }

void CSid::Lookup() const {
    if (looked_) return;
    looked_ = true;
    if (!IsValid()) return;
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    PSID sid = const_cast<BYTE*>(bytes_.data());
    // Called with null buffers just to learn the sizes, so its result is ignored and the sizes are
    // tested instead.
    LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
    if (nameSize == 0 || domainSize == 0) return;
    std::u16string name(nameSize, u'\0'), domain(domainSize, u'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) return;
    // Going through c_str() drops the terminator that the buffer size included.
    account_ = name.c_str();
    domain_ = domain.c_str();
    use_ = use;
}

std::u16string CSid::AccountName() const {
    Lookup();
    return account_;
}

std::u16string CSid::Domain() const {
    Lookup();
    return domain_;
}

SID_NAME_USE CSid::SidNameUse() const {
    Lookup();
    return use_;
}

}  // namespace ATL
