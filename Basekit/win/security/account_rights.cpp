/*
 * Answers whether an account holds a given user right by asking the local security policy.
 * Creation turns the account name into a SID and then opens the policy, and each query needs both.
 * The object owns the policy handle and closes it when its last reference goes; a query reads the
 * rights afresh, so it sees later changes.
 */
#include "Basekit/win/security/account_rights.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace win {

boost::shared_ptr<CWinPolicyChecker> CWinPolicyChecker::Create(const std::u16string& accountName) {
    boost::shared_ptr<CWinPolicyChecker> checker(new CWinPolicyChecker(accountName));
    checker->ResolveAccountSid();
    LSA_OBJECT_ATTRIBUTES attributes{};
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &checker->policy_);
    if (status != STATUS_SUCCESS) {
        // Cleared so that the destructor, which runs while the exception leaves, does not close a
        // handle that was never opened.
        checker->policy_ = nullptr;
        throw exc::win_sys_exc_t("Failed to open policy object", LsaNtStatusToWinError(status));
    }
    return checker;
}

CWinPolicyChecker::~CWinPolicyChecker() {
    if (policy_) LsaClose(policy_);
}

void CWinPolicyChecker::ResolveAccountSid() {
    const std::string name = util::WideToUtf8NoThrow(account_);
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use{};
    // The first call passes no buffers and is meant to fail with ERROR_INSUFFICIENT_BUFFER while
    // filling in both sizes. Success here would leave no sizes to work with, so it counts as an
    // error.
    if (LookupAccountNameW(nullptr, account_.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use))
        throw exc::win_sys_exc_t("Failed to lookup account name '%1': unsuccessful attempt to get buffer sizes", name,
                                 GetLastError());
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER)
        throw exc::win_sys_exc_t("Failed to lookup account name '%1' Error=", name, error);
    std::vector<BYTE> sid(sidSize, 0);
    // The second call needs room for the domain name too, although only the SID is kept.
    std::u16string domain(domainSize, u'\0');
    if (!LookupAccountNameW(nullptr, account_.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        throw exc::win_sys_exc_t("Failed to lookup account name '%1'", name, GetLastError());
    // Stored only after success, so a failed call leaves the former SID in place.
    sid_ = std::move(sid);
}

bool CWinPolicyChecker::HasAccountRight(const std::u16string& right) {
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    const ULONG code = LsaNtStatusToWinError(LsaEnumerateAccountRights(policy_, sid_.data(), &rights, &count));
    // ERROR_FILE_NOT_FOUND is how the lookup reports an account with no rights; the list is then
    // empty and the answer false.
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
        throw exc::win_sys_exc_t("Failed to get user rights", code);
    std::vector<std::u16string> names;
    for (ULONG i = 0; i < count && rights; ++i) {
        // Length counts bytes, and the buffer need not end in a zero: SeBackupPrivilege has a
        // Length of 34, which gives 17 characters.
        std::u16string text(rights[i].Buffer, rights[i].Length / sizeof(char16_t));
        names.push_back(text.c_str());  // up to its terminating zero
    }
    if (rights) LsaFreeMemory(rights);
    for (const auto& n : names)
        if (n == right) return true;
    return false;
}

}  // namespace win
