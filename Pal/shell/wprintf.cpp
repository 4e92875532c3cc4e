/*
 * Formats printf-style wide texts into a caller's buffer of fixed size. Format walks the format
 * string, reads each conversion into a Spec, takes the argument that size and letter call for, and
 * hands prefix and body to EmitField, which pads them to the width. The text is first built whole
 * in a string, without regard to the buffer; _vsnwprintf then copies what fits and derives the
 * return value from the full length.
 */
#include "Pal/shell/wprintf.h"

#include <cstdint>
#include <string>

#include "Pal/textcodec/textcodec.h"

namespace {

// What one conversion says between its '%' and its letter. A precision of -1 means that none was
// given, which differs from 0: for the value 0, "%.0d" prints nothing and "%d" prints 0.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    enum Size { Int, Short, Long, LongLong, SizeT } size = Int;
    bool narrowText = false;  // %hs, %S, %hc, %C
};

void Pad(std::u16string& out, std::size_t n, char16_t c) { out.append(n, c); }

// Padding goes behind the text with '-', between prefix and digits with '0', and in front
// otherwise. For -42, "%05d" gives "-0042" and "%5d" gives "  -42". '-' wins over '0', and a given
// precision turns zero padding off.
void EmitField(std::u16string& out, const Spec& spec, std::u16string_view prefix, std::u16string_view body,
               bool numeric) {
    const std::size_t len = prefix.size() + body.size();
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    const std::size_t fill = width > len ? width - len : 0;
    if (spec.left) {
        out.append(prefix);
        out.append(body);
        Pad(out, fill, u' ');
    } else if (spec.zero && numeric && spec.precision < 0) {
        out.append(prefix);
        Pad(out, fill, u'0');
        out.append(body);
    } else {
        Pad(out, fill, u' ');
        out.append(prefix);
        out.append(body);
    }
}

// The loop runs at least once, so 0 gives "0" and not an empty text.
std::u16string Digits(std::uint64_t v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string d;
    do {
        d.insert(d.begin(), static_cast<char16_t>(set[v % base]));
        v /= base;
    } while (v);
    return d;
}

// A narrow argument is in the ANSI code page, UTF-8: its bytes (at most
// `precision` of them, cut at a whole character) with those that are no UTF-8
// as U+FFFD.
std::u16string NarrowToWide(const char* s, int precision) {
    std::string_view text(s);
    if (precision >= 0) text = text.substr(0, pal::textcodec::WholePrefix(text, static_cast<std::size_t>(precision)));
    return pal::textcodec::Utf8ToUtf16(text, pal::textcodec::BadInput::Replace).text;
}

// -1 for an invalid format.
int Format(std::u16string& out, const WCHAR* f, va_list args) {
    while (*f) {
        if (*f != u'%') {
            out.push_back(*f++);
            continue;
        }
        ++f;
        if (*f == u'%') {
            out.push_back(u'%');
            ++f;
            continue;
        }
        Spec spec;
        // Flags may come in any order. A leading 0 is taken here, before the width: "%05x" sets
        // zero and then reads width 5.
        for (;; ++f) {
            if (*f == u'-')
                spec.left = true;
            else if (*f == u'+')
                spec.plus = true;
            else if (*f == u' ')
                spec.space = true;
            else if (*f == u'#')
                spec.alt = true;
            else if (*f == u'0')
                spec.zero = true;
            else
                break;
        }
        if (*f == u'*') {
            spec.width = va_arg(args, int);
            // A negative width from an argument means left alignment: -6 acts like "%-6".
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++f;
        } else {
            while (*f >= u'0' && *f <= u'9') spec.width = spec.width * 10 + (*f++ - u'0');
        }
        if (*f == u'.') {
            ++f;
            // A '.' without digits means precision 0. A negative precision from '*' stays negative
            // and so counts as none given.
            spec.precision = 0;
            if (*f == u'*') {
                spec.precision = va_arg(args, int);
                ++f;
            } else {
                while (*f >= u'0' && *f <= u'9') spec.precision = spec.precision * 10 + (*f++ - u'0');
            }
        }
        // Sizes.
        if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
            spec.size = Spec::LongLong;
            f += 3;
        } else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') {
            spec.size = Spec::Int;
            f += 3;
        } else if (f[0] == u'I') {
            // Must come after the I64 and I32 tests, since their first letter would match here
            // too.
            spec.size = Spec::SizeT;
            ++f;
        } else if (f[0] == u'l' && f[1] == u'l') {
            spec.size = Spec::LongLong;
            f += 2;
        } else if (f[0] == u'l' || f[0] == u'w') {
            spec.size = Spec::Long;
            ++f;
        } else if (f[0] == u'h') {
            spec.size = Spec::Short;
            spec.narrowText = true;
            ++f;
        } else if (f[0] == u'z') {
            spec.size = Spec::SizeT;
            ++f;
        }
        const char16_t conv = *f;
        // The format ended inside a conversion. Leaving here also keeps f from stepping past the
        // terminating zero.
        if (!conv) return -1;
        ++f;
        switch (conv) {
            case u'd':
            case u'i': {
                std::int64_t v;
                switch (spec.size) {
                    case Spec::LongLong: v = va_arg(args, long long); break;
                    case Spec::SizeT: v = va_arg(args, std::intptr_t); break;
                    // A short travels through the variable arguments as an int, so it is read as
                    // one and then cut: 65537 with "%hd" prints 1.
                    case Spec::Short: v = static_cast<short>(va_arg(args, int)); break;
                    default: v = va_arg(args, int); break;  // Windows long is 32 bits
                }
                // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
                // magnitude does not fit in the signed type.
                const std::uint64_t mag = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
                std::u16string body = (spec.precision == 0 && v == 0) ? u"" : Digits(mag, 10, false);
                // Precision is a least number of digits, not counting the sign: "%.5d" of -42
                // gives "-00042".
                if (spec.precision > 0 && body.size() < static_cast<std::size_t>(spec.precision))
                    body.insert(0, spec.precision - body.size(), u'0');
                const std::u16string_view sign = v < 0 ? u"-" : spec.plus ? u"+" : spec.space ? u" " : u"";
                EmitField(out, spec, sign, body, true);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o':
            case u'p': {
                std::uint64_t v;
                if (conv == u'p') {
                    v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                } else {
                    switch (spec.size) {
                        case Spec::LongLong: v = va_arg(args, unsigned long long); break;
                        case Spec::SizeT: v = va_arg(args, std::uintptr_t); break;
                        case Spec::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
                        default: v = va_arg(args, unsigned); break;
                    }
                }
                const unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
                std::u16string body = (spec.precision == 0 && v == 0) ? u""
                                                                      : Digits(v, base, conv == u'X' || conv == u'p');
                std::size_t minDigits = spec.precision > 0 ? static_cast<std::size_t>(spec.precision) : 0;
                // Pointers are 16 uppercase digits whatever the precision, and get no prefix even
                // with '#'.
                if (conv == u'p') minDigits = 16;
                if (body.size() < minDigits) body.insert(0, minDigits - body.size(), u'0');
                std::u16string_view prefix;
                if (spec.alt && v != 0)
                    prefix = conv == u'x' ? u"0x" : conv == u'X' ? u"0X" : conv == u'o' ? u"0" : u"";
                EmitField(out, spec, prefix, body, true);
                break;
            }
            case u'c':
            case u'C': {
                const int v = va_arg(args, int);
                // Going through unsigned char keeps a byte above 0x7F from being sign-extended:
                // 0xE9 becomes U+00E9.
                const char16_t c = (conv == u'C' || spec.narrowText)
                                       ? static_cast<char16_t>(static_cast<unsigned char>(v))
                                       : static_cast<char16_t>(v);
                EmitField(out, spec, u"", std::u16string_view(&c, 1), false);
                break;
            }
            case u's':
            case u'S': {
                // "%S" is narrow unless l or w precedes it; "%s" is wide unless h does.
                const bool narrow = conv == u'S' ? spec.size != Spec::Long : spec.narrowText;
                std::u16string body;
                if (narrow) {
                    const char* s = va_arg(args, const char*);
                    body = NarrowToWide(s ? s : "(null)", spec.precision);
                } else {
                    const WCHAR* s = va_arg(args, const WCHAR*);
                    if (!s) s = u"(null)";
                    for (int i = 0; s[i] && (spec.precision < 0 || i < spec.precision); ++i) body.push_back(s[i]);
                }
                EmitField(out, spec, u"", body, false);
                break;
            }
            default: return -1;
        }
    }
    return 0;
}

}  // namespace

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    // A null buffer is accepted with count 0. An empty result then returns 0, a longer one -1.
    if (!format || (!buffer && count)) return -1;
    std::u16string out;
    va_list copy;
    // Format consumes the copy, so the caller's argument list is not advanced.
    va_copy(copy, args);
    const int rc = Format(out, format, copy);
    va_end(copy);
    if (rc < 0) return -1;
    // With count 4, a text of 3 is copied and terminated and returns 3, one of 4 returns 4 without
    // a terminator, and one of 6 leaves its first 4 characters and returns -1. An invalid format
    // has already returned and leaves the buffer untouched.
    const std::size_t n = out.size() < count ? out.size() : count;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = out[i];
    if (out.size() > count) return -1;
    if (out.size() < count) buffer[out.size()] = 0;
    return static_cast<int>(out.size());
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return rc;
}
