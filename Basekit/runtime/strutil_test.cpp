#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "Basekit/runtime/strutil.h"

using Pieces = std::vector<std::string>;

TEST(StrUtil, Trim) {
    struct Case {
        const char* text;
        const char* set;
        const char* right;
        const char* both;
    };
    const Case cases[] = {
        {"  a b  ", " ", "  a b", "a b"},
        {"   ", " ", "", ""},
        {"", " ", "", ""},
        {"\"value\",\r\n", " \r\n,\"", "\"value", "value"},
        {" x ", "", " x ", " x "},
        {"xyx", "x", "xy", "y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::TrimRight(c.text, c.set), c.right) << "[" << c.text << "]";
        EXPECT_EQ(util::Trim(c.text, c.set), c.both) << "[" << c.text << "]";
    }
    EXPECT_EQ(util::TrimW(u"\t\u00A0x\u00A0 ", u" \t\u00A0"), u"x");
    EXPECT_EQ(util::TrimW(u"  ", u" "), u"");
}

TEST(StrUtil, SplitByAnyAppendsPiecesBetweenDelimiters) {
    struct Case {
        const char* text;
        const char* set;
        Pieces pieces;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {",a", ",", {"", "a"}},
        {",", ",", {""}},
        {"", ",", {}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) {
        Pieces out = {"kept"};
        util::SplitByAny(c.text, c.set, out);
        Pieces expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "[" << c.text << "]";
    }
}

TEST(StrUtil, SplitByAnyWClearsItsOutput) {
    std::vector<std::u16string> out = {u"old"};
    util::SplitByAnyW(u"\u00E4,,\U0001F600;x;", u",;", out);
    EXPECT_EQ(out, (std::vector<std::u16string>{u"\u00E4", u"", u"\U0001F600", u"x"}));

    // Delimiters beyond ASCII split at whole characters: "\u00E9" and "\u00E4"
    // share their first UTF-8 byte, which must not split "\u00E4".
    struct Case {
        const char16_t* text;
        const char16_t* set;
        std::vector<std::u16string> pieces;
    };
    const Case cases[] = {
        {u"\u00E4x\u00E9y", u"\u00E9", {u"\u00E4x", u"y"}},
        {u"a\u00A7\u00A7b\u00A7", u"\u00A7", {u"a", u"", u"b"}},
        {u"1\u20AC2,3", u",\u20AC", {u"1", u"2", u"3"}},
        {u"a\U0001F600b", u"\U0001F600", {u"a", u"b"}},
        {u"", u"\u00E9", {}},
    };
    for (const auto& c : cases) {
        util::SplitByAnyW(c.text, c.set, out);
        EXPECT_EQ(out, c.pieces);
    }
}

TEST(StrUtil, SplitAndTrimDropsEmptyPieces) {
    struct Case {
        const char* text;
        const char* separator;
        const char* trim;
        Pieces pieces;
    };
    const Case cases[] = {
        {"header.payload.signature", ".", " \t", {"header", "payload", "signature"}},
        {"a..b", ".", " \t", {"a", "b"}},
        {" a . b\t.c ", ".", " \t", {"a", "b", "c"}},
        {"...", ".", " ", {}},
        {"", ".", " ", {}},
        {"1024:4, 2048:8,", ",", " ", {"1024:4", "2048:8"}},
        {"a::b:c", "::", " ", {"a", "b:c"}},
        {"abc", "", " ", {"abc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(util::SplitAndTrim(c.text, c.separator, c.trim), c.pieces) << c.text;
}

TEST(StrUtil, SplitOnceNoCase) {
    std::string before = "untouched", after = "untouched";
    EXPECT_TRUE(util::SplitOnceNoCase("Domain\\USER", "\\", before, after));
    EXPECT_EQ(before, "Domain");
    EXPECT_EQ(after, "USER");
    EXPECT_TRUE(util::SplitOnceNoCase("keyANDvalueandmore", "and", before, after));
    EXPECT_EQ(before, "key");
    EXPECT_EQ(after, "valueandmore");
    before = after = "untouched";
    EXPECT_FALSE(util::SplitOnceNoCase("no separator", "|", before, after));
    EXPECT_FALSE(util::SplitOnceNoCase("ab", "abc", before, after));
    EXPECT_EQ(before, "untouched");
    EXPECT_EQ(after, "untouched");

    std::u16string b, a;
    EXPECT_TRUE(util::SplitOnceNoCaseW(u"user@EXAMPLE.test", u"@example", b, a));
    EXPECT_EQ(b, u"user");
    EXPECT_EQ(a, u".test");
    EXPECT_FALSE(util::SplitOnceNoCaseW(u"user", u"@", b, a));
    EXPECT_EQ(b, u"user");
}

TEST(StrUtil, SplitByStringKeepsTheRemainder) {
    struct Case {
        const char* text;
        const char* separator;
        Pieces pieces;
    };
    const Case cases[] = {
        {"a:b:", ":", {"a", "b", ""}},
        {"", ":", {""}},
        {"a", ":", {"a"}},
        {"oneSEPtwosepthree", "sep", {"one", "two", "three"}},
        {"::", ":", {"", "", ""}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        Pieces out = {"kept"};
        util::SplitByString(c.text, c.separator, out);
        Pieces expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "[" << c.text << "]";
    }
}

TEST(StrUtil, ReplaceAllNeverRescansReplacements) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* result;
    };
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},     {"abc", "", "x", "abc"}, {"aaaa", "aa", "b", "bb"}, {"aaa", "aa", "b", "ba"},
        {"x%1y%1", "%1", "%2", "x%2y%2"}, {"abc", "abc", "", ""},  {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::ReplaceAll(c.text, c.search, c.replacement), c.result) << c.text;
    EXPECT_EQ(util::ReplaceAllW(u"C:/VMs/a", u"/", u"\\"), u"C:\\VMs\\a");
    EXPECT_EQ(util::ReplaceAllW(u"abc", u"", u"x"), u"abc");
}

TEST(StrUtil, EndsAndStartsIgnoringCase) {
    EXPECT_TRUE(util::EndsWith("report.LOG", ".log"));
    EXPECT_TRUE(util::EndsWith("x", ""));
    EXPECT_TRUE(util::EndsWith(".log", ".LOG"));
    EXPECT_FALSE(util::EndsWith("log", ".log"));
    EXPECT_FALSE(util::EndsWith("report.log1", ".log"));

    EXPECT_TRUE(util::StartsOrEndsWithNoCaseW(u"\\\\?\\UNC\\server", u"\\\\?\\unc\\", false));
    EXPECT_FALSE(util::StartsOrEndsWithNoCaseW(u"\\\\?\\UNC\\server", u"\\\\?\\unc\\", true));
    EXPECT_TRUE(util::StartsOrEndsWithNoCaseW(u"disk.VHDX", u".vhdx", true));
    EXPECT_FALSE(util::StartsOrEndsWithNoCaseW(u"vhdx", u".vhdx", true));
    EXPECT_TRUE(util::StartsOrEndsWithNoCaseW(u"", u"", false));
}

TEST(StrUtil, NonAsciiCaseFoldsOnlyUnderAUtf8Locale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_FALSE(util::StartsOrEndsWithNoCaseW(u"\u00C4rger.txt", u"\u00E4rger", false));
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_TRUE(util::StartsOrEndsWithNoCaseW(u"\u00C4rger.txt", u"\u00E4rger", false));
    std::u16string b, a;
    EXPECT_TRUE(util::SplitOnceNoCaseW(u"x\u0394y", u"\u03B4", b, a));
    // Narrow text folds ASCII only, whatever the locale.
    EXPECT_FALSE(util::EndsWith("file.\xC3\x84", ".\xC3\xA4"));
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(StrUtil, TildeEscapeCoversEveryByteClass) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a~b\"c\n", "a~~b~=c~n"},
        {"\t\r'", "~t~r~-"},
        {std::string("\x01", 1), "~c01"},
        {std::string("\x1b", 1), "~c27"},
        {std::string("\0x", 2), "~c00x"},
        {"\x1f\x7f plain", "~c31\x7f plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // multi-byte UTF-8 stays
    };
    for (const auto& c : cases) EXPECT_EQ(util::TildeEscape(c.in), c.out) << c.out;
    // The worst case: four bytes out for each byte in.
    EXPECT_EQ(util::TildeEscape(std::string(5, '\x02')).size(), 20u);
}

TEST(StrUtil, PeerTextKeepsOneLineOfBoundedLength) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"0011AABB", 40, "0011AABB"},
        {"", 0, ""},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef..."},
        // A forged line: its breaks stay inside the one line.
        {"F\r\n2026-12-18 hvl | WARN|forged by a peer", 64, "F\\x0D\\x0A2026-12-18 hvl | WARN|forged by a peer"},
        {std::string("a\0b\x1b[2J\x7f", 8), 40, "a\\x00b\\x1B[2J\\x7F"},
        // Bytes of other characters, and U+2028 (a line separator to some readers).
        {"caf\xc3\xa9 \xe2\x80\xa8", 40, "caf\\xC3\\xA9 \\xE2\\x80\\xA8"},
        // The bound counts the bytes taken, not the bytes written.
        {std::string(3, '\n') + "x", 2, "\\x0A\\x0A..."},
    };
    for (const auto& c : cases) EXPECT_EQ(util::PeerText(c.in, c.max), c.out) << c.out;
    EXPECT_EQ(util::PeerText(std::string(65536, 'A'), 40), std::string(40, 'A') + "...");
}
