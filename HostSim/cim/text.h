#pragma once
// Text helpers of the simulated host: UTF-8/UTF-16 conversion and the
// case-insensitive comparison that WMI uses for names, keys and WQL strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace hostsim::cim {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
// UTF-8 to UTF-16; false on any invalid sequence.
bool TryFromUtf8(std::string_view text, std::u16string& out);

// Lower-case form of one UTF-16 unit for comparisons (ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic).
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 as a case-folded ordinal comparison.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
bool ContainsNoCase(std::u16string_view text, std::u16string_view part);

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }
};

// ASCII/UTF-8 literal to UTF-16, for code that builds names.
inline std::u16string U16(std::string_view utf8) { return FromUtf8(utf8); }

}  // namespace hostsim::cim
