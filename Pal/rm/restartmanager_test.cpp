/*
 * Exercises the session calls against live processes: a child that holds a file open, and the test
 * process itself. The child signals through a ready file once it has the file, and only then does
 * the parent ask for the list. List runs a whole session from start to end, while other tests make
 * the calls singly to check counts, handles and start times. The last tests feed made-up /proc
 * texts to the two readers and need no process or session.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <restartmanager.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pal/rm/restartmanager.h"
#include "tests/support/test_support.h"

namespace {

const char16_t* kLocked = u"C:\\data\\locked.vhdx";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits (in short steps, at most a few seconds) for a file that a child makes.
bool WaitForFile(const std::string& path) {
    // 1000 steps of 5 ms give at least five seconds. The check after the loop still counts a file
    // that appears during the last sleep.
    for (int i = 0; i < 1000 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Exists(path);
}

// Holds the file open until killed.
KORVO_TEST_CHILD(hold_file) {
    HANDLE file = CreateFileW(kLocked, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    // No ready file is written on this path, so the parent's wait fails instead of listing a file
    // that nobody holds.
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Written after the open succeeded, so whoever sees this file knows that the other one is
    // held.
    std::ofstream(args.at(0)) << "ready";
    // The bound ends the child after about ten minutes should nobody kill it.
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return 0;
}

// Runs one full session for a single file. `result` receives the code of the last RmGetList, since
// an empty list alone could mean either an error or no holder.
std::vector<RM_PROCESS_INFO> List(const std::u16string& path, DWORD& result) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 8] = {};
    EXPECT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    LPCWSTR files[] = {path.c_str()};
    EXPECT_EQ(RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr), ERROR_SUCCESS);
    std::vector<RM_PROCESS_INFO> list;
    UINT needed = 0, count = 0;
    // Starts at a value other than RmRebootReasonNone, so the check below proves that the call
    // wrote it.
    DWORD reasons = 1;
    result = RmGetList(session, &needed, &count, nullptr, &reasons);
    // A loop and not a single retry, because more processes may open the file between the two
    // calls.
    while (result == ERROR_MORE_DATA) {
        list.resize(needed);
        count = needed;
        result = RmGetList(session, &needed, &count, list.data(), &reasons);
    }
    // Fewer processes than expected may be left by the second call, so the list shrinks to the
    // count returned; an error empties it.
    list.resize(result == ERROR_SUCCESS ? count : 0);
    if (result == ERROR_SUCCESS) {
        EXPECT_EQ(reasons, static_cast<DWORD>(RmRebootReasonNone));
    }
    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    return list;
}

class RestartManager : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so the host root lasts exactly as long as one
    // test.
    korvo::test::ScopedHostRoot root_;
};

TEST_F(RestartManager, NamesTheChildProcessThatHoldsTheFile) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
    const std::string ready = root_.Path() + "/ready";
    korvo::test::ChildProcess child("hold_file", {ready});
    ASSERT_TRUE(WaitForFile(ready));

    DWORD result = 0;
    const auto list = List(kLocked, result);
    ASSERT_EQ(result, ERROR_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Process.dwProcessId, static_cast<DWORD>(child.Pid()));
    const std::string exe = korvo::test::SelfExe();
    const std::string name = exe.substr(exe.find_last_of('/') + 1);
    // Widening byte by byte is right only for an ASCII file name.
    EXPECT_EQ(std::u16string(list[0].strAppName), std::u16string(name.begin(), name.end()));
    EXPECT_EQ(list[0].ApplicationType, RmConsole);
    EXPECT_EQ(list[0].AppStatus, static_cast<ULONG>(RmStatusRunning));
    // The distance from 1601 to 1970 alone puts 27111902 in the high half, so zero would mean that
    // the time was not filled in.
    EXPECT_NE(list[0].Process.ProcessStartTime.dwHighDateTime, 0u);

    // Once the holder is gone, nobody holds the file.
    child.Kill();
    // The child has to be gone before the next list, as a process just killed may keep its
    // descriptors for a moment.
    child.Wait();
    EXPECT_TRUE(List(kLocked, result).empty());
    EXPECT_EQ(result, ERROR_SUCCESS);
}

TEST_F(RestartManager, ASmallBufferAsksForMoreAndAFileNobodyHoldsListsNothing) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
    HANDLE a = CreateFileW(kLocked, GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY] = {};
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(key).size(), 32u);
    // Of the three only the first exists. The missing file and the unmapped drive must be skipped
    // without failing the call.
    LPCWSTR files[] = {kLocked, u"C:\\data\\missing.txt", u"Q:\\nowhere\\x"};
    ASSERT_EQ(RmRegisterResources(session, 3, files, 0, nullptr, 0, nullptr), ERROR_SUCCESS);
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    ASSERT_EQ(RmGetList(session, &needed, &count, nullptr, &reasons), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(needed, 1u);  // this process itself
    RM_PROCESS_INFO info[2];
    count = 2;
    ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(info[0].Process.dwProcessId, static_cast<DWORD>(::getpid()));
    CloseHandle(a);
    // `count` is both capacity and result, and the previous call left 1 in it.
    count = 2;
    ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(RmEndSession(session), ERROR_SUCCESS);
    EXPECT_EQ(RmEndSession(session), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RmGetList(session, &needed, &count, info, &reasons), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(RestartManager, RegisteredProcessesAreListedWhileTheyRun) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY] = {};
    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    // Learn this process's start time from a list that names it.
    RM_UNIQUE_PROCESS self{static_cast<DWORD>(::getpid()), {}};
    // The right id with an impossible start time: {1, 1} is 4294967297 units of 100 ns, about 429
    // seconds into 1601.
    RM_UNIQUE_PROCESS stale{static_cast<DWORD>(::getpid()), {1, 1}};
    ASSERT_EQ(RmRegisterResources(session, 0, nullptr, 1, &stale, 0, nullptr), ERROR_SUCCESS);
    UINT needed = 0, count = 4;
    DWORD reasons = 0;
    RM_PROCESS_INFO info[4];
    ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);  // the id runs, but it is another process than the one registered
    RmEndSession(session);

    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    // Holding a file of its own makes this process appear in the list, which yields the start time
    // needed below.
    HANDLE h = CreateFileW(u"C:\\probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    LPCWSTR probe[] = {u"C:\\probe.txt"};
    RmRegisterResources(session, 1, probe, 0, nullptr, 0, nullptr);
    count = 4;
    ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), ERROR_SUCCESS);
    ASSERT_EQ(count, 1u);
    self.ProcessStartTime = info[0].Process.ProcessStartTime;
    CloseHandle(h);
    RmEndSession(session);

    ASSERT_EQ(RmStartSession(&session, 0, key), ERROR_SUCCESS);
    // No file is registered here, so the process can be listed only through its id and matching
    // start time.
    ASSERT_EQ(RmRegisterResources(session, 0, nullptr, 1, &self, 0, nullptr), ERROR_SUCCESS);
    count = 4;
    ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);
    RmEndSession(session);
}

TEST_F(RestartManager, InjectedFaultsReturnTheirCodeOnce) {
    // `times` defaults to 1, so the first RmGetList takes the fault and the second runs normally.
    // The start and end calls inside List are not affected.
    pal::rm::InjectFault(pal::rm::Call::GetList, ERROR_CANCELLED);
    DWORD result = 0;
    EXPECT_TRUE(List(u"C:\\x", result).empty());
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_CANCELLED));
    List(u"C:\\x", result);
    EXPECT_EQ(result, ERROR_SUCCESS);
}

}  // namespace

namespace {

// The kernel's line for a process named `comm`, started `start` ticks after boot.
std::string StatLine(const std::string& comm, const std::string& start) {
    // The state is field 3 and fields 4 to 21 hold their own numbers, so a reader that miscounts
    // by one returns 21 and not `start`.
    std::string line = "4242 (" + comm + ") S";
    for (int field = 4; field < 22; ++field) line += " " + std::to_string(field);
    return line + " " + start + " 1000 50\n";
}

}  // namespace

// A process names itself with any bytes: ")" and blanks in the name move no
// field, and a line that holds no start time is refused rather than thrown at.
TEST(ProcessRecords, TheStartTimeIsReadAfterTheLastParenthesis) {
    // Counting from the first ")" in the "a) S 1 2 3" case would shift the fields by four and read
    // 18 where 77 is expected. The two longest numbers are the largest 64-bit value and the one
    // after it, which must be refused as overflow.
    const struct {
        std::string line;
        bool read;
        unsigned long long ticks;
    } cases[] = {
        {StatLine("vmms", "12345"), true, 12345},
        {StatLine("a) S 1 2 3", "77"), true, 77},
        {StatLine(") )(", "18446744073709551615"), true, 18446744073709551615ULL},
        {StatLine("x", "18446744073709551616"), false, 0},
        {StatLine("x", "12a"), false, 0},
        {StatLine("x", "-1"), false, 0},
        {"4242 (x) S 4 5 6", false, 0},
        {"4242 (x)", false, 0},
        {"4242 x S 4", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        unsigned long long ticks = 0;
        EXPECT_EQ(pal::rm::StartTicksOfStat(c.line, ticks), c.read);
        // After a refused line `ticks` may hold a partial number, such as 12 for "12a", so it is
        // compared only on success.
        if (c.read) {
            EXPECT_EQ(ticks, c.ticks);
        }
    }
}

TEST(ProcessRecords, TheCommandNameIsUtf8WithWhatIsNoneReplaced) {
    // The two bytes left of a three-byte character become one U+FFFD, not two. A name with a line
    // break ends at the break, and an empty text gives an empty name.
    const struct {
        std::string comm;
        std::u16string name;
    } cases[] = {
        {"vmms\n", u"vmms"},
        {"caf\xc3\xa9\n", u"caf\u00e9"},
        {"bad\xff\n", u"bad\ufffd"},
        {"cut\xe2\x82\n", u"cut\ufffd"},  // the kernel keeps 15 bytes, even inside a character
        {"two\nlines\n", u"two"},
        {"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        EXPECT_EQ(pal::rm::NameOfComm(c.comm), c.name);
    }
}
