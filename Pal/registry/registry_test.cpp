#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "Pal/registry/registry_store.h"
#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace reg = pal::registry;

namespace {

// Test texts in messages: UTF-8 with anything that is no UTF-16 replaced.
std::string U8(std::u16string_view s) { return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text; }

class Registry : public ::testing::Test {
protected:
    ~Registry() override {
        for (HKEY k : open_) RegCloseKey(k);
        reg::ResetSeams();
    }

    HKEY Create(const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &k, nullptr),
            0)
            << U8(path);
        open_.push_back(k);
        return k;
    }
    LONG Open(const char16_t* path, REGSAM sam, HKEY* out, HKEY parent = HKEY_LOCAL_MACHINE) {
        LONG e = RegOpenKeyExW(parent, path, 0, sam, out);
        if (e == 0) open_.push_back(*out);
        return e;
    }
    void Import(const std::string& body) {
        std::string err;
        ASSERT_EQ(reg::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n" + body, &err), 0) << err;
    }
    static std::vector<std::u16string> SubkeyNames(HKEY k) {
        std::vector<std::u16string> names;
        char16_t buf[256];
        for (DWORD i = 0;; ++i) {
            DWORD cch = 256;
            LONG e = RegEnumKeyExW(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(e, 0);
            if (e) break;
            names.emplace_back(buf, cch);
        }
        return names;
    }
    static std::vector<std::u16string> ValueNames(HKEY k) {
        std::vector<std::u16string> names;
        char16_t buf[256];
        for (DWORD i = 0;; ++i) {
            DWORD cch = 256;
            LONG e = RegEnumValueW(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(e, 0);
            if (e) break;
            names.emplace_back(buf, cch);
        }
        return names;
    }
    static std::string Bytes(std::u16string_view s) {
        return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    }

    korvo::test::ScopedHostRoot root_;
    std::vector<HKEY> open_;
};

}  // namespace

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    DWORD disp = 0;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\MixedCase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, &disp),
              0);
    open_.push_back(k);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\KORVO\\mixedcase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, &disp),
              0);
    open_.push_back(k);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

    DWORD v = 7;
    ASSERT_EQ(RegSetValueExW(k, u"CamelValue", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
    DWORD got = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"CAMELVALUE", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(ValueNames(k), std::vector<std::u16string>{u"CamelValue"});

    HKEY parent = nullptr;
    ASSERT_EQ(Open(u"Software\\korvo", KEY_READ, &parent), 0);
    EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string>{u"MixedCase"});

    // Case folding reaches beyond ASCII.
    Create(u"SOFTWARE\\Korvo\\\u00e9t\u00e9");
    HKEY accented = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\KORVO\\\u00c9T\u00c9", KEY_READ, &accented), 0);
}

TEST_F(Registry, TypedValuesKeepTheirBytes) {
    HKEY k = Create(u"SOFTWARE\\Types");
    struct Case {
        const char16_t* name;
        DWORD type;
        std::string data;
    };
    const Case cases[] = {
        {u"sz", REG_SZ, Bytes(std::u16string(u"text\0", 5))},
        {u"emptysz", REG_SZ, ""},
        {u"expand", REG_EXPAND_SZ, Bytes(std::u16string(u"%TEMP%\\x\0", 9))},
        {u"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {u"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {u"multi", REG_MULTI_SZ, Bytes(std::u16string(u"a\0bc\0\0", 6))},
        {u"binary", REG_BINARY, std::string("\x00\xff\x00", 3)},
        {u"", REG_SZ, Bytes(std::u16string(u"default\0", 8))},
    };
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                                 static_cast<DWORD>(c.data.size())),
                  0);
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.name));
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.data.size());
        std::string buf(size + 4, '\x55');
        size = static_cast<DWORD>(buf.size());
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size), 0);
        EXPECT_EQ(buf.substr(0, size), c.data);
        if (!c.data.empty()) {
            DWORD small = static_cast<DWORD>(c.data.size() - 1);
            EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &small),
                      static_cast<LONG>(ERROR_MORE_DATA));
            EXPECT_EQ(small, c.data.size());
        }
    }
    // Setting an existing value keeps its place in the enumeration.
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(k, u"SZ", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
    auto names = ValueNames(k);
    ASSERT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(names[0], u"sz");
}

TEST_F(Registry, AnsiFormsConvertNamesAndStrings) {
    HKEY k = Create(u"SOFTWARE\\Ansi");
    // Three characters and a zero byte through the A form; the store keeps UTF-16.
    ASSERT_EQ(RegSetValueExA(k, "abc", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), 0);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"abc", nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
    char narrow[16] = {};
    size = sizeof narrow;
    ASSERT_EQ(RegQueryValueExA(k, "ABC", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(narrow, "abc");

    // A text outside ASCII written wide reads back as UTF-8 through the A form, and the
    // A form's key information counts UTF-8 bytes so that its buffers fit.
    std::u16string wide = u"\u00e9\u20ac";
    std::string wideBytes = Bytes(wide + u'\0');
    ASSERT_EQ(RegSetValueExW(k, u"w", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(wideBytes.data()), 6), 0);
    size = sizeof narrow;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(k, "w", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size), 0);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::string(narrow, size), "\xC3\xA9\xE2\x82\xAC" + std::string(1, '\0'));
    // Binary data is not converted.
    ASSERT_EQ(RegSetValueExA(k, "bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\xC3\xA9"), 2), 0);
    ASSERT_EQ(RegQueryValueExW(k, u"bin", nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 2u);

    Create(u"SOFTWARE\\Ansi\\\u00e9\u00e9");
    DWORD maxName = 0, maxNameW = 0;
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              0);
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, &maxNameW, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              0);
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxNameW, 2u);
    std::string name(maxName + 1, '\0');
    EXPECT_EQ(RegEnumKeyA(k, 0, name.data(), maxName + 1), 0);
    EXPECT_EQ(name.c_str(), std::string("\xC3\xA9\xC3\xA9"));
    EXPECT_EQ(RegEnumKeyA(k, 0, name.data(), maxName), static_cast<LONG>(ERROR_MORE_DATA));
}

TEST_F(Registry, EnumerationOrderAndKeyInformation) {
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Enum\\b]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Enum\\A]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Enum\\c]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Enum]\r\n"
        "\"zeta\"=\"1\"\r\n\"Alpha\"=dword:00000001\r\n\"mid\"=hex:01,02,03,04,05,06,07,08,09,0a\r\n");
    HKEY k = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Enum", KEY_READ, &k), 0);
    // Subkeys by upper-cased name, values by creation.
    EXPECT_EQ(SubkeyNames(k), (std::vector<std::u16string>{u"A", u"b", u"c"}));
    EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));

    DWORD subkeys = 0, maxSub = 0, values = 0, maxValueName = 0, maxData = 0;
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxValueName,
                               &maxData, nullptr, &ft),
              0);
    EXPECT_EQ(subkeys, 3u);
    EXPECT_EQ(maxSub, 1u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxValueName, 5u);
    EXPECT_EQ(maxData, 10u);
    EXPECT_NE(ft.dwHighDateTime, 0u);

    // RegEnumValue hands out type and data, and asks for more room like RegQueryValueEx.
    char16_t name[8];
    DWORD cch = 8, type = 0, size = 4;
    BYTE data[4];
    EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, &type, data, &size), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 10u);
    cch = 4;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), static_cast<LONG>(ERROR_MORE_DATA));

    // An empty key leaves enumeration with nothing.
    HKEY empty = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Enum\\A", KEY_READ, &empty), 0);
    EXPECT_TRUE(SubkeyNames(empty).empty());
    EXPECT_TRUE(ValueNames(empty).empty());
}

TEST_F(Registry, ErrorCodes) {
    Import("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Err\\Child]\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Err]\r\n\"v\"=\"x\"\r\n");
    HKEY rw = Create(u"SOFTWARE\\Err");
    HKEY ro = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Err", KEY_READ, &ro), 0);
    HKEY noenum = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Err", KEY_QUERY_VALUE, &noenum), 0);
    struct Case {
        const char* what;
        std::function<LONG()> call;
        DWORD code;
    };
    HKEY out = nullptr;
    BYTE buf[64];
    DWORD size = 0;
    char16_t name[64];
    DWORD cch = 64;
    DWORD dw = 1;
    const Case cases[] = {
        {"open a missing key", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"open below a missing key",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope\\Deeper", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"query a missing value", [&] { return RegQueryValueExW(rw, u"none", nullptr, nullptr, nullptr, &size); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing value", [&] { return RegDeleteValueW(rw, u"none"); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing key", [&] { return RegDeleteKeyExW(rw, u"Nope", 0, 0); }, ERROR_FILE_NOT_FOUND},
        {"enumerate past the end", [&] { return RegEnumKeyExW(rw, 1, name, &cch, nullptr, nullptr, nullptr, nullptr); },
         ERROR_NO_MORE_ITEMS},
        {"enumerate values past the end",
         [&] { return RegEnumValueW(rw, 1, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_NO_MORE_ITEMS},
        {"write through a read-only key",
         [&] { return RegSetValueExW(ro, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4); }, ERROR_ACCESS_DENIED},
        {"delete a value through a read-only key", [&] { return RegDeleteValueW(ro, u"v"); }, ERROR_ACCESS_DENIED},
        {"create a subkey through a read-only key",
         [&] { return RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); },
         ERROR_ACCESS_DENIED},
        {"enumerate without the right",
         [&] { return RegEnumKeyExW(noenum, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_ACCESS_DENIED},
        {"delete a key that has subkeys", [&] { return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Err", 0, 0); },
         ERROR_ACCESS_DENIED},
        {"delete the root tree", [&] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr); }, ERROR_ACCESS_DENIED},
        {"a closed handle",
         [&] { return RegQueryValueExW(reinterpret_cast<HKEY>(0x4444), u"v", nullptr, nullptr, nullptr, &size); },
         ERROR_INVALID_HANDLE},
        {"close an invalid handle", [&] { return RegCloseKey(reinterpret_cast<HKEY>(0x4444)); }, ERROR_INVALID_HANDLE},
        {"a leading backslash", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &out); },
         ERROR_BAD_PATHNAME},
        {"an empty name inside a path",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Err", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
        {"both view flags",
         [&] {
             return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY,
                                  &out);
         },
         ERROR_INVALID_PARAMETER},
        {"data without a size", [&] { return RegQueryValueExW(rw, u"v", nullptr, nullptr, buf, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        cch = 64;
        SetLastError(1234);
        EXPECT_EQ(c.call(), static_cast<LONG>(c.code)) << c.what;
        EXPECT_EQ(GetLastError(), 1234u) << c.what << ": the registry functions leave the last error alone";
    }
    // A trailing backslash is accepted.
    HKEY trailing = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\Err\\", KEY_READ, &trailing), 0);
}

TEST_F(Registry, HandleOfADeletedKey) {
    HKEY k = Create(u"SOFTWARE\\Doomed");
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Doomed", 0, 0), 0);
    DWORD dw = 1, size = 4;
    EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4),
              static_cast<LONG>(ERROR_KEY_DELETED));
    // A new key of the same name is another key.
    HKEY again = Create(u"SOFTWARE\\Doomed");
    ASSERT_EQ(RegSetValueExW(again, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4), 0);
    EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&dw), &size),
              static_cast<LONG>(ERROR_KEY_DELETED));
    EXPECT_EQ(RegCloseKey(k), 0);
    open_.erase(open_.begin());
    EXPECT_EQ(RegCloseKey(k), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST_F(Registry, ThirtyTwoBitViewSeesWow6432Node) {
    HKEY k32 = Create(u"SOFTWARE\\Korvo\\Korvo NFS", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(k32, u"ExtLogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);

    struct Case {
        const char16_t* path;
        REGSAM view;
        LONG expected;
    };
    const Case cases[] = {
        {u"SOFTWARE\\Korvo\\Korvo NFS", KEY_WOW64_32KEY, 0},
        {u"SOFTWARE\\Korvo\\Korvo NFS", KEY_WOW64_64KEY, static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {u"SOFTWARE\\Korvo\\Korvo NFS", 0, static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
        {u"SOFTWARE\\WOW6432Node\\Korvo\\Korvo NFS", KEY_WOW64_64KEY, 0},
        {u"software\\wow6432node\\Korvo\\Korvo NFS", KEY_WOW64_32KEY, 0},
    };
    for (const auto& c : cases) {
        HKEY k = nullptr;
        EXPECT_EQ(Open(c.path, KEY_READ | c.view, &k), c.expected) << U8(c.path) << " view " << c.view;
    }

    // A key opened in the 32-bit view opens its subkeys in that view; keys outside SOFTWARE are shared.
    HKEY software32 = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE", KEY_READ | KEY_WOW64_32KEY, &software32), 0);
    HKEY child = nullptr;
    EXPECT_EQ(Open(u"Korvo\\Korvo NFS", KEY_READ, &child, software32), 0);
    Create(u"SYSTEM\\Shared", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    HKEY shared = nullptr;
    EXPECT_EQ(Open(u"SYSTEM\\Shared", KEY_READ | KEY_WOW64_64KEY, &shared), 0);

    // Deletion takes the view from its flag.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo NFS", KEY_WOW64_64KEY, 0),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo NFS", KEY_WOW64_32KEY, 0), 0);
}

TEST_F(Registry, DeleteTreeRemovesEverythingOrNothing) {
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree\\a\\deep\\deeper]\r\n\"v\"=\"1\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree\\b]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree]\r\n\"top\"=dword:00000001\r\n");
    HKEY tree = Create(u"SOFTWARE\\Tree");

    // A denied key inside the tree stops the whole deletion.
    reg::DenyAccess(u"SOFTWARE\\Tree\\a\\deep", DELETE);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    HKEY deeper = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\Tree\\a\\deep\\deeper", KEY_READ, &deeper), 0);
    EXPECT_EQ(SubkeyNames(tree), (std::vector<std::u16string>{u"a", u"b"}));
    reg::ResetSeams();

    // A null subkey empties the key and keeps it.
    ASSERT_EQ(RegDeleteTreeW(tree, nullptr), 0);
    EXPECT_TRUE(SubkeyNames(tree).empty());
    EXPECT_TRUE(ValueNames(tree).empty());
    HKEY still = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\Tree", KEY_READ, &still), 0);

    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", 0, KEY_READ, &still),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(reg::CheckStore());
}

TEST_F(Registry, SeamsDenyAccessAndInjectFailures) {
    Create(u"SOFTWARE\\Locked\\Inner");
    reg::DenyAccess(u"software\\locked", KEY_SET_VALUE);
    HKEY k = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\Locked", KEY_READ, &k), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_ALL_ACCESS, &k),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    reg::DenyAccess(u"SOFTWARE\\Locked");
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_READ, &k),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    // The refused creation left nothing behind; the denied key's existing subkey still opens.
    EXPECT_EQ(Open(u"SOFTWARE\\Locked\\Inner", KEY_READ, &k), 0);
    HKEY parent = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE", KEY_READ, &parent), 0);
    reg::AllowAccess(u"SOFTWARE\\Locked");
    HKEY locked = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Locked", KEY_READ, &locked), 0);
    EXPECT_EQ(SubkeyNames(locked), std::vector<std::u16string>{u"Inner"});

    // The failure hook sees each call and fails the one it picks.
    std::vector<std::string> seen;
    int enums = 0;
    reg::SetFailureHook([&](const reg::Call& c) -> LONG {
        seen.push_back(U8(c.keyPath) + "|" + U8(c.name));
        if (c.op == reg::Op::EnumKey && ++enums == 2) return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
        return 0;
    });
    char16_t name[64];
    DWORD cch = 64;
    EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(parent, 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
              static_cast<LONG>(ERROR_REGISTRY_IO_FAILED));
    EXPECT_EQ(RegOpenKeyExW(locked, u"Inner", 0, KEY_READ, &k), 0);
    open_.push_back(k);
    EXPECT_EQ(seen.back(), "SOFTWARE\\Locked|Inner");
}

TEST_F(Registry, ExportWritesWhatImportReads) {
    const std::string body =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris]\r\n"
        "@=\"default\"\r\n"
        "\"LogDirectory\"=\"C:\\\\Logs\\\\\"\r\n"
        "\"AgentMaxLogSize\"=hex(b):00,00,f0,00,00,00,00,00\r\n"
        "\"AgentMaxLogCount\"=dword:0000000a\r\n"
        "\"Suite\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris\\Sub]\r\n"
        "\r\n";
    Import(body);
    std::u16string text;
    ASSERT_EQ(reg::ExportRegText(u"HKEY_LOCAL_MACHINE\\software\\korvo\\korvo lumeris", text), 0);
    EXPECT_EQ(U8(text), "Windows Registry Editor Version 5.00\r\n\r\n" + body);

    // Deleting a value and a tree, and a text that does not parse changes nothing.
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris]\r\n\"Suite\"=-\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris\\Sub]\r\n");
    std::string err;
    EXPECT_EQ(
        reg::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris]\r\n\"New\"=\"x\"\r\n\"Bad\"=y\r\n",
                           &err),
        static_cast<LONG>(ERROR_INVALID_DATA));
    EXPECT_EQ(err.rfind("line 5:", 0), 0u) << err;
    HKEY k = nullptr;
    ASSERT_EQ(Open(u"SOFTWARE\\Korvo\\Korvo Lumeris", KEY_READ, &k), 0);
    EXPECT_EQ(ValueNames(k),
              (std::vector<std::u16string>{u"", u"LogDirectory", u"AgentMaxLogSize", u"AgentMaxLogCount"}));
    EXPECT_TRUE(SubkeyNames(k).empty());

    EXPECT_EQ(reg::ExportRegText(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", text),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reg::ExportRegText(u"HKEY_USERS\\x", text), static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(Registry, EachHostRootHasItsOwnStore) {
    Create(u"SOFTWARE\\OnlyHere");
    {
        korvo::test::ScopedHostRoot other;
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\OnlyHere", 0, KEY_READ, &k),
                  static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        // A fresh store has the standard top keys.
        for (const char16_t* p : {u"SOFTWARE", u"SOFTWARE\\WOW6432Node", u"SYSTEM"}) {
            EXPECT_EQ(Open(p, KEY_READ, &k), 0);
        }
        EXPECT_EQ(reg::StorePath(), other.Path() + "/registry/hklm.db");
    }
    HKEY k = nullptr;
    EXPECT_EQ(Open(u"SOFTWARE\\OnlyHere", KEY_READ, &k), 0);
}
