#pragma once
// Well-known SIDs built by the system, and the virtual machines group
// "S-1-5-83-0" with its names on the local system.
#include <windows.h>

#include <atlsecurity.h>

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace win {

class win_sid_t {
public:
    // Throws exc::win_sys_exc_t, with the trace entry of a failed well-known SID.
    static boost::shared_ptr<win_sid_t> CreateWellKnown(WELL_KNOWN_SID_TYPE type);
    ~win_sid_t();
    win_sid_t(const win_sid_t&) = delete;
    win_sid_t& operator=(const win_sid_t&) = delete;

    PSID get() const { return buffer_; }
    std::uint32_t length() const { return length_; }
    // Frees the buffer; the length becomes 0.
    void release() noexcept;

private:
    win_sid_t() = default;

    std::uint32_t length_ = 0;
    PSID buffer_ = nullptr;  // SECURITY_MAX_SID_SIZE bytes
};

// The group "NT Virtual Machine\Virtual machines". Throws exc::win_sys_exc_t
// or exc::runtime_exc_t.
ATL::CSid GetVmGroupSid();
// Its domain and account names on the local system; "NT Virtual Machine" and
// "Virtual machines" (with an error line on "hvl") when they cannot be had.
std::u16string GetVmGroupDomain() noexcept;
std::u16string GetVmGroupAccount() noexcept;

}  // namespace win
