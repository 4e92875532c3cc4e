// Names and paths that are no valid text, at the platform layer's functions:
// refused with ERROR_NO_UNICODE_TRANSLATION (never replaced into another
// name), and host entries whose names are no UTF-8 are neither listed nor
// matched by a Windows name.
#include <gtest/gtest.h>

#include <windows.h>

#include <winevt.h>
#include <winsvc.h>

#include <fstream>
#include <functional>
#include <string>

#include "Pal/files/hostpaths.h"
#include "tests/support/test_support.h"

namespace {

// The first half of a surrogate pair without its second half, which has no valid UTF-8 form.
const std::u16string kLoneSurrogate(1, char16_t(0xD800));

// One row of the table: a call made with a bad name, and the error it has to report. Each `call`
// turns its function's way of failing into a plain error code, and a success into ERROR_SUCCESS,
// which matches no row.
struct Refusal {
    const char* name;
    std::function<DWORD()> call;  // the error it ends with
    DWORD error;
};

// For functions that return a null handle on failure. An unexpected success is closed, so it
// leaves no named object behind for later rows.
DWORD ErrorOfHandle(HANDLE h) {
    if (h) {
        CloseHandle(h);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

TEST(TextNames, NamesThatAreNoTextAreRefused) {
    korvo::test::ScopedHostRoot root;
    // The byte 0xFF occurs nowhere in valid UTF-8, so this name can't be converted to UTF-16.
    const char* bad = "name\xFF";
    const std::u16string wideBad = u"name" + kLoneSurrogate;
    const Refusal cases[] = {
        {"CreateEventA", [&] { return ErrorOfHandle(CreateEventA(nullptr, TRUE, FALSE, bad)); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"OpenEventA", [&] { return ErrorOfHandle(OpenEventA(SYNCHRONIZE, FALSE, bad)); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateSemaphoreA", [&] { return ErrorOfHandle(CreateSemaphoreA(nullptr, 0, 1, bad)); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateMutexA", [&] { return ErrorOfHandle(CreateMutexA(nullptr, FALSE, bad)); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"RegCreateKeyExA",
         [&] {
             HKEY key = nullptr;
             const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\") + bad).c_str(), 0, nullptr,
                                             0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
             if (rc == ERROR_SUCCESS) RegCloseKey(key);
             // Registry functions return their error directly, so GetLastError isn't asked.
             return static_cast<DWORD>(rc);
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"RegSetValueExA",
         [&] {
             HKEY key = nullptr;
             // The key has a valid name, so only the value name can be refused below. If this
             // setup fails, the row returns an error it doesn't expect and the test fails.
             if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TextNames", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr) != ERROR_SUCCESS)
                 return DWORD{ERROR_INVALID_FUNCTION};
             // The size of 2 counts the "x" and its terminating zero.
             const LONG rc = RegSetValueExA(key, bad, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
             RegCloseKey(key);
             return static_cast<DWORD>(rc);
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"OpenSCManagerA",
         [&] {
             SC_HANDLE m = OpenSCManagerA(nullptr, bad, SC_MANAGER_CONNECT);
             if (m) CloseServiceHandle(m);
             return m ? DWORD{ERROR_SUCCESS} : GetLastError();
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"LoadLibraryW", [&] { return LoadLibraryW(wideBad.c_str()) ? DWORD{ERROR_SUCCESS} : GetLastError(); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"GetModuleHandleW", [&] { return GetModuleHandleW(wideBad.c_str()) ? DWORD{ERROR_SUCCESS} : GetLastError(); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateProcessW argument",
         [&] {
             // The bad text is only in the command line; the program path passed beside it is
             // valid. The line is a local string because CreateProcessW takes a writable buffer.
             std::u16string line = u"C:\\Windows\\system32\\cmd.exe " + wideBad;
             STARTUPINFOW si{};
             si.cb = sizeof si;
             PROCESS_INFORMATION pi{};
             if (CreateProcessW(u"/bin/true", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
                 CloseHandle(pi.hThread);
                 CloseHandle(pi.hProcess);
                 return DWORD{ERROR_SUCCESS};
             }
             return GetLastError();
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateFileW",
         [&] {
             const std::u16string path = u"C:\\" + wideBad;
             HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
             // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so ErrorOfHandle
             // doesn't fit here. This row and the next expect errors of their own instead of the
             // translation error.
             return h == INVALID_HANDLE_VALUE ? GetLastError() : (CloseHandle(h), DWORD{ERROR_SUCCESS});
         },
         ERROR_INVALID_NAME},
        {"EvtQuery",
         [&] {
             const std::u16string query = u"*[System[Provider[@Name='" + wideBad + u"']]]";
             EVT_HANDLE h = EvtQuery(nullptr, u"Application", query.c_str(), EvtQueryChannelPath);
             if (h) EvtClose(h);
             return h ? DWORD{ERROR_SUCCESS} : GetLastError();
         },
         ERROR_EVT_INVALID_QUERY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last error, so a value left by an earlier row can't pass for this one's.
        SetLastError(0);
        EXPECT_EQ(c.call(), c.error);
    }
}

TEST(TextNames, HostEntriesThatAreNoUtf8HaveNoWindowsName) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Dir", nullptr));
    std::string dir;
    // The host path is needed to create the files directly on the host, past the Windows
    // functions, which are expected to refuse such a name.
    ASSERT_EQ(pal::files::MapToHostPath(u"C:\\Dir", dir), ERROR_SUCCESS);
    std::ofstream(dir + "/ok.txt") << "ok";
    // The escape ends at the dot, which is no hex digit, so the name holds the single byte 0xFF
    // before ".txt".
    std::ofstream(dir + "/bad\xFF.txt") << "bad";

    // Listed, the entry would carry a name that opens nothing (or another file).
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\Dir\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names;
    // FindFirstFileW has already filled `data` with the first entry, so it is stored before the
    // next one is fetched.
    do {
        names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Compares the whole list, so an extra entry under a replaced name would fail as well.
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"ok.txt"}));

    // The name with U+FFFD where the bad byte is names another file: none.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\BAD\uFFFD.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The counterpart to the lookup above: upper case finds ok.txt, so the case of the letters
    // isn't what made BAD fail.
    EXPECT_NE(GetFileAttributesW(u"C:\\Dir\\OK.TXT"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
