#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

TEST(Bstr, LengthPrefixAndTerminator) {
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[3], u'\0');
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);  // bytes, not characters
    SysFreeString(s);
    BSTR withNul = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(withNul), 3u);
    SysFreeString(withNul);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

class CountedErrorInfo final : public IErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
    std::atomic<ULONG> refs{0};
};

TEST(ErrorInfo, GetTakesTheObjectAndClearsIt) {
    CountedErrorInfo info;
    IErrorInfo* out = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SetErrorInfo(0, &info), S_OK);
    EXPECT_EQ(info.refs, 1u);
    EXPECT_EQ(GetErrorInfo(0, &out), S_OK);
    EXPECT_EQ(out, &info);
    EXPECT_EQ(info.refs, 1u);  // the reference moved to the caller
    out->Release();
    EXPECT_EQ(GetErrorInfo(0, &out), S_FALSE);
    EXPECT_EQ(GetErrorInfo(1, &out), E_INVALIDARG);
}

TEST(ErrorInfo, ReplacingReleasesAndThreadsAreSeparate) {
    CountedErrorInfo a, b;
    SetErrorInfo(0, &a);
    SetErrorInfo(0, &b);
    EXPECT_EQ(a.refs, 0u);
    EXPECT_EQ(b.refs, 1u);
    HRESULT other = S_OK;
    std::thread([&] {
        IErrorInfo* out = nullptr;
        other = GetErrorInfo(0, &out);
    }).join();
    EXPECT_EQ(other, S_FALSE);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(b.refs, 0u);
}

TEST(ErrorInfo, ThreadEndReleasesItsObject) {
    CountedErrorInfo info;
    std::thread([&] { SetErrorInfo(0, &info); }).join();
    EXPECT_EQ(info.refs, 0u);
}

}  // namespace
