#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/logging/receivers/receivers_test_util.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/rm/restart_manager.h"
#include "Pal/rm/restartmanager.h"
#include "tests/support/test_support.h"

namespace {

using receivers_test::HostPath;

std::string ReadWindowsFile(const std::string& windowsPath) {
    std::ifstream in(HostPath(windowsPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogOpenTest : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

// Opens the process log on args[0] and writes args[1] as one line.
KORVO_TEST_CHILD(log_one_line) {
    logging::receiver::install_receivers();
    logging::init_log(args[0], false);
    logging::log_section_t("child").info(args[1]);
    return 0;
}

TEST_F(LogOpenTest, SecondProcessGetsTheFirstFreeNumberedName) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    // This process holds the log; a second process writes to "svc_1.log".
    win::win_log_file_t held("C:\\logs\\svc.log");
    {
        korvo::test::ChildProcess child("log_one_line", {"C:\\logs\\svc.log", "first child"});
        ASSERT_EQ(child.Wait(), 0);
    }
    EXPECT_EQ(held.size(), 0u);
    EXPECT_NE(ReadWindowsFile("C:\\logs\\svc_1.log").find("child    | first child\r\n"), std::string::npos);

    // With "svc_1.log" held as well, the next one is "svc_2.log".
    win::win_log_file_t heldToo("C:\\logs\\svc_1.log");
    {
        korvo::test::ChildProcess child("log_one_line", {"C:\\logs\\svc.log", "second child"});
        ASSERT_EQ(child.Wait(), 0);
    }
    EXPECT_NE(ReadWindowsFile("C:\\logs\\svc_2.log").find("second child"), std::string::npos);
    EXPECT_EQ(ReadWindowsFile("C:\\logs\\svc_1.log").find("second child"), std::string::npos);
}

TEST_F(LogOpenTest, LogFileIsSharedForReadingOnlyAndAppendedTo) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    {
        win::win_log_file_t log("C:\\logs\\a.log");
        log.write("one\r\n");
        // Readers may open it; writers may not.
        HANDLE reader = CreateFileW(u"C:\\logs\\a.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);
        EXPECT_THROW(win::win_log_file_t("C:\\logs\\a.log"), exc::file_locked_exc_t);
    }
    {
        win::win_log_file_t log("C:\\logs\\a.log");
        EXPECT_EQ(log.size(), 5u);
        log.write("two\r\n");
        EXPECT_EQ(log.path(), "C:\\logs\\a.log");
        EXPECT_EQ(log.line_ending(), "\r\n");
    }
    EXPECT_EQ(ReadWindowsFile("C:\\logs\\a.log"), "one\r\ntwo\r\n");
    try {
        win::win_log_file_t log("C:\\nofolder\\a.log");
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND));
        EXPECT_NE(std::string(e.what()).find("Failed to create or open file [C:\\nofolder\\a.log]."),
                  std::string::npos);
    }
}

TEST_F(LogOpenTest, LogFolderComesFromTheSettingOrTheDefault) {
    EXPECT_EQ(logging::make_log_file_path(u"Svc.log"), u"C:\\ProgramData\\Korvo\\Backup\\Svc.log");
    std::u16string folder;
    EXPECT_FALSE(logging::read_log_directory(folder));

    receivers_test::SetProductString(u"LogDirectory", u"D:\\logs");
    EXPECT_TRUE(logging::read_log_directory(folder));
    EXPECT_EQ(folder, u"D:\\logs");
    EXPECT_EQ(logging::make_log_file_path(u"Svc.log"), u"D:\\logs\\Svc.log");
    receivers_test::SetProductString(u"LogDirectory", u"D:\\logs\\");
    EXPECT_EQ(logging::make_log_file_path(u"Svc.log"), u"D:\\logs\\Svc.log");
}

TEST_F(LogOpenTest, UnusableConfiguredFolderFallsBackToTheDefault) {
    // Drive Q does not exist on this host.
    receivers_test::SetProductString(u"LogDirectory", u"Q:\\logs");
    std::vector<std::string> messages;
    auto receiver = logging::receiver::create_file_receiver({"Q:\\logs\\sub\\app.log"}, messages);
    ASSERT_TRUE(receiver) << (messages.empty() ? "" : messages.back());
    EXPECT_EQ(receiver->path(), "C:\\ProgramData\\Korvo\\Backup\\app.log");
    EXPECT_TRUE(messages.empty());

    // The first path that can be placed wins.
    receiver = logging::receiver::create_file_receiver({"Q:\\x\\a.log", "C:\\other\\b.log"}, messages);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->path(), "C:\\other\\b.log");
}

TEST_F(LogOpenTest, FailuresBecomeStartUpMessages) {
    struct Case {
        std::vector<std::string> paths;
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {{}, "Error: Failed to initialize log [n/a].", "Error: Log paths list is empty."},
        {{"Q:\\x\\a.log"}, "Error: Failed to initialize log [Q:\\x\\a.log].", "Error: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> messages{"before"};
        EXPECT_FALSE(logging::receiver::create_file_receiver(c.paths, messages));
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[1], c.first);
        EXPECT_EQ(messages[2].rfind(c.second, 0), 0u) << messages[2];
    }
}

TEST_F(LogOpenTest, AllNumberedNamesLockedEndsTheAttempt) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    std::vector<std::unique_ptr<win::win_log_file_t>> held;
    held.push_back(std::make_unique<win::win_log_file_t>("C:\\logs\\x.log"));
    for (int n = 1; n < 1000; ++n)
        held.push_back(std::make_unique<win::win_log_file_t>("C:\\logs\\x_" + std::to_string(n) + ".log"));
    try {
        logging::receiver::open_log_file("C:\\logs\\x.log");
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "All log files are locked.");
    }
}

// Every proxy of one log name opens a numbered file of its own: the names
// that the others hold are passed over without asking which processes hold
// them, a walk of every process of the host that made each start slower than
// the one before.
TEST_F(LogOpenTest, NumberedNamesPastHeldOnesAreTakenWithoutAskingWhoHoldsThem) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    std::vector<std::unique_ptr<win::win_log_file_t>> held;
    held.push_back(std::make_unique<win::win_log_file_t>("C:\\logs\\x.log"));
    for (int n = 1; n < 3; ++n)
        held.push_back(std::make_unique<win::win_log_file_t>("C:\\logs\\x_" + std::to_string(n) + ".log"));
    pal::rm::InjectFault(pal::rm::Call::StartSession, ERROR_OUTOFMEMORY, 1);
    const auto file = logging::receiver::open_log_file("C:\\logs\\x.log");
    EXPECT_EQ(file->path(), "C:\\logs\\x_3.log");
    // The first to ask who holds a file meets the fault: nobody asked before.
    EXPECT_NE(win::DescribeLockingProcesses("C:\\logs\\x.log").find("Failed to get file lockers info"),
              std::string::npos);
    pal::rm::InjectFault(pal::rm::Call::StartSession, 0);
    // Asked directly, the holder is named.
    EXPECT_NE(korvo::test::WhatOf([] { win::win_log_file_t("C:\\logs\\x.log"); }).find("locked by 1 processes"),
              std::string::npos);
}

}  // namespace
