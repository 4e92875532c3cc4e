#pragma once
// A failed CryptoAPI or CNG call: a Win32 failure with its code.
#include <cstdint>
#include <string>

#include "Basekit/runtime/win_sys_exc.h"

namespace crypto::win {

class CCryptoApiExc : public exc::win_sys_exc_t {
public:
    CCryptoApiExc() = default;
    CCryptoApiExc(const std::string& message, std::uint32_t code) : win_sys_exc_t(message, code) {}
    CCryptoApiExc(const std::string& pattern, const std::string& a1, std::uint32_t code)
        : win_sys_exc_t(pattern, a1, code) {}
    CCryptoApiExc(const std::string& pattern, const std::string& a1, const std::string& a2, const std::string& a3,
                  std::uint32_t code)
        : win_sys_exc_t(pattern, a1, a2, a3, code) {}
    CCryptoApiExc(const CCryptoApiExc&) = default;
    CCryptoApiExc& operator=(const CCryptoApiExc&) = default;

    boost::shared_ptr<exc::exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

}  // namespace crypto::win
