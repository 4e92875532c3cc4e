// Number, GUID and UTF-8 text readers on arbitrary input.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Throws(void (*f)(const std::string&), const std::string& text) {
    try {
        f(text);
        return false;
    } catch (const exc::runtime_exc_t&) {
        return true;
    }
}

void Numbers(const std::string& text) {
    // The text as the C library sees it: up to its first NUL.
    const std::string c = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long ull = std::strtoull(c.c_str(), &end, 10);
    const bool readable = end != c.c_str();
    const long l = std::strtol(c.c_str(), nullptr, 10);
    const std::int32_t clamped = l > INT32_MAX ? INT32_MAX : l < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(l);
    try {
        const std::uint64_t u64 = util::ParseUInt64(text);
        const std::int64_t i64 = util::ParseInt64(text);
        const std::int32_t i32 = util::ParseInt32(text, 10);
        Check(readable && u64 == ull && i64 == static_cast<std::int64_t>(ull) && i32 == clamped);
    } catch (const exc::runtime_exc_t&) {
        Check(!readable);
    }
    Check(Throws([](const std::string& t) { util::ParseUInt32(t); }, text) == !readable);
    Throws([](const std::string& t) { util::ParseInt32(t, 16); }, text);
    util::StreamToUInt32(text);
    util::StreamToUInt64(text);
    util::ParseBool(text);

    // Hexadecimal text: every character a digit and at most the significant digits fit.
    const bool allHex = !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    try {
        const std::uint64_t v = util::HexToUInt64(text);
        Check(allHex && v == std::strtoull(text.c_str(), nullptr, 16));
    } catch (const exc::runtime_exc_t&) {
    }
    try {
        const std::int64_t v = util::HexToInt64(text);
        Check(allHex && v >= 0);
    } catch (const exc::runtime_exc_t&) {
    }
}

void Guid(const std::u16string& text) {
    GUID g{};
    try {
        util::StringToGuid(text, g);
    } catch (const exc::win_sys_exc_t& e) {
        Check(e.code() == 1705);
        return;
    }
    GUID back{};
    util::StringToGuid(util::GuidToWideString(g), back);
    Check(back == g);
}

void Utf8(const std::string& bytes) {
    const std::u16string wide = util::Utf8ToWide(bytes);
    const std::string utf8 = util::WideToUtf8(wide);
    // After invalid sequences are replaced, the round trip is stable.
    Check(util::Utf8ToWide(utf8) == wide);
    Check(util::Utf8ToWideLossy(bytes) == wide);
    util::AnsiToUtf8(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: Numbers(text); break;
        case 1: {
            std::u16string wide(text.size() / 2, u'\0');
            std::memcpy(wide.data(), text.data(), wide.size() * 2);
            Guid(wide);
            // The same as narrow text through UTF-8.
            Guid(util::Utf8ToWide(text));
            break;
        }
        default: Utf8(text); break;
    }
    return 0;
}
