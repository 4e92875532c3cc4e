#pragma once
// The message formatter: every log line and exception text is built here.
//
//   util::Format("Failed to open [%1]. Code: %2.", path, code)
//   util::Format("Method [{}.{}] completed.", cls, method)
//
// Numbered placeholders ("%N", 1-based) and "{}" (the next argument in order)
// fill in arguments converted to text by util::FormatArg; arguments no
// placeholder used are listed after the text ("Skipped arguments: [a];").
#include <bitset>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

// The text of one formatter argument: a view of the caller's text, or digits
// kept in place, or an owned converted text.
class FormatArgText {
public:
    FormatArgText() = default;
    FormatArgText(std::string_view borrowed) noexcept : view_(borrowed) {}
    explicit FormatArgText(std::string&& owned) noexcept : owned_(std::move(owned)), kind_(Kind::Owned) {}

    template <class Int>
    static FormatArgText Number(Int value) noexcept {
        FormatArgText t;
        auto r = std::to_chars(t.digits_, t.digits_ + sizeof t.digits_, value);
        t.digitCount_ = static_cast<std::uint8_t>(r.ptr - t.digits_);
        t.kind_ = Kind::Digits;
        return t;
    }

    std::string_view view() const noexcept {
        switch (kind_) {
            case Kind::Digits: return {digits_, digitCount_};
            case Kind::Owned: return owned_;
            default: return view_;
        }
    }

private:
    enum class Kind : std::uint8_t { Borrowed, Digits, Owned };
    std::string_view view_;
    std::string owned_;
    char digits_[24];
    std::uint8_t digitCount_ = 0;
    Kind kind_ = Kind::Borrowed;
};

std::string WideToUtf8(std::u16string_view text);      // unicode.h
std::string DurationToText(std::chrono::nanoseconds);  // duration.h

// Argument adapters. Integers print as plain decimal digits, independent of any
// locale; an unsigned char prints as a number, never as a character.
inline FormatArgText FormatArg(const std::string& v) noexcept { return std::string_view(v); }
inline FormatArgText FormatArg(std::string_view v) noexcept { return v; }
inline FormatArgText FormatArg(const char* v) noexcept { return v ? std::string_view(v) : std::string_view(); }
inline FormatArgText FormatArg(char* v) noexcept { return FormatArg(static_cast<const char*>(v)); }
inline FormatArgText FormatArg(const std::u16string& v) { return FormatArgText(WideToUtf8(v)); }
inline FormatArgText FormatArg(std::u16string_view v) { return FormatArgText(WideToUtf8(v)); }
inline FormatArgText FormatArg(const char16_t* v) { return v ? FormatArgText(WideToUtf8(v)) : FormatArgText(); }
inline FormatArgText FormatArg(bool v) noexcept { return std::string_view(v ? "true" : "false"); }
inline FormatArgText FormatArg(int v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(unsigned int v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(unsigned short v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(unsigned char v) noexcept { return FormatArgText::Number(static_cast<unsigned>(v)); }
inline FormatArgText FormatArg(long v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(unsigned long v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(long long v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(unsigned long long v) noexcept { return FormatArgText::Number(v); }
inline FormatArgText FormatArg(std::chrono::nanoseconds v) { return FormatArgText(DurationToText(v)); }
template <class T>
FormatArgText FormatArg(const std::optional<T>& v) {
    if (!v) return std::string_view("undefined");
    return FormatArg(*v);
}

// The core: placeholders of both kinds over the argument texts.
std::string FormatCore(std::string_view pattern, std::span<const std::string_view> args);
std::string FormatCore(std::string_view pattern, const std::vector<std::string>& args);

// "[arg];" for every argument among the first 256 whose bit is clear.
std::string SkippedArgumentsText(const std::bitset<256>& used, const std::vector<std::string>& args);

// pattern + ". Message format error: [" + e.what() + "]"
std::string FormatErrorText(std::string_view pattern, const std::exception& e);

// Numbered placeholders only; "{}" is plain text and nothing is appended.
std::string FormatPercentArgs(std::string_view pattern, std::span<const std::string_view> args);
inline std::string FormatPercentArgs(std::string_view pattern, std::initializer_list<std::string_view> args) {
    return FormatPercentArgs(pattern, std::span<const std::string_view>(args.begin(), args.size()));
}

// Wide, numbered placeholders only; the pattern is read up to its first NUL.
std::u16string FormatPercentArgsW(const std::u16string& pattern, const std::vector<std::u16string>& args);
std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1);
std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1, const std::u16string& a2);
std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1, const std::u16string& a2,
                       const std::u16string& a3);

namespace detail {
// The pattern of a front-end: a NUL-terminated text (null gives the empty
// text), a std::string or a view.
struct FormatPattern {
    FormatPattern(const char* p) noexcept : text(p ? std::string_view(p) : std::string_view()) {}
    FormatPattern(const std::string& p) noexcept : text(p) {}
    FormatPattern(std::string_view p) noexcept : text(p) {}
    std::string_view text;
};

// Core with FormatErrorText on failure.
std::string FormatProtected(std::string_view pattern, std::span<const std::string_view> args);
std::uint32_t SaveLastError() noexcept;
void RestoreLastError(std::uint32_t code) noexcept;
}  // namespace detail

// Formats; a failure of the core yields FormatErrorText instead of an exception.
// A failing adapter (a wide argument that cannot be converted) throws.
template <class... A>
std::string Format(detail::FormatPattern pattern, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return detail::FormatProtected(pattern.text, {});
    } else {
        const FormatArgText texts[] = {FormatArg(args)...};
        std::string_view views[sizeof...(A)];
        for (std::size_t i = 0; i < sizeof...(A); ++i) views[i] = texts[i].view();
        return detail::FormatProtected(pattern.text, views);
    }
}

// As Format, keeping the thread's last Win32 error across the call. Never
// throws: a failing adapter yields FormatErrorText with its failure.
template <class... A>
std::string FormatKeepError(detail::FormatPattern pattern, const A&... args) noexcept {
    const std::uint32_t saved = detail::SaveLastError();
    std::string text;
    try {
        text = Format(pattern, args...);
    } catch (const std::exception& e) {
        text = FormatErrorText(pattern.text, e);
    } catch (...) {
        text = pattern.text;
    }
    detail::RestoreLastError(saved);
    return text;
}

}  // namespace util
