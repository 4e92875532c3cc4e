#include <gtest/gtest.h>

#include <windows.h>

#include <dlfcn.h>
#include <unistd.h>

#include <memory>

namespace {

__attribute__((noinline)) USHORT CaptureHere(ULONG skip, PVOID* frames, ULONG max) {
    const USHORT n = RtlCaptureStackBackTrace(skip, max, frames, nullptr);
    asm volatile("" ::: "memory");  // keep this frame a real call
    return n;
}

__attribute__((noinline)) USHORT CaptureOneDeeper(ULONG skip, PVOID* frames, ULONG max) {
    const USHORT n = CaptureHere(skip, frames, max);
    asm volatile("" ::: "memory");
    return n;
}

// A return address lies a little after the start of the function that holds the call.
bool InFunction(PVOID address, const void* function) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto f = reinterpret_cast<std::uintptr_t>(function);
    return a > f && a - f < 2048;
}

TEST(StackCapture, FirstFrameIsTheCallerAndSkippingDropsInnerFrames) {
    PVOID frames[16] = {};
    const USHORT n = CaptureOneDeeper(0, frames, 16);
    ASSERT_GE(n, 3);
    EXPECT_TRUE(InFunction(frames[0], reinterpret_cast<const void*>(&CaptureHere)));
    EXPECT_TRUE(InFunction(frames[1], reinterpret_cast<const void*>(&CaptureOneDeeper)));

    PVOID skipped[16] = {};
    const USHORT m = CaptureOneDeeper(1, skipped, 16);
    EXPECT_EQ(m, n - 1);
    EXPECT_TRUE(InFunction(skipped[0], reinterpret_cast<const void*>(&CaptureOneDeeper)));

    // The count is capped by the caller's array, and a hash is the sum of the addresses.
    PVOID two[2] = {};
    ULONG hash = 0;
    EXPECT_EQ(RtlCaptureStackBackTrace(0, 2, two, &hash), 2);
    EXPECT_EQ(hash,
              static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(two[0]) + reinterpret_cast<std::uintptr_t>(two[1])));
    // Skipping beyond the outermost frame captures nothing.
    EXPECT_EQ(CaptureHere(10000, frames, 16), 0);
}

TEST(StackCapture, ModulesByAddress) {
    HMODULE self = nullptr;
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&CaptureHere), &self));
    EXPECT_EQ(self, GetModuleHandleW(nullptr));
    EXPECT_EQ(pal::CurrentImageBase(), self);

    // Code of a shared library lies in another module, named by its load address.
    HMODULE lib = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&::dladdr), &lib));
    Dl_info info{};
    ASSERT_TRUE(dladdr(reinterpret_cast<const void*>(&::dladdr), &info));
    EXPECT_EQ(reinterpret_cast<void*>(lib), info.dli_fbase);
    EXPECT_NE(lib, self);

    // Heap memory is in no module.
    auto heap = std::make_unique<int>(1);
    HMODULE none = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(heap.get()), &none));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    nullptr, &none));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
