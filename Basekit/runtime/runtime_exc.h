#pragma once
// The general failure of the system: message entries and an int32 code.
#include <cstdint>
#include <string>

#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/format.h"

namespace exc {

class runtime_exc_t : public exc_base_t {
public:
    runtime_exc_t() = default;
    explicit runtime_exc_t(const std::string& message) : exc_base_t(message) {}
    explicit runtime_exc_t(const char* message) : exc_base_t(message ? std::string(message) : std::string()) {}
    // A pattern and one to three arguments of the formatter; the thread's last
    // Win32 error is kept across the formatting.
    template <class A1, class... A>
    requires(sizeof...(A) <= 2) runtime_exc_t(const std::string& pattern, const A1& a1, const A&... args)
        : exc_base_t(util::FormatKeepError(pattern, a1, args...)) {}
    template <class A1, class... A>
    requires(sizeof...(A) <= 2) runtime_exc_t(const char* pattern, const A1& a1, const A&... args)
        : exc_base_t(util::FormatKeepError(pattern, a1, args...)) {}
    runtime_exc_t(const runtime_exc_t&) = default;
    runtime_exc_t& operator=(const runtime_exc_t&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
    void deserialize(CBufReader& reader) override;
    void serialize(CMemWriter& writer) const override;

    std::int32_t code() const { return code_; }
    void set_code(std::int32_t code) { code_ = code; }

private:
    std::int32_t code_ = 0;
};

}  // namespace exc
