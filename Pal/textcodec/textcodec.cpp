#include "Pal/textcodec/textcodec.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pal::textcodec {
namespace {

constexpr Step kBadUnit{kReplacementCharacter, 1, false};

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && !IsHighSurrogate(c) && !IsLowSurrogate(c); }

void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void PutUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// The end of the run of ASCII units that starts at `i`, looked at eight bytes at a time.
template <class In>
std::size_t AsciiRunEnd(In in, std::size_t i) {
    using Unit = std::make_unsigned_t<typename In::value_type>;
    constexpr std::size_t kPerWord = sizeof(std::uint64_t) / sizeof(Unit);
    // The bits above 0x7F of every unit of a word.
    constexpr std::uint64_t kHigh = sizeof(Unit) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
    for (std::uint64_t word; i + kPerWord <= in.size(); i += kPerWord) {
        std::memcpy(&word, in.data() + i, sizeof word);
        if (word & kHigh) break;
    }
    while (i < in.size() && static_cast<Unit>(in[i]) < 0x80) ++i;
    return i;
}

// Walks `in`: every run of ASCII units goes to `run` (its first and its end
// offset), the character of every other step to `character` (U+FFFD for an
// ill-formed sequence, whose offset `firstBad` keeps the first of). False when
// BadInput::Refuse meets ill-formed input.
template <class In, class Decode, class Run, class Character>
bool Walk(In in, BadInput bad, Decode decode, std::size_t& firstBad, Run run, Character character) {
    for (std::size_t i = 0; i < in.size();) {
        if (const std::size_t end = AsciiRunEnd(in, i); end > i) {
            run(i, end);
            i = end;
            continue;
        }
        const Step s = decode(in, i);
        if (!s.wellFormed) {
            if (firstBad == kNone) firstBad = i;
            if (bad == BadInput::Refuse) return false;
        }
        character(s.character);
        i += s.length;
    }
    return true;
}

// The conversion: a run of ASCII units is copied as it is, in one go (most
// text is made of them), every other character appended.
template <class Out, class In, class Decode, class Append>
Converted<Out> Convert(In in, BadInput bad, Decode decode, Append append) {
    Converted<Out> result;
    result.text.reserve(in.size());
    const auto run = [&](std::size_t from, std::size_t to) {
        const std::size_t at = result.text.size();
        result.text.resize(at + (to - from));
        auto* out = result.text.data() + at;
        for (std::size_t k = from; k < to; ++k) *out++ = static_cast<typename Out::value_type>(in[k]);
    };
    if (!Walk(in, bad, decode, result.firstBad, run, [&](char32_t c) { append(result.text, c); })) {
        result.text.clear();
        result.ok = false;
    }
    return result;
}

// The length of what Convert would make, without making it.
template <class In, class Decode, class Width>
Converted<std::size_t> Measure(In in, BadInput bad, Decode decode, Width width) {
    Converted<std::size_t> result{0};
    const auto run = [&](std::size_t from, std::size_t to) { result.text += to - from; };
    if (!Walk(in, bad, decode, result.firstBad, run, [&](char32_t c) { result.text += width(c); })) {
        result.text = 0;
        result.ok = false;
    }
    return result;
}

std::size_t Utf8Width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
std::size_t Utf16Width(char32_t c) { return c < 0x10000 ? 1 : 2; }

}  // namespace

Step DecodeUtf8(std::string_view text, std::size_t at) {
    const auto unit = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = unit(0);
    if (lead < 0x80) return {lead, 1, true};
    // The well-formed sequences: the second byte's range depends on the lead
    // (it excludes overlong forms, surrogates and values above U+10FFFF); every
    // later byte is 80..BF.
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return kBadUnit;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (at + k >= text.size()) break;
        const unsigned char b = unit(k);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
    }
    if (k <= need) return {kReplacementCharacter, k, false};
    return {c, need + 1, true};
}

Step DecodeUtf16(std::u16string_view text, std::size_t at) {
    const char32_t u = text[at];
    if (IsHighSurrogate(u)) {
        if (at + 1 < text.size() && IsLowSurrogate(text[at + 1]))
            return {0x10000 + ((u - 0xD800) << 10) + (text[at + 1] - 0xDC00), 2, true};
        return kBadUnit;
    }
    if (IsLowSurrogate(u)) return kBadUnit;
    return {u, 1, true};
}

Converted<std::u16string> Utf8ToUtf16(std::string_view utf8, BadInput bad) {
    return Convert<std::u16string>(utf8, bad, DecodeUtf8, PutUtf16);
}

Converted<std::string> Utf16ToUtf8(std::u16string_view utf16, BadInput bad) {
    return Convert<std::string>(utf16, bad, DecodeUtf16, PutUtf8);
}

Converted<std::size_t> Utf8ToUtf16Length(std::string_view utf8, BadInput bad) {
    return Measure(utf8, bad, DecodeUtf8, Utf16Width);
}

Converted<std::size_t> Utf16ToUtf8Length(std::u16string_view utf16, BadInput bad) {
    return Measure(utf16, bad, DecodeUtf16, Utf8Width);
}

void AppendCharacter(std::u16string& utf16, char32_t character) {
    PutUtf16(utf16, IsScalarValue(character) ? character : kReplacementCharacter);
}

void AppendCharacter(std::string& utf8, char32_t character) {
    PutUtf8(utf8, IsScalarValue(character) ? character : kReplacementCharacter);
}

std::size_t WholePrefix(std::string_view utf8, std::size_t limit) {
    std::size_t n = 0;
    while (n < utf8.size()) {
        const std::size_t next = n + DecodeUtf8(utf8, n).length;
        if (next > limit) break;
        n = next;
    }
    return n;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Step s = DecodeUtf8(text, i);
        if (!s.wellFormed) return false;
        i += s.length;
    }
    return true;
}

bool IsUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Step s = DecodeUtf16(text, i);
        if (!s.wellFormed) return false;
        i += s.length;
    }
    return true;
}

}  // namespace pal::textcodec
