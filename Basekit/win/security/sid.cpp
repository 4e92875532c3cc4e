/*
 * Builds SIDs and finds the local names of the virtual machines group. CreateWellKnown fills a
 * buffer owned by the new win_sid_t, which release frees. GetVmGroupSid converts the fixed SID
 * text and throws on failure; the two name getters call it afresh each time, log a std::exception
 * and answer with a default name instead.
 */
#include "Basekit/win/security/sid.h"

#include <sddl.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace win {
namespace {
constexpr const char* kVmGroupSid = "S-1-5-83-0";
}

boost::shared_ptr<win_sid_t> win_sid_t::CreateWellKnown(WELL_KNOWN_SID_TYPE type) {
    try {
        boost::shared_ptr<win_sid_t> sid(new win_sid_t());
        // The object owns the buffer from here on, so a throw below frees it through the
        // destructor. It has to come from LocalAlloc because release uses LocalFree.
        sid->buffer_ = LocalAlloc(LMEM_FIXED, SECURITY_MAX_SID_SIZE);
        if (!sid->buffer_) throw exc::win_sys_exc_t("Failed to allocate SID buffer.", GetLastError());
        // Goes in as the capacity and comes back as the length used: 68 in, 16 out for the
        // Administrators SID.
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(type, nullptr, sid->buffer_, &size))
            throw exc::win_sys_exc_t("Failed to create SID for the specified security alias.", GetLastError());
        sid->length_ = size;
        return sid;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize well-known SID.", std::to_string(static_cast<int>(type)), e);
    }
}

win_sid_t::~win_sid_t() { release(); }

void win_sid_t::release() noexcept {
    if (buffer_) LocalFree(buffer_);
    buffer_ = nullptr;
    length_ = 0;
}

ATL::CSid GetVmGroupSid() {
    PSID converted = nullptr;
    if (!ConvertStringSidToSidW(u"S-1-5-83-0", &converted))
        throw exc::win_sys_exc_t(
            "Failed to lookup the SID for group 'NT Virtual Machine\\Virtual machines'. SID string: '%1'.", kVmGroupSid,
            GetLastError());
    // CSid keeps its own copy, so the converted SID can be freed at once.
    ATL::CSid sid(converted);
    LocalFree(converted);
    if (!sid.IsValid())
        throw exc::runtime_exc_t(
            "SID object is invalidate. Group: 'NT Virtual Machine\\Virtual machines'. SID string '%1'.", kVmGroupSid);
    return sid;
}

std::u16string GetVmGroupDomain() noexcept {
    try {
        const std::u16string domain = GetVmGroupSid().Domain();
        // Throwing here sends an empty name down the same path as a failed lookup: one log line,
        // then the default.
        if (domain.empty()) throw exc::runtime_exc_t("Domain name is empty.");
        return domain;
    } catch (const std::exception& e) {
        logging::hvl_section().error("Failed to obtain local SID.", e);
    }
    return u"NT Virtual Machine";
}

std::u16string GetVmGroupAccount() noexcept {
    try {
        const std::u16string account = GetVmGroupSid().AccountName();
        if (account.empty()) throw exc::runtime_exc_t("Account name is empty.");
        return account;
    } catch (const std::exception& e) {
        logging::hvl_section().error("Failed to obtain local SID.", e);
    }
    return u"Virtual machines";
}

}  // namespace win
