#include "Basekit/runtime/strutil.h"

#include <algorithm>

#include <windows.h>

#include "Basekit/runtime/unicode.h"
#include "Pal/textcodec/textcodec.h"

namespace util {

namespace {

// Bytes 0x80-0xFF: the bytes of characters beyond ASCII in UTF-8.
const std::string kUtf8NonAscii = [] {
    std::string s;
    for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
    return s;
}();

// The length of the UTF-8 sequence at text[at] (text made by WideToUtf8 is
// well formed).
std::size_t Utf8Length(std::string_view text, std::size_t at) { return pal::textcodec::DecodeUtf8(text, at).length; }

template <class S>
S TrimRightT(const S& text, const S& set) {
    const auto end = text.find_last_not_of(set);
    return end == S::npos ? S() : text.substr(0, end + 1);
}

template <class S>
S TrimT(const S& text, const S& set) {
    if (set.empty()) return text;
    S right = TrimRightT(text, set);
    const auto begin = right.find_first_not_of(set);
    return begin == S::npos ? S() : right.substr(begin);
}

template <class S>
S ReplaceAllT(const S& text, const S& search, const S& replacement) {
    if (search.empty()) return text;
    S out;
    out.reserve(text.size());
    typename S::size_type from = 0;
    for (;;) {
        const auto at = text.find(search, from);
        if (at == S::npos) break;
        out.append(text, from, at - from);
        out += replacement;
        from = at + search.size();
    }
    out.append(text, from, S::npos);
    return out;
}

// The first position at or after `from` where `separator` matches ignoring case.
std::string::size_type FindNoCase(const std::string& text, const std::string& separator, std::string::size_type from) {
    if (text.size() < separator.size()) return std::string::npos;
    for (auto i = from; i + separator.size() <= text.size(); ++i)
        if (_strnicmp(text.c_str() + i, separator.c_str(), separator.size()) == 0) return i;
    return std::string::npos;
}

std::u16string::size_type FindNoCaseW(const std::u16string& text, const std::u16string& separator) {
    if (text.size() < separator.size()) return std::u16string::npos;
    for (std::u16string::size_type i = 0; i + separator.size() <= text.size(); ++i)
        if (_wcsnicmp(text.c_str() + i, separator.c_str(), separator.size()) == 0) return i;
    return std::u16string::npos;
}

}  // namespace

std::string TrimRight(const std::string& text, const std::string& set) {
    return set.empty() ? text : TrimRightT(text, set);
}

std::string Trim(const std::string& text, const std::string& set) { return TrimT(text, set); }

std::u16string TrimW(const std::u16string& text, const std::u16string& set) { return TrimT(text, set); }

void SplitByAny(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto at = text.find_first_of(delimiters, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void SplitByAnyW(const std::u16string& text, const std::u16string& delimiters, std::vector<std::u16string>& out) {
    const std::string utf8 = WideToUtf8(text);
    const std::string set = WideToUtf8(delimiters);
    std::vector<std::string> pieces;
    if (set.find_first_of(kUtf8NonAscii) == std::string::npos) {
        SplitByAny(utf8, set, pieces);
    } else {
        // A delimiter of several bytes is one character: split at whole characters,
        // never inside one.
        std::vector<std::string> members;
        for (std::size_t i = 0; i < set.size(); i += Utf8Length(set, i))
            members.push_back(set.substr(i, Utf8Length(set, i)));
        std::size_t start = 0;
        for (std::size_t i = 0; i < utf8.size();) {
            const std::size_t n = Utf8Length(utf8, i);
            if (std::find(members.begin(), members.end(), utf8.substr(i, n)) != members.end()) {
                pieces.push_back(utf8.substr(start, i - start));
                start = i + n;
            }
            i += n;
        }
        if (start < utf8.size()) pieces.push_back(utf8.substr(start));
    }
    out.clear();
    out.reserve(pieces.size());
    for (const auto& p : pieces) out.push_back(Utf8ToWide(p));
}

std::vector<std::string> SplitAndTrim(const std::string& text, const std::string& separator,
                                      const std::string& trimSet) {
    std::vector<std::string> out;
    const std::string x = trimSet + separator;
    auto b = text.find_first_not_of(x);
    while (b != std::string::npos) {
        const auto d = separator.empty() ? std::string::npos : text.find(separator, b);
        const std::string piece = text.substr(b, d == std::string::npos ? std::string::npos : d - b);
        out.push_back(piece.substr(0, piece.find_last_not_of(x) + 1));
        if (d == std::string::npos) break;
        b = text.find_first_not_of(x, d + 1);
    }
    return out;
}

bool SplitOnceNoCase(const std::string& text, const std::string& separator, std::string& before, std::string& after) {
    const auto at = FindNoCase(text, separator, 0);
    if (at == std::string::npos) return false;
    before = text.substr(0, at);
    after = text.substr(at + separator.size());
    return true;
}

bool SplitOnceNoCaseW(const std::u16string& text, const std::u16string& separator, std::u16string& before,
                      std::u16string& after) {
    const auto at = FindNoCaseW(text, separator);
    if (at == std::u16string::npos) return false;
    before = text.substr(0, at);
    after = text.substr(at + separator.size());
    return true;
}

void SplitByString(const std::string& text, const std::string& separator, std::vector<std::string>& out) {
    std::string::size_type from = 0;
    if (!separator.empty()) {
        for (auto at = FindNoCase(text, separator, 0); at != std::string::npos;
             at = FindNoCase(text, separator, from)) {
            out.push_back(text.substr(from, at - from));
            from = at + separator.size();
        }
    }
    out.push_back(text.substr(from));
}

std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
    return ReplaceAllT(text, search, replacement);
}

std::u16string ReplaceAllW(const std::u16string& text, const std::u16string& search,
                           const std::u16string& replacement) {
    return ReplaceAllT(text, search, replacement);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return _stricmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str()) == 0;
}

bool StartsOrEndsWithNoCaseW(const std::u16string& text, const std::u16string& part, bool atEnd) {
    if (text.size() < part.size()) return false;
    const std::u16string piece = atEnd ? text.substr(text.size() - part.size()) : text.substr(0, part.size());
    return _wcsicmp(piece.c_str(), part.c_str()) == 0;
}

std::string TildeEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\t': out += "~t"; break;
            case '\n': out += "~n"; break;
            case '\r': out += "~r"; break;
            case '"': out += "~="; break;
            case '\'': out += "~-"; break;
            case '~': out += "~~"; break;
            default:
                if (byte < 32) {
                    out += "~c";
                    out += static_cast<char>('0' + byte / 10);
                    out += static_cast<char>('0' + byte % 10);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string PeerText(const std::string& text, std::size_t maxBytes) {
    static const char digits[] = "0123456789ABCDEF";
    const std::size_t taken = std::min(text.size(), maxBytes);
    std::string out;
    out.reserve(taken + 3);
    for (std::size_t i = 0; i < taken; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 32 && byte < 127) {
            out += text[i];
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    if (taken < text.size()) out += "...";
    return out;
}

}  // namespace util
