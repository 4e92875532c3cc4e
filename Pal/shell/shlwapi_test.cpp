/*
 * Tests the number readers and the wide formatter of this directory. The readers are checked for
 * prefixes, signs, stopping at the first non-digit and wrapping; the formatter for its
 * conversions, its return values at the buffer's limit and its export by name.
 */
#include <gtest/gtest.h>

#include <string>

#include "Pal/loader/loader.h"
#include "Pal/shell/shlwapi.h"
#include "Pal/shell/wprintf.h"

namespace {

struct NumberCase {
    const char16_t* text;
    DWORD flags;
    BOOL ok;
    LONGLONG value;
};

TEST(StrToInt64ExW, ReadsDecimalAndHexadecimal) {
    const NumberCase cases[] = {
        {u"500", STIF_SUPPORT_HEX, TRUE, 500},
        {u"0x1F4", STIF_SUPPORT_HEX, TRUE, 500},
        {u"0X1f4", STIF_SUPPORT_HEX, TRUE, 500},
        {u"0x1F4", STIF_DEFAULT, TRUE, 0},  // without hex support only the 0 is read
        {u"  42", STIF_DEFAULT, TRUE, 42},
        {u"-17", STIF_DEFAULT, TRUE, -17},
        {u"12abc", STIF_DEFAULT, TRUE, 12},
        {u"0x", STIF_SUPPORT_HEX, TRUE, 0},
        {u"", STIF_SUPPORT_HEX, FALSE, 0},
        {u"abc", STIF_SUPPORT_HEX, FALSE, 0},
        {u"-", STIF_DEFAULT, FALSE, 0},
        {u"18446744073709551615", STIF_DEFAULT, TRUE, -1},
        {u"0xFFFFFFFFFFFFFFFF", STIF_SUPPORT_HEX, TRUE, -1},
        {u"140737488355328", STIF_DEFAULT, TRUE, 140737488355328LL},
    };
    for (const auto& c : cases) {
        // Starts at a value that no case expects, so the failing cases show that 0 is really
        // stored.
        LONGLONG v = 99;
        EXPECT_EQ(StrToInt64ExW(c.text, c.flags, &v), c.ok);
        EXPECT_EQ(v, c.value);
    }
}

// Only the low 32 bits remain: 4294967296 is 2^32 and gives 0.
TEST(StrToIntExW, WrapsToThirtyTwoBits) {
    int v = 0;
    EXPECT_TRUE(StrToIntExW(u"0xFFFFFFFF", STIF_SUPPORT_HEX, &v));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(StrToIntExW(u"4294967296", STIF_DEFAULT, &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(StrToIntExW(u"-20", STIF_SUPPORT_HEX, &v));
    EXPECT_EQ(v, -20);
    EXPECT_FALSE(StrToIntExW(u"x", STIF_SUPPORT_HEX, &v));
}

TEST(Vsnwprintf, FormatsTheConversionsTheSystemUses) {
    WCHAR buf[300];
    // The count leaves out the terminating zero: 21 characters up to the last underscore, 18
    // digits and 5 for ".mdmp" make 44.
    EXPECT_EQ(_snwprintf(buf, 300, u"%ls\\%ls_%u_%u_%I64u.mdmp", u"C:\\d", u"KL_crash_", 12u, 34u,
                         static_cast<unsigned long long>(133497539200000000ULL)),
              44);
    EXPECT_EQ(std::u16string(buf), u"C:\\d\\KL_crash__12_34_133497539200000000.mdmp");
    _snwprintf(buf, 300, u"%s|%hs|%S|%c|%5d|%-4u|%05x|%08X|%%|%.2s", u"w", "n", "N", u'z', -42, 7u, 0xabu, 0xBEEFu,
               u"trunc");
    EXPECT_EQ(std::u16string(buf), u"w|n|N|z|  -42|7   |000ab|0000BEEF|%|tr");
}

TEST(Vsnwprintf, ReportsTextsThatDoNotFit) {
    WCHAR buf[8];
    // The filler shows which units were written: buf[4] must keep its '#' when the size passed is
    // 4.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(_snwprintf(buf, 4, u"%ls", u"abcdef"), -1);
    EXPECT_EQ(std::u16string(buf, 4), u"abcd");
    EXPECT_EQ(buf[4], u'#');
    // Exactly the size: no terminating zero, but the count.
    EXPECT_EQ(_snwprintf(buf, 4, u"%ls", u"abcd"), 4);
    EXPECT_EQ(buf[4], u'#');
    // 'q' is no conversion, so the whole call fails although the buffer has room.
    EXPECT_EQ(_snwprintf(buf, 8, u"bad %q"), -1);
}

TEST(Vsnwprintf, IsExportedByNtdll) {
    HMODULE ntdll = GetModuleHandleW(u"ntdll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "_vsnwprintf")), reinterpret_cast<void*>(&_vsnwprintf));
}

}  // namespace
