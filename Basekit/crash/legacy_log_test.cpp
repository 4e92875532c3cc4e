#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "Basekit/crash/crash_test_util.h"
#include "Basekit/crash/legacy_dump_gen.h"
#include "Basekit/crash/legacy_log.h"
#include "Basekit/logging/memory_receiver.h"
#include "tests/support/test_support.h"

namespace {

using crash::test::HostPath;

// The file's UTF-16LE text as UTF-8 (the reports hold ASCII).
std::string ReadUtf16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i + 1], '\0');
        text.push_back(bytes[i]);
    }
    return text;
}

class LegacyLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool initialised = false;
        if (!initialised) crash::InitLegacyExceptionLog();
        initialised = true;
    }
    korvo::test::ScopedHostRoot root_;
};

TEST(LegacyLogLockName, FollowsThePathOfTheLog) {
    EXPECT_EQ(crash::LegacyLogLockName("C:\\Prog\\Svc.exe-exceptions.log", true),
              "Global\\C:/Prog/Svc.exe-exceptions.log/Lock");
    EXPECT_EQ(crash::LegacyLogLockName("C:\\Prog\\Svc.exe-exceptions.log", false),
              "C:/Prog/Svc.exe-exceptions.log/Lock");
    EXPECT_EQ(crash::LegacyLogLockName(std::string(300, 'x'), true).size(), 260u);
}

TEST_F(LegacyLogTest, PrintsLinesAsUtf16WithCarriageReturns) {
    ASSERT_TRUE(crash::LegacyLogSetPath("C:\\report.log"));
    EXPECT_FALSE(crash::LegacyLogSetPath(nullptr));
    auto* file = crash::LegacyLogOpen();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(crash::LegacyLogPrint(file, "a\nb"), 6);
    EXPECT_EQ(crash::LegacyLogPrint(file, "%s-%d", "c", 7), 5);
    EXPECT_EQ(crash::LegacyLogPrint(file, "end\n"), 7);
    crash::LegacyLogClose(file);
    EXPECT_EQ(ReadUtf16(HostPath(u"C:\\report.log")), "a\r\nb\r\nc-7\r\nend\r\n\r\n");
    // Without an open file every print does nothing.
    EXPECT_EQ(crash::LegacyLogPrint(nullptr, "x"), -1);
}

TEST_F(LegacyLogTest, AFileThatCannotBeOpenedMakesPrintsNoOps) {
    ASSERT_TRUE(crash::LegacyLogSetPath("C:\\missing folder\\report.log"));
    EXPECT_EQ(crash::LegacyLogOpen(), nullptr);
}

TEST_F(LegacyLogTest, LocksLeftByAWriterThatEndedAreTakenAndGivenBack) {
    ASSERT_TRUE(crash::LegacyLogSetPath("C:\\report.log"));
    // A writer that ends while it holds both locks, as a crashing one does.
    crash::LegacyLogFile* left = nullptr;
    std::thread([&] { left = crash::LegacyLogOpen(); }).join();
    ASSERT_NE(left, nullptr);
    auto* file = crash::LegacyLogOpen();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(crash::LegacyLogPrint(file, "after"), 7);
    crash::LegacyLogClose(file);
    // Both locks are free again for another writer.
    const auto& state = crash::GetLegacyLogState();
    for (HANDLE lock : {state.localMutex, state.logLock}) {
        DWORD other = 0;
        std::thread([&] {
            other = WaitForSingleObject(lock, 0);
            if (other == WAIT_OBJECT_0) ReleaseMutex(lock);
        }).join();
        EXPECT_EQ(other, WAIT_OBJECT_0);
    }
    crash::LegacyLogClose(left);  // its locks are no longer its own: only the file is closed
}

TEST_F(LegacyLogTest, TheReportNamesTheExceptionAndTheModules) {
    ASSERT_NE(crash::GetLegacyLogState().dbghelp, nullptr);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = STATUS_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x1234567890ull);  // above 4 GiB
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    logging::scoped_log_capture_t capture;
    crash::win32::legacy_dump_gen_t generator;
    generator.Generate(0, u"C:\\Crash", u"KL", nullptr);  // nothing without an exception
    EXPECT_FALSE(crash::test::Exists(HostPath(u"C:\\Crash")));
    generator.Generate(0, u"C:\\Crash", u"KL", &pointers);
    EXPECT_EQ(crash::test::LinesWith(capture, "Writing legacy dump. Dump path: C:\\Crash\\KL_crash_0.log.").size(), 1u);

    const std::string report = ReadUtf16(HostPath(u"C:\\Crash\\KL_crash_0.log"));
    EXPECT_EQ(
        report.find("\r\n/////////////////////////////////////////////////////////////////////////////////////\r\n"
                    "// Exception: 0xc0000005, Address: 0x34567890, Date/Time "),
        0u)
        << report;
    const std::string self = korvo::test::SelfExe();
    const std::string process = "// Process " + self.substr(self.find_last_of('/') + 1) + " (" + self +
                                "), Process ID: 0x";
    EXPECT_NE(report.find(process), std::string::npos) << report;
    EXPECT_NE(report.find("\r\n\r\nLoaded modules:\r\n\r\n"), std::string::npos);
    // Every module of the process: its range, name, version and symbol state,
    // each print ending its own line.
    const std::string name = self.substr(self.find_last_of('/') + 1);
    EXPECT_NE(report.find(" " + name + " () 0.0.0.0, \r\nsymbols loaded\r\n\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("libc.so"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 23), "\r\n\r\n\r\nStack frames:\r\n\r\n");
}

}  // namespace
