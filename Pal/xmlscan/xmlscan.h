#pragma once
// A walk over the tags of an XML text as the XML parser of this system reads
// them, without parsing the text: the nesting bound checked before the
// recursive parser sees a document from outside, and the masking of quoted
// credentials above. A leaf below the platform layer and the simulated host,
// so that every reader of a document checks the same bound the same way.
//
//   if (!pal::xmlscan::NestingWithin(text, pal::xmlscan::kMaxNesting)) return false;  // before Parse
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pal::xmlscan {

// Deepest element nesting that a document from outside may have: deeper ones
// are refused before they are parsed.
constexpr int kMaxNesting = 128;

// Whether the elements of a text nest no deeper than `maxDepth`. Comments,
// CDATA sections, declarations and quoted attribute values do not count. The
// text is walked in both readings below, so the answer holds however the
// parser is told to read it.
bool NestingWithin(std::string_view text, int maxDepth);

// What keeps a text from outside from a recursive parser, in the order the
// check finds it: a NUL, which the parser takes for the end of the text (looked
// for where `refuseNul` says so); markup other than elements, end tags,
// comments and CDATA sections, which a reader other than this system's parser
// may take for elements where the scanner reads text ("<" before a digit, "<?",
// "<!" other than a comment or CDATA; looked for where `elementsOnly` says so);
// and elements nested deeper than `maxDepth`. Every reader of a document from
// outside asks this before it parses, each with its own failure texts.
enum class Unreadable { None, Nul, OtherMarkup, TooDeep };
Unreadable CheckReadable(std::string_view text, int maxDepth, bool refuseNul, bool elementsOnly);

// How the parser is told to read a text: byte by byte, or as UTF-8, where it
// also steps over a byte-order mark (and U+FFFE and U+FFFF) wherever it steps
// over blanks.
enum class Reading { Bytes, Utf8 };

// What may follow "<" for the parser to read an element: what it takes for a
// letter (an ASCII letter, or any byte or code unit of 0x7F and above) or "_".
// Anything else after "<" is markup that holds no element.
template <class Ch>
bool StartsElementName(Ch c) {
    using U = std::make_unsigned_t<Ch>;
    return (c >= Ch('a') && c <= Ch('z')) || (c >= Ch('A') && c <= Ch('Z')) || c == Ch('_') || U(c) >= 0x7F;
}

// One attribute of a start tag: its name and the offsets of its value (without
// the quotes) in the scanned text.
template <class Ch>
struct Attribute {
    std::basic_string_view<Ch> name;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
    bool hasValue = false;
};

// Whether a text (a name met by ScanTags) is the ASCII text given.
template <class Ch>
bool EqualsAscii(std::basic_string_view<Ch> text, std::string_view ascii) {
    if (text.size() != ascii.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != Ch(static_cast<unsigned char>(ascii[i]))) return false;
    return true;
}

namespace detail {

template <class Ch>
bool IsSpace(Ch c) {
    return c == Ch(' ') || (c >= Ch('\t') && c <= Ch('\r'));
}

template <class Ch>
bool StartsAt(std::basic_string_view<Ch> text, std::size_t at, std::string_view ascii) {
    return at <= text.size() && EqualsAscii(text.substr(at, ascii.size()), ascii);
}

template <class Ch>
bool StartsAtNoCase(std::basic_string_view<Ch> text, std::size_t at, std::string_view lowerAscii) {
    if (at > text.size() || text.size() - at < lowerAscii.size()) return false;
    for (std::size_t i = 0; i < lowerAscii.size(); ++i) {
        Ch c = text[at + i];
        if (c >= Ch('A') && c <= Ch('Z')) c = Ch(c - Ch('A') + Ch('a'));
        if (c != Ch(static_cast<unsigned char>(lowerAscii[i]))) return false;
    }
    return true;
}

// The length of the mark at `at` that the parser reading UTF-8 steps over as
// a blank (EF BB BF, EF BF BE, EF BF BF), else 0.
template <class Ch>
std::size_t Utf8MarkAt(std::basic_string_view<Ch> text, std::size_t at) {
    if constexpr (sizeof(Ch) != 1) {
        return 0;
    } else {
        using U = std::make_unsigned_t<Ch>;
        if (text.size() - at < 3 || U(text[at]) != 0xEF) return 0;
        const U b1 = U(text[at + 1]), b2 = U(text[at + 2]);
        return (b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)) ? 3 : 0;
    }
}

template <class Ch>
bool IsHexDigit(Ch c) {
    return (c >= Ch('0') && c <= Ch('9')) || (c >= Ch('a') && c <= Ch('f')) || (c >= Ch('A') && c <= Ch('F'));
}

template <class Ch>
bool IsDecimalDigit(Ch c) {
    return c >= Ch('0') && c <= Ch('9');
}

// Where the parser goes on after an "&" in text or a quoted value. A
// character reference "&#...;" runs to the first ";" after it, and only the
// characters between that ";" and the last "x" (or "#" for a decimal one)
// before it are checked: "&#x<!--x;" is one character, and what it covers is
// no markup. A reference that does not read stops the parser, so where the
// walk goes on after it no longer matters. What each ";" ends is found once,
// so that a text of many references is read in one pass.
template <class Ch>
class References {
public:
    explicit References(std::basic_string_view<Ch> text) : text_(text) {}

    std::size_t Past(std::size_t at) {
        const std::size_t n = text_.size();
        if (n - at < 3 || text_[at + 1] != Ch('#')) return at + 1;
        const bool hex = text_[at + 2] == Ch('x');
        if (hex && n - at < 4) return at + 1;
        const std::size_t from = at + (hex ? 3 : 2);
        if (!searched_ || (semicolon_ != kNone && semicolon_ < from)) {
            semicolon_ = text_.find(Ch(';'), from);
            searched_ = true;
            hexStop_ = decimalStop_ = kNone;
        }
        if (semicolon_ == kNone) return at + 1;
        // The first character before the run of digits that ends at the ";".
        std::size_t& stop = hex ? hexStop_ : decimalStop_;
        if (stop == kNone) {
            stop = semicolon_ - 1;
            while (hex ? IsHexDigit(text_[stop]) : IsDecimalDigit(text_[stop])) --stop;
        }
        return text_[stop] == (hex ? Ch('x') : Ch('#')) ? semicolon_ + 1 : at + 1;
    }

private:
    static constexpr std::size_t kNone = std::basic_string_view<Ch>::npos;
    std::basic_string_view<Ch> text_;
    bool searched_ = false;
    std::size_t semicolon_ = kNone;
    std::size_t hexStop_ = kNone;
    std::size_t decimalStop_ = kNone;
};

}  // namespace detail

// Walks the tags of a text in order, reading them as the XML parser does, so
// that every element the parser would nest is seen here. For a start tag it
// calls start(name, attributes, selfClosing), which returns false to stop the
// walk; for the end tag of the innermost open element it calls end(). An end
// tag of another name is passed over (the parser stops there). Comments, CDATA
// sections, declarations and other markup that holds no element are stepped
// over as the parser steps over them. `reading` is how the parser is told to
// read the text.
template <class Ch, class Start, class End>
void ScanTags(std::basic_string_view<Ch> text, Start&& start, End&& end, Reading reading = Reading::Bytes) {
    using namespace detail;
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::vector<std::basic_string_view<Ch>> open;
    std::vector<Attribute<Ch>> attributes;
    auto skipPast = [&](std::size_t from, std::string_view terminator) {
        std::size_t k = from;
        while (k < n && !StartsAt(text, k, terminator)) ++k;
        return k < n ? k + terminator.size() : n;
    };
    auto skipSpace = [&](std::size_t k) {
        while (k < n) {
            if (IsSpace(text[k]))
                ++k;
            else if (std::size_t mark = reading == Reading::Utf8 ? Utf8MarkAt(text, k) : 0)
                k += mark;
            else
                break;
        }
        return k;
    };
    // Text up to `stop` (the "<" after text, a value's closing quote), read as
    // the parser reads it.
    References<Ch> references(text);
    auto skipText = [&](std::size_t k, Ch stop) {
        const Ch stops[] = {stop, Ch('&')};
        for (;;) {
            k = std::min(text.find_first_of(std::basic_string_view<Ch>(stops, 2), k), n);
            if (k == n || text[k] == stop) return k;
            k = references.Past(k);
        }
    };
    // An attribute from its name at k: name, "=", then a quoted value or one
    // up to a blank, "/" or ">". Returns the offset after it.
    auto readAttribute = [&](std::size_t k, Attribute<Ch>& a) {
        const std::size_t nameBegin = k;
        while (k < n && !IsSpace(text[k]) && text[k] != Ch('=') && text[k] != Ch('>') && text[k] != Ch('/')) ++k;
        a.name = text.substr(nameBegin, k - nameBegin);
        k = skipSpace(k);
        if (k >= n || text[k] != Ch('=')) return k == nameBegin ? k + 1 : k;
        k = skipSpace(k + 1);
        a.hasValue = true;
        if (k < n && (text[k] == Ch('"') || text[k] == Ch('\''))) {
            const Ch quote = text[k++];
            a.valueBegin = k;
            k = skipText(k, quote);
            a.valueEnd = k;
            return k < n ? k + 1 : n;
        }
        a.valueBegin = k;
        while (k < n && !IsSpace(text[k]) && text[k] != Ch('>') && text[k] != Ch('/')) ++k;
        a.valueEnd = k;
        return k;
    };
    while (i < n) {
        if (text[i] != Ch('<')) {
            i = skipText(i, Ch('<'));
            continue;
        }
        if (StartsAtNoCase(text, i, "<?xml")) {
            // The declaration: only its version, encoding and standalone values are read as quoted.
            std::size_t k = i + 5;
            while (k < n && text[k] != Ch('>')) {
                k = skipSpace(k);
                if (StartsAtNoCase(text, k, "version") || StartsAtNoCase(text, k, "encoding") ||
                    StartsAtNoCase(text, k, "standalone")) {
                    Attribute<Ch> ignored;
                    k = readAttribute(k, ignored);
                } else {
                    while (k < n && text[k] != Ch('>') && !IsSpace(text[k])) ++k;
                }
            }
            i = k < n ? k + 1 : n;
        } else if (StartsAt(text, i, "<!--")) {
            i = skipPast(i + 4, "-->");  // "<!-->" ends no comment
        } else if (StartsAt(text, i, "<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (StartsAt(text, i, "</") && !open.empty()) {
            std::size_t k = i + 2;
            while (k < n && !IsSpace(text[k]) && text[k] != Ch('>')) ++k;
            if (text.substr(i + 2, k - i - 2) == open.back()) {
                open.pop_back();
                end();
            }
            i = skipPast(k, ">");
        } else if (i + 1 >= n || !StartsElementName(text[i + 1])) {
            i = skipPast(i, ">");
        } else {
            std::size_t k = i + 1;
            while (k < n && !IsSpace(text[k]) && text[k] != Ch('>') && text[k] != Ch('/')) ++k;
            const auto name = text.substr(i + 1, k - i - 1);
            attributes.clear();
            bool selfClosing = false;
            while (true) {
                k = skipSpace(k);
                if (k >= n) break;
                if (text[k] == Ch('>')) {
                    ++k;
                    break;
                }
                if (text[k] == Ch('/')) {
                    ++k;
                    if (k < n && text[k] == Ch('>')) {
                        selfClosing = true;
                        ++k;
                        break;
                    }
                    continue;
                }
                Attribute<Ch> a;
                k = readAttribute(k, a);
                if (a.hasValue) attributes.push_back(a);
            }
            i = k;
            if (!selfClosing) open.push_back(name);
            if (!start(name, attributes, selfClosing)) return;
        }
    }
}

}  // namespace pal::xmlscan
