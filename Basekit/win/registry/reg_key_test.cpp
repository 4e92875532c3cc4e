/*
 * Exercises the registry key wrapper against a store that the tests fill from .reg text, checking
 * results, stored sizes, thrown codes and messages. googletest builds a new fixture for each test,
 * which imports the same sample key, and the tests then open handles through the wrapper. The
 * larger tests are tables: a case holds a call and its expected outcome, and where a failure is
 * possible the call runs inside Catch, whose Thrown record is compared with the case. Raw Reg*
 * calls confirm effects without relying on the wrapper. Failure hooks and access denials are set
 * through free functions of the store, so they outlast the statement that set them until
 * ResetSeams runs.
 */
#include "Basekit/win/registry/reg_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"

namespace reg = pal::registry;
using win::win_reg_key_t;

namespace {

// The member root_ is constructed before the constructor body and destroyed after the destructor
// body, so both the import of the sample key and the final ResetSeams run within its lifetime.
class RegKey : public ::testing::Test {
protected:
    RegKey() {
        // The sample values cover the edges of the readers: "noterm" is a REG_SZ of 4 bytes
        // without a closing zero, "embedded" has a zero in the middle, "empty" has no bytes at
        // all, and "short" is a REG_DWORD of a single byte. The number in hex(n) is the stored
        // type, which the type failures print in decimal, so hex(b) shows up as [11].
        Import(
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Test]\r\n"
            "\"sz\"=\"abc\"\r\n"
            "\"exp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
            "\"empty\"=hex(1):\r\n"
            "\"noterm\"=hex(1):61,00,62,00\r\n"
            "\"embedded\"=hex(1):61,00,00,00,62,00,00,00\r\n"
            "\"multi\"=hex(7):61,00,00,00,00,00\r\n"
            "\"bin\"=hex:01,02\r\n"
            "\"qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
            "\"dw\"=dword:0000002a\r\n"
            "\"short\"=hex(4):07\r\n");
    }
    // Runs even when an ASSERT leaves the test body early, so a hook or denial set by one test
    // does not reach the next.
    ~RegKey() override { reg::ResetSeams(); }

    // Puts the format's header line before the body, so callers pass key sections alone. Bodies
    // are UTF-8, as the names outside ASCII in the enumeration test show. ASSERT_EQ returns from
    // the enclosing function and so needs one that returns void; it cannot stand directly in the
    // constructor. A failed import ends this helper, not the test that called it.
    static void Import(const std::string& body) {
        std::string err;
        ASSERT_EQ(reg::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n" + body, &err), 0) << err;
    }
    // Never gives an empty pointer, since open_hklm throws on failure; callers use the result
    // unchecked. Passing KEY_READ yields a key whose writes and deletions are refused with
    // ERROR_ACCESS_DENIED.
    static win::win_reg_key_ptr TestKey(REGSAM access = KEY_ALL_ACCESS) {
        return win_reg_key_t::open_hklm(u"SOFTWARE\\Korvo\\Test", access);
    }
    // Asks the API directly, so the answer does not depend on the wrapper under test. False means
    // that the key could not be opened for reading: a denied key looks the same as a missing one,
    // so denials must be lifted before existence is checked.
    static bool KeyExists(const char16_t* path, REGSAM view = 0) {
        HKEY k = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &k);
        if (rc == 0) RegCloseKey(k);
        return rc == 0;
    }
    // A null data pointer makes the call report the size in bytes and, if asked, the type, without
    // copying data. A failed query is recorded by EXPECT_EQ and the function still returns, with
    // whatever size then holds.
    static DWORD StoredSize(const win::win_reg_key_ptr& key, const char16_t* name, DWORD* type = nullptr) {
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key->handle(), name, nullptr, type, nullptr, &size), 0);
        return size;
    }

    korvo::test::ScopedHostRoot root_;
};

// What a call threw: its class, code, what text and last entry.
struct Thrown {
    // The two class flags exclude each other. With thrown set and both flags false, some other
    // std::exception was caught, and code, last and entries keep their defaults.
    bool thrown = false;
    bool isWin32 = false;
    bool isRuntime = false;
    std::int32_t code = 0;
    std::string what;
    exc::exc_entry_t last;
    std::vector<exc::exc_entry_t> entries;

    // Looks at any position in the list and wants the whole text and the trace flag to match,
    // unlike checks on last, which fix the position too.
    bool HasEntry(const std::string& text, bool trace) const {
        for (const auto& e : entries)
            if (e.text == text && e.is_trace == trace) return true;
        return false;
    }
};

// Turns an exception into a plain record, so that a table loop can compare it after the handler
// has ended; the fields are copies because the exception object is gone by then. Handlers are
// tried from the top, so the general std::exception one stands last. Something not derived from
// std::exception would pass through to the caller.
Thrown Catch(const std::function<void()>& fn) {
    Thrown t;
    try {
        fn();
    } catch (const exc::win_sys_exc_t& e) {
        // The braces fill Thrown in declaration order, so reordering its fields silently changes
        // what is stored here and in the next handler. back() requires at least one entry in the
        // list.
        t = {true, true, false, e.code(), e.what(), e.entries().back(), e.entries()};
    } catch (const exc::runtime_exc_t& e) {
        t = {true, false, true, e.code(), e.what(), e.entries().back(), e.entries()};
    } catch (const std::exception& e) {
        t.thrown = true;
        t.what = e.what();
    }
    return t;
}

// An empty part is found in any text, at position 0, so a case with an empty expected text passes
// this check trivially and relies on its other checks.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Runs the readers through one table. Small adapters give them a common shape, key and narrow name
// in, text out, so that strings, wide strings and numbers are compared the same way.
TEST_F(RegKey, ReadersCheckTypesAndMissingValues) {
    auto key = TestKey();
    using Read = std::function<std::string(const win::win_reg_key_ptr&, const std::string&)>;
    const Read getString = [](auto& k, auto& n) { return k->get_string(n); };
    const Read getWString = [](auto& k, auto& n) { return util::WideToUtf8(k->get_wstring(util::Utf8ToWide(n))); };
    // The starting text shows whether a missing value leaves the output alone: the expected result
    // is "false:untouched", so both the return value and the output are checked in one string.
    const Read tryString = [](auto& k, auto& n) {
        std::string out = "untouched";
        return k->try_get_string(n, out) ? out : "false:" + out;
    };
    const Read tryWString = [](auto& k, auto& n) {
        std::u16string out = u"untouched";
        // The call needs its own statement: the operands of + below may be evaluated in either
        // order, so out could otherwise be converted before it was filled.
        bool ok = k->try_get_wstring(util::Utf8ToWide(n), out);
        return (ok ? "" : "false:") + util::WideToUtf8(out);
    };
    const Read getDword = [](auto& k, auto& n) { return std::to_string(k->get_dword(n)); };
    const Read tryDword = [](auto& k, auto& n) {
        // 99 differs from the stored 42 and from 0, so "false:99" proves that the output was
        // neither set nor cleared.
        DWORD out = 99;
        return k->try_get_dword(n, out) ? std::to_string(out) : "false:" + std::to_string(out);
    };
    const Read dwordOrZero = [](auto& k, auto& n) { return std::to_string(k->get_dword_or_zero(n)); };

    struct Case {
        const char* reader;
        const Read* read;
        const char* name;
        std::optional<std::string> result;  // nullopt: throws
        std::string failure = {};           // part of the what text
        // Also selects the expected exception class: a nonzero code demands a win_sys_exc_t, 0 a
        // runtime_exc_t. It is read only when result is nullopt.
        std::int32_t win32 = 0;             // the Win32 code, or 0 for a runtime failure
    };
    // Some rows depend on size as well as type. "qword" has 8 bytes, too many for a DWORD, so
    // get_dword fails with ERROR_MORE_DATA instead of a type message, while the 2 bytes of "bin"
    // fit and yield type [3]. "short" supplies one byte, 07, and must read as 7, so the upper
    // three bytes have to be zero. "embedded" ends at its first zero and gives "a".
    // get_dword_or_zero returns 0 for a wrong type too, so its callers cannot tell that from a
    // stored 0.
    const Case cases[] = {
        {"get_string", &getString, "sz", "abc"},
        {"get_wstring", &getWString, "SZ", "abc"},
        {"get_string", &getString, "exp", "%TEMP%"},
        {"get_string", &getString, "empty", ""},
        {"get_wstring", &getWString, "empty", ""},
        {"get_string", &getString, "noterm", "ab"},
        {"get_wstring", &getWString, "noterm", "ab"},
        {"get_string", &getString, "embedded", "a"},
        {"try_get_wstring", &tryWString, "embedded", "a"},
        {"get_string", &getString, "multi", std::nullopt, "Unexpected registry type: [7]."},
        {"get_wstring", &getWString, "bin", std::nullopt, "Unexpected registry type: [3]."},
        {"try_get_string", &tryString, "qword", std::nullopt, "Unexpected registry type: [11]."},
        {"get_string", &getString, "dw", std::nullopt, "Unexpected registry type: [4]."},
        {"get_dword", &getDword, "dw", "42"},
        {"try_get_dword", &tryDword, "dw", "42"},
        {"get_dword", &getDword, "short", "7"},
        {"get_dword", &getDword, "qword", std::nullopt, "", static_cast<std::int32_t>(ERROR_MORE_DATA)},
        {"get_dword", &getDword, "sz", std::nullopt, "Unexpected registry type: [1]."},
        {"try_get_dword", &tryDword, "bin", std::nullopt, "Unexpected registry type: [3]."},
        {"get_dword_or_zero", &dwordOrZero, "dw", "42"},
        {"get_dword_or_zero", &dwordOrZero, "sz", "0"},
        {"get_dword_or_zero", &dwordOrZero, "missing", "0"},
        {"try_get_string", &tryString, "missing", "false:untouched"},
        {"try_get_wstring", &tryWString, "missing", "false:untouched"},
        {"try_get_dword", &tryDword, "missing", "false:99"},
        {"get_string", &getString, "missing", std::nullopt, "", static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)},
        {"get_wstring", &getWString, "missing", std::nullopt, "", static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)},
        {"get_dword", &getDword, "missing", std::nullopt, "", static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + "(" + c.name + ")");
        std::string got;
        Thrown t = Catch([&] { got = (*c.read)(key, c.name); });
        if (c.result) {
            EXPECT_FALSE(t.thrown) << t.what;
            EXPECT_EQ(got, *c.result);
            continue;
        }
        ASSERT_TRUE(t.thrown);
        // Comparing both flags with the code makes exactly one of them true; an exception of
        // another class fails the second check or the first.
        EXPECT_EQ(t.isWin32, c.win32 != 0) << t.what;
        EXPECT_EQ(t.isRuntime, c.win32 == 0) << t.what;
        if (c.win32) {
            EXPECT_EQ(t.code, c.win32);
        }
        EXPECT_TRUE(Contains(t.what, c.failure)) << t.what;
        // Narrow and wide readers must add the same closing entry, with the name spelled as the
        // caller passed it, and as an ordinary entry, not a trace one.
        EXPECT_EQ(t.last.text, std::string("Cannot retrieve a registry value. Value name: [") + c.name + "].");
        EXPECT_FALSE(t.last.is_trace);
    }

    // A wrapper may hold no key. Reading through it must give a runtime failure with its own
    // message, not a Win32 code, and the destructor must cope with the null handle too.
    win_reg_key_t none(nullptr);
    Thrown t = Catch([&] { none.get_dword("dw"); });
    EXPECT_TRUE(t.isRuntime);
    EXPECT_TRUE(Contains(t.what, "Registry key object is not initialized.")) << t.what;
}

// Writes through both name forms, then checks the stored type and size by raw queries and the
// content by reading through the other form. "dw" already exists from the import, so that write
// also covers replacing a value.
TEST_F(RegKey, WritersStoreTypesAndByteSizes) {
    auto key = TestKey();
    key->set_string("narrow", "abc");
    key->set_wstring(u"wide", u"abc");
    key->set_string("nothing", "");
    key->set_dword("dw", 0xFFFFFFFFu);
    key->set_dword_w(u"SupportedFeatures", 15);

    struct Case {
        const char16_t* name;
        DWORD type;
        // Size as the wide query reports it: (length + 1) * 2 for strings, so "abc" gives (3 + 1)
        // * 2 = 8 and "" gives 2 for the terminator alone. A DWORD is 4 bytes in either form.
        DWORD wideSize;
    };
    // The store keeps strings as UTF-16: the narrow form's 4 bytes ("abc" and a zero byte) become 8.
    const Case cases[] = {
        {u"narrow", REG_SZ, 8},
        {u"wide", REG_SZ, 8},
        {u"nothing", REG_SZ, 2},
        {u"dw", REG_DWORD, 4},
        {u"SupportedFeatures", REG_DWORD, 4},
    };
    for (const auto& c : cases) {
        DWORD type = 0;
        EXPECT_EQ(StoredSize(key, c.name, &type), c.wideSize) << util::WideToUtf8(c.name);
        EXPECT_EQ(type, c.type);
    }
    DWORD narrowSize = 0;
    // The same value asked for through the A function is measured in narrow bytes: three letters
    // and the zero make 4, against 8 in the wide form.
    ASSERT_EQ(RegQueryValueExA(key->handle(), "narrow", nullptr, nullptr, nullptr, &narrowSize), 0);
    EXPECT_EQ(narrowSize, 4u);

    EXPECT_EQ(key->get_wstring(u"narrow"), u"abc");
    EXPECT_EQ(key->get_string("wide"), "abc");
    EXPECT_EQ(key->get_string("nothing"), "");
    EXPECT_EQ(key->get_dword("dw"), 0xFFFFFFFFu);
    EXPECT_EQ(key->get_dword("supportedfeatures"), 15u);

    // Outside ASCII both forms agree.
    key->set_string("caf\xC3\xA9", "\xE2\x82\xAC");
    // The narrow name and text were passed as UTF-8 bytes, so this holds when the ANSI code page
    // is UTF-8. Reading with a capital letter also shows that name matching ignores case beyond
    // ASCII.
    EXPECT_EQ(key->get_wstring(u"CAF\u00c9"), u"\u20ac");

    auto readOnly = TestKey(KEY_READ);
    struct Failure {
        std::function<void()> call;
        std::string entry;
    };
    // 4000000000 is above 2147483647, the largest signed 32-bit number, so the message is right
    // only if the value is printed as unsigned. The narrow and wide writers must produce the same
    // wording.
    const Failure failures[] = {
        {[&] { readOnly->set_string("s", "text"); }, "Failed to store string value [s]. Specified data: [text]."},
        {[&] { readOnly->set_wstring(u"w", u"wide"); }, "Failed to store string value [w]. Specified data: [wide]."},
        {[&] { readOnly->set_dword("d", 4000000000u); },
         "Failed to store DWORD value [d]. Specified data: [4000000000]."},
        {[&] { readOnly->set_dword_w(u"d", 1); }, "Failed to store DWORD value [d]. Specified data: [1]."},
    };
    for (const auto& f : failures) {
        Thrown t = Catch(f.call);
        EXPECT_TRUE(t.isWin32) << f.entry;
        EXPECT_EQ(t.code, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(t.last.text, f.entry);
        EXPECT_FALSE(t.last.is_trace);
    }
}

// Tells apart the opening functions by what they do with codes 2 and 5: return an empty pointer,
// or throw with a particular entry. The parent key is opened once and serves the subkey cases.
TEST_F(RegKey, OpeningAndCreating) {
    Import("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Locked]\r\n");
    reg::DenyAccess(u"SOFTWARE\\Korvo\\Locked");
    auto parent = win_reg_key_t::open_hklm(u"SOFTWARE\\Korvo", KEY_ALL_ACCESS);

    struct Case {
        const char* what;
        std::function<win::win_reg_key_ptr()> call;
        // Key means a non-empty pointer with a non-null handle, Empty an empty pointer without an
        // exception. The fields below matter just for Throws.
        enum { Key, Empty, Throws } outcome;
        std::int32_t code = 0;
        std::string text = {};
        // Whether the expected entry is a trace entry; if so, it must also be the last one.
        bool trace = false;
    };
    // The code list of open_hklm_tolerant replaces the "missing" codes, it does not add to them:
    // with {5} a denied key gives an empty pointer, but a missing one throws code 2. try_open_hklm
    // is the reverse, empty for 2 and throwing for 5. The create_key row for New\Deep also needs
    // the level in between to be made, as New does not exist yet.
    const Case cases[] = {
        {"open_hklm", [] { return win_reg_key_t::open_hklm(u"SOFTWARE\\Korvo\\Test", KEY_READ); }, Case::Key},
        {"open_hklm missing", [] { return win_reg_key_t::open_hklm(u"SOFTWARE\\Nope", KEY_READ); }, Case::Throws, 2,
         "Failed to open registry key [SOFTWARE\\Nope].", true},
        {"try_open_hklm missing", [] { return win_reg_key_t::try_open_hklm(u"SOFTWARE\\Nope", KEY_READ); },
         Case::Empty},
        {"try_open_hklm denied", [] { return win_reg_key_t::try_open_hklm(u"SOFTWARE\\Korvo\\Locked", KEY_READ); },
         Case::Throws, 5, "Failed to open subkey. Path: [SOFTWARE\\Korvo\\Locked].", false},
        {"open_hklm_tolerant of 5",
         [] { return win_reg_key_t::open_hklm_tolerant(u"SOFTWARE\\Korvo\\Locked", KEY_READ, {5}); }, Case::Empty},
        {"open_hklm_tolerant of 5, missing",
         [] { return win_reg_key_t::open_hklm_tolerant(u"SOFTWARE\\Nope", KEY_READ, {5}); }, Case::Throws, 2,
         "Failed to open subkey. Path: [SOFTWARE\\Nope].", false},
        {"try_open_hklm_read64 denied", [] { return win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Korvo\\Locked"); },
         Case::Empty},
        {"create_key",
         [] { return win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\New\\Deep", KEY_ALL_ACCESS); },
         Case::Key},
        {"create_key below a key", [&] { return win_reg_key_t::create_key(parent->handle(), u"Child", KEY_READ); },
         Case::Key},
        {"create_key denied",
         [] { return win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Locked\\X", KEY_ALL_ACCESS); },
         Case::Throws, 5, "Failed to create subkey [SOFTWARE\\Korvo\\Locked\\X].", false},
        {"open_subkey", [&] { return parent->open_subkey(u"test"); }, Case::Key},
        {"open_subkey missing", [&] { return parent->open_subkey(u"Nope"); }, Case::Empty},
        {"open_subkey denied", [&] { return parent->open_subkey(u"Locked"); }, Case::Throws, 5,
         "Failed to open registry subkey \"Locked\".", true},
        {"create_subkey", [&] { return parent->create_subkey("Made\\Here"); }, Case::Key},
        {"create_subkey denied", [&] { return parent->create_subkey("Locked\\Sub"); }, Case::Throws, 5,
         "Failed to create registry subkey \"Locked\\Sub\".", true},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so a key opened by one case is closed before the next case
        // runs, and a throwing case cannot leave an earlier pointer behind.
        win::win_reg_key_ptr key;
        Thrown t = Catch([&] { key = c.call(); });
        switch (c.outcome) {
            case Case::Key:
                EXPECT_FALSE(t.thrown) << c.what << ": " << t.what;
                EXPECT_TRUE(key && key->handle()) << c.what;
                break;
            case Case::Empty:
                EXPECT_FALSE(t.thrown) << c.what << ": " << t.what;
                EXPECT_FALSE(key) << c.what;
                break;
            case Case::Throws:
                EXPECT_TRUE(t.isWin32) << c.what;
                EXPECT_EQ(t.code, c.code) << c.what;
                EXPECT_TRUE(t.HasEntry(c.text, c.trace)) << c.what << ": " << t.what;
                // A trace entry added on the way out comes last.
                if (c.trace) {
                    EXPECT_EQ(t.last.text, c.text) << c.what;
                }
                break;
        }
    }
    // Checked by path after the loop, when the handles from the cases are closed, so the keys must
    // exist in the store itself.
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\New\\Deep"));
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\Child"));
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\Made\\Here"));
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Korvo\\Locked\\X") || KeyExists(u"SOFTWARE\\Korvo\\Locked\\Sub"));

    // The warning of the never-failing form names the path.
    logging::scoped_log_capture_t capture;
    // The table has already shown the empty result; the call is repeated here because the capture
    // has to exist before the warning is written.
    EXPECT_FALSE(win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Korvo\\Locked"));
    EXPECT_TRUE(Contains(capture.text(),
                         "WARN|Unable to open registry key with product options. Registry path: "
                         "SOFTWARE\\Korvo\\Locked"))
        << capture.text();
    // The log must carry the cause as well: the text of the swallowed exception, which would
    // otherwise be lost to the caller.
    EXPECT_TRUE(Contains(capture.text(), "Failed to open subkey. Path: [SOFTWARE\\Korvo\\Locked].")) << capture.text();

    // Closing twice is harmless.
    auto k = TestKey();
    k->close();
    // close() has to clear the stored handle, because the second close() and the destructor would
    // otherwise pass an already closed handle on.
    EXPECT_EQ(k->handle(), nullptr);
    k->close();
}

// Under SOFTWARE one path can name two separate keys, one for each registry view, and the access
// flags choose between them. Different text is stored in each so that the value read shows which
// key was opened.
TEST_F(RegKey, TheSixtyFourBitViewOfProductKeys) {
    // A key written by a 32-bit installer is not the product key of the 64-bit view.
    auto k32 = win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Lumeris",
                                         KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    k32->set_wstring(u"LogDirectory", u"C:\\Logs32");
    // Must come before the next key is created: at this point the path exists in the 32-bit view
    // alone, and the 64-bit lookup has to miss it.
    EXPECT_FALSE(win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Korvo\\Korvo Lumeris"));
    // No view flag is given, so the key goes to the default view. The read below finds it, which
    // holds where the default is the 64-bit view.
    auto k64 = win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Lumeris", KEY_ALL_ACCESS);
    k64->set_wstring(u"LogDirectory", u"C:\\Logs64");
    auto read = win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Korvo\\Korvo Lumeris");
    ASSERT_TRUE(read);
    EXPECT_EQ(win::RegGetWStringOr(read, u"LogDirectory", u""), u"C:\\Logs64");
    // Read-only: writing through it is refused.
    Thrown t = Catch([&] { read->set_dword("x", 1); });
    // Without an exception the code would stay 0, so this single comparison also catches a write
    // that wrongly succeeded.
    EXPECT_EQ(t.code, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
}

// The lists start with an element of their own to prove that enumeration appends and does not
// clear.
TEST_F(RegKey, EnumerationAppendsNames) {
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Enum\\beta]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Enum\\Alpha]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Enum\\\xC3\xA9t\xC3\xA9 long name]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Enum]\r\n"
        "\"second\"=dword:00000001\r\n@=\"default\"\r\n\"\xE2\x82\xAC\"=\"\"\r\n");
    auto key = win_reg_key_t::open_hklm(u"SOFTWARE\\Korvo\\Enum", KEY_READ);
    std::vector<std::string> subkeys{"kept"};
    key->get_subkey_names(subkeys);
    // Subkeys come back in name order although beta was imported before Alpha; the values further
    // down keep their import order.
    EXPECT_EQ(subkeys, (std::vector<std::string>{"kept", "Alpha", "beta", "\xC3\xA9t\xC3\xA9 long name"}));
    std::vector<std::u16string> values{u"kept"};
    key->get_value_names(values);
    // The empty name is the key's default value, written as @ in the import; it is listed like any
    // other value.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"kept", u"second", u"", u"\u20ac"}));

    // A key without subkeys or values leaves the lists as they were.
    auto leaf = win_reg_key_t::open_hklm(u"SOFTWARE\\Korvo\\Enum\\Alpha", KEY_READ);
    std::vector<std::string> none{"x"};
    leaf->get_subkey_names(none);
    std::vector<std::u16string> noValues;
    leaf->get_value_names(noValues);
    EXPECT_EQ(none, std::vector<std::string>{"x"});
    EXPECT_TRUE(noValues.empty());

    struct Failure {
        reg::Op op;
        // Counts from 1, while the index in the messages counts from 0: failing the 2nd EnumKey
        // call gives "Index: [1]", the 3rd EnumValue call "Index: [2]".
        int nth;
        std::function<void()> call;
        std::string message;
        std::string trace;
    };
    const Failure failures[] = {
        {reg::Op::EnumKey, 2, [&] { key->get_subkey_names(subkeys); }, "RegEnumKey() function call failed. Index: [1].",
         "Failed to enumerate subkeys of the registry key"},
        {reg::Op::EnumValue, 3, [&] { key->get_value_names(values); },
         "RegEnumValue() function call failed. Index: [2].", "Failed to enumerate values of the registry key"},
        {reg::Op::QueryInfo, 1, [&] { key->get_subkey_names(subkeys); }, "RegQueryInfoEx() function call failed.",
         "Failed to enumerate subkeys of the registry key"},
        {reg::Op::QueryInfo, 1, [&] { key->get_value_names(values); }, "RegQueryInfoEx() function call failed.",
         "Failed to enumerate values of the registry key"},
    };
    for (const auto& f : failures) {
        int seen = 0;
        // A nonzero return makes the registry call fail with that code, 0 lets it proceed. The &&
        // counts just the calls of the wanted operation, so others made on the way do not shift
        // nth. The calls still append to the lists above, whose content is not checked again.
        reg::SetFailureHook([&](const reg::Call& c) -> LONG {
            return c.op == f.op && ++seen == f.nth ? static_cast<LONG>(ERROR_REGISTRY_IO_FAILED) : 0;
        });
        Thrown t = Catch(f.call);
        EXPECT_TRUE(t.isWin32) << f.message;
        EXPECT_EQ(t.code, static_cast<std::int32_t>(ERROR_REGISTRY_IO_FAILED));
        EXPECT_TRUE(Contains(t.what, f.message)) << t.what;
        // The enumeration functions add their own trace entry after the failing call's message,
        // and the text is the same whichever call failed.
        EXPECT_EQ(t.last.text, f.trace);
        EXPECT_TRUE(t.last.is_trace);
    }
}

TEST_F(RegKey, DeleteValue) {
    auto key = TestKey();
    // The value was imported as "sz"; deleting it as "SZ" shows that names match regardless of
    // case.
    key->delete_value("SZ");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key->handle(), u"sz", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    key->delete_value("sz");  // a missing value is no failure

    auto readOnly = TestKey(KEY_READ);
    // "dw" does exist, so the failure comes from the access mask and not from a missing value,
    // which would pass silently.
    Thrown t = Catch([&] { readOnly->delete_value("dw"); });
    EXPECT_EQ(t.code, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Contains(t.what, "RegDeleteValue() function call failed.")) << t.what;
    EXPECT_EQ(t.last.text, "Failed to delete registry value [dw].");
    EXPECT_TRUE(t.last.is_trace);
}

// Covers order, a missing tree, failures part of the way down and the choice of view.
// RegDeleteKeyEx refuses a key that still has subkeys, so children have to go before their parent.
TEST_F(RegKey, DeleteRegKeyTreeGoesDepthFirst) {
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Db\\b\\b1]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Db\\a\\a1\\a11]\r\n\"v\"=\"x\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Db\\a\\a2]\r\n");
    std::vector<std::string> deleted;
    // The hook serves as a recorder here: it notes the name of each attempted key deletion and
    // returns 0 so that the deletion goes on.
    reg::SetFailureHook([&](const reg::Call& c) -> LONG {
        if (c.op == reg::Op::DeleteKey) deleted.push_back(util::WideToUtf8(c.name));
        return 0;
    });
    win::DeleteRegKeyTree("SOFTWARE\\Korvo\\Db");
    // Traced for branch a: a11 goes first, then its parent a1, then a2, and a itself once it is
    // empty. Branch b follows in the same way, and the root of the tree is last.
    EXPECT_EQ(deleted, (std::vector<std::string>{"SOFTWARE\\Korvo\\Db\\a\\a1\\a11", "SOFTWARE\\Korvo\\Db\\a\\a1",
                                                 "SOFTWARE\\Korvo\\Db\\a\\a2", "SOFTWARE\\Korvo\\Db\\a",
                                                 "SOFTWARE\\Korvo\\Db\\b\\b1", "SOFTWARE\\Korvo\\Db\\b",
                                                 "SOFTWARE\\Korvo\\Db"}));
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Korvo\\Db"));
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\Test"));

    deleted.clear();
    win::DeleteRegKeyTree("SOFTWARE\\Korvo\\Db");  // a missing key is no failure
    // The deletion is attempted even though the key is gone; its "not found" result is what gets
    // accepted.
    EXPECT_EQ(deleted, std::vector<std::string>{"SOFTWARE\\Korvo\\Db"});
    reg::ResetSeams();

    // Failures name the key that failed, then the tree.
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Db\\sealed\\inner]\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Db\\kept]"
        "\r\n");
    struct Failure {
        // The right withheld on "sealed" decides which step fails. Without KEY_QUERY_VALUE the key
        // cannot be opened to list its children; without DELETE the listing works and the removal
        // of the key itself fails.
        ACCESS_MASK denied;
        std::string message;
    };
    const Failure failures[] = {
        {KEY_QUERY_VALUE, "Failed to open registry key [SOFTWARE\\Korvo\\Db\\sealed]."},
        {DELETE, "Sub-key [SOFTWARE\\Korvo\\Db\\sealed] cannot be removed."},
    };
    for (const auto& f : failures) {
        reg::DenyAccess(u"SOFTWARE\\Korvo\\Db\\sealed", f.denied);
        Thrown t = Catch([] { win::DeleteRegKeyTree("SOFTWARE\\Korvo\\Db"); });
        EXPECT_EQ(t.code, static_cast<std::int32_t>(ERROR_ACCESS_DENIED)) << f.message;
        EXPECT_TRUE(Contains(t.what, f.message)) << t.what;
        EXPECT_EQ(t.last.text, "Failed to delete registry key [SOFTWARE\\Korvo\\Db].");
        EXPECT_TRUE(t.last.is_trace);
        // Has to precede the existence check: KEY_READ includes KEY_QUERY_VALUE, so under the
        // first denial the key would appear to be missing.
        reg::ResetSeams();
        EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\Db\\sealed"));
    }

    // The view flag chooses which copy of a key goes.
    win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Both\\x", KEY_ALL_ACCESS);
    win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Both\\y", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    // The two views hold different children, y in the 32-bit one and x in the default one. The
    // view must be applied while listing as well as while deleting, or y would not be found and
    // its parent could not be removed.
    win::DeleteRegSubkeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvo\\Both", KEY_WOW64_32KEY);
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Korvo\\Both", KEY_WOW64_32KEY));
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Korvo\\Both\\x", KEY_WOW64_64KEY));
}

// Separates the quiet fallbacks from the reported one: an empty key pointer or a missing value
// gives the default without a log line, a value of the wrong type gives the default and an error
// line.
TEST_F(RegKey, OptionalSettingsFallBackToDefaults) {
    auto key = TestKey(KEY_READ);
    win::win_reg_key_ptr empty;
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string result;
        std::string logged;  // "" for no line
    };
    // The default 0xFFFFFFFF must come back as 4294967295, so it may not pass through a signed
    // type on the way.
    const Case cases[] = {
        {"empty key, string", [&] { return win::RegGetStringOr(empty, "sz", "def"); }, "def", ""},
        {"empty key, dword", [&] { return std::to_string(win::RegGetDwordOr(empty, "dw", 0xFFFFFFFFu)); }, "4294967295",
         ""},
        {"empty key, wide", [&] { return util::WideToUtf8(win::RegGetWStringOr(empty, u"sz", u"def")); }, "def", ""},
        {"present string", [&] { return win::RegGetStringOr(key, "sz", "def"); }, "abc", ""},
        {"present wide", [&] { return util::WideToUtf8(win::RegGetWStringOr(key, u"exp", u"def")); }, "%TEMP%", ""},
        {"present dword", [&] { return std::to_string(win::RegGetDwordOr(key, "dw", 1)); }, "42", ""},
        {"missing", [&] { return win::RegGetStringOr(key, "nope", "def"); }, "def", ""},
        {"missing dword", [&] { return std::to_string(win::RegGetDwordOr(key, "nope", 5)); }, "5", ""},
        {"wrong type, dword", [&] { return std::to_string(win::RegGetDwordOr(key, "sz", 5)); }, "5",
         "ERR |Unable to retrieve registry option value, option 'sz', type 'int'"},
        {"wrong type, string", [&] { return win::RegGetStringOr(key, "dw", "def"); }, "def",
         "ERR |Unable to retrieve registry option value, option 'dw', type 'string'."},
        {"wrong type, wide", [&] { return util::WideToUtf8(win::RegGetWStringOr(key, u"multi", u"def")); }, "def",
         "ERR |Unable to retrieve registry option value, option 'multi', type 'string'."},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the check for an empty log sees the lines of that
        // case alone.
        logging::scoped_log_capture_t capture;
        // An arbitrary marker, set right before the call. The helpers must leave the thread's last
        // error as it was, also in the cases where a failure is caught and logged inside them, so
        // callers can still read an earlier error afterwards.
        SetLastError(4321);
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(GetLastError(), 4321u) << c.what;
        if (c.logged.empty()) {
            EXPECT_EQ(capture.text(), "") << c.what;
        } else {
            EXPECT_TRUE(Contains(capture.text(), c.logged)) << c.what << ":\n" << capture.text();
            // The error line names the option; the log must also hold the underlying reason from
            // the caught exception.
            EXPECT_TRUE(Contains(capture.text(), "Unexpected registry type")) << capture.text();
        }
    }
}
