#pragma once
// A failed COM call: the COM error text of the HRESULT, then the caller's message.
#include <cstdint>
#include <string>

#include "Basekit/runtime/exc_base.h"

namespace exc {

class com_exc_t : public exc_base_t {
public:
    com_exc_t() = default;
    com_exc_t(std::int32_t hr, const std::string& message);
    com_exc_t(std::int32_t hr, const std::string& pattern, const std::string& a1);
    com_exc_t(std::int32_t hr, const std::string& pattern, const std::string& a1, const std::string& a2);
    com_exc_t(const com_exc_t&) = default;
    com_exc_t& operator=(const com_exc_t&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
    void deserialize(CBufReader& reader) override;
    void serialize(CMemWriter& writer) const override;

    std::int32_t code() const { return code_; }

private:
    std::int32_t code_ = 0;
};

// The description of the thread's COM error object (taken and cleared), then
// " Error code: 0x" and hr as 8 hex digits.
std::string com_error_text(std::int32_t hr);

}  // namespace exc
