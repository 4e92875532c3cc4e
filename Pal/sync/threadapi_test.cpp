#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include <windows.h>

namespace {

struct Gate {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD seenId = 0;
    ~Gate() { CloseHandle(go); }
};

DWORD WINAPI Worker(LPVOID p) {
    auto* gate = static_cast<Gate*>(p);
    gate->seenId = GetCurrentThreadId();
    WaitForSingleObject(gate->go, INFINITE);
    return 42;
}

TEST(Threads, HandleSignalsWhenTheThreadEnds) {
    Gate gate;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, &Worker, &gate, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(gate.go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "stays signalled";
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(gate.seenId, id);
    CloseHandle(t);

    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, &Worker, &gate, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::string CurrentName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Threads, DescriptionKeepsFifteenBytesOfWholeCharacters) {
    struct Case {
        std::u16string description;
        std::string kept;
    };
    const Case cases[] = {
        {u"IThread", "IThread"},
        {u"(async) receiver stage", "(async) receive"},
        {u"abcdefghijklmn\u00e9", "abcdefghijklmn"},  // the two-byte letter would pass byte 15
        {u"\U0001F600x", "\xF0\x9F\x98\x80x"},
    };
    std::thread([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(SetThreadDescription(pal::CurrentThreadPseudoHandle(), c.description.c_str()), S_OK);
            EXPECT_EQ(CurrentName(), c.kept);
        }
    }).join();
    EXPECT_LT(SetThreadDescription(pal::CurrentThreadPseudoHandle(), nullptr), 0);

    auto fn = reinterpret_cast<HRESULT(WINAPI*)(HANDLE, PCWSTR)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "SetThreadDescription")));
    EXPECT_EQ(fn, &SetThreadDescription);
}

TEST(Threads, NoDebuggerUnderTests) { EXPECT_FALSE(IsDebuggerPresent()); }

// The limits hold the caller's frame, and a thread started with a stack of
// its own gets limits that span about that size.
void* ExpectLimitsAroundTheFrame(void* size) {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto frame = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    EXPECT_LT(low, frame);
    EXPECT_LT(frame, high);
    if (size) {
        const auto wanted = *static_cast<std::size_t*>(size);
        EXPECT_LE(high - low, wanted);
        EXPECT_GE(high - low, wanted - 64 * 1024);
    }
    return nullptr;
}

TEST(Threads, StackLimitsHoldTheCallersFrame) {
    ExpectLimitsAroundTheFrame(nullptr);
    std::thread([] { ExpectLimitsAroundTheFrame(nullptr); }).join();
    std::size_t size = 1024 * 1024;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &ExpectLimitsAroundTheFrame, &size), 0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

}  // namespace
