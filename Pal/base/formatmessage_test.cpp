#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

std::u16string Allocated(DWORD flags, LPCVOID source, DWORD id, DWORD lang, va_list* args = nullptr) {
    LPWSTR buffer = nullptr;
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, id, lang,
                             reinterpret_cast<LPWSTR>(&buffer), 0, args);
    if (n == 0) return u"<failed>";
    std::u16string text(buffer, n);
    LocalFree(buffer);
    return text;
}

constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(FormatMessageW, SystemTextsEndWithALineBreak) {
    EXPECT_EQ(Allocated(kSystem, nullptr, ERROR_ACCESS_DENIED, 1033), u"Access is denied.\r\n");
    EXPECT_EQ(Allocated(kSystem, nullptr, ERROR_BAD_EXE_FORMAT, 0), u"%1 is not a valid Win32 application.\r\n");
    // A Win32 code carried as an HRESULT.
    EXPECT_EQ(Allocated(kSystem, nullptr, 0x80070005u, 0), u"Access is denied.\r\n");
    EXPECT_EQ(Allocated(kSystem, nullptr, 0x80004005u, 0), u"Unspecified error\r\n");
}

TEST(FormatMessageW, SecurityPackageStatusesHaveTheirTexts) {
    struct Case {
        DWORD status;
        const char16_t* text;
    } cases[] = {
        {0x8009030Cu, u"The logon attempt failed\r\n"},
        {0x80090308u, u"The token supplied to the function is invalid\r\n"},
        {0x80090301u, u"The handle specified is invalid\r\n"},
        {0x80090304u, u"The Local Security Authority cannot be contacted\r\n"},
        {0x8009030Eu, u"No credentials are available in the security package\r\n"},
        {0x80090321u, u"The buffers supplied to a function was too small.\r\n"},
        {0x00090312u, u"The function completed successfully, but must be called again to complete the context\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Allocated(kSystem, nullptr, c.status, 0), c.text) << std::hex << c.status;
}

TEST(FormatMessageW, FailuresSetWindowsCodes) {
    LPWSTR buffer = nullptr;
    EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 99999, 0,
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 1031,
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), 1815u);  // ERROR_RESOURCE_LANG_NOT_FOUND
    char16_t small[5];
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, 5, 0, small, 5, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char16_t enough[64];
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, 5, 0, enough, 64, nullptr), 19u);
    EXPECT_EQ(std::u16string(enough), u"Access is denied.\r\n");
}

TEST(FormatMessageW, InsertsNeedArgumentsUnlessIgnored) {
    EXPECT_EQ(Allocated(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BAD_EXE_FORMAT, 0), u"<failed>");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"app.exe")};
    EXPECT_EQ(Allocated(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_BAD_EXE_FORMAT, 0,
                        reinterpret_cast<va_list*>(args)),
              u"app.exe is not a valid Win32 application.\r\n");
    DWORD_PTR numbers[] = {7, reinterpret_cast<DWORD_PTR>(u"x")};
    EXPECT_EQ(Allocated(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!d!-%2%%%n%0tail", 0, 0,
                        reinterpret_cast<va_list*>(numbers)),
              u"7-x%\r\n");
}

TEST(FormatMessageW, ModuleTablesServeFromHmodule) {
    int anchor = 0;
    auto module = reinterpret_cast<HMODULE>(&anchor);
    constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    EXPECT_EQ(Allocated(kFromModule, module, 12002, 0), u"<failed>");
    pal::SetModuleMessageTable(module, {{12002, u"The operation timed out\r\n"}});
    EXPECT_EQ(Allocated(kFromModule, module, 12002, 0), u"The operation timed out\r\n");
    EXPECT_EQ(Allocated(kFromModule, module, 12029, 0), u"<failed>");
    // With FROM_SYSTEM as well, the system table is the fallback.
    EXPECT_EQ(Allocated(kFromModule | FORMAT_MESSAGE_FROM_SYSTEM, module, 5, 0), u"Access is denied.\r\n");
    pal::RemoveModuleMessageTable(module);
    EXPECT_EQ(Allocated(kFromModule, module, 12002, 0), u"<failed>");
}

// The 8-bit twin reads the same tables and delivers UTF-8 text.
TEST(FormatMessageA, ReadsTheSameTablesAsNarrowText) {
    auto narrow = [](DWORD flags, LPCVOID source, DWORD id, DWORD lang) -> std::string {
        LPSTR buffer = nullptr;
        SetLastError(0);
        DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, id, lang,
                                 reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
        if (n == 0) return "<failed " + std::to_string(GetLastError()) + ">";
        std::string text(buffer, n);
        LocalFree(buffer);
        return text;
    };
    constexpr DWORD kEnglishUs = 1033;
    EXPECT_EQ(narrow(kSystem, nullptr, 5, kEnglishUs), "Access is denied.\r\n");
    EXPECT_EQ(narrow(kSystem, nullptr, 0x7fffabcd, kEnglishUs), "<failed 317>");
    EXPECT_EQ(narrow(kSystem, nullptr, 5, 0x0407), "<failed 1815>");

    int anchor = 0;
    auto module = reinterpret_cast<HMODULE>(&anchor);
    constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    pal::SetModuleMessageTable(module, {{0x80041002, u"Not found \u00e9\r\n"}});
    EXPECT_EQ(narrow(kFromModule, module, 0x80041002, kEnglishUs), "Not found \xc3\xa9\r\n");
    EXPECT_EQ(narrow(kFromModule, module, 5, kEnglishUs), "<failed 1813>");
    pal::RemoveModuleMessageTable(module);

    // A caller's buffer counts bytes and must hold the terminator.
    char small[8];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, 5, 0, small, sizeof small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char fits[32];
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, 5, 0, fits, sizeof fits, nullptr), 19u);
    EXPECT_STREQ(fits, "Access is denied.\r\n");

    // Caller texts would be 8-bit here and are not offered.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "text", 0, 0, fits, sizeof fits, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
