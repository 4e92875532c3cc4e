/*
 * Folds UTF-16 text unit by unit and builds comparison, prefix and substring tests on that one
 * folding, so texts that are equal in one are equal in the others. Folding never changes the
 * length, which lets equality reject different sizes at once. KeySkeleton stands apart: it folds
 * ASCII only and drops all else.
 */
#include "HostSim/cim/text.h"

namespace hostsim::cim {

// Ranges with a constant distance add it; where capitals are even, setting the low bit gives the
// small letter, and where they are odd, adding 1 does. The exceptions are the multiplication sign
// 0xD7, dotted capital I 0x130 and the unassigned 0x3A2.
char16_t FoldCase(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    if (c >= 0x100 && c <= 0x137 && c != 0x130) return static_cast<char16_t>(c | 1);
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    if (c >= 0x14A && c <= 0x177) return static_cast<char16_t>(c | 1);
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    return c;
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = FoldCase(c);
    return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

// After equal beginnings the shorter text sorts first.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = FoldCase(a[i]);
        char16_t y = FoldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
    return false;
}

// Different texts can share a skeleton ("A-1" and "a1" both give "a1"), so a match only marks a
// candidate. Text without ASCII letters or digits gives an empty one.
void KeySkeleton(std::u16string_view text, std::u16string& out) {
    out.clear();
    for (char16_t c : text) {
        if (c >= u'A' && c <= u'Z')
            out.push_back(static_cast<char16_t>(c - u'A' + u'a'));
        else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            out.push_back(c);
    }
}

}  // namespace hostsim::cim
