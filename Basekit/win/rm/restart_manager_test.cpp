/*
 * Tests the lock descriptions at three levels: the text made from hand-built process entries, the
 * full lookup on a real file, and the exceptions that carry the result. For the lookups, child
 * processes open the fixture's disk file and signal through a marker file once they hold it, so a
 * test queries only after the lock exists. Injected faults drive the failure paths, and the
 * fixture sets them back to 0 after each of its tests. The last test covers the lifetime of a
 * session by itself.
 */
#include "Basekit/win/rm/restart_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

// Builds an entry by hand. The structure starts zeroed and the texts are copied without their
// terminator, so name and service must each be shorter than their field for a closing zero to
// remain.
RM_PROCESS_INFO Info(DWORD pid, RM_APP_TYPE type, const char16_t* name, ULONG status, DWORD session, BOOL restartable,
                     const char16_t* service = u"") {
    RM_PROCESS_INFO info{};
    info.Process.dwProcessId = pid;
    std::u16string n(name), s(service);
    std::copy(n.begin(), n.end(), info.strAppName);
    std::copy(s.begin(), s.end(), info.strServiceShortName);
    info.ApplicationType = type;
    info.AppStatus = status;
    info.TSSessionId = session;
    info.bRestartable = restartable;
    return info;
}

// A process id that no process has.
constexpr DWORD kNoProcess = 0x3FFFFFF0;

// Covers each named type and two values outside the set, one of them negative, to show that the
// number is printed with its sign.
TEST(RestartManagerText, ApplicationTypeNames) {
    const std::pair<std::int32_t, std::u16string> cases[] = {
        {0, u"UnknownApp"},
        {1, u"MainWindow"},
        {2, u"OtherWindow"},
        {3, u"Service"},
        {4, u"Explorer"},
        {5, u"Console"},
        {1000, u"Critical"},
        {7, u"<<UnexpectedRmType:7>>"},
        {-2, u"<<UnexpectedRmType:-2>>"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(win::RmAppTypeName(type), name) << type;
}

// The expected lines show kNoProcess in decimal: 0x3FFFFFF0 is 1073741808. As that process cannot
// be opened, these lines end without an image path.
TEST(RestartManagerText, OneLinePerProcess) {
    struct Case {
        RM_PROCESS_INFO info;
        std::u16string line;
    } cases[] = {
        {Info(kNoProcess, RmMainWindow, u"Notepad", 1, 1, FALSE),
         u"  [1073741808:MainWindow] Notepad: Status = 00000001, IsRestartable = False, TerminalSession = 1"},
        // A service carries its short name; no terminal session leaves that piece out.
        {Info(kNoProcess, RmService, u"Hyper-V Virtual Machine Management", 0x11, 0xFFFFFFFF, TRUE, u"vmms"),
         u"  [1073741808:Service] Hyper-V Virtual Machine Management: Status = 00000011, IsRestartable = True, "
         u"ServiceShortName = vmms"},
        {Info(kNoProcess, static_cast<RM_APP_TYPE>(7), u"odd", 0xABCDEF01, 0, FALSE),
         u"  [1073741808:<<UnexpectedRmType:7>>] odd: Status = abcdef01, IsRestartable = False, TerminalSession = 0"},
    };
    // Both sides are converted to UTF-8 so that a mismatch is printed as readable text.
    for (const auto& c : cases) EXPECT_EQ(U8(win::DescribeRmProcess(c.info)), U8(c.line));

    // A running process gets its image path.
    const std::u16string self = win::DescribeRmProcess(
        Info(static_cast<DWORD>(::getpid()), RmConsole, u"me", 1, 0xFFFFFFFF, FALSE));
    // The test's own process can be opened, so its line must end with the path of the running
    // executable in parentheses.
    const std::string exe = korvo::test::SelfExe();
    EXPECT_EQ(U8(self), "  [" + std::to_string(::getpid()) +
                            ":Console] me: Status = 00000001, IsRestartable = False (" + exe + ")");
}

// Polls up to 1000 times with 5 ms pauses, so it gives up after roughly five seconds. The last
// check decides the result, which also catches a file that appears during the final pause.
bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ::access(path.c_str(), F_OK) == 0;
}

// Runs in a child process: the first argument is the file to hold, the second the marker file to
// write when it is held.
KORVO_TEST_CHILD(rm_hold) {
    const std::u16string path = util::Utf8ToWide(args.at(0));
    // Read access with read sharing lets several children hold the same file at once, which the
    // test with two holders needs.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Written only after the open has succeeded, so a parent that sees the marker knows the file
    // is held.
    std::ofstream(args.at(1)) << "ready";
    // The handle is left open on purpose, since holding it is the child's whole job. The loop
    // bounds its life to about ten minutes, so a forgotten child does not stay forever.
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return 0;
}

class LockingProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes googletest skip the test body, so no test runs without its
        // file.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\VMs", nullptr));
        HANDLE f = CreateFileW(kDisk, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        // Closed at once; otherwise the test process would itself count as a holder and the
        // expected numbers would be off by one.
        CloseHandle(f);
    }
    // Runs even when a test body stopped early at a failed ASSERT, so the fault codes do not carry
    // over into the next test.
    void TearDown() override {
        pal::rm::InjectFault(pal::rm::Call::GetList, 0);
        pal::rm::InjectFault(pal::rm::Call::StartSession, 0);
    }
    // A child holding kDisk open.
    std::unique_ptr<korvo::test::ChildProcess> Holder() {
        // The running number gives each child its own marker; with a shared name the second wait
        // would end at once on the first child's file.
        const std::string ready = root_.Path() + "/ready" + std::to_string(++children_);
        auto child = std::make_unique<korvo::test::ChildProcess>("rm_hold", std::vector<std::string>{U8(kDisk), ready});
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(WaitForFile(ready));
        return child;
    }
    static constexpr const char16_t* kDisk = u"C:\\VMs\\disk.vhdx";
    korvo::test::ScopedHostRoot root_;
    int children_ = 0;
};

TEST_F(LockingProcesses, AFileNobodyHoldsHasTheHeaderOnly) {
    EXPECT_EQ(U8(win::DescribeLockingProcessesW(kDisk)), "File 'C:\\VMs\\disk.vhdx' locked by 0 processes:\n");
    EXPECT_EQ(win::DescribeLockingProcesses("C:\\VMs\\disk.vhdx"),
              "File 'C:\\VMs\\disk.vhdx' locked by 0 processes:\n");
}

TEST_F(LockingProcesses, HoldersAreNamedWithIdAndImage) {
    // Both children must stay in scope until the text has been taken, as they are the two
    // processes it should name.
    auto first = Holder();
    auto second = Holder();
    const std::string text = win::DescribeLockingProcesses(U8(kDisk));
    const std::string exe = korvo::test::SelfExe();
    const std::string name = exe.substr(exe.find_last_of('/') + 1);
    auto line = [&](int pid) {
        return "  [" + std::to_string(pid) + ":Console] " + name +
               ": Status = 00000001, IsRestartable = False, TerminalSession = 0 (" + exe + ")\n";
    };
    // The expected text lists the lower process id first, whichever child was started first.
    const int low = std::min(first->Pid(), second->Pid());
    const int high = std::max(first->Pid(), second->Pid());
    EXPECT_EQ(text, "File 'C:\\VMs\\disk.vhdx' locked by 2 processes:\n" + line(low) + line(high));
}

TEST_F(LockingProcesses, AFailedLookupSaysWhy) {
    pal::rm::InjectFault(pal::rm::Call::GetList, ERROR_ACCESS_DENIED);
    const std::string text = win::DescribeLockingProcesses(U8(kDisk));
    const std::string head =
        "File 'C:\\VMs\\disk.vhdx' locked by another process:\n  Failed to get file lockers info. ";
    // Must be fatal: on a text shorter than head, the substr call that follows would throw.
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string reason = text.substr(head.size());
    EXPECT_NE(reason.find("Failed to perform restart manager get list operation"), std::string::npos) << reason;
    // The piece ". --tr:" shows a newline of the exception text after its replacement; code 5 is
    // ERROR_ACCESS_DENIED.
    EXPECT_NE(reason.find(". --tr:Error code: 0x00000005"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);

    // A session is started before any list is read, so this failure is the one reported, whatever
    // the state of the list fault.
    pal::rm::InjectFault(pal::rm::Call::StartSession, ERROR_OUTOFMEMORY);
    EXPECT_NE(win::DescribeLockingProcesses(U8(kDisk)).find("Failed to start restore manager session"),
              std::string::npos);

    // A cancelled lookup lists nobody.
    pal::rm::InjectFault(pal::rm::Call::GetList, ERROR_CANCELLED);
    EXPECT_EQ(win::DescribeLockingProcesses(U8(kDisk)), "File 'C:\\VMs\\disk.vhdx' locked by 0 processes:\n");
}

TEST_F(LockingProcesses, TheNarrowFormGivesNothingWhenItsPathCannotBeConverted) {
    // Converted before the fault is set, so that the fault hits the conversion inside the function
    // under test and not this one.
    const std::string path = U8(kDisk);
    pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION, 1);
    EXPECT_EQ(win::DescribeLockingProcesses(path), "");
    // TearDown does not reset this fault, so the test does it here; the EXPECT above does not
    // return early, so this line is reached.
    pal::SetTextConversionFault(0);
}

std::string MessageOf(const exc::win_sys_exc_t& e) { return e.entries().at(1).text; }

// The throw functions are [[noreturn]], so the try blocks need no check for a call that comes
// back. Each block sets the last error right before the call, because that is where the code is
// taken from.
TEST_F(LockingProcesses, ThrowFileErrorAddsTheHoldersOnlyToASharingViolation) {
    try {
        SetLastError(ERROR_ACCESS_DENIED);
        win::ThrowFileError("Failed to open file [%1].", kDisk);
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), 5);
        // The comparison of the whole text proves that no lock section follows for an error other
        // than a sharing violation.
        EXPECT_EQ(MessageOf(e), "Failed to open file [C:\\VMs\\disk.vhdx].");
    }
    auto holder = Holder();
    try {
        SetLastError(ERROR_SHARING_VIOLATION);
        win::ThrowFileError("Failed to open file [%1].", kDisk);
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), 32);
        const std::string m = MessageOf(e);
        const std::string head =
            "Failed to open file [C:\\VMs\\disk.vhdx].\r\nFile 'C:\\VMs\\disk.vhdx' locked by 1 processes:\n  [" +
            std::to_string(holder->Pid()) + ":Console] ";
        EXPECT_EQ(m.substr(0, head.size()), head) << m;
    }
    try {
        SetLastError(ERROR_SHARING_VIOLATION);
        win::ThrowFileError2("Failed to move [%1] to [%2].", kDisk, u"C:\\VMs\\other.vhdx");
    } catch (const exc::win_sys_exc_t& e) {
        const std::string m = MessageOf(e);
        const auto first = m.find("File 'C:\\VMs\\disk.vhdx' locked by 1 processes:\n");
        // The second path was never created, yet it still gets its own section with a count of 0.
        const auto second = m.find("File 'C:\\VMs\\other.vhdx' locked by 0 processes:\n");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(m.rfind("Failed to move [C:\\VMs\\disk.vhdx] to [C:\\VMs\\other.vhdx].\r\n", 0), 0u) << m;
        ASSERT_NE(first, std::string::npos) << m;
        ASSERT_NE(second, std::string::npos) << m;
        EXPECT_LT(first, second);
    }
}

TEST(RestartManagerSession, EachSessionHasItsOwnKeyAndEndsWithItsLastReference) {
    auto a = win::win_restart_manager::StartSession();
    auto b = win::win_restart_manager::StartSession();
    EXPECT_EQ(a->SessionKey().size(), 38u);
    EXPECT_NE(a->SessionKey(), b->SessionKey());
    // The handle value is saved first, since the object is gone after the reset; the ended session
    // must then be refused as an invalid handle.
    const DWORD handle = a->Handle();
    a.reset();
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    EXPECT_EQ(RmGetList(handle, &needed, &count, nullptr, &reasons), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
