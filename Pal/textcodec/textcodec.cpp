#include "Pal/textcodec/textcodec.h"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pal::textcodec {
namespace {

constexpr Step kBadUnit{kReplacementCharacter, 1, false};

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && !IsHighSurrogate(c) && !IsLowSurrogate(c); }

// Output written while it fits and counted throughout.
template <class Unit>
struct Sink {
    Unit* out;  // null when only counted
    std::size_t capacity;
    std::size_t size = 0;

    void Put(Unit u) {
        if (size < capacity) out[size] = u;
        ++size;
    }
};

void PutUtf8(Sink<char>& out, char32_t c) {
    if (c < 0x80) {
        out.Put(static_cast<char>(c));
    } else if (c < 0x800) {
        out.Put(static_cast<char>(0xC0 | (c >> 6)));
        out.Put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.Put(static_cast<char>(0xE0 | (c >> 12)));
        out.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.Put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.Put(static_cast<char>(0xF0 | (c >> 18)));
        out.Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.Put(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void PutUtf16(Sink<char16_t>& out, char32_t c) {
    if (c < 0x10000) {
        out.Put(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.Put(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.Put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Most text the system converts is ASCII throughout: runs of it are found and
// copied sixteen bytes (or eight units) at a time.
#if defined(__SSE2__)
constexpr std::size_t kBlock = sizeof(__m128i);

__m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
#endif

// The number of ASCII units the text starts with.
std::size_t AsciiRun(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    while (i + kBlock <= n && _mm_movemask_epi8(Load(p + i)) == 0) i += kBlock;
#endif
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

std::size_t AsciiRun(const char16_t* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (i + kBlock / 2 <= n && _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(Load(p + i), high), zero)) == 0xFFFF)
        i += kBlock / 2;
#endif
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// Copies `n` units known to be ASCII.
void CopyAscii(const char* from, std::size_t n, char16_t* to) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + kBlock <= n; i += kBlock) {
        const __m128i bytes = Load(from + i);
        Store(to + i, _mm_unpacklo_epi8(bytes, zero));
        Store(to + i + kBlock / 2, _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < n; ++i) to[i] = static_cast<char16_t>(from[i]);
}

void CopyAscii(const char16_t* from, std::size_t n, char* to) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + kBlock <= n; i += kBlock) Store(to + i, _mm_packus_epi16(Load(from + i), Load(from + i + kBlock / 2)));
#endif
    for (; i < n; ++i) to[i] = static_cast<char>(from[i]);
}

// Takes the run of ASCII units at the start of the input into the sink and
// gives its length.
template <class Unit, class In>
std::size_t TakeAscii(const In* p, std::size_t n, Sink<Unit>& sink) {
    const std::size_t run = AsciiRun(p, n);
    if (sink.size < sink.capacity) CopyAscii(p, std::min(run, sink.capacity - sink.size), sink.out + sink.size);
    sink.size += run;
    return run;
}

// Walks `in`, ASCII runs at once and every other character step by step,
// appending each character (or U+FFFD) to the sink.
template <class Unit, class In, class Decode, class Append>
Sized Convert(std::basic_string_view<In> in, BadInput bad, Sink<Unit> sink, Decode decode, Append append) {
    Sized result;
    for (std::size_t i = 0; i < in.size();) {
        i += TakeAscii(in.data() + i, in.size() - i, sink);
        if (i == in.size()) break;
        const Step s = decode(in, i);
        if (!s.wellFormed) {
            if (result.firstBad == kNone) result.firstBad = i;
            if (bad == BadInput::Refuse) {
                result.ok = false;
                return result;
            }
        }
        append(sink, s.character);
        i += s.length;
    }
    result.size = sink.size;
    return result;
}

template <class Text>
Converted<Text> Take(Text&& text, const Sized& s) {
    Converted<Text> result;
    result.text = std::move(text);
    result.text.resize(s.size);
    result.ok = s.ok;
    result.firstBad = s.firstBad;
    return result;
}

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

Sized Utf8ToUtf16Into(std::string_view utf8, BadInput bad, char16_t* out, std::size_t capacity) {
    return Convert(utf8, bad, Sink<char16_t>{out, out ? capacity : 0}, DecodeUtf8, PutUtf16);
}

Sized Utf16ToUtf8Into(std::u16string_view utf16, BadInput bad, char* out, std::size_t capacity) {
    return Convert(utf16, bad, Sink<char>{out, out ? capacity : 0}, DecodeUtf16, PutUtf8);
}

namespace {
Converted<std::size_t> LengthOf(const Sized& s) {
    Converted<std::size_t> length;
    length.ok = s.ok;
    length.firstBad = s.firstBad;
    length.text = s.ok ? s.size : 0;
    return length;
}
}  // namespace

Converted<std::size_t> Utf8ToUtf16Length(std::string_view utf8, BadInput bad) {
    return LengthOf(Utf8ToUtf16Into(utf8, bad, nullptr, 0));
}

Converted<std::size_t> Utf16ToUtf8Length(std::u16string_view utf16, BadInput bad) {
    return LengthOf(Utf16ToUtf8Into(utf16, bad, nullptr, 0));
}

Converted<std::u16string> Utf8ToUtf16(std::string_view utf8, BadInput bad) {
    // No more units than bytes: one pass.
    std::u16string text(utf8.size(), u'\0');
    const Sized s = Utf8ToUtf16Into(utf8, bad, text.data(), text.size());
    return Take(std::move(text), s);
}

Converted<std::string> Utf16ToUtf8(std::u16string_view utf16, BadInput bad) {
    // As many bytes as units when the text is ASCII; else a second pass at the size the first one found.
    std::string text(utf16.size(), '\0');
    Sized s = Utf16ToUtf8Into(utf16, bad, text.data(), text.size());
    if (s.size > text.size()) {
        text.resize(s.size);
        s = Utf16ToUtf8Into(utf16, bad, text.data(), text.size());
    }
    return Take(std::move(text), s);
}

void AppendCharacter(std::u16string& utf16, char32_t character) {
    char16_t units[2];
    Sink<char16_t> sink{units, 2};
    PutUtf16(sink, IsScalarValue(character) ? character : kReplacementCharacter);
    utf16.append(units, sink.size);
}

void AppendCharacter(std::string& utf8, char32_t character) {
    char bytes[4];
    Sink<char> sink{bytes, 4};
    PutUtf8(sink, IsScalarValue(character) ? character : kReplacementCharacter);
    utf8.append(bytes, sink.size);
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

std::size_t AsciiPrefix(std::string_view text) { return AsciiRun(text.data(), text.size()); }

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        i += AsciiRun(text.data() + i, text.size() - i);
        if (i == text.size()) break;
        const Step s = DecodeUtf8(text, i);
        if (!s.wellFormed) return false;
        i += s.length;
    }
    return true;
}

bool IsUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        i += AsciiRun(text.data() + i, text.size() - i);
        if (i == text.size()) break;
        const Step s = DecodeUtf16(text, i);
        if (!s.wellFormed) return false;
        i += s.length;
    }
    return true;
}

}  // namespace pal::textcodec
