#pragma once
// Whether a local account holds a user right of the local security policy.
#include <windows.h>

#include <ntsecapi.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace win {

class CWinPolicyChecker {
public:
    // Resolves the account's SID and opens the local policy; throws
    // exc::win_sys_exc_t when either fails.
    static boost::shared_ptr<CWinPolicyChecker> Create(const std::u16string& accountName);
    virtual ~CWinPolicyChecker();
    CWinPolicyChecker(const CWinPolicyChecker&) = delete;
    CWinPolicyChecker& operator=(const CWinPolicyChecker&) = delete;

    // Exact (case-sensitive) match among the account's rights; false for an
    // account without any right. Throws exc::win_sys_exc_t "Failed to get user rights".
    bool HasAccountRight(const std::u16string& right);
    void ResolveAccountSid();

    const std::vector<BYTE>& AccountSid() const { return sid_; }

private:
    explicit CWinPolicyChecker(std::u16string accountName) : account_(std::move(accountName)) {}

    std::u16string account_;
    std::vector<BYTE> sid_;
    LSA_HANDLE policy_ = nullptr;
};

}  // namespace win
