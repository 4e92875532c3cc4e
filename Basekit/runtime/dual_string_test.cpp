/*
 * Checks that a holder converts a missing form once, keeps it, and reports failures under the name
 * of the requested form. The tests switch on a conversion fault for the thread: any request that
 * still succeeds must have been served without a failing conversion.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "Basekit/runtime/dual_string.h"
#include "Basekit/runtime/exceptions.h"

namespace {
// The sample mixes ASCII, two-byte Cyrillic letters and a character beyond U+FFFF, which takes a
// surrogate pair in UTF-16 and four bytes in UTF-8.
const std::u16string kWide = u"C:\\\u041F\u0440\u0438\u043C\u0435\u0440\\\U0001F600.vhdx";
const std::string kUtf8 = "C:\\\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80\\\xF0\x9F\x98\x80.vhdx";

// Makes every text conversion of this thread fail while it lives.
struct ConversionFault {
    ConversionFault() { pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION); }
    ~ConversionFault() { pal::SetTextConversionFault(0); }
};
}  // namespace

TEST(DualString, MissingFormIsConvertedOnceAndKept) {
    util::dual_string_t fromWide(kWide);
    const std::string& first = fromWide.utf8();
    EXPECT_EQ(first, kUtf8);
    {
        ConversionFault fault;  // a second conversion would fail now
        // Comparing addresses shows that the stored string itself is returned, not an equal copy.
        EXPECT_EQ(&fromWide.utf8(), &first);
        EXPECT_EQ(fromWide.utf16(), kWide);
    }

    util::dual_string_t fromUtf8(kUtf8);
    EXPECT_EQ(fromUtf8.utf16(), kWide);
    ConversionFault fault;
    EXPECT_EQ(fromUtf8.utf16(), kWide);
    EXPECT_EQ(fromUtf8.utf8(), kUtf8);
}

TEST(DualString, FailuresCarryTheTraceEntryOfTheRequestedForm) {
    struct Case {
        util::dual_string_t holder;
        bool wantUtf8;
        bool withFault;
        const char* trace;
    };
    Case cases[] = {
        {util::dual_string_t(), true, false, "Failed to get Utf8 string."},
        {util::dual_string_t(), false, false, "Failed to get Utf16 string."},
        {util::dual_string_t(kWide), true, true, "Failed to get Utf8 string."},
        {util::dual_string_t(kUtf8), false, true, "Failed to get Utf16 string."},
    };
    // The loop takes references because the holder of the third case is used again after it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.trace);
        if (c.withFault) pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION);
        try {
            if (c.wantUtf8)
                c.holder.utf8();
            else
                c.holder.utf16();
            ADD_FAILURE() << "no exception";
        } catch (const exc::exc_base_t& e) {
            ASSERT_FALSE(e.entries().empty());
            EXPECT_TRUE(e.entries().back().is_trace);
            EXPECT_EQ(e.entries().back().text, c.trace);
            // A failed conversion keeps its class and code.
            if (c.withFault) {
                // The cast succeeds only if the exception was passed on with its own type, not as
                // a plain base object.
                auto* win = dynamic_cast<const exc::win_sys_exc_t*>(&e);
                ASSERT_NE(win, nullptr);
                EXPECT_EQ(win->code(), static_cast<std::int32_t>(ERROR_NO_UNICODE_TRANSLATION));
            }
        }
        // The fault outlasts the case unless it is cleared, and would then break the next cases
        // and the conversion after the loop.
        pal::SetTextConversionFault(0);
    }
    // Once the fault is gone, the holder converts.
    EXPECT_EQ(cases[2].holder.utf8(), kUtf8);
}

TEST(DualString, EmptyTextIsATextAndNeedsNoConversion) {
    // An empty string still counts as a held form, so neither request may end in the "no text"
    // error or reach the fault.
    ConversionFault fault;
    util::dual_string_t wide(u"");
    EXPECT_EQ(wide.utf8(), "");
    util::dual_string_t narrow("");
    EXPECT_EQ(narrow.utf16(), u"");
}
