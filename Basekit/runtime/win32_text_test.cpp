// Texts of Win32 and COM failures.
#include <gtest/gtest.h>

#include <windows.h>
#include <atlbase.h>

#include <atomic>
#include <set>
#include <thread>

#include "Basekit/runtime/exceptions.h"

namespace {

struct Win32Case {
    std::uint32_t code;
    std::string text;
};

// Each Win32Case below becomes a test of its own, so one wrong text does not hide the others.
class Win32TextTable : public ::testing::TestWithParam<Win32Case> {};

TEST_P(Win32TextTable, SystemTextWithoutLineBreak) {
    EXPECT_EQ(exc::get_win32_error_text(GetParam().code), GetParam().text);
}

// The last case prints -1 because the category text formats the code as a signed int.
INSTANTIATE_TEST_SUITE_P(
    Codes, Win32TextTable,
    ::testing::Values(Win32Case{2, "The system cannot find the file specified."}, Win32Case{5, "Access is denied."},
                      Win32Case{32, "The process cannot access the file because it is being used by another process."},
                      Win32Case{87, "The parameter is incorrect."},
                      Win32Case{1060, "The specified service does not exist as an installed service."},
                      // Fixed texts win over the system's own (which holds "%1").
                      Win32Case{193, "The application is not a valid Win32 application."},
                      Win32Case{34, "The wrong diskette is in the drive."},
                      Win32Case{188, "The operating system cannot run the application."},
                      Win32Case{706,
                                "{Machine Type Mismatch} The image file is valid, but is for a machine type "
                                "other than the current machine."},
                      Win32Case{713, "{Fatal Application Exit}."}, Win32Case{716, "{Service Notification}"},
                      // No system text: the error category's text.
                      Win32Case{99999, "Unknown error (99999)"}, Win32Case{0xFFFFFFFFu, "Unknown error (-1)"}));

TEST(Win32Text, FormatKeepsTheLineBreakAndGetRemovesOne) {
    EXPECT_EQ(exc::format_win32_error(5), "Access is denied.\r\n");
    EXPECT_EQ(exc::get_win32_error_text(5), "Access is denied.");
    // Texts of the fixed table carry no line break, so for such a code the format and get forms
    // agree.
    EXPECT_EQ(exc::format_win32_error(193), "The application is not a valid Win32 application.");
}

TEST(Win32Text, FixedTableHoldsNoPlaceholders) {
    // These 73 codes share 63 texts: ten codes have the same "cannot run" sentence (nine repeats)
    // and 706 and 720 share another (one repeat). A new row in the table needs its code here and,
    // if its text is new, a higher count below.
    const std::uint32_t codes[] = {34,    106,   129,   182,   188,   189,   190,   191,  192,  193,  194,  195,  198,
                                   201,   202,   216,   217,   218,   317,   573,   574,  576,  591,  594,  596,  609,
                                   610,   623,   633,   634,   637,   648,   652,   655,  656,  674,  685,  686,  687,
                                   703,   706,   712,   713,   716,   718,   720,   724,  728,  746,  782,  783,  785,
                                   786,   788,   789,   790,   1286,  7062,  7063,  7065, 8504, 8541, 8561, 8562, 14052,
                                   15003, 15019, 15023, 15024, 15029, 15030, 15032, 15036};
    std::set<std::string> distinct;
    for (std::uint32_t code : codes) {
        std::string text;
        ASSERT_TRUE(exc::known_win32_error_text(code, text)) << code;
        EXPECT_EQ(text.find('%'), std::string::npos) << code;
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        distinct.insert(text);
    }
    EXPECT_EQ(distinct.size(), 63u);
    std::string text;
    // The search for 2 stops at the first row, 34, and the differing code makes it a miss.
    EXPECT_FALSE(exc::known_win32_error_text(2, text));
}

TEST(Win32Text, InternetCodesUseWininetOnlyWhenLoaded) {
    // Loaded modules belong to the whole process, so this test only works if nothing registered
    // wininet.dll before it.
    ASSERT_EQ(GetModuleHandleW(u"wininet.dll"), nullptr) << "another test loaded the module";
    EXPECT_EQ(exc::get_win32_error_text(12002), "Unknown error (12002)");
    pal::RegisterModule("wininet.dll");
    HMODULE wininet = GetModuleHandleW(u"wininet.dll");
    ASSERT_NE(wininet, nullptr);
    // 12176 gets a text on purpose: the lookup below must still miss it, which shows that the
    // range check decides and not a gap in the table.
    pal::SetModuleMessageTable(wininet, {{12002, u"The operation timed out\r\n"}, {12176, u"Out of range\r\n"}});
    EXPECT_EQ(exc::get_win32_error_text(12002), "The operation timed out");
    EXPECT_EQ(exc::get_win32_error_text(12029), "Unknown error (12029)");  // not in its table
    EXPECT_EQ(exc::get_win32_error_text(12176), "Unknown error (12176)");  // outside the internet range
    pal::RemoveModuleMessageTable(wininet);
    // The module is still registered at this point, but with no message to offer the lookup falls
    // through to the category text.
    EXPECT_EQ(exc::get_win32_error_text(12002), "Unknown error (12002)");
}

TEST(WinSysExc, FormsAndTheirEntries) {
    exc::win_sys_exc_t bare(ERROR_FILE_NOT_FOUND);
    // Without a caller's message there are two entries: the system text and the trace entry, which
    // what() marks with "--tr:".
    EXPECT_STREQ(bare.what(), "The system cannot find the file specified.\n--tr:Error code: 0x00000002");
    exc::win_sys_exc_t withMessage("M", 5);
    EXPECT_STREQ(withMessage.what(), "Access is denied.\nM\n--tr:Error code: 0x00000005");
    exc::win_sys_exc_t three("%1-%2-%3", "a", "b", "c", 87);
    // Entry 0 is the system text, entry 1 the filled pattern and entry 2 the error code.
    EXPECT_EQ(three.entries()[1].text, "a-b-c");
    exc::win_sys_exc_t high("x", 0x80070005u);
    // code() is signed, so 0x80070005 comes back with the same bits as -2147024891.
    EXPECT_EQ(high.code(), static_cast<std::int32_t>(0x80070005u));
    EXPECT_EQ(high.entries()[0].text, "Access is denied.");
    EXPECT_EQ(high.entries()[2].text, "Error code: 0x80070005");
}

TEST(WinSysExc, ThrowLastErrorUsesTheThreadsCode) {
    SetLastError(ERROR_SHARING_VIOLATION);
    try {
        exc::throw_last_error();
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), 32);
        EXPECT_EQ(e.entries().size(), 2u);
        // Building the text calls into the system, which may change the last error; the
        // constructor puts it back, so a handler can still read it.
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        return;
    }
    FAIL();
}

TEST(WinSysExc, UnknownCodeStillGetsAText) {
    exc::win_sys_exc_t e("M", 123456);
    // 123456 is in neither the fixed table nor the internet range and has no system text, so the
    // last fallback answers.
    EXPECT_EQ(e.entries()[0].text, "Unknown error (123456)");
}

// A COM error object as a failing call leaves it for its thread.
class TestErrorInfo final : public IErrorInfo {
public:
    // Only the pointer is kept, so the description must outlive the object; the tests pass string
    // literals.
    explicit TestErrorInfo(const char16_t* description, HRESULT descriptionResult = S_OK)
        : description_(description), result_(descriptionResult) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        // Every interface is refused, so a reader has to work through the IErrorInfo pointer it
        // was given.
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied to a local because refs_ no longer exists after delete this.
        const ULONG left = --refs_;
        if (left == 0) {
            ++released;
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    // On success the string passes to the caller, who frees it with SysFreeString. A failing
    // result_ returns before anything is allocated and leaves the out parameter untouched.
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* d) override {
        if (FAILED(result_)) return result_;
        *d = SysAllocString(description_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }

    // Shared by all objects and never reset, so a test compares it with the value it read
    // beforehand.
    static inline std::atomic<int> released{0};

private:
    const char16_t* description_;
    HRESULT result_;
    // Starts at one, the reference of whoever created the object.
    std::atomic<ULONG> refs_{1};
};

// SetErrorInfo takes a reference of its own, so the count goes from 1 to 2 and back to 1. The
// caller must not use the pointer afterwards, since the object dies as soon as the thread's
// reference is released.
void SetThreadError(TestErrorInfo* info) {
    SetErrorInfo(0, info);
    info->Release();  // the thread holds the only reference now
}

TEST(ComExc, DescriptionOfTheThreadsErrorObjectComesFirst) {
    const int releasedBefore = TestErrorInfo::released;
    SetThreadError(new TestErrorInfo(u"Invalid namespace \u00E9"));
    exc::com_exc_t e(static_cast<HRESULT>(0x8004100E), "Failed to connect to [%1].", "root\\virtualization\\v2");
    ASSERT_EQ(e.entries().size(), 2u);
    // The description arrives as UTF-8, with U+00E9 as the bytes C3 A9, and the code follows it in
    // the same entry.
    EXPECT_EQ(e.entries()[0].text, "Invalid namespace \xC3\xA9 Error code: 0x8004100e");
    EXPECT_EQ(e.entries()[1].text, "Failed to connect to [root\\virtualization\\v2].");
    // One release means that the exception took the thread's reference and gave it up again.
    EXPECT_EQ(TestErrorInfo::released, releasedBefore + 1);
    // Taking the object cleared it: the next exception has the tail only.
    exc::com_exc_t next(E_FAIL, "again");
    EXPECT_EQ(next.entries()[0].text, " Error code: 0x80004005");
}

TEST(ComExc, UnreadableDescriptionIsLeftOut) {
    SetThreadError(new TestErrorInfo(u"never", E_OUTOFMEMORY));
    exc::com_exc_t e(E_FAIL, "M");
    // A failing GetDescription gives the same text as having no error object; its own result,
    // E_OUTOFMEMORY, does not replace the caller's code.
    EXPECT_EQ(e.entries()[0].text, " Error code: 0x80004005");
}

TEST(ComExc, EveryFormStoresTheHresult) {
    const HRESULT hr = static_cast<HRESULT>(0x80041002);
    EXPECT_EQ(exc::com_exc_t(hr, "m").code(), hr);
    EXPECT_EQ(exc::com_exc_t(hr, "%1", "a").code(), hr);
    exc::com_exc_t two(hr, "%1 %2", "a", "b");
    EXPECT_EQ(two.code(), hr);
    EXPECT_EQ(two.entries()[1].text, "a b");
}

TEST(ComExc, ErrorObjectIsPerThread) {
    SetThreadError(new TestErrorInfo(u"mine"));
    std::string other;
    // The worker has no error object and so gets the tail only. Joining before the comparison
    // makes its write to other visible here, and the object of the main thread must still be there
    // for the last check.
    std::thread([&] { other = exc::com_error_text(E_FAIL); }).join();
    EXPECT_EQ(other, " Error code: 0x80004005");
    EXPECT_EQ(exc::com_error_text(E_FAIL), "mine Error code: 0x80004005");
}

TEST(AtlException, PassesHandlersOfStdException) {
    // The test rests on this: if the ATL type derived from std::exception, the inner handler would
    // catch it.
    static_assert(!std::is_base_of_v<std::exception, ATL::CAtlException>);
    try {
        try {
            ATL::AtlThrow(E_ACCESSDENIED);
        } catch (const std::exception&) {
            FAIL() << "caught as std::exception";
        }
    } catch (const ATL::CAtlException& e) {
        // CAtlException converts to the HRESULT it was thrown with.
        EXPECT_EQ(static_cast<HRESULT>(e), E_ACCESSDENIED);
    }
}

}  // namespace
