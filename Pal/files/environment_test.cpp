#include <stdlib.h>

#include "Pal/files/files_test_util.h"

using namespace files_test;

namespace {

std::u16string Expand(const std::u16string& text) {
    DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    std::u16string out(n, u'\0');
    EXPECT_EQ(ExpandEnvironmentStringsW(text.c_str(), out.data(), n), n);
    out.resize(n - 1);
    return out;
}

}  // namespace

TEST(Environment, ExpandsSetVariablesAndLeavesTheRest) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"KorvoTestVar", u"value"));
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"%windir%\\Temp", u"C:\\Windows\\Temp"},
        {u"%WINDIR%", u"C:\\Windows"},
        {u"%ALLUSERSPROFILE%", u"C:\\ProgramData"},
        {u"%ProgramFiles%|%ProgramFiles(x86)%", u"C:\\Program Files|C:\\Program Files (x86)"},
        {u"%CommonProgramFiles(x86)%", u"C:\\Program Files (x86)\\Common Files"},
        {u"%LOCALAPPDATA%", u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
        {u"%nosuch%\\x", u"%nosuch%\\x"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"%a%korvotestvar%", u"%avalue"},
        {u"x%KorvoTestVar%y", u"xvaluey"},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(Expand(c.in)), Utf8(c.out)) << Utf8(c.in);

    // The result's size with its zero comes back also when the buffer is too small.
    WCHAR small[4];
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", small, 4), 11u);
    ASSERT_TRUE(SetEnvironmentVariableW(u"KORVOTESTVAR", nullptr));
    EXPECT_EQ(Utf8(Expand(u"%KorvoTestVar%")), "%KorvoTestVar%");
}

TEST(Environment, VariablesAndTheirSizes) {
    WCHAR buf[64];
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"KorvoNotSet", buf, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    ASSERT_TRUE(SetEnvironmentVariableW(u"KorvoSize", u"12345"));
    EXPECT_EQ(GetEnvironmentVariableW(u"korvosize", buf, 64), 5u);
    EXPECT_EQ(Utf8(buf), "12345");
    EXPECT_EQ(GetEnvironmentVariableW(u"KorvoSize", buf, 5), 6u);
    EXPECT_FALSE(SetEnvironmentVariableW(u"a=b", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    bool listed = false;
    for (const auto& entry : pal::WindowsEnvironment()) listed |= entry == u"KorvoSize=12345";
    EXPECT_TRUE(listed);
    SetEnvironmentVariableW(u"KorvoSize", nullptr);
}

TEST(Environment, TempPathAndTempFileNames) {
    korvo::test::ScopedHostRoot root;
    WCHAR buf[MAX_PATH];
    const std::string expected = "C:\\Windows\\TEMP\\";
    EXPECT_EQ(GetTempPathW(0, nullptr), expected.size() + 1);
    ASSERT_EQ(GetTempPathW(MAX_PATH, buf), expected.size());
    EXPECT_EQ(Utf8(buf), expected);
    EXPECT_TRUE(GetFileAttributesW(buf) & FILE_ATTRIBUTE_DIRECTORY);

    WCHAR name[MAX_PATH];
    UINT unique = GetTempFileNameW(buf, u"KorvoDump", 0, name);
    ASSERT_NE(unique, 0u);
    std::string made = Utf8(name);
    EXPECT_EQ(made.rfind("C:\\Windows\\TEMP\\Kor", 0), 0u) << made;
    EXPECT_EQ(made.substr(made.size() - 4), ".TMP");
    EXPECT_TRUE(Exists(name));
    WCHAR second[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(buf, u"KorvoDump", 0, second), 0u);
    EXPECT_NE(Utf8(second), made);
    EXPECT_EQ(GetTempFileNameW(buf, u"abc", 0x1f, name), 0x1fu);
    EXPECT_EQ(Utf8(name), "C:\\Windows\\TEMP\\abc1F.TMP");
    EXPECT_FALSE(Exists(name));  // a given number only builds the name
    EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

KORVO_TEST_CHILD(files_print_temp) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buf);
    return Utf8(std::u16string_view(buf, n)) == args[0] ? 0 : 1;
}

TEST(Environment, ProcessesReceiveWindowsVariablesThroughTheLinuxEnvironment) {
    ::setenv("KORVO_WINENV_TMP", "D:\\scratch", 1);
    korvo::test::ChildProcess child("files_print_temp", {"D:\\scratch\\"});
    ::unsetenv("KORVO_WINENV_TMP");
    EXPECT_EQ(child.Wait(), 0);
}
