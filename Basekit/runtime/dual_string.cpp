/*
 * Hands out one text as UTF-8 or UTF-16, converting the missing form on its first request. The
 * result is stored in a mutable member, so later calls return a reference to the same string.
 */
#include "Basekit/runtime/dual_string.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace util {

namespace {
constexpr char kNoText[] = "The text holder holds no text.";
}

const std::string& dual_string_t::utf8() const {
    if (utf8_) return *utf8_;
    try {
        if (!utf16_) throw exc::runtime_exc_t(kNoText);
        utf8_ = WideToUtf8(*utf16_);
    } catch (const std::exception& e) {
        // The dereference after the handler relies on this call leaving by an exception, since the
        // optional is still empty here.
        exc::rethrow_with_trace("Failed to get Utf8 string.", e);
    }
    return *utf8_;
}

const std::u16string& dual_string_t::utf16() const {
    if (utf16_) return *utf16_;
    try {
        if (!utf8_) throw exc::runtime_exc_t(kNoText);
        utf16_ = Utf8ToWide(*utf8_);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to get Utf16 string.", e);
    }
    return *utf16_;
}

}  // namespace util
