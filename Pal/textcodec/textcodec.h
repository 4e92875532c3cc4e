#pragma once
// The one UTF-8 / UTF-16 codec of the system, below the platform layer and the
// simulated host. Every conversion takes the handling of ill-formed input as an
// argument: the caller decides, the codec never guesses.
//
// Guarantees
//   - Well-formed input converts exactly, both ways, and back again. U+0000 and
//     the non-characters (U+FFFE, U+FFFF, U+FDD0..U+FDEF, U+xFFFE ...) are
//     characters like any other: the input ends at its size, never at a NUL.
//   - Ill-formed UTF-8 is: a byte that starts no sequence (80..BF alone, C0, C1,
//     F5..FF), a sequence cut short by the end or by a byte that cannot follow,
//     an overlong form (C0 AF, E0 80 AF ...), an encoded surrogate (ED A0..BF ..)
//     and a value above U+10FFFF (F4 90.., F5..). Ill-formed UTF-16 is a high
//     surrogate not followed by a low one and a low surrogate without a high one
//     before it.
//   - BadInput::Replace puts one U+FFFD in place of each maximal ill-formed
//     subpart: the longest start of a well-formed sequence that is there, or one
//     unit. "\xE4\xB8" gives one U+FFFD, "\xC0\xAF" two, "\xED\xA0\x80" three.
//     The conversion succeeds.
//   - BadInput::Refuse fails at the first ill-formed sequence and gives no text.
//   - Either way `firstBad` is the offset (in input units) of the first
//     ill-formed sequence, or kNone; the output is always well-formed.
#include <cstddef>
#include <string>
#include <string_view>

namespace pal::textcodec {

enum class BadInput {
    Replace,  // U+FFFD for each maximal ill-formed subpart
    Refuse,   // no text: the conversion fails
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The outcome of one conversion.
template <class Text>
struct Converted {
    Text text;       // empty when refused
    bool ok = true;  // false only under BadInput::Refuse
    std::size_t firstBad = kNone;

    explicit operator bool() const { return ok; }
    bool HadBadInput() const { return firstBad != kNone; }
};

Converted<std::u16string> Utf8ToUtf16(std::string_view utf8, BadInput bad);
Converted<std::string> Utf16ToUtf8(std::u16string_view utf16, BadInput bad);
// The length (in output units) of the same conversions, found without making
// the text: what a size query needs. Refused input gives ok false and 0.
Converted<std::size_t> Utf8ToUtf16Length(std::string_view utf8, BadInput bad);
Converted<std::size_t> Utf16ToUtf8Length(std::u16string_view utf16, BadInput bad);

// The same conversions into a buffer the caller owns, for the code-page
// functions: `size` is the length of the whole text in output units whether
// or not it fits, and nothing is written past `capacity` units (a null buffer
// of capacity 0 gives the size alone). When refused, `size` is 0 and what the
// buffer holds is undefined.
struct Sized {
    std::size_t size = 0;
    bool ok = true;
    std::size_t firstBad = kNone;

    explicit operator bool() const { return ok; }
    bool HadBadInput() const { return firstBad != kNone; }
};
Sized Utf8ToUtf16Into(std::string_view utf8, BadInput bad, char16_t* out, std::size_t capacity);
Sized Utf16ToUtf8Into(std::u16string_view utf16, BadInput bad, char* out, std::size_t capacity);

bool IsUtf8(std::string_view text);
// The number of ASCII bytes the text starts with.
std::size_t AsciiPrefix(std::string_view text);
bool IsUtf16(std::u16string_view text);

// One step through UTF-8 text, for code that walks it by characters: the
// character at `at` (< text.size()) and the units it takes. An ill-formed
// sequence gives wellFormed false, U+FFFD and the length of its maximal
// ill-formed subpart (at least 1), so that a loop always moves on.
struct Step {
    char32_t character;
    std::size_t length;
    bool wellFormed;
};
Step DecodeUtf8(std::string_view text, std::size_t at);
Step DecodeUtf16(std::u16string_view text, std::size_t at);

// Appends one character (a value of U+0000..U+10FFFF outside the surrogates;
// any other value appends U+FFFD), for code that builds text from numbers such
// as character references.
void AppendCharacter(std::u16string& utf16, char32_t character);
void AppendCharacter(std::string& utf8, char32_t character);

// Where to cut UTF-8 text to at most `limit` bytes without splitting a
// sequence: the size of the longest start made of whole steps.
std::size_t WholePrefix(std::string_view utf8, std::size_t limit);

}  // namespace pal::textcodec
