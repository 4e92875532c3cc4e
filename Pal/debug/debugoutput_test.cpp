/*
 * Sends narrow and wide text to the debugger output and reads the log back as one run of UTF-8
 * bytes in call order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <windows.h>

#include "tests/support/test_support.h"

namespace {

std::string DebuggerText() {
    std::ifstream in(pal::DebugOutputPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DebugOutput, AppendsNarrowAndWideTextAndKeepsTheLastError) {
    korvo::test::ScopedHostRoot root;
    // Set beforehand to show that none of the four calls, null and empty text included, changes
    // it.
    SetLastError(ERROR_NOT_READY);
    OutputDebugStringA("narrow\n");
    OutputDebugStringW(u"wide \u00e9\u20ac\U0001F600\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringW(u"");
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(DebuggerText(), "narrow\nwide \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n");
}

}  // namespace
