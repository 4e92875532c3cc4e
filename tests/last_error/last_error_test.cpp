// The last error that the exported functions leave: a handle of another kind
// or one that is not open fails with ERROR_INVALID_HANDLE, whichever facility
// the function belongs to, and the functions that report their outcome
// otherwise leave the last error as it was. An exported function sets it once
// on the way out: the code of its failure, or on success what Windows sets
// there (0, ERROR_ALREADY_EXISTS) or nothing; the functions inside the
// platform layer return their code and leave it alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <dbghelp.h>
#include <psapi.h>
#include <sddl.h>
#include <windows.h>
#include <winevt.h>
#include <winreg.h>
#include <winsvc.h>

#include "Pal/files/hostpaths.h"
#include "Pal/process/process_object.h"
#include "Pal/sync/waitable.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

// Picks the second handle a row is tried with: a semaphore for Event, an event for Other. Any
// marks the functions that accept an event, for which no handle of a wrong kind is at hand.
enum class Takes { Any, Event, Other };  // the kinds of handle a function takes

// Brings functions that report failure in different ways (FALSE, 0, WAIT_FAILED) to one question,
// so that a single loop can check them.
struct Call {
    const char* name;
    Takes takes;
    std::function<bool(HANDLE)> failed;  // calls the function with the handle; true when it reports failure
};

// A function can have more than one row: DeviceIoControl is tried with a volume's control code and
// with a file's. A new row needs a wrapper that passes the handle on unchanged and a Takes value
// that fits, or the test hands it an object it accepts.
const Call kHandleCalls[] = {
    {"CloseHandle", Takes::Any, [](HANDLE h) { return !CloseHandle(h); }},
    {"DeviceIoControl", Takes::Other,
     [](HANDLE h) {
         VOLUME_DISK_EXTENTS extents{};
         DWORD returned = 0;
         return !DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                                 &returned, nullptr);
     }},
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
    {"HeapCompact", Takes::Other, [](HANDLE h) { return HeapCompact(h, 0) == 0; }},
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
         // The handle under test stands for the source process. The handle to copy and the target
         // process are both the current process, so neither of them can be what the call refuses.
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
         // With no buffer this call would fail for a real token too, but with
         // ERROR_INSUFFICIENT_BUFFER. The test's check of the code therefore shows that the handle
         // is looked at before the size.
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
    {"DeviceIoControl", Takes::Other,
     [](HANDLE h) {
         BYTE out[64];
         DWORD returned = 0;
         return !DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, out, sizeof out, &returned, nullptr);
     }},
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
    {"FindNextFileNameW", Takes::Other,
     [](HANDLE h) {
         WCHAR name[MAX_PATH];
         DWORD length = MAX_PATH;
         return !FindNextFileNameW(h, &length, name);
     }},
    {"ConnectNamedPipe", Takes::Other, [](HANDLE h) { return !ConnectNamedPipe(h, nullptr); }},
    {"DisconnectNamedPipe", Takes::Other, [](HANDLE h) { return !DisconnectNamedPipe(h); }},
    {"PeekNamedPipe", Takes::Other, [](HANDLE h) { return !PeekNamedPipe(h, nullptr, 0, nullptr, nullptr, nullptr); }},
    {"SetNamedPipeHandleState", Takes::Other,
     [](HANDLE h) {
         DWORD mode = PIPE_READMODE_BYTE;
         return !SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
     }},
    {"TerminateProcess", Takes::Other, [](HANDLE h) { return !TerminateProcess(h, 1); }},
    {"EvtNext", Takes::Other,
     [](HANDLE h) {
         EVT_HANDLE events[1];
         DWORD returned = 0;
         return !EvtNext(h, 1, events, 0, 0, &returned);
     }},
    {"EvtClose", Takes::Other, [](HANDLE h) { return !EvtClose(h); }},
    {"QueryServiceStatus", Takes::Other,
     [](HANDLE h) {
         // Service handles have a type of their own; the cast lets them share the table, whose
         // wrappers take a plain HANDLE.
         SERVICE_STATUS status{};
         return !QueryServiceStatus(reinterpret_cast<SC_HANDLE>(h), &status);
     }},
    {"CloseServiceHandle", Takes::Other, [](HANDLE h) { return !CloseServiceHandle(reinterpret_cast<SC_HANDLE>(h)); }},
};

// What the last error holds before each call of the outcome tables.
constexpr DWORD kStale = ERROR_MORE_DATA;
// The same value as the one set before the call, so a row that expects it says that the call wrote
// nothing else there. Because it is not 0, a call that resets the last error on success is told
// apart from one that does not touch it.
constexpr DWORD kLeftAlone = kStale;

// One outcome of one call.
struct Outcome {
    // Shown in the trace of a failed row, which is the only way to tell which row of a table
    // failed.
    const char* name;
    std::function<bool()> call;  // true when the call reports the outcome the row is about
    DWORD lastError;             // what the call leaves: a code, or kLeftAlone
};

// Runs the rows in order (a row may use what the rows before it made).
void ExpectOutcomes(std::span<const Outcome> rows) {
    // The checks are EXPECT and not ASSERT, so a failed row does not end the run. The rows after
    // it may then fail as well when they use a handle it should have made; the first failure is
    // the one to look at.
    for (const Outcome& row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row, so the code left by the row before cannot make this one pass.
        SetLastError(kStale);
        EXPECT_TRUE(row.call());
        // Read straight after the call: any other platform call put between the two lines could
        // change the value being checked.
        EXPECT_EQ(GetLastError(), row.lastError);
    }
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Opens the client end of a pipe that must exist already, without FILE_FLAG_OVERLAPPED, so calls
// on the handle are synchronous. The caller closes it.
HANDLE OpenPipe(const std::u16string& name, DWORD access) {
    return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

class LastError : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so the files and tables that a test makes
    // through the platform layer are used within its lifetime.
    korvo::test::ScopedHostRoot root_;
};

// A signal handler that returns also makes pause() return, hence the loop. The child has no exit
// of its own, so its exit code is the one given by whoever terminates it.
KORVO_TEST_CHILD(pause_until_killed) {
    for (;;) ::pause();
}

// A child of this test executable that runs until it is killed.
bool StartChildUntilKilled(PROCESS_INFORMATION& pi) {
    // CreateProcessW takes a command line it may write to, so the line is built in a string of its
    // own and passed with data(). The quotes keep a path with spaces together as one argument.
    std::u16string line;
    for (char c : "\"" + korvo::test::SelfExe() + "\" --korvo-child pause_until_killed") line.push_back(c);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // On success the caller owns the process handle and the thread handle in pi, and must end the
    // child as well, since it does not end by itself.
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
}

}  // namespace

// Runs kHandleCalls first with a value that is no handle and then, where the row allows it, with a
// live object of a kind the function does not take. Both must end in the same code, whether the
// function belongs to files, pipes, processes, events or services.
TEST_F(LastError, AHandleOfAnotherKindOrNoneFailsWithInvalidHandle) {
    // A value no handle has, and an object of another kind: an event, or for
    // the event functions a semaphore.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Stands in where an event would be the right kind: SetEvent and ResetEvent succeed on an
    // event and so could not show the failure.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(semaphore, nullptr);
    HANDLE unused = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFFFFF0));
    for (const auto& c : kHandleCalls) {
        std::vector<HANDLE> handles{unused};
        // Rows marked Any get only the unused value. CloseHandle would really close the event, and
        // the waits would time out on it instead of failing.
        if (c.takes != Takes::Any) handles.push_back(c.takes == Takes::Event ? semaphore : event);
        for (HANDLE h : handles) {
            SCOPED_TRACE(std::string(c.name) + (h == unused ? " with no handle" : " with another kind"));
            // Without this reset, the ERROR_INVALID_HANDLE left by the handle before would satisfy
            // the check even if this call set nothing.
            SetLastError(ERROR_SUCCESS);
            EXPECT_TRUE(c.failed(h));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
    }
    // Both objects must still be open here, which shows that calls such as FindClose, EvtClose and
    // CloseServiceHandle refused the wrong kind without closing it.
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(semaphore));
}

// Covers three ways of leaving the value alone: the registry functions hand their code back as the
// result, the debug output functions have no result, and the two event calls succeed.
TEST_F(LastError, FunctionsThatReportOtherwiseLeaveItAlone) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* name;
        // Checks its own result inside, because the cases report in different ways; the loop looks
        // only at the last error.
        std::function<void()> call;
    } cases[] = {
        {"RegCloseKey of no key",
         [] { EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x7FFFFFF0)), ERROR_INVALID_HANDLE); }},
        {"RegQueryValueExW on no key",
         [] {
             // The size pointer is a good one, so the key is the only thing left to refuse.
             DWORD size = 0;
             EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x7FFFFFF0), u"x", nullptr, nullptr, nullptr, &size),
                       ERROR_INVALID_HANDLE);
         }},
        {"OutputDebugStringA", [] { OutputDebugStringA("text\n"); }},
        {"OutputDebugStringW", [] { OutputDebugStringW(u"text\n"); }},
        {"a successful SetEvent", [event] { EXPECT_TRUE(SetEvent(event)); }},
        {"a successful CloseHandle", [event] { EXPECT_TRUE(CloseHandle(event)); }},
    };
    // The order counts: SetEvent needs the event open and the last case closes it, which is why no
    // CloseHandle follows the loop. A new case that uses the event goes before that one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(ERROR_MORE_DATA);
        c.call();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    }
}

// Takes one pipe instance through its states in the order of the rows: created, opened by a
// client, taken, disconnected, and connected again by a second client. A second, inbound pipe then
// shows what the direction of a pipe refuses. Moving a row changes the state that the rows after
// it find.
TEST_F(LastError, NamedPipeFunctionsSetItOnceOnTheWayOut) {
    const std::u16string name = u"\\\\.\\pipe\\korvo-last-error";
    const std::u16string inbound = u"\\\\.\\pipe\\korvo-last-error-in";
    const std::u16string missing = u"\\\\.\\pipe\\korvo-last-error-none";
    // Filled in by the rows and used by later ones. They start as INVALID_HANDLE_VALUE, so if a
    // row fails to make its handle, the calls that depend on it are refused too.
    HANDLE server = INVALID_HANDLE_VALUE, inboundServer = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE,
           second = INVALID_HANDLE_VALUE, writer = INVALID_HANDLE_VALUE;
    auto create = [](const std::u16string& pipe, DWORD openMode, DWORD pipeMode, DWORD instances) {
        return CreateNamedPipeW(pipe.c_str(), openMode, pipeMode, instances, 0, 0, 0, nullptr);
    };
    // Variables because SetNamedPipeHandleState takes addresses, where a null one means that the
    // setting is not to change. Passing only count therefore asks for a collection count and
    // nothing else.
    DWORD byteMode = PIPE_READMODE_BYTE, messageMode = PIPE_READMODE_MESSAGE, count = 1;
    // The limit of one instance drives several rows. While the server exists, a second create is
    // ERROR_PIPE_BUSY; once the client has opened it, another open is ERROR_PIPE_BUSY too, and a
    // wait of 1 ms for a free instance ends in ERROR_SEM_TIMEOUT.
    const Outcome rows[] = {
        {"CreateNamedPipeW",
         [&] { return (server = create(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1)) != INVALID_HANDLE_VALUE; },
         ERROR_SUCCESS},
        {"CreateNamedPipeW of a name outside \\.\\pipe",
         [&] { return create(u"\\\\.\\pipes\\x", PIPE_ACCESS_DUPLEX, 0, 1) == INVALID_HANDLE_VALUE; },
         ERROR_INVALID_NAME},
        {"CreateNamedPipeW of no instances",
         [&] { return create(missing, PIPE_ACCESS_DUPLEX, 0, 0) == INVALID_HANDLE_VALUE; }, ERROR_INVALID_PARAMETER},
        {"CreateNamedPipeW past its instances",
         [&] { return create(name, PIPE_ACCESS_DUPLEX, 0, 1) == INVALID_HANDLE_VALUE; }, ERROR_PIPE_BUSY},
        {"CreateNamedPipeW of a first instance that is not",
         [&] { return create(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 2) == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"WaitNamedPipeW for a free instance", [&] { return WaitNamedPipeW(name.c_str(), 60000) != FALSE; },
         kLeftAlone},
        {"WaitNamedPipeW of a name outside \\.\\pipe", [] { return !WaitNamedPipeW(u"pipe", 0); }, ERROR_INVALID_NAME},
        {"WaitNamedPipeW of no pipe", [&] { return !WaitNamedPipeW(missing.c_str(), 0); }, ERROR_FILE_NOT_FOUND},
        {"SetNamedPipeHandleState",
         [&] { return SetNamedPipeHandleState(server, &byteMode, nullptr, nullptr) != FALSE; }, kLeftAlone},
        {"SetNamedPipeHandleState to messages on a byte pipe",
         [&] { return !SetNamedPipeHandleState(server, &messageMode, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
        {"SetNamedPipeHandleState of a collection count",
         [&] { return !SetNamedPipeHandleState(server, nullptr, &count, nullptr); }, ERROR_INVALID_PARAMETER},
        {"CreateFileW of no pipe", [&] { return OpenPipe(missing, kReadWrite) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"CreateFileW of a pipe", [&] { return (client = OpenPipe(name, kReadWrite)) != INVALID_HANDLE_VALUE; },
         ERROR_SUCCESS},
        {"PeekNamedPipe",
         [&] {
             // Starts at 1 so that the row passes only if the call really writes the 0 bytes
             // waiting; a call that left the variable alone would be noticed.
             DWORD total = 1;
             return PeekNamedPipe(client, nullptr, 0, nullptr, &total, nullptr) && total == 0;
         },
         kLeftAlone},
        {"CreateFileW of a pipe without a free instance",
         [&] { return OpenPipe(name, kReadWrite) == INVALID_HANDLE_VALUE; }, ERROR_PIPE_BUSY},
        {"WaitNamedPipeW for a taken instance", [&] { return !WaitNamedPipeW(name.c_str(), 1); }, ERROR_SEM_TIMEOUT},
        {"ConnectNamedPipe of a connected instance", [&] { return !ConnectNamedPipe(server, nullptr); },
         ERROR_PIPE_CONNECTED},
        {"ConnectNamedPipe of a client end", [&] { return !ConnectNamedPipe(client, nullptr); },
         ERROR_INVALID_FUNCTION},
        {"DisconnectNamedPipe of a client end", [&] { return !DisconnectNamedPipe(client); }, ERROR_INVALID_FUNCTION},
        {"DisconnectNamedPipe", [&] { return DisconnectNamedPipe(server) != FALSE; }, kLeftAlone},
        {"PeekNamedPipe of a disconnected instance",
         [&] { return !PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, nullptr); }, ERROR_PIPE_NOT_CONNECTED},
        {"PeekNamedPipe of the client end it disconnected",
         [&] { return !PeekNamedPipe(client, nullptr, 0, nullptr, nullptr, nullptr); }, ERROR_PIPE_NOT_CONNECTED},
        {"ConnectNamedPipe",
         [&] {
             // The instance takes a client again once it listens: the peer waits for that.
             std::thread peer([&] {
                 // If the peer cannot get in, it cancels the connect that the test thread is
                 // blocked in, which would otherwise wait for a client that does not come. The
                 // last error belongs to a thread, so the peer's calls do not disturb the value
                 // checked for this row.
                 if (!WaitNamedPipeW(name.c_str(), 60000) ||
                     (second = OpenPipe(name, kReadWrite)) == INVALID_HANDLE_VALUE)
                     CancelIoEx(server, nullptr);
             });
             // Blocks until the peer opens the pipe. The peer opens only after its wait has seen a
             // listening instance, so the connect ends in TRUE and not in ERROR_PIPE_CONNECTED as
             // in the earlier row.
             const BOOL connected = ConnectNamedPipe(server, nullptr);
             // Joined before the row returns: the thread writes second, which the test closes at
             // the end, and a thread still joinable when destroyed would end the program.
             peer.join();
             return connected != FALSE;
         },
         kLeftAlone},
        {"CreateFileW of a pipe for what its direction refuses",
         [&] {
             // On an inbound pipe data flows only from client to server, so a client that asks to
             // read is refused. The refused open leaves the instance without a client, which the
             // next row relies on.
             inboundServer = create(inbound, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1);
             return inboundServer != INVALID_HANDLE_VALUE && OpenPipe(inbound, GENERIC_READ) == INVALID_HANDLE_VALUE;
         },
         ERROR_ACCESS_DENIED},
        {"PeekNamedPipe of an instance without its client",
         [&] { return !PeekNamedPipe(inboundServer, nullptr, 0, nullptr, nullptr, nullptr); }, ERROR_BAD_PIPE},
        {"PeekNamedPipe of an end that does not read",
         [&] {
             // Opened for writing only, the direction the pipe allows, so the open works and the
             // peek is what fails. This must come after the row that peeks at the instance while
             // it has no client.
             writer = OpenPipe(inbound, GENERIC_WRITE);
             return writer != INVALID_HANDLE_VALUE && !PeekNamedPipe(writer, nullptr, 0, nullptr, nullptr, nullptr);
         },
         ERROR_ACCESS_DENIED},
    };
    ExpectOutcomes(rows);
    // The first client was cut off by DisconnectNamedPipe, but its handle stayed open and has to
    // be closed like the others.
    for (HANDLE h : {server, inboundServer, client, second, writer}) EXPECT_TRUE(CloseHandle(h));
}

// Needs three things from the host side: a folder, a link to it and a volume on disk 2. The rows
// then ask for reparse data from the link, which has some, and from the folder, which has none,
// and open a disk that the table knows and one that it does not.
TEST_F(LastError, ControlCodesAndDisksSetItOnFailureOnly) {
    std::string c;
    ASSERT_EQ(pal::files::MapToHostPath(u"C:\\", c), 0u);
    ASSERT_EQ(::mkdir((c + "/Folder").c_str(), 0777), 0);
    // The host's symbolic link is what the Windows side sees as a reparse point. Its target is
    // relative, so it holds wherever the host folder lies.
    ASSERT_EQ(::symlink("Folder", (c + "/Link").c_str()), 0);
    ASSERT_EQ(pal::volumetable::Update([](pal::volumetable::Table& t) {
                  pal::volumetable::Volume v;
                  v.guid = u"{c0a1b2c3-0000-4000-8000-0000000000e1}";
                  v.mountPaths = {u"C:\\"};
                  v.fileSystem = u"NTFS";
                  // Makes PhysicalDrive2 a disk that can be opened; PhysicalDrive3 belongs to no
                  // volume here and gives ERROR_FILE_NOT_FOUND.
                  v.disks = {2};
                  ASSERT_EQ(t.Put(v), "");
              }),
              "");
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Reading attributes is the
    // only access asked for.
    auto open = [](const char16_t* path, DWORD flags) {
        return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself. Without it the open would follow the
    // link to the folder, and there would be no reparse data to read.
    HANDLE link = open(u"C:\\Link", FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE folder = open(u"C:\\Folder", FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE disk = nullptr;
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    BYTE out[1024];
    DWORD returned = 0;
    // The size is what the call is told, not what out really holds, so 8 tests a buffer that is
    // too small: it has room for the header of the reparse data and nothing after it.
    auto control = [&](HANDLE h, DWORD code, DWORD size) {
        return DeviceIoControl(h, code, nullptr, 0, out, size, &returned, nullptr) != FALSE;
    };
    const Outcome rows[] = {
        {"DeviceIoControl of a link's reparse data", [&] { return control(link, FSCTL_GET_REPARSE_POINT, 1024); },
         kLeftAlone},
        {"DeviceIoControl of reparse data into too little room",
         [&] { return !control(link, FSCTL_GET_REPARSE_POINT, 8); }, ERROR_MORE_DATA},
        {"DeviceIoControl of a folder's reparse data", [&] { return !control(folder, FSCTL_GET_REPARSE_POINT, 1024); },
         ERROR_NOT_A_REPARSE_POINT},
        {"DeviceIoControl of IS_CSV_FILE off a shared volume", [&] { return !control(folder, FSCTL_IS_CSV_FILE, 24); },
         ERROR_INVALID_FUNCTION},
        {"DeviceIoControl of an unknown code", [&] { return !control(folder, 0x00990000, 24); },
         ERROR_INVALID_FUNCTION},
        {"CreateFileW of a disk", [&] { return (disk = open(u"\\\\.\\PhysicalDrive2", 0)) != INVALID_HANDLE_VALUE; },
         ERROR_SUCCESS},
        {"CreateFileW of no disk", [&] { return open(u"\\\\.\\PhysicalDrive3", 0) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
    };
    ExpectOutcomes(rows);
    for (HANDLE h : {link, folder, disk}) EXPECT_TRUE(CloseHandle(h));
}

// One file with two names, a.txt and b.txt, gives a search with a known end: the first call
// returns one name, the next call the other, and the third fails with ERROR_HANDLE_EOF.
TEST_F(LastError, FileNameSearchesSetItOnFailureOnly) {
    std::string c;
    ASSERT_EQ(pal::files::MapToHostPath(u"C:\\", c), 0u);
    ASSERT_EQ(::mkdir((c + "/Folder").c_str(), 0777), 0);
    { std::ofstream(c + "/Folder/a.txt") << "a"; }
    // A hard link, not a copy: both names lead to the same file, which is what the search lists.
    ASSERT_EQ(::link((c + "/Folder/a.txt").c_str(), (c + "/Folder/b.txt").c_str()), 0);
    WCHAR name[MAX_PATH];
    // Passed by address to call after call and not set again between the rows. The two names are
    // equally long, so room that is enough for one is enough for the other.
    DWORD length = MAX_PATH;
    HANDLE search = INVALID_HANDLE_VALUE;
    const Outcome rows[] = {
        {"FindFirstFileNameW",
         [&] {
             search = FindFirstFileNameW(u"C:\\Folder\\a.txt", 0, &length, name);
             return search != INVALID_HANDLE_VALUE;
         },
         kLeftAlone},
        {"FindNextFileNameW", [&] { return FindNextFileNameW(search, &length, name) != FALSE; }, kLeftAlone},
        {"FindNextFileNameW after the last name", [&] { return !FindNextFileNameW(search, &length, name); },
         ERROR_HANDLE_EOF},
        {"FindNextFileNameW without a length", [&] { return !FindNextFileNameW(search, nullptr, name); },
         ERROR_INVALID_PARAMETER},
        {"FindClose of a name search", [&] { return FindClose(search) != FALSE; }, kLeftAlone},
        {"FindFirstFileNameW of no file",
         [&] { return FindFirstFileNameW(u"C:\\Folder\\none", 0, &length, name) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"FindFirstFileNameW in no folder",
         [&] { return FindFirstFileNameW(u"C:\\None\\a.txt", 0, &length, name) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"FindFirstFileNameW with flags",
         [&] { return FindFirstFileNameW(u"C:\\Folder\\a.txt", 1, &length, name) == INVALID_HANDLE_VALUE; },
         ERROR_INVALID_PARAMETER},
    };
    // The search needs no closing after this, as one of the rows closes it; the rows that follow
    // it there expect no search to be opened.
    ExpectOutcomes(rows);
}

// Refusals stand on both sides of the one call that succeeds: before it through a handle without
// the right, after it because the process has ended.
TEST_F(LastError, TerminateProcessSetsItOnFailureOnly) {
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(StartChildUntilKilled(pi));
    // Grants a look at the process but not PROCESS_TERMINATE, so the refusal comes from the
    // handle's rights while the child is still running.
    HANDLE lookOnly = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_NE(lookOnly, nullptr);
    // The wait has to stand between the two calls on pi.hProcess: only when the end of the child
    // is certain does the last row test an ended process.
    const Outcome rows[] = {
        {"TerminateProcess without PROCESS_TERMINATE", [&] { return !TerminateProcess(lookOnly, 1); },
         ERROR_ACCESS_DENIED},
        {"TerminateProcess", [&] { return TerminateProcess(pi.hProcess, 7) != FALSE; }, kLeftAlone},
        {"the wait for its end", [&] { return WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0; }, kLeftAlone},
        {"TerminateProcess of an ended process", [&] { return !TerminateProcess(pi.hProcess, 1); },
         ERROR_ACCESS_DENIED},
    };
    ExpectOutcomes(rows);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // The 7 comes from the call that succeeded; the two refused calls passed 1 and must not have
    // replaced it.
    EXPECT_EQ(code, 7u);
    for (HANDLE h : {lookOnly, pi.hThread, pi.hProcess}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(LastError, ConversionsAndNamedObjectsSetItOnceOnTheWayOut) {
    // Two places fit "ab" exactly, since a length passed explicitly means that no terminator is
    // written. "abc" needs three and fails with ERROR_INSUFFICIENT_BUFFER.
    WCHAR wide[2];
    char narrow[2];
    std::vector<HANDLE> made;
    // Collects the handles for the closing at the end. A create of a name that exists still
    // returns a handle, to the same object, so it counts as a success here and must be closed too.
    auto keep = [&made](HANDLE h) {
        if (h) made.push_back(h);
        return h != nullptr;
    };
    // The A and W functions share their names, so CreateEventA finds the event that CreateEventW
    // made. The byte FF occurs nowhere in UTF-8, so names with it cannot be converted and no
    // object is made. The first handle kept is an event that is never set, which makes the wait on
    // it time out.
    const Outcome rows[] = {
        {"MultiByteToWideChar", [&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", 2, wide, 2) == 2; }, kLeftAlone},
        {"MultiByteToWideChar into too little room",
         [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2) == 0; }, ERROR_INSUFFICIENT_BUFFER},
        {"MultiByteToWideChar of a failure injected",
         [&] {
             // The conversion rows after this one expect success again, so the fault has to be
             // used up by the single call below.
             pal::SetTextConversionFault(ERROR_OUTOFMEMORY, 1);
             return MultiByteToWideChar(CP_UTF8, 0, "ab", 2, wide, 2) == 0;
         },
         ERROR_OUTOFMEMORY},
        {"WideCharToMultiByte",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"ab", 2, narrow, 2, nullptr, nullptr) == 2; }, kLeftAlone},
        {"WideCharToMultiByte into too little room",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, narrow, 2, nullptr, nullptr) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"CreateEventW", [&] { return keep(CreateEventW(nullptr, TRUE, FALSE, u"korvo-last-error-event")); },
         ERROR_SUCCESS},
        {"CreateEventW of a name that exists",
         [&] { return keep(CreateEventW(nullptr, TRUE, FALSE, u"korvo-last-error-event")); }, ERROR_ALREADY_EXISTS},
        {"CreateEventA of a name that exists",
         [&] { return keep(CreateEventA(nullptr, TRUE, FALSE, "korvo-last-error-event")); }, ERROR_ALREADY_EXISTS},
        {"CreateEventA of a name that is no UTF-8", [] { return !CreateEventA(nullptr, TRUE, FALSE, "e\xFF"); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"OpenEventA of a name that is no UTF-8", [] { return !OpenEventA(SYNCHRONIZE, FALSE, "e\xFF"); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateSemaphoreW", [&] { return keep(CreateSemaphoreW(nullptr, 0, 1, u"korvo-last-error-semaphore")); },
         ERROR_SUCCESS},
        {"CreateSemaphoreA of a name that exists",
         [&] { return keep(CreateSemaphoreA(nullptr, 0, 1, "korvo-last-error-semaphore")); }, ERROR_ALREADY_EXISTS},
        {"OpenSemaphoreA of a name that is no UTF-8", [] { return !OpenSemaphoreA(SYNCHRONIZE, FALSE, "s\xFF"); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateMutexA of a name that is no UTF-8", [] { return !CreateMutexA(nullptr, FALSE, "m\xFF"); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"CreateFileMappingA of a name that is no UTF-8",
         [] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "f\xFF"); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"WaitForSingleObject that times out", [&] { return WaitForSingleObject(made.at(0), 0) == WAIT_TIMEOUT; },
         kLeftAlone},
        {"WaitForMultipleObjects of no objects",
         [&] { return WaitForMultipleObjects(0, made.data(), FALSE, 0) == WAIT_FAILED; }, ERROR_INVALID_PARAMETER},
    };
    ExpectOutcomes(rows);
    for (HANDLE h : made) EXPECT_TRUE(CloseHandle(h));
}

// Several of these functions are called twice, first for the size and then for the data. Asking
// for the size counts as a failure with ERROR_INSUFFICIENT_BUFFER for the token and the service,
// but as a success for GetDateFormatW.
TEST_F(LastError, QueriesSetItOnFailureOnly) {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 1;
    // Asks for a major version of at least the one in the structure. With 1 there the system meets
    // it; the row that puts 999 into a copy fails with ERROR_OLD_WIN_VERSION, and a mask of 0
    // holds no condition at all.
    const DWORDLONG atLeast = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> user(256);
    DWORD size = 0;
    WCHAR date[64];
    // The fields are year, month, day of the week and day, so this is 17 May 2024. "yyyy" gives
    // 2024 and a terminator, 5 places, and fails with room for 4; "HH" needs 3 and fails with 2.
    const SYSTEMTIME day{2024, 5, 0, 17, 0, 0, 0, 0};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // Made only to have a configuration to query; it is not started, so the program path need not
    // lead to a file.
    SC_HANDLE service = CreateServiceW(manager, u"KorvoLastError", u"Korvo last error", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       u"C:\\korvo.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    // Far larger than the structure itself, because the strings it points to are written into the
    // same buffer behind it.
    std::vector<BYTE> config(4096);
    const Outcome rows[] = {
        {"VerifyVersionInfoW", [&] { return VerifyVersionInfoW(&version, VER_MAJORVERSION, atLeast) != FALSE; },
         kLeftAlone},
        {"VerifyVersionInfoW of a newer system",
         [&] {
             OSVERSIONINFOEXW newer = version;
             newer.dwMajorVersion = 999;
             return !VerifyVersionInfoW(&newer, VER_MAJORVERSION, atLeast);
         },
         ERROR_OLD_WIN_VERSION},
        {"VerifyVersionInfoW of no condition", [&] { return !VerifyVersionInfoW(&version, VER_MAJORVERSION, 0); },
         ERROR_BAD_ARGUMENTS},
        {"GetTokenInformation of its size",
         [&] { return !GetTokenInformation(token, TokenUser, nullptr, 0, &size) && size > 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"GetTokenInformation",
         [&] { return GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size); },
         kLeftAlone},
        {"GetDateFormatW of its size", [&] { return GetDateFormatW(0, 0, &day, u"yyyy", nullptr, 0) == 5; },
         kLeftAlone},
        {"GetDateFormatW", [&] { return GetDateFormatW(0, 0, &day, u"yyyy", date, 64) == 5; }, kLeftAlone},
        {"GetDateFormatW into too little room", [&] { return GetDateFormatW(0, 0, &day, u"yyyy", date, 4) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"GetTimeFormatW into too little room", [&] { return GetTimeFormatW(0, 0, &day, u"HH", date, 2) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"QueryServiceConfigW of its size",
         [&] { return !QueryServiceConfigW(service, nullptr, 0, &size) && size > 0; }, ERROR_INSUFFICIENT_BUFFER},
        {"QueryServiceConfigW",
         [&] {
             return QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(config.data()),
                                        static_cast<DWORD>(config.size()), &size) != FALSE;
         },
         kLeftAlone},
        {"QueryServiceConfigA",
         [&] {
             return QueryServiceConfigA(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(config.data()),
                                        static_cast<DWORD>(config.size()), &size) != FALSE;
         },
         kLeftAlone},
    };
    ExpectOutcomes(rows);
    // Deleting needs the open service handle, so it comes before the closes. It keeps the service
    // from staying registered after the test.
    EXPECT_TRUE(DeleteService(service));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(LastError, VolumeDeviceControlsSetItOnFailureOnly) {
    ASSERT_EQ(pal::volumetable::Update([](pal::volumetable::Table& t) {
                  pal::volumetable::Volume v;
                  v.guid = u"{c0a1b2c3-0000-4000-8000-000000000001}";
                  // Two disks make two extents, while VOLUME_DISK_EXTENTS has room for one. That
                  // is why the call with the single structure fails with ERROR_MORE_DATA and the
                  // one with 4096 bytes succeeds.
                  v.disks = {0, 1};
                  EXPECT_EQ(t.Put(v), "");
              }),
              "");
    HANDLE volume = INVALID_HANDLE_VALUE;
    std::vector<unsigned char> buffer(4096);
    VOLUME_DISK_EXTENTS one{};
    DWORD returned = 0;
    // Writes the shared volume handle on each use. The failed open leaves INVALID_HANDLE_VALUE
    // there, and the successful one replaces it for the control codes and the final close, so no
    // open may be added after it without closing it first.
    const auto open = [&](const char16_t* name) {
        // The names end without a backslash, which opens the volume itself; with one, the name
        // would mean its root folder.
        volume = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        return volume;
    };
    const Outcome rows[] = {
        {"CreateFileW of no volume",
         [&] { return open(u"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000ff}") == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"CreateFileW of a volume",
         [&] { return open(u"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000001}") != INVALID_HANDLE_VALUE; },
         ERROR_SUCCESS},
        {"DeviceIoControl",
         [&] {
             return DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned, nullptr) != FALSE;
         },
         kLeftAlone},
        {"DeviceIoControl into too little room",
         [&] {
             return !DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &one, sizeof one,
                                     &returned, nullptr);
         },
         ERROR_MORE_DATA},
        {"DeviceIoControl of another code",
         [&] { return !DeviceIoControl(volume, 0x00090000, nullptr, 0, &one, sizeof one, &returned, nullptr); },
         ERROR_INVALID_FUNCTION},
    };
    ExpectOutcomes(rows);
    EXPECT_TRUE(CloseHandle(volume));
}

// The platform layer's own calls, whose callers decide what the last error becomes.
TEST_F(LastError, SlotsTimesSidsAndMemoryQueriesSetItOnFailureOnly) {
    // Filled by the TlsAlloc row and used until the TlsFree row. TLS_OUT_OF_INDEXES is also the
    // slot number for the rows that need one that cannot exist.
    DWORD slot = TLS_OUT_OF_INDEXES;
    int value = 0;
    FILETIME time{0x12345678, 0x01D00000};
    SYSTEMTIME parts{};
    PSID sid = nullptr;
    LPWSTR sidText = nullptr;
    MEMORYSTATUSEX memory{};
    PROCESS_MEMORY_COUNTERS counters{};
    // TlsGetValue is the exception to leaving the last error alone on success: it sets 0, because
    // a null result may also be a stored value and the caller needs a way to tell that from a
    // failure.
    const Outcome rows[] = {
        {"TlsAlloc", [&] { return (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES; }, kLeftAlone},
        {"TlsSetValue", [&] { return TlsSetValue(slot, &value) != FALSE; }, kLeftAlone},
        {"TlsGetValue", [&] { return TlsGetValue(slot) == &value; }, ERROR_SUCCESS},
        {"TlsGetValue of no slot", [&] { return TlsGetValue(TLS_OUT_OF_INDEXES) == nullptr; }, ERROR_INVALID_PARAMETER},
        {"TlsSetValue of no slot", [&] { return !TlsSetValue(TLS_OUT_OF_INDEXES, &value); }, ERROR_INVALID_PARAMETER},
        {"TlsFree", [&] { return TlsFree(slot) != FALSE; }, kLeftAlone},
        {"TlsFree of no slot", [&] { return !TlsFree(TLS_OUT_OF_INDEXES); }, ERROR_INVALID_PARAMETER},
        {"FileTimeToSystemTime", [&] { return FileTimeToSystemTime(&time, &parts) != FALSE; }, kLeftAlone},
        {"FileTimeToSystemTime past the last time",
         [&] {
             // The high half sets the top bit, so the 64-bit time is 0x8000000000000000, the first
             // value that the conversion does not accept.
             const FILETIME late{0, 0x80000000u};
             return !FileTimeToSystemTime(&late, &parts);
         },
         ERROR_INVALID_PARAMETER},
        {"SystemTimeToFileTime", [&] { return SystemTimeToFileTime(&parts, &time) != FALSE; }, kLeftAlone},
        {"SystemTimeToFileTime of a thirteenth month",
         [&] {
             // A copy of the parts that an earlier row converted, so the month is the only field
             // that can be refused and parts itself stays as it was.
             SYSTEMTIME bad = parts;
             bad.wMonth = 13;
             return !SystemTimeToFileTime(&bad, &time);
         },
         ERROR_INVALID_PARAMETER},
        {"ConvertStringSidToSidW", [&] { return ConvertStringSidToSidW(u"S-1-5-32-544", &sid) != FALSE; }, kLeftAlone},
        {"ConvertSidToStringSidW", [&] { return ConvertSidToStringSidW(sid, &sidText) != FALSE; }, kLeftAlone},
        {"ConvertStringSidToSidW of no SID",
         [&] {
             // A pointer of its own, so that the failed conversion cannot disturb sid, which is
             // freed at the end.
             PSID none = nullptr;
             return !ConvertStringSidToSidW(u"S-1-x", &none);
         },
         ERROR_INVALID_SID},
        {"GlobalMemoryStatusEx",
         [&] {
             memory.dwLength = sizeof memory;
             return GlobalMemoryStatusEx(&memory) != FALSE;
         },
         kLeftAlone},
        {"GlobalMemoryStatusEx of another size",
         [&] {
             // The caller states the size of the structure in dwLength, and one byte less than the
             // real size is refused. The row before had to set it as well, since the structure
             // starts zeroed.
             memory.dwLength = sizeof memory - 1;
             return !GlobalMemoryStatusEx(&memory);
         },
         ERROR_INVALID_PARAMETER},
        {"GetProcessMemoryInfo",
         [&] { return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) != FALSE; }, kLeftAlone},
        {"GetProcessMemoryInfo into too little room",
         [&] { return !GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters - 1); },
         ERROR_INSUFFICIENT_BUFFER},
    };
    ExpectOutcomes(rows);
    // Both results were allocated by the conversion functions, whose callers free them with
    // LocalFree.
    LocalFree(sid);
    LocalFree(sidText);
}

// The functions called here hand their code back as the result, so a row checks the code there and
// expects the last error untouched even when the call fails. It is for the exported functions
// around them to set it.
TEST_F(LastError, CallsInsideThePlatformLeaveItAlone) {
    const std::u16string name = u"\\\\.\\pipe\\korvo-last-error-inner";
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(StartChildUntilKilled(pi));
    // The child is ended and waited for before the table runs, so that Terminate finds an ended
    // process and returns ERROR_ACCESS_DENIED.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    const Outcome rows[] = {
        {"pal::OpenPipeClient of a name outside \\.\\pipe",
         [&] { return pal::OpenPipeClient(u"\\\\.\\pipes\\x", kReadWrite, 0, client) == ERROR_INVALID_NAME; },
         kLeftAlone},
        {"pal::OpenPipeClient of no pipe",
         [&] { return pal::OpenPipeClient(u"\\\\.\\pipe\\korvo-none", kReadWrite, 0, client) == ERROR_FILE_NOT_FOUND; },
         kLeftAlone},
        {"pal::OpenPipeClient",
         [&] { return pal::OpenPipeClient(name.c_str(), kReadWrite, 0, client) == ERROR_SUCCESS; }, kLeftAlone},
        {"pal::OpenPipeClient without a free instance",
         [&] {
             // The pipe's one instance is held by client at this point. A separate variable keeps
             // this attempt from overwriting that handle, which is still to be closed.
             HANDLE another = INVALID_HANDLE_VALUE;
             return pal::OpenPipeClient(name.c_str(), kReadWrite, 0, another) == ERROR_PIPE_BUSY;
         },
         kLeftAlone},
        {"ProcessState::Terminate of an ended process",
         [&] { return pal::process::ReferenceProcess(pi.hProcess)->State()->Terminate(1) == ERROR_ACCESS_DENIED; },
         kLeftAlone},
        {"pal::WaitForObjects of no objects", [] { return pal::WaitForObjects({}, false, 0) == WAIT_FAILED; },
         kLeftAlone},
    };
    ExpectOutcomes(rows);
    for (HANDLE h : {client, server, pi.hThread, pi.hProcess}) EXPECT_TRUE(CloseHandle(h));
}
