// The last error that the exported functions leave: a handle of another kind
// or one that is not open fails with ERROR_INVALID_HANDLE, whichever facility
// the function belongs to, and the functions that report their outcome
// otherwise leave the last error as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <dbghelp.h>
#include <psapi.h>
#include <windows.h>
#include <winevt.h>
#include <winreg.h>
#include <winsvc.h>

#include "tests/support/test_support.h"

namespace {

enum class Takes { Any, Event, Other };  // the kinds of handle a function takes

struct Call {
    const char* name;
    Takes takes;
    std::function<bool(HANDLE)> failed;  // calls the function with the handle; true when it reports failure
};

const Call kHandleCalls[] = {
    {"CloseHandle", Takes::Any, [](HANDLE h) { return !CloseHandle(h); }},
    {"SetEvent", Takes::Event, [](HANDLE h) { return !SetEvent(h); }},
    {"ResetEvent", Takes::Event, [](HANDLE h) { return !ResetEvent(h); }},
    {"ReleaseSemaphore", Takes::Other, [](HANDLE h) { return !ReleaseSemaphore(h, 1, nullptr); }},
    {"ReleaseMutex", Takes::Other, [](HANDLE h) { return !ReleaseMutex(h); }},
    {"WaitForSingleObject", Takes::Any, [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    {"WaitForMultipleObjects", Takes::Any,
     [](HANDLE h) { return WaitForMultipleObjects(1, &h, FALSE, 0) == WAIT_FAILED; }},
    {"GetExitCodeThread", Takes::Other,
     [](HANDLE h) {
         DWORD code = 0;
         return !GetExitCodeThread(h, &code);
     }},
    {"GetThreadId", Takes::Other, [](HANDLE h) { return GetThreadId(h) == 0; }},
    {"GetProcessId", Takes::Other, [](HANDLE h) { return GetProcessId(h) == 0; }},
    {"GetExitCodeProcess", Takes::Other,
     [](HANDLE h) {
         DWORD code = 0;
         return !GetExitCodeProcess(h, &code);
     }},
    {"GetProcessMemoryInfo", Takes::Other,
     [](HANDLE h) {
         PROCESS_MEMORY_COUNTERS c{};
         return !GetProcessMemoryInfo(h, &c, sizeof c);
     }},
    {"GetModuleFileNameExW", Takes::Other,
     [](HANDLE h) {
         WCHAR name[64];
         return GetModuleFileNameExW(h, nullptr, name, 64) == 0;
     }},
    {"DuplicateHandle (source process)", Takes::Other,
     [](HANDLE h) {
         HANDLE out = nullptr;
         return !DuplicateHandle(h, GetCurrentProcess(), GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
     }},
    {"OpenProcessToken", Takes::Other,
     [](HANDLE h) {
         HANDLE token = nullptr;
         return !OpenProcessToken(h, TOKEN_QUERY, &token);
     }},
    {"GetTokenInformation", Takes::Other,
     [](HANDLE h) {
         DWORD size = 0;
         return !GetTokenInformation(h, TokenType, nullptr, 0, &size);
     }},
    {"SymInitialize", Takes::Other, [](HANDLE h) { return !SymInitialize(h, nullptr, FALSE); }},
    {"ReadFile", Takes::Other,
     [](HANDLE h) {
         char b[4];
         DWORD n = 0;
         return !ReadFile(h, b, sizeof b, &n, nullptr);
     }},
    {"WriteFile", Takes::Other,
     [](HANDLE h) {
         DWORD n = 0;
         return !WriteFile(h, "x", 1, &n, nullptr);
     }},
    {"FlushFileBuffers", Takes::Other, [](HANDLE h) { return !FlushFileBuffers(h); }},
    {"CancelIo", Takes::Other, [](HANDLE h) { return !CancelIo(h); }},
    {"GetFileSizeEx", Takes::Other,
     [](HANDLE h) {
         LARGE_INTEGER size{};
         return !GetFileSizeEx(h, &size);
     }},
    {"FindNextFileW", Takes::Other,
     [](HANDLE h) {
         WIN32_FIND_DATAW data{};
         return !FindNextFileW(h, &data);
     }},
    {"FindClose", Takes::Other, [](HANDLE h) { return !FindClose(h); }},
    {"ConnectNamedPipe", Takes::Other, [](HANDLE h) { return !ConnectNamedPipe(h, nullptr); }},
    {"DisconnectNamedPipe", Takes::Other, [](HANDLE h) { return !DisconnectNamedPipe(h); }},
    {"EvtNext", Takes::Other,
     [](HANDLE h) {
         EVT_HANDLE events[1];
         DWORD returned = 0;
         return !EvtNext(h, 1, events, 0, 0, &returned);
     }},
    {"EvtClose", Takes::Other, [](HANDLE h) { return !EvtClose(h); }},
    {"QueryServiceStatus", Takes::Other,
     [](HANDLE h) {
         SERVICE_STATUS status{};
         return !QueryServiceStatus(reinterpret_cast<SC_HANDLE>(h), &status);
     }},
    {"CloseServiceHandle", Takes::Other, [](HANDLE h) { return !CloseServiceHandle(reinterpret_cast<SC_HANDLE>(h)); }},
};

class LastError : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

}  // namespace

TEST_F(LastError, AHandleOfAnotherKindOrNoneFailsWithInvalidHandle) {
    // A value no handle has, and an object of another kind: an event, or for
    // the event functions a semaphore.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(semaphore, nullptr);
    HANDLE unused = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFFFFF0));
    for (const auto& c : kHandleCalls) {
        std::vector<HANDLE> handles{unused};
        if (c.takes != Takes::Any) handles.push_back(c.takes == Takes::Event ? semaphore : event);
        for (HANDLE h : handles) {
            SCOPED_TRACE(std::string(c.name) + (h == unused ? " with no handle" : " with another kind"));
            SetLastError(ERROR_SUCCESS);
            EXPECT_TRUE(c.failed(h));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
    }
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(semaphore));
}

TEST_F(LastError, FunctionsThatReportOtherwiseLeaveItAlone) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"RegCloseKey of no key",
         [] { EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x7FFFFFF0)), ERROR_INVALID_HANDLE); }},
        {"RegQueryValueExW on no key",
         [] {
             DWORD size = 0;
             EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x7FFFFFF0), u"x", nullptr, nullptr, nullptr, &size),
                       ERROR_INVALID_HANDLE);
         }},
        {"OutputDebugStringA", [] { OutputDebugStringA("text\n"); }},
        {"OutputDebugStringW", [] { OutputDebugStringW(u"text\n"); }},
        {"a successful SetEvent", [event] { EXPECT_TRUE(SetEvent(event)); }},
        {"a successful CloseHandle", [event] { EXPECT_TRUE(CloseHandle(event)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(ERROR_MORE_DATA);
        c.call();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    }
}
