/*
 * Pins down the two conversion functions: the exact output for valid and malformed text, the last
 * error for each kind of refusal, and the per-thread fault injection. Failing calls are followed
 * at once by GetLastError, before another call can change it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

namespace {

// Uses the usual two calls: capacity 0 to learn the length, then a buffer of just that size.
// Passing s.size() instead of -1 keeps embedded nulls and leaves the terminator out of the count.
// A count of 0, from empty input or a failure, gives an empty string.
std::u16string ToWide(const std::string& s, DWORD flags = 0, UINT cp = CP_UTF8) {
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    if (n > 0) MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

TEST(MultiByteToWideChar, DecodesUtf8AndReplacesInvalidBytes) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    // The number of U+FFFD matters as much as their presence: the overlong pair C0 AF gives two,
    // but the cut-off E4 B8, a valid beginning, gives one.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\x80z", u"a\uFFFDz"},                            // lone continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xE4\xB8", u"\uFFFD"},                            // truncated at the end
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(ToWide(c.in), c.out);
    EXPECT_EQ(ToWide("\xC3\xA9", 0, CP_ACP), u"\u00E9");  // the ANSI code page is UTF-8
}

TEST(MultiByteToWideChar, WindowsErrorCodes) {
    char16_t buf[4];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Six units are needed and four are there.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 0x1 lies outside the one accepted flag, and flags are checked before the arguments.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // -1: up to and including the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, buf, 4), 3);
    EXPECT_EQ(buf[2], u'\0');
}

TEST(WideCharToMultiByte, EncodesAndReportsErrors) {
    char buf[8];
    const char16_t pair[] = u"\U0001F600";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, buf, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "\xF0\x9F\x98\x80");
    // A low surrogate with no high one before it. It becomes the three bytes EF BF BD, which with
    // the x make 4.
    const char16_t lone[] = {0xDC00, u'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, buf, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "\xEF\xBF\xBDx");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // The pair needs four bytes, so a buffer of three is refused instead of receiving part of a
    // character.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, buf, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, 2, buf, 8, nullptr, &usedDefault), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // UTF-8 takes no default character
    // CP_ACP converts as UTF-8 too, but unlike CP_UTF8 it accepts the usedDefaultChar pointer.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 2, buf, 8, nullptr, &usedDefault), 4);
    EXPECT_TRUE(usedDefault);
}

TEST(TextConversionFault, FailsTheGivenNumberOfCallsOnThisThreadOnly) {
    char16_t buf[4];
    pal::SetTextConversionFault(ERROR_OUTOFMEMORY, 2);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    int other = 0;
    // Runs between the two failing calls to show that another thread neither fails nor uses up the
    // count. The join makes it valid to read other afterwards.
    std::thread([&] { other = MultiByteToWideChar(CP_UTF8, 0, "a", 1, buf, 4); }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, buf, 4), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, buf, 4), 1);
}

}  // namespace
