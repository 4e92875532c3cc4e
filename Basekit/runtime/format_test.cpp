/*
 * Checks the text formatting functions from the innermost one outwards. A table runs FormatCore on
 * ready-made strings and fixes how placeholders are read and how unused arguments are listed;
 * separate tests cover the limit of 256 tracked arguments. Format is then tested for turning typed
 * arguments into text, and FormatKeepError for failures and the last error. The FormatPercentArgs
 * and FormatPercentArgsW tests show forms that replace numbered placeholders and leave "{}" alone.
 * Tests that inject a conversion fault switch it off again, so that later conversions work
 * normally.
 */
#include "Basekit/runtime/format.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Basekit/runtime/win_sys_exc.h"

namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and consist
// of letters, digits and underscores.
struct CoreCase {
    const char* name;
    std::string pattern;
    std::vector<std::string> args;
    std::string expected;
};

// GoogleTest prints a failing parameter through this operator; without it the row would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const CoreCase& c) { return os << c.name; }

class FormatCoreTable : public ::testing::TestWithParam<CoreCase> {};

TEST_P(FormatCoreTable, BuildsExpectedText) {
    const CoreCase& c = GetParam();
    EXPECT_EQ(util::FormatCore(c.pattern, c.args), c.expected);
}

const std::string kNotImpl = "Method %1::%2 is not implemented.";

// Numbers count from 1, and "{}" takes the next argument by a counter of its own, so "%2 {} {}"
// with a and b gives "b a b". A placeholder without an argument keeps its spelling. Arguments that
// nothing used are listed at the end, after a period unless the text is empty or already has one:
// "x %3 y" with a and b becomes "x %3 y. Skipped arguments: [a];[b];". With no arguments the
// pattern comes back unchanged. A percent sign that starts no number is plain text, so "%%1" gives
// "%a".
INSTANTIATE_TEST_SUITE_P(
    Placeholders, FormatCoreTable,
    ::testing::Values(
        CoreCase{"numbered",
                 "Out of the array bound. Index of the requested array element: [%1]. Array size: [%2].",
                 {"7", "3"},
                 "Out of the array bound. Index of the requested array element: [7]. Array size: [3]."},
        CoreCase{"missing_argument_stays", kNotImpl, {"CFoo"}, "Method CFoo::%2 is not implemented."},
        CoreCase{"extra_argument_after_final_period",
                 kNotImpl,
                 {"A", "B", "C"},
                 "Method A::B is not implemented. Skipped arguments: [C];"},
        CoreCase{"number_past_last", "x %3 y", {"a", "b"}, "x %3 y. Skipped arguments: [a];[b];"},
        CoreCase{"number_zero", "x %0 y", {"a", "b"}, "x %0 y. Skipped arguments: [a];[b];"},
        CoreCase{"number_negative", "x %-1 y", {"a", "b"}, "x %-1 y. Skipped arguments: [a];[b];"},
        CoreCase{"number_large", "x %99 y", {"a", "b"}, "x %99 y. Skipped arguments: [a];[b];"},
        CoreCase{"number_beyond_int32", "x %99999999999 y", {"a"}, "x %99999999999 y. Skipped arguments: [a];"},
        CoreCase{"braces_in_order",
                 "Method [{}.{}] completed. Elapsed time: [{}]",
                 {"C", "M", "5"},
                 "Method [C.M] completed. Elapsed time: [5]"},
        CoreCase{"braces_past_last",
                 "Method [{}.{}] completed. Elapsed time: [{}]",
                 {"C", "M"},
                 "Method [C.M] completed. Elapsed time: [{}]"},
        CoreCase{"numbered_and_brace_same_argument", "%1 and {}", {"a"}, "a and a"},
        CoreCase{"braces_ignore_numbered", "%2 {} {}", {"a", "b"}, "b a b"},
        CoreCase{"argument_used_twice", "%1%1", {"a"}, "aa"},
        CoreCase{"no_placeholder_no_period", "Done", {"x"}, "Done. Skipped arguments: [x];"},
        CoreCase{"no_placeholder_with_period", "Done.", {"x"}, "Done. Skipped arguments: [x];"},
        CoreCase{"empty_pattern", "", {"x", "y"}, " Skipped arguments: [x];[y];"},
        CoreCase{"skipped_in_argument_order", "%2", {"a", "b", "c"}, "b. Skipped arguments: [a];[c];"},
        CoreCase{"no_arguments_keeps_everything", "%1 {} %%", {}, "%1 {} %%"},
        CoreCase{"blank_before_number", "[% 1]", {"a"}, "[a]"}, CoreCase{"plus_before_number", "[%+1]", {"a"}, "[a]"},
        CoreCase{"letters_after_number", "%1st", {"a"}, "ast"},
        CoreCase{"two_percents", "100%% sure", {"a"}, "100%% sure. Skipped arguments: [a];"},
        CoreCase{"two_percents_then_number", "%%1", {"a"}, "%a"},
        CoreCase{"percent_at_end", "50%", {"a"}, "50%. Skipped arguments: [a];"},
        CoreCase{"sign_without_digits", "%-x %+ y", {"a"}, "%-x %+ y. Skipped arguments: [a];"},
        CoreCase{"lone_brace", "{ x } {", {"a"}, "{ x } {. Skipped arguments: [a];"},
        CoreCase{"brace_before_brace_pair", "{{}}", {"a"}, "{a}"},
        CoreCase{"brace_around_numbered", "{%1}", {"a"}, "{a}"}, CoreCase{"percent_before_braces", "%{}", {"a"}, "%a"},
        CoreCase{"closing_brace_alone", "}{", {"a"}, "}{. Skipped arguments: [a];"},
        CoreCase{"out_of_range_keeps_blank", "% 5", {"a"}, "% 5. Skipped arguments: [a];"},
        CoreCase{"empty_argument", "[%1]", {""}, "[]"},
        CoreCase{"embedded_nul_argument", "[%1]", {std::string("a\0b", 3)}, std::string("[a\0b]", 5)}),
    [](const ::testing::TestParamInfo<CoreCase>& info) { return std::string(info.param.name); });

// Counts from 1, so that "aN" is the argument "%N" asks for.
std::vector<std::string> Numbered(int n) {
    std::vector<std::string> args;
    for (int i = 1; i <= n; ++i) args.push_back("a" + std::to_string(i));
    return args;
}

TEST(FormatCore, PlaceholderTenNeedsTenArguments) {
    // Only the tenth argument is used, so the other nine follow as a skipped list; the first five
    // characters leave that out.
    EXPECT_EQ(util::FormatCore("<%10>", Numbered(10)).substr(0, 5), "<a10>");
    // With fewer, "%10" is never read as "%1" followed by "0".
    EXPECT_EQ(util::FormatCore("<%10>", Numbered(9)).substr(0, 5), "<%10>");
}

TEST(FormatCore, SkippedListStopsAboveTheBitSetSize) {
    // 256 arguments still get the list; 300 never do.
    std::string text256 = util::FormatCore("%1", Numbered(256));
    EXPECT_NE(text256.find(" Skipped arguments: [a2];"), std::string::npos);
    EXPECT_NE(text256.find("[a256];"), std::string::npos);
    EXPECT_EQ(util::FormatCore("%1", Numbered(300)), "a1");
}

TEST(FormatCore, PlaceholdersBeyondTheBitSetFillButAreNotMarked) {
    auto args = Numbered(300);
    // The numbered placeholder does not move the brace counter, so "{}" still takes the first
    // argument.
    EXPECT_EQ(util::FormatCore("%300 {}", args), "a300 a1");
}

TEST(FormatCore, EveryArgumentUsedGivesNoList) {
    auto args = Numbered(256);
    std::string pattern;
    for (int i = 0; i < 256; ++i) pattern += "{}";
    std::string expected;
    for (const auto& a : args) expected += a;
    EXPECT_EQ(util::FormatCore(pattern, args), expected);
}

TEST(SkippedArgumentsText, ListsClearBitsAmongTheFirst256) {
    std::bitset<256> used;
    // Bits count from 0, so bit 1 is the second argument, "b".
    used.set(1);
    EXPECT_EQ(util::SkippedArgumentsText(used, {"a", "b", "c"}), "[a];[c];");
    auto many = Numbered(300);
    used.reset();
    // Bits 0 to 254 are set, which leaves bit 255, the argument "a256". Those from a257 on have no
    // bit and are not listed.
    for (int i = 0; i < 255; ++i) used.set(i);
    EXPECT_EQ(util::SkippedArgumentsText(used, many), "[a256];");
}

TEST(FormatErrorText, NamesPatternAndFailure) {
    EXPECT_EQ(util::FormatErrorText("p %1", std::runtime_error("boom")), "p %1. Message format error: [boom]");
}

TEST(Format, AdaptsArgumentTypes) {
    const std::string s = "str";
    const char* nullText = nullptr;
    char array[] = "arr";
    EXPECT_EQ(util::Format("%1|%2|%3|%4", s, std::string_view("view"), "lit", array), "str|view|lit|arr");
    EXPECT_EQ(util::Format("[%1]", nullText), "[]");
    EXPECT_EQ(util::Format("%1 %2", true, false), "true false");
    EXPECT_EQ(util::Format("%1 %2 %3", 0, -42, INT_MIN), "0 -42 -2147483648");
    EXPECT_EQ(util::Format("%1 %2", 4294967295u, static_cast<unsigned short>(65535)), "4294967295 65535");
    // This type is shown as its number, not as the letter A.
    EXPECT_EQ(util::Format("%1", static_cast<unsigned char>(65)), "65");
    EXPECT_EQ(util::Format("%1", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(util::Format("%1 %2", INT64_MIN, INT64_MAX), "-9223372036854775808 9223372036854775807");
    EXPECT_EQ(util::Format("%1", std::size_t{12345678901}), "12345678901");
    EXPECT_EQ(util::Format("%1 %2", std::optional<int>(), std::optional<int>(7)), "undefined 7");
    EXPECT_EQ(util::Format("%1", std::optional<std::string>("x")), "x");
    EXPECT_EQ(util::Format("%1", std::chrono::nanoseconds(1500000000)), "00:00:01.500");
}

TEST(Format, WideArgumentsAreInsertedAsUtf8) {
    const std::u16string wide = u"Gr\u00FC\u00DFe \U0001F600";
    // The literal is split after \x9F because a hexadecimal escape takes every hex digit that
    // follows, and the "e" would become part of it. The emoji is a surrogate pair in UTF-16 and
    // four bytes in UTF-8.
    EXPECT_EQ(util::Format("<%1>", wide),
              "<Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x98\x80>");
    EXPECT_EQ(util::Format("<{}>", u"abc"), "<abc>");
}

TEST(Format, FailingWideArgumentReachesTheCaller) {
    // Makes the conversion to UTF-8 fail. Format lets the exception out, where FormatKeepError
    // turns it into text.
    pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_THROW(util::Format("<%1>", std::u16string(u"x")), exc::win_sys_exc_t);
    pal::SetTextConversionFault(0);
}

TEST(Format, PatternFormsAgree) {
    const std::string pattern = "a %1";
    const char* nullPattern = nullptr;
    EXPECT_EQ(util::Format(pattern, 1), "a 1");
    EXPECT_EQ(util::Format(std::string_view(pattern), 1), "a 1");
    // A null pattern acts as an empty one, so only the skipped list is left, with its leading
    // blank.
    EXPECT_EQ(util::Format(nullPattern, 1), " Skipped arguments: [1];");
    EXPECT_EQ(util::Format("no args %1 {}"), "no args %1 {}");
}

TEST(FormatKeepError, KeepsTheLastError) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(util::FormatKeepError("x %1", 5), "x 5");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FormatKeepError, FailingArgumentGivesErrorTextAndKeepsLastError) {
    pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION);
    // Differs from the injected code, so a last error left over from the failed conversion would
    // show.
    SetLastError(ERROR_FILE_NOT_FOUND);
    const std::string text = util::FormatKeepError("w %1", std::u16string(u"x"));
    pal::SetTextConversionFault(0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text.rfind("w %1. Message format error: [", 0), 0u) << text;
    EXPECT_NE(text.find("Unicode string cannot be converted to UTF8 string."), std::string::npos) << text;
}

TEST(FormatPercentArgs, NumberedOnly) {
    EXPECT_EQ(util::FormatPercentArgs("%1 {} %2", {"a", "b"}), "a {} b");
    EXPECT_EQ(util::FormatPercentArgs("%1", {"a", "b"}), "a");  // nothing appended
    // %3 and %0 are out of range and %x has no number, so they stay; the blank in "% 1" is
    // skipped.
    EXPECT_EQ(util::FormatPercentArgs("%3 %0 %x % 1", {"a", "b"}), "%3 %0 %x a");
    EXPECT_EQ(util::FormatPercentArgs("%1 {}", {}), "%1 {}");
}

TEST(FormatPercentArgsW, OutOfRangeShowsTheValueRead) {
    const std::vector<std::u16string> two = {u"a", u"b"};
    struct Case {
        std::u16string pattern;
        std::u16string expected;
    };
    // An out-of-range number is written back as the value read, not as it was spelled: "%05" gives
    // "%5", and 99999999999 is cut to 2147483647. In range the spelling does not matter, so "%02"
    // takes the second argument.
    const Case cases[] = {
        {u"%1-%2", u"a-b"}, {u"%05", u"%5"}, {u"% +3", u"%3"},
        {u"%-07", u"%-7"},  {u"%0", u"%0"},  {u"%99999999999", u"%2147483647"},
        {u"%x%", u"%x%"},   {u"{}", u"{}"},  {u"%02", u"b"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::FormatPercentArgsW(c.pattern, two), c.expected);
}

TEST(FormatPercentArgsW, StopsAtFirstNulAndNeedsNoArguments) {
    // The length is given because the literal's NUL would otherwise end the text: four characters,
    // the NUL and two more make 7.
    std::u16string pattern(u"ab%1\0cd", 7);
    EXPECT_EQ(util::FormatPercentArgsW(pattern, {u"X"}), u"abX");
    EXPECT_EQ(util::FormatPercentArgsW(u"%1", {}), u"%1");
}

TEST(FormatW, FrontEnds) {
    EXPECT_EQ(util::FormatW(u"\\\\.\\pipe\\%1", u"p"), u"\\\\.\\pipe\\p");
    EXPECT_EQ(util::FormatW(u"%2%1", u"a", u"b"), u"ba");
    EXPECT_EQ(util::FormatW(u"%3%2%1", u"a", u"b", u"c"), u"cba");
}

}  // namespace
