#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pal/hostroot/hostroot.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Raises at line 31 of a file named with both kinds of separators (at the end of this file).
[[noreturn]] void RaiseAtLine31();

tarn::exception Caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarn::exception& e) {
        return e;
    }
    ADD_FAILURE() << "no tarn::exception";
    return tarn::exception("", 0, "", "");
}

TEST(TarnException, FileNamesKeepThePartAfterTheLastSeparatorOfEitherKind) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\src\\proxy/host.cpp", "host.cpp"},
        {"/src/proxy\\host.cpp", "host.cpp"},
        {"host.cpp", "host.cpp"},
        {"src/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tarn::exception::extract_name(c.path), c.name) << c.path;
}

TEST(TarnException, SignaturesLoseClassStructAndBlanksBeforeAmpersandsAndBrackets) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"int __cdecl wmiproxy::EHvBusType::Parse(class wrap::CInvokeInputArgs &,const class "
         "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &)",
         "int __cdecl wmiproxy::EHvBusType::Parse(wrap::CInvokeInputArgs&,const std::string&)"},
        {"void f(class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >)",
         "void f(std::wstring)"},
        {"static int wmiproxy::EHvBusType::Parse(wrap::CInvokeInputArgs&, const std::string&)",
         "static int wmiproxy::EHvBusType::Parse(wrap::CInvokeInputArgs&, const std::string&)"},
        {"void f(subclass x)", "void f(subx)"},  // every occurrence, even inside a word
    };
    for (const auto& c : cases) EXPECT_EQ(tarn::exception::normalize_function(c.in), c.out) << c.in;
}

TEST(TarnException, TheLocationNamesFileLineAndFunction) {
    const tarn::exception e = Caught([] { RaiseAtLine31(); });
    EXPECT_EQ(e.Message(), "Not found");
    EXPECT_EQ(e.Location().rfind("host_names.cpp:31,", 0), 0u) << e.Location();
    EXPECT_NE(e.Location().find("RaiseAtLine31"), std::string::npos) << e.Location();
}

TEST(TarnException, WhatLaysOutMessageLocationAndTraceWithoutAFinalLineBreak) {
    tarn::exception e("a/b.cpp", 7, "void f()", "Broken");
    EXPECT_STREQ(e.what(), "Exception\n  Message\n    Broken\n  Location\n    b.cpp:7,void f()\n  Trace");
    e.AddTrace("c.cpp", 8, "void g()").AddTrace("d\\e.cpp", 9, "void h(class X &)");
    EXPECT_STREQ(e.what(),
                 "Exception\n  Message\n    Broken\n  Location\n    b.cpp:7,void f()\n  Trace\n"
                 "    c.cpp:8,void g()\n    e.cpp:9,void h(X&)");

    const tarn::exception copy(e);
    EXPECT_EQ(copy.Location(), e.Location());
    EXPECT_EQ(copy.Trace(), e.Trace());
    EXPECT_STREQ(copy.what(), e.what());
}

TEST(TarnException, PrependMessageStripsDotsAndBlanksAndIgnoresEmptyContexts) {
    const struct {
        const char* context;
        const char* message;
    } cases[] = {
        {"Failed to get computer system name. ", "Failed to get computer system name. Not found"},
        {"\tFailed.\r\n", "Failed. Not found"},
        {" . .. ", "Not found"},
        {"", "Not found"},
        {"a.b", "a.b. Not found"},
    };
    for (const auto& c : cases) {
        tarn::exception e("x.cpp", 1, "f", "Not found");
        EXPECT_EQ(e.PrependMessage(c.context).Message(), c.message) << c.context;
    }
    tarn::exception twice("x.cpp", 1, "f", "Not found");
    twice.PrependMessage("inner").PrependMessage("outer.");
    EXPECT_EQ(twice.Message(), "outer. inner. Not found");
}

// The catch conventions: a trace entry for our own errors, a new error at the
// catch block for any other std::exception, the rest untouched.
TEST(TarnException, RethrowAddsTraceOrWrapsAndPrependsTheContext) {
    const tarn::exception traced = Caught([] {
        try {
            TARN_THROW("Not found");
        } catch (...) {
            TARN_RETHROW("Failed to get computer system name.");
        }
    });
    EXPECT_EQ(traced.Message(), "Failed to get computer system name. Not found");
    ASSERT_EQ(traced.Trace().size(), 1u);
    EXPECT_EQ(tarn::exception::extract_name(traced.Trace()[0]).rfind("tarn_exception_test.cpp:", 0), 0u);

    const tarn::exception wrapped = Caught([] {
        try {
            throw std::runtime_error("disk gone");
        } catch (...) {
            TARN_RETHROW();
        }
    });
    EXPECT_EQ(wrapped.Message(), "disk gone");
    EXPECT_TRUE(wrapped.Trace().empty());
    EXPECT_EQ(wrapped.Location().rfind("tarn_exception_test.cpp:", 0), 0u);

    try {
        try {
            throw 42;
        } catch (...) {
            TARN_RETHROW("context");
        }
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
}

TEST(TarnException, WindowsErrorTextsAreOneLine) {
    for (const std::string& text : {tarn::exception::win_error(5L), tarn::exception::win_error(5UL)}) {
        EXPECT_EQ(text, "(win: 00000005) Access is denied. ");
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_EQ(tarn::exception::win_error(static_cast<long>(0x7fffabcd)),
              "(win: 7fffabcd) Failed to obtain string description for windows error");
    EXPECT_EQ(tarn::exception::win_error(-2147024891L).rfind("(win: 80070005) ", 0), 0u);
}

// The WMI utility library of the host root: present on drive C, absent once removed.
struct TarnWmiErrors : testing::Test {
    void SetUp() override {
        // Drive C is set up, the library link with it, on its first use.
        ASSERT_NE(GetFileAttributesW(u"C:\\Windows"), INVALID_FILE_ATTRIBUTES);
        ASSERT_TRUE(fs::exists(library)) << library << ": the library is built with the tests";
    }
    korvo::test::ScopedHostRoot root;
    const fs::path library = fs::path(pal::hostroot::Drive('C')) / "Windows" / "System32" / "wbem" / "wmiutils.dll";
};

TEST_F(TarnWmiErrors, CodesOfTheLibraryAndCodesItLacks) {
    EXPECT_EQ(tarn::get_wmiutils_path(), "C:\\Windows\\system32\\wbem\\wmiutils.dll");
    EXPECT_EQ(tarn::exception::wmi_error(static_cast<std::int32_t>(0x80041002)), "(wmi: 80041002) Not found ");
    EXPECT_EQ(tarn::exception::wmi_error(5), "(win: 00000005) Access is denied. ");
}

KORVO_TEST_CHILD(tarn_wmi_error_without_library) {
    try {
        tarn::exception::wmi_error(static_cast<std::int32_t>(0x80041002));
    } catch (const tarn::exception& e) {
        const bool expected = e.Message() == "Failed to load library 'C:\\Windows\\system32\\wbem\\wmiutils.dll'" &&
                              e.Trace().size() == 2;  // module_load's own entry, then wmi_error's
        return expected ? 0 : 2;
    }
    return 1;
}

TEST_F(TarnWmiErrors, ARemovedLibraryFailsToLoad) {
    ASSERT_TRUE(fs::remove(library));
    korvo::test::ChildProcess child("tarn_wmi_error_without_library");
    EXPECT_EQ(child.Wait(), 0);
}

// Counts the loads that reach the system.
int g_loads = 0;
HMODULE CountingLoad(LPCWSTR name) {
    ++g_loads;
    return LoadLibraryW(name);
}

TEST(TarnModuleLoad, LoadsEachNameOnceAndComparesNamesBytewise) {
    const tarn::system::load_fn_t previous = tarn::system::SetLoadLibraryForTest(&CountingLoad);
    g_loads = 0;
    const HMODULE first = tarn::system::module_load("kernel32.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tarn::system::module_load("kernel32.dll"), first);
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(tarn::system::module_load("KERNEL32.dll"), first) << "the system finds the same module";
    EXPECT_EQ(g_loads, 2) << "a name in other case is a new entry";

    const tarn::exception e = Caught([] { tarn::system::module_load("korvo-absent.dll"); });
    EXPECT_EQ(e.Message(), "Failed to load library 'korvo-absent.dll'");
    EXPECT_EQ(g_loads, 3);
    tarn::system::SetLoadLibraryForTest(previous);
}

TEST(TarnExpand, VariablesExpandAndUndefinedOnesStay) {
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"%SYSTEMROOT%\\x", u"C:\\Windows\\x"},
        {u"%KORVO_NOT_DEFINED_ANYWHERE%\\y", u"%KORVO_NOT_DEFINED_ANYWHERE%\\y"},
        {u"", u""},
        {u"plain", u"plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::ExpandEnvVariables(c.in), c.out);
}

}  // namespace

namespace {
#line 31 "C:\\src\\proxy/host_names.cpp"
void RaiseAtLine31() { TARN_THROW("Not found"); }
}  // namespace
