#pragma once
// Text helpers of the simulated host: the case-insensitive comparison that WMI
// uses for names, keys and WQL strings. Conversions go through Pal/textcodec.
#include <cstddef>
#include <string>
#include <string_view>

namespace hostsim::cim {

// Lower-case form of one UTF-16 unit for comparisons (ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic).
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 as a case-folded ordinal comparison.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
bool ContainsNoCase(std::u16string_view text, std::u16string_view part);
// The ASCII letters and digits of a text, lower case: what every spelling of a
// key value in an object path keeps, however its quotes and backslashes are
// escaped.
void KeySkeleton(std::u16string_view text, std::u16string& out);

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }
};

}  // namespace hostsim::cim
