#pragma once
// A failed Win32 call: the system's text of the error code, the caller's
// message and the trace entry "Error code: 0x........".
#include <cstdint>
#include <string>

#include "Basekit/runtime/exc_base.h"

namespace exc {

class win_sys_exc_t : public exc_base_t {
public:
    win_sys_exc_t() = default;
    explicit win_sys_exc_t(std::uint32_t code);
    win_sys_exc_t(const std::string& message, std::uint32_t code);
    win_sys_exc_t(const std::string& pattern, const std::string& a1, std::uint32_t code);
    win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2, std::uint32_t code);
    win_sys_exc_t(const std::string& pattern, const std::string& a1, const std::string& a2, const std::string& a3,
                  std::uint32_t code);
    win_sys_exc_t(const win_sys_exc_t&) = default;
    win_sys_exc_t& operator=(const win_sys_exc_t&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
    // Resets the object to a new one of the reading thread first.
    void deserialize(CBufReader& reader) override;
    void serialize(CMemWriter& writer) const override;

    std::int32_t code() const { return code_; }

private:
    void build(const std::string& message, bool withMessage, std::uint32_t code);

    std::int32_t code_ = 0;
};

// Throws win_sys_exc_t built from GetLastError() alone.
[[noreturn]] void throw_last_error();

// The system text of a Win32 code, UTF-8, without its final "\r\n".
std::string get_win32_error_text(std::uint32_t code);
// The same before the "\r\n" is removed: the fixed table, then the system's
// messages, then wininet's (12000-12175, when loaded), then the error category text.
std::string format_win32_error(std::uint32_t code);
// Texts of the codes whose system messages hold insert placeholders.
bool known_win32_error_text(std::uint32_t code, std::string& text);

}  // namespace exc
