#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "KorvoDumpRecorder/image/recorder_image.h"
#include "KorvoDumpRecorder/recorder.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/files/hostpaths.h"
#include "tests/support/test_support.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string HostPath(const std::u16string& windowsPath) {
    std::string linux;
    EXPECT_EQ(pal::files::MapToHostPath(windowsPath, linux), ERROR_SUCCESS);
    return linux;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

KORVO_TEST_CHILD(dump_me) {
    for (;;) ::pause();
}

// A process to dump, and a handle to it that children inherit.
class Target {
public:
    Target() {
        std::u16string line = pal::cmdline::JoinCommandLine(
            {Wide(korvo::test::SelfExe()), u"--korvo-child", u"dump_me"});
        STARTUPINFOW si{};
        si.cb = sizeof si;
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_));
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), pi_.hProcess, GetCurrentProcess(), &inheritable_, 0, TRUE,
                                    DUPLICATE_SAME_ACCESS));
    }
    ~Target() {
        TerminateProcess(pi_.hProcess, 0);
        WaitForSingleObject(pi_.hProcess, 60000);
        for (HANDLE h : {pi_.hProcess, pi_.hThread, inheritable_}) CloseHandle(h);
    }
    DWORD Pid() const { return pi_.dwProcessId; }
    std::u16string HandleText() const { return Wide(std::to_string(reinterpret_cast<std::uintptr_t>(inheritable_))); }
    HANDLE Handle() const { return inheritable_; }

private:
    PROCESS_INFORMATION pi_{};
    HANDLE inheritable_ = nullptr;
};

// Runs the recorder program as the crashing programs do; returns its exit code.
DWORD RunRecorderProgram(const std::vector<std::u16string>& args) {
    const std::u16string program = Wide(std::string(KORVO_BUILD_DIR) + "/KorvoDumpRecorder/KorvoDumpRecorder");
    std::vector<std::u16string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::u16string line = pal::cmdline::JoinCommandLine(all);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start the recorder: " << GetLastError();
        return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

class RecorderTest : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

TEST(RecorderCommandLine, ReadsTheSevenArguments) {
    recorder::Arguments a;
    ASSERT_EQ(recorder::ParseCommandLine(u"rec 0x1F4 0x7ffd1000 77 0x21907 20 \"C:\\dump dir\" \"KL_crash_\"", a), 0u);
    EXPECT_EQ(a.process, reinterpret_cast<HANDLE>(500));
    EXPECT_EQ(a.exceptionPointers, 0x7ffd1000u);
    EXPECT_EQ(a.threadId, 77u);
    EXPECT_EQ(a.dumpType, 0x21907u);
    EXPECT_EQ(a.maxDumps, 20);
    EXPECT_EQ(a.folder, u"C:\\dump dir");
    EXPECT_EQ(a.stem, u"KL_crash_");
    recorder::Arguments b;
    ASSERT_EQ(recorder::ParseCommandLine(u"rec 500 0 77 0 20 C:\\d KL_crash_", b), 0u);
    EXPECT_EQ(b.process, a.process);
    EXPECT_EQ(b.exceptionPointers, 0u);
}

TEST(RecorderCommandLine, RefusesOtherCountsAndBadValues) {
    const struct {
        const char16_t* line;
        DWORD code;
    } cases[] = {
        {u"rec", 101},
        {u"rec 1 0 77 0 20 C:\\d", 101},
        {u"rec 1 0 77 0 20 C:\\d stem extra", 101},
        {u"rec x 0 77 0 20 C:\\d stem", 102},
        {u"rec 1 - 77 0 20 C:\\d stem", 102},
        {u"rec 1 0 tid 0 20 C:\\d stem", 102},
        {u"rec 1 0 77 type 20 C:\\d stem", 102},
        {u"rec 1 0 77 0 many C:\\d stem", 102},
        {u"rec 1 0 77 0 20 \"\" stem", 102},
        {u"rec 1 0 77 0 20 C:\\d \"\"", 102},
    };
    for (const auto& c : cases) {
        recorder::Arguments a;
        EXPECT_EQ(recorder::ParseCommandLine(c.line, a), c.code) << std::string(c.line, c.line + 10);
    }
}

TEST_F(RecorderTest, TheProgramDumpsAnotherProcessAndReportsByExitCode) {
    Target target;
    // A dump folder that does not exist yet.
    EXPECT_EQ(RunRecorderProgram({target.HandleText(), u"0", u"1", u"0", u"20", u"C:\\dumps", u"KL_crash_"}), 0u);
    const auto files = FilesIn(HostPath(u"C:\\dumps"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("KL_crash__" + std::to_string(target.Pid()) + "_1_", 0), 0u) << files[0];
    EXPECT_EQ(files[0].substr(files[0].size() - 5), ".mdmp");
    std::ifstream dump(HostPath(u"C:\\dumps\\" + Wide(files[0])), std::ios::binary);
    char signature[4] = {};
    dump.read(signature, 4);
    EXPECT_EQ(std::string(signature, 4), "MDMP");

    const struct {
        std::vector<std::u16string> args;
        DWORD code;
    } failures[] = {
        {{}, 101},
        {{u"1", u"0", u"1", u"0", u"20", u"C:\\dumps"}, 101},
        {{u"one", u"0", u"1", u"0", u"20", u"C:\\dumps", u"KL_crash_"}, 102},
        {{target.HandleText(), u"0", u"1", u"0", u"20", u"C:\\missing\\dumps", u"KL_crash_"}, 103},
        {{target.HandleText(), u"0", u"1", u"0", u"20", u"C:\\dumps", std::u16string(240, u's')}, 105},
        // A handle value that the recorder did not inherit.
        {{u"0x7ff0", u"0", u"1", u"0", u"20", u"C:\\dumps", u"KL_crash_"}, 112},
    };
    for (const auto& f : failures) EXPECT_EQ(RunRecorderProgram(f.args), f.code) << f.args.size();
}

TEST_F(RecorderTest, CarriedImageIsTheRecorderProgram) {
    const auto image = recorder::Image();
    ASSERT_GT(image.size(), 4u);
    EXPECT_EQ(std::memcmp(image.data(),
                          "\x7F"
                          "ELF",
                          4),
              0);
    std::ifstream program(std::string(KORVO_BUILD_DIR) + "/KorvoDumpRecorder/KorvoDumpRecorder",
                          std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<std::size_t>(program.tellg()), image.size());
}

// ---- the run within this process, for the outcomes that need a seam ----

DWORD g_fakeError = 0;
BOOL FailingWriter(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                   PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
    SetLastError(g_fakeError);
    return FALSE;
}

TEST_F(RecorderTest, AFailedWriteIsNeverReportedAsSuccess) {
    Target target;
    const std::u16string line = u"rec " + target.HandleText() + u" 0 1 0 20 C:\\dumps KL_crash_";
    const struct {
        DWORD error;
        DWORD code;
    } cases[] = {
        {0x80070005, 111},
        {0x80070006, 112},
        {0x80070070, 107},
        // No Win32 code in the low 16 bits: still a failure.
        {0x80070000, 107},
        {0, 107},
    };
    for (const auto& c : cases) {
        g_fakeError = c.error;
        EXPECT_EQ(recorder::Run(line.c_str(), &FailingWriter), c.code) << std::hex << c.error;
    }
}

TEST_F(RecorderTest, AnExistingDumpFileIsNotReplaced) {
    Target target;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dumps", nullptr));
    pal::files::InjectFault(pal::files::FileOp::Open, u"KL_crash__", ERROR_FILE_EXISTS, 1);
    const std::u16string line = u"rec " + target.HandleText() + u" 0 1 0 20 C:\\dumps KL_crash_";
    EXPECT_EQ(recorder::Run(line.c_str()), 106u);
    pal::files::ClearFaults();
}

TEST_F(RecorderTest, WithoutTheFormattingRoutineTheRunEnds) {
    Target target;
    pal::ScopedExportRemoval removal("ntdll.dll", "_vsnwprintf");
    const std::u16string line = u"rec " + target.HandleText() + u" 0 1 0 20 C:\\dumps KL_crash_";
    EXPECT_EQ(recorder::Run(line.c_str()), 110u);
}

TEST_F(RecorderTest, OldDumpsOfTheStemAreRemovedOldestFirst) {
    Target target;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dumps", nullptr));
    const std::string dir = HostPath(u"C:\\dumps");
    std::vector<std::string> made;
    for (int i = 0; i < 25; ++i) {
        made.push_back("KL_crash__1_1_" + std::to_string(1000 + i) + ".mdmp");
        std::ofstream(dir + "/" + made.back()) << "old";
        ::usleep(2000);  // distinct creation times
    }
    // Dumps of the in-process generator and of another stem are not counted.
    std::ofstream(dir + "/KL_crash_0.mdmp") << "numbered";
    std::ofstream(dir + "/HVI_crash__1_1_1.mdmp") << "other";

    const std::u16string line = u"rec " + target.HandleText() + u" 0 1 0 20 C:\\dumps KL_crash_";
    ASSERT_EQ(recorder::Run(line.c_str()), 0u);
    std::set<std::string> left;
    for (const auto& f : FilesIn(dir)) left.insert(f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(left.count(made[i]), 0u) << made[i];
    for (int i = 6; i < 25; ++i) EXPECT_EQ(left.count(made[i]), 1u) << made[i];
    EXPECT_EQ(left.count("KL_crash_0.mdmp"), 1u);
    EXPECT_EQ(left.count("HVI_crash__1_1_1.mdmp"), 1u);
    // 19 older dumps of the stem and the new one.
    EXPECT_EQ(left.size(), 22u);
}

TEST_F(RecorderTest, CleanUpLimits) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dumps", nullptr));
    const std::string dir = HostPath(u"C:\\dumps");
    for (int i = 0; i < 3; ++i) std::ofstream(dir + "/s_" + std::to_string(i) + ".mdmp") << "x";
    // Fewer dumps than the maximum, or no maximum at all: nothing goes.
    EXPECT_EQ(recorder::CleanUpOldDumps(u"C:\\dumps", u"s", 4), 0u);
    EXPECT_EQ(recorder::CleanUpOldDumps(u"C:\\dumps", u"s", 0), 0u);
    EXPECT_EQ(FilesIn(dir).size(), 3u);
    EXPECT_EQ(recorder::CleanUpOldDumps(u"C:\\dumps", u"s", 2), 0u);
    EXPECT_EQ(FilesIn(dir).size(), 1u);
    // A dump that cannot be deleted fails the clean-up.
    pal::files::InjectFault(pal::files::FileOp::Delete, u"s_", ERROR_ACCESS_DENIED);
    std::ofstream(dir + "/s_9.mdmp") << "x";
    EXPECT_EQ(recorder::CleanUpOldDumps(u"C:\\dumps", u"s", 1), 104u);
    pal::files::ClearFaults();
}

}  // namespace
