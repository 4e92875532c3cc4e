/*
 * Fills placeholders in message patterns in one pass from left to right, so inserted argument text
 * is never scanned again. FormatCore accepts "%N" and "{}" and lists unused arguments; the
 * percent-only functions, narrow and UTF-16, do neither of the last two. Both widths read numbers
 * by the same rules, and a count of 0 consumed characters tells the caller that the "%" is plain
 * text. FormatProtected turns a failure of the core into text, and the two last-error functions
 * let a caller bracket the formatting so that it leaves the Win32 error unchanged.
 */
#include "Basekit/runtime/format.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace util {
namespace {

// Compares with fixed characters, so the result depends on no locale and bytes above 127 are
// simply not white space.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a number after "%" by the rules of strtol in base 10 with a 32-bit long:
// white space, an optional sign, digits; the value clamps to the 32-bit range.
// Returns the count of characters consumed, 0 when no number was read.
std::size_t ReadNumber(std::string_view s, std::size_t from, long long& value) {
    // The common case: one or two digits right after the "%".
    if (from < s.size() && s[from] >= '0' && s[from] <= '9' &&
        (from + 1 >= s.size() || s[from + 1] < '0' || s[from + 1] > '9')) {
        // Only a lone digit ends here. In "%12" the second digit fails the test above and the loop
        // below reads 12.
        value = s[from] - '0';
        return 1;
    }
    std::size_t i = from;
    while (i < s.size() && IsCSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t digitsStart = i;
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Stops adding digits once v is beyond the 32-bit range, so v cannot overflow, yet the
        // digits are still consumed. For "%99999999999" v stops at 9999999999, is clamped to
        // 2147483647, and 11 characters are reported.
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (s[i] - '0');
        ++i;
    }
    // White space or a sign without digits counts as nothing read, and value is left as it was.
    if (i == digitsStart) return 0;
    // The sign is applied before clamping, so -2147483648 can be reached.
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = v;
    return i - from;
}

// The range from tab to carriage return holds the same five control characters that IsCSpace names
// one by one.
bool IsWSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The UTF-16 twin of ReadNumber, without the short cut for one digit. A change to the number rules
// must be made in both.
std::size_t ReadNumberW(std::u16string_view s, std::size_t from, long long& value) {
    std::size_t i = from;
    while (i < s.size() && IsWSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    const std::size_t digitsStart = i;
    long long v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (s[i] - u'0');
        ++i;
    }
    if (i == digitsStart) return 0;
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = v;
    return i - from;
}

// The result under construction: written through a pointer into a string
// sized once up front, grown only when arguments are inserted more than once.
class OutBuffer {
public:
    // Sets the size, not just the capacity, because Put writes straight into existing characters;
    // length_ tells how many of them are real.
    explicit OutBuffer(std::size_t capacity) { text_.resize(capacity); }
    void Put(const char* p, std::size_t n) {
        // An empty view may hold a null pointer, which must not reach memcpy.
        if (n == 0) return;
        // May move the storage, so p must not point into text_ itself.
        Ensure(n);
        std::memcpy(text_.data() + length_, p, n);
        length_ += n;
    }
    void Put(std::string_view v) { Put(v.data(), v.size()); }
    void Put(char c) {
        Ensure(1);
        text_[length_++] = c;
    }
    bool Empty() const { return length_ == 0; }
    // Needs at least one character; callers check Empty() first.
    char Back() const { return text_[length_ - 1]; }
    std::string Take() {
        // Cuts off the unused tail. length_ is not reset, so the buffer is finished after this
        // call.
        text_.resize(length_);
        return std::move(text_);
    }

private:
    void Ensure(std::size_t n) {
        // Doubling keeps repeated growth cheap, and the other bound covers an insertion larger
        // than the doubled size.
        if (length_ + n > text_.size()) text_.resize(std::max(text_.size() * 2, length_ + n));
    }
    std::string text_;
    std::size_t length_ = 0;
};

// Counts each argument once. That is enough unless an argument is inserted repeatedly or the list
// of skipped arguments is added.
std::size_t TotalSize(std::string_view pattern, std::span<const std::string_view> args) {
    std::size_t n = pattern.size();
    for (auto a : args) n += a.size();
    return n;
}

}  // namespace

std::string FormatCore(std::string_view pattern, std::span<const std::string_view> args) {
    // Without arguments the pattern is returned untouched, placeholders included.
    if (args.empty()) return std::string(pattern);
    OutBuffer out(TotalSize(pattern, args));
    std::bitset<256> used;
    std::size_t usedCount = 0;  // bits set in `used`
    auto mark = [&](std::size_t index) {
        // The bound comes first because test() throws for an index past the end. Counting only
        // newly set bits makes usedCount the number of distinct arguments used.
        if (index < used.size() && !used.test(index)) {
            used.set(index);
            ++usedCount;
        }
    };
    // Counts "{}" marks only; "%N" does not move it. With a and b, "{} %1 {}" gives "a a b".
    std::size_t braces = 0;
    const char* const begin = pattern.data();
    const char* const end = begin + pattern.size();
    // One pass: plain text is copied in runs up to the next placeholder. Patterns are
    // short, so a plain scan costs less than searching for each kind of mark apart.
    const char* p = begin;  // the start of the run of plain text not yet copied
    const char* q = begin;  // the scan position
    while (q < end) {
        if (*q == '%') {
            out.Put(p, static_cast<std::size_t>(q - p));
            long long number = 0;
            const std::size_t consumed = ReadNumber(pattern, static_cast<std::size_t>(q - begin) + 1, number);
            if (consumed == 0) {
                out.Put('%');
                // Only the "%" is consumed, so the next character is scanned afresh: "%%1" with
                // the argument a gives "%a".
                p = q = q + 1;
                continue;
            }
            // Excluding 0 and negative numbers first keeps number - 1 a valid index.
            if (number >= 1 && static_cast<unsigned long long>(number) <= args.size()) {
                const std::size_t index = static_cast<std::size_t>(number - 1);
                out.Put(args[index]);
                mark(index);
            } else {
                // A number with no argument stays exactly as written, including any white space,
                // sign or leading zeros.
                out.Put(q, consumed + 1);
            }
            p = q = q + 1 + consumed;
        } else if (*q == '{' && q + 1 < end && q[1] == '}') {
            // A "{" not followed by "}" is ordinary text.
            out.Put(p, static_cast<std::size_t>(q - p));
            const std::size_t index = braces++;
            if (index < args.size()) {
                out.Put(args[index]);
                mark(index);
            } else {
                out.Put("{}", 2);
            }
            p = q = q + 2;
        } else {
            ++q;
        }
    }
    out.Put(p, static_cast<std::size_t>(end - p));
    // Only 256 arguments can be tracked, so with more than that no list is added at all.
    if (usedCount < args.size() && args.size() <= used.size()) {
        // "Done" with an unused a becomes "Done. Skipped arguments: [a];". Text that already ends
        // in a full stop gets no second one.
        if (!out.Empty() && out.Back() != '.') out.Put('.');
        out.Put(" Skipped arguments: ");
        for (std::size_t k = 0; k < args.size(); ++k) {
            if (used.test(k)) continue;
            out.Put('[');
            out.Put(args[k]);
            out.Put("];", 2);
        }
    }
    return out.Take();
}

std::string FormatCore(std::string_view pattern, const std::vector<std::string>& args) {
    // The views borrow from args, which outlives the call; the result owns its text.
    std::vector<std::string_view> views(args.begin(), args.end());
    return FormatCore(pattern, std::span<const std::string_view>(views));
}

std::string SkippedArgumentsText(const std::bitset<256>& used, const std::vector<std::string>& args) {
    std::string out;
    // Looks at the first 256 arguments even when there are more, whereas FormatCore then lists
    // none.
    const std::size_t n = args.size() < used.size() ? args.size() : used.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (used.test(k)) continue;
        out += '[';
        out += args[k];
        out += "];";
    }
    return out;
}

std::string FormatErrorText(std::string_view pattern, const std::exception& e) {
    const char* what = e.what();
    std::string out(pattern);
    out += ". Message format error: [";
    // A null what() leaves the brackets empty.
    if (what) out += what;
    out += ']';
    return out;
}

std::string FormatPercentArgs(std::string_view pattern, std::span<const std::string_view> args) {
    if (args.empty()) return std::string(pattern);
    std::string out;
    out.reserve(TotalSize(pattern, args));
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = pattern.find('%', i);
        if (j == std::string_view::npos) j = n;
        out.append(pattern.data() + i, j - i);
        if (j >= n) break;
        long long number = 0;
        const std::size_t consumed = ReadNumber(pattern, j + 1, number);
        if (consumed == 0) {
            out += '%';
        } else if (number >= 1 && static_cast<unsigned long long>(number) <= args.size()) {
            out.append(args[static_cast<std::size_t>(number - 1)]);
        } else {
            out.append(pattern.data() + j, consumed + 1);
        }
        // Skips the "%" and whatever ReadNumber consumed; when that is 0, the text after the "%"
        // is copied as ordinary text.
        i = j + 1 + consumed;
    }
    return out;
}

std::u16string FormatPercentArgsW(const std::u16string& pattern, const std::vector<std::u16string>& args) {
    // Only the pattern is cut at a NUL; arguments are inserted at full length.
    std::u16string_view p(pattern.c_str());  // up to the first NUL
    std::u16string out;
    std::size_t total = p.size();
    for (const auto& a : args) total += a.size();
    out.reserve(total);
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find(u'%', i);
        if (j == std::u16string_view::npos) j = p.size();
        out.append(p.data() + i, j - i);
        if (j >= p.size()) break;
        long long number = 0;
        const std::size_t consumed = ReadNumberW(p, j + 1, number);
        if (consumed == 0) {
            out += u'%';
        } else if (number >= 1 && static_cast<unsigned long long>(number) <= args.size()) {
            out += args[static_cast<std::size_t>(number - 1)];
        } else {
            // The value read, as a signed decimal number.
            out += u'%';
            // Unlike the narrow version, the number is written anew: with two arguments "% +07"
            // becomes "%7". A clamped value needs at most 11 characters, so the buffer cannot
            // overflow.
            char digits[24];
            auto r = std::to_chars(digits, digits + sizeof digits, number);
            for (char* d = digits; d != r.ptr; ++d) out += static_cast<char16_t>(*d);
        }
        i = j + 1 + consumed;
    }
    return out;
}

std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1) {
    return FormatPercentArgsW(pattern, {a1});
}
std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1, const std::u16string& a2) {
    return FormatPercentArgsW(pattern, {a1, a2});
}
std::u16string FormatW(const std::u16string& pattern, const std::u16string& a1, const std::u16string& a2,
                       const std::u16string& a3) {
    return FormatPercentArgsW(pattern, {a1, a2, a3});
}

namespace detail {

std::string FormatProtected(std::string_view pattern, std::span<const std::string_view> args) {
    try {
        return FormatCore(pattern, args);
    } catch (const std::exception& e) {
        // Runs outside the try block, so an exception thrown while building this fallback text
        // reaches the caller.
        return FormatErrorText(pattern, e);
    }
}

// FormatKeepError calls this before any formatting and RestoreLastError once the text is built,
// since conversions and allocation in between may change the thread's error.
std::uint32_t SaveLastError() noexcept { return GetLastError(); }
void RestoreLastError(std::uint32_t code) noexcept { SetLastError(code); }

}  // namespace detail
}  // namespace util
