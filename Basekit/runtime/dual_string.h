#pragma once
// util::dual_string_t: one text kept as UTF-8 and/or UTF-16.
//
// The holder is made from one form; the other is converted on its first
// request and kept from then on. There is no lock: the first requests on one
// holder from several threads at once need outside locking.
#include <optional>
#include <string>

namespace util {

class dual_string_t {
public:
    dual_string_t() = default;
    dual_string_t(std::string utf8) : utf8_(std::move(utf8)) {}
    dual_string_t(const char* utf8) : utf8_(std::string(utf8 ? utf8 : "")) {}
    dual_string_t(std::u16string utf16) : utf16_(std::move(utf16)) {}
    dual_string_t(const char16_t* utf16) : utf16_(std::u16string(utf16 ? utf16 : u"")) {}

    // The UTF-8 form. A holder with no text, or a failing conversion, throws
    // with the trace entry "Failed to get Utf8 string.".
    const std::string& utf8() const;
    // The UTF-16 form; failures add the trace entry "Failed to get Utf16 string.".
    const std::u16string& utf16() const;

private:
    mutable std::optional<std::string> utf8_;
    mutable std::optional<std::u16string> utf16_;
};

}  // namespace util
