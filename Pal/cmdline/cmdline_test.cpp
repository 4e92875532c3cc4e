#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/localmem.h"
#include "Pal/base/winerror.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/modules/winver.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace {

std::u16string W(const std::string& s) { return pal::textcodec::Utf8ToUtf16(s, pal::textcodec::BadInput::Refuse).text; }

std::vector<std::u16string> Argv(const char16_t* line) {
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(line, &n);
    EXPECT_NE(argv, nullptr);
    std::vector<std::u16string> out;
    if (!argv) return out;
    for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
    EXPECT_EQ(argv[n], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);
    return out;
}

struct SplitCase {
    const char16_t* line;
    std::vector<std::u16string> args;
};

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, FollowsTheWindowsRules) { EXPECT_EQ(Argv(GetParam().line), GetParam().args); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Splitting,
    ::testing::Values(SplitCase{u"svc.exe -port 7000", {u"svc.exe", u"-port", u"7000"}},
                      SplitCase{u"svc.exe   -a\t\t-b   ", {u"svc.exe", u"-a", u"-b"}},
                      SplitCase{u"\"C:\\Program Files\\svc.exe\" -log \"C:\\logs\\a b.log\"",
                                {u"C:\\Program Files\\svc.exe", u"-log", u"C:\\logs\\a b.log"}},
                      // The program takes no escapes: backslashes and a quote inside stay.
                      SplitCase{u"C:\\dir\\\"odd -x", {u"C:\\dir\\\"odd", u"-x"}},
                      SplitCase{u"\"unterminated program", {u"unterminated program"}},
                      SplitCase{u" leading", {u"", u"leading"}}, SplitCase{u"p a\\\\b", {u"p", u"a\\\\b"}},
                      SplitCase{u"p a\\\"b", {u"p", u"a\"b"}}, SplitCase{u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
                      SplitCase{u"p a\\\\\\\"b", {u"p", u"a\\\"b"}}, SplitCase{u"p \"\" x", {u"p", u"", u"x"}},
                      SplitCase{u"p \"a \"\"quoted\"\" word\"", {u"p", u"a \"quoted\" word"}},
                      SplitCase{u"p ab\"c d\"ef", {u"p", u"abc def"}},
                      SplitCase{u"p \"open to the end", {u"p", u"open to the end"}},
                      SplitCase{u"p trailing\\", {u"p", u"trailing\\"}}));

TEST(CommandLine, AnEmptyLineGivesTheProgramPath) {
    char16_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(Argv(u""), std::vector<std::u16string>{std::u16string(self, n)});
    EXPECT_EQ(Argv(nullptr), std::vector<std::u16string>{std::u16string(self, n)});
}

TEST(CommandLine, ANullCountIsRefused) {
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
    const std::vector<std::vector<std::u16string>> sets = {
        {u"prog", u"plain", u"with blank", u"", u"tab\there"},
        {u"C:\\Program Files\\x.exe", u"quote\"inside", u"\"", u"ends\\", u"ends in blank\\ ", u"\\\\server\\share"},
        {u"p", u"a\\\"b", u"\\\\\"", u"line\nbreak", u"\u00e9t\u00e9 \u2713"},
    };
    for (const auto& args : sets) {
        const std::u16string line = pal::cmdline::JoinCommandLine(args);
        EXPECT_EQ(pal::cmdline::Split(line), args) << std::string(line.begin(), line.end());
    }
    EXPECT_EQ(pal::cmdline::JoinCommandLine({u"has \"quotes\".exe", u"x"}), u"\"has quotes.exe\" x")
        << "a program path cannot carry quotes";
}

KORVO_TEST_CHILD(check_own_command_line) {
    std::vector<std::u16string> expected;
    for (const auto& a : args) expected.push_back(W(a));
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    // argv: program, "--korvo-child", role, then the test's arguments.
    if (!argv || n != static_cast<int>(expected.size()) + 3) return 2;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::u16string(argv[i + 3]) != expected[i]) return 3;
    LocalFree(argv);
    if (std::string(GetCommandLineA()).find("check_own_command_line") == std::string::npos) return 4;
    return GetCommandLineW() == GetCommandLineW() ? 0 : 5;
}

TEST(CommandLine, AProcessSplitsItsOwnLineIntoTheArgumentsItGot) {
    korvo::test::ChildProcess child(
        "check_own_command_line", {"-port", "7000", "two words", "quote\"d", "back\\slash\\", "", "\xC3\xA9t\xC3\xA9"});
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
