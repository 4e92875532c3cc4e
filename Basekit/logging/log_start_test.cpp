/*
 * Runs the log start against a scripted receiver layer that hands out in-memory receivers instead
 * of files and a console. The fixture installs the two create functions, which count their calls
 * and leave the receiver they made in the script for the test to inspect. The process log is
 * shared by the whole test program, so the fixture remembers its receiver and puts it back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/memory_receiver.h"

namespace {

using logging::log_t;
using logging::receiver::memory_log_file_t;

// The receiver layer as the log start sees it, scripted per test.
struct receiver_layer_t {
    std::vector<std::string> filePaths;
    int fileCalls = 0;
    int stdoutCalls = 0;
    bool fail = false;
    std::shared_ptr<memory_log_file_t> made;
};
// The create functions get no test object as an argument, so they find the running test's script
// here. It is null outside a LogStart test, and calling them then would dereference null.
receiver_layer_t* g_layer = nullptr;

std::shared_ptr<logging::receiver::log_file_t> make_file(const std::vector<std::string>& paths,
                                                         std::vector<std::string>& messages) {
    ++g_layer->fileCalls;
    g_layer->filePaths = paths;
    if (g_layer->fail) {
        messages.push_back("Error: Failed to initialize log [" + paths.front() + "].");
        messages.push_back("Error: All log files are locked.");
        return nullptr;
    }
    // Keeping the pointer in the script lets a test compare it with the receiver that the log ends
    // up with.
    return g_layer->made = std::make_shared<memory_log_file_t>("\r\n", paths.front());
}

std::shared_ptr<logging::receiver::log_file_t> make_stdout(std::vector<std::string>&) {
    ++g_layer->stdoutCalls;
    return g_layer->made = std::make_shared<memory_log_file_t>("\n");
}

class LogStart : public ::testing::Test {
protected:
    LogStart() {
        g_layer = &layer_;
        services_.create_file_receiver = &make_file;
        services_.create_stdout_receiver = &make_stdout;
        logging::receiver::install_services(&services_);
        previous_ = log_t::instance()->get_receiver();
    }
    // The services are uninstalled first, while the members they point to still exist. After that
    // no log entry can reach the create functions, so clearing the script pointer last is fine.
    ~LogStart() override {
        logging::receiver::install_services(nullptr);
        log_t::instance()->set_receiver(previous_);
        logging::verbose = false;
        g_layer = nullptr;
    }

    receiver_layer_t layer_;
    logging::receiver::services_t services_;
    std::shared_ptr<logging::receiver::log_file_t> previous_;
};

// The process id stays the same for the life of the process, so this line can be built once and
// compared with what open_log adds.
const std::string kPidLine = "LOG: Initializing log file for process with PID " + std::to_string(GetCurrentProcessId());

TEST_F(LogStart, APathOpensTheFileAndEarlierLinesComeFirst) {
    logging::log_section_t early("erl");
    early.info("before the start");
    logging::init_log("C:\\ProgramData\\Korvo\\Backup\\Svc.KorvoViDuzaviveded.log", true);

    EXPECT_TRUE(logging::verbose);
    EXPECT_EQ(layer_.fileCalls, 1);
    EXPECT_EQ(layer_.stdoutCalls, 0);
    EXPECT_EQ(layer_.filePaths, std::vector<std::string>{"C:\\ProgramData\\Korvo\\Backup\\Svc.KorvoViDuzaviveded.log"});
    ASSERT_TRUE(layer_.made);
    EXPECT_EQ(log_t::instance()->get_receiver(), layer_.made);
    EXPECT_TRUE(log_t::instance()->is_masking_enabled());
    // The section was made before the start, yet it sees the change because it asks the same
    // process log.
    EXPECT_TRUE(early.is_masking_enabled());
    EXPECT_TRUE(log_t::instance()->is_size_checking());

    const std::vector<std::string> lines = layer_.made->lines();
    // Lines left pending by other tests may come first in the shared log, so the checks look at
    // the last two lines and not at fixed positions.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("erl      | before the start"), std::string::npos);
    EXPECT_NE(lines.back().find("         | " + kPidLine), std::string::npos) << lines.back();
}

TEST_F(LogStart, NoPathOpensTheConsole) {
    logging::init_log("", false);
    EXPECT_FALSE(logging::verbose);
    EXPECT_EQ(layer_.fileCalls, 0);
    EXPECT_EQ(layer_.stdoutCalls, 1);
    ASSERT_TRUE(layer_.made);
    EXPECT_NE(layer_.made->text().find(kPidLine + "\n"), std::string::npos);
}

TEST_F(LogStart, AFailedStartRecordsWhyAndKeepsEveryLine) {
    layer_.fail = true;
    std::vector<std::string> messages;
    EXPECT_FALSE(logging::open_log({"D:\\locked.log"}, messages));
    EXPECT_EQ(messages, (std::vector<std::string>{kPidLine, "Error: Failed to initialize log [D:\\locked.log].",
                                                  "Error: All log files are locked."}));
    // A failed start only notes the paths for a later attempt; the receiver attached before it
    // stays.
    EXPECT_EQ(log_t::instance()->get_receiver(), previous_);

    // The script still fails here, so asking for the file again at these entries creates nothing
    // and the lines stay pending until the capture is attached.
    logging::write_start_messages(messages);
    logging::scoped_log_capture_t capture;
    logging::default_section().info("later");
    const std::string text = capture.text();
    // These lines were formatted without a receiver and so end in CRLF, although the capture's own
    // line ending is a bare line feed.
    const size_t pid = text.find(kPidLine + "\r\n");
    const size_t why = text.find("         | Error: Failed to initialize log [D:\\locked.log].\r\n");
    const size_t locked = text.find("         | Error: All log files are locked.\r\n");
    ASSERT_NE(pid, std::string::npos) << text;
    ASSERT_NE(why, std::string::npos) << text;
    ASSERT_NE(locked, std::string::npos) << text;
    EXPECT_LT(pid, why);
    EXPECT_LT(why, locked);
    EXPECT_LT(locked, text.find("later"));
}

TEST(LogStartWithoutReceivers, KeepsTheLinesPending) {
    logging::receiver::install_services(nullptr);
    std::vector<std::string> messages;
    EXPECT_FALSE(logging::open_log({"C:\\a.log"}, messages));
    // The "Error: " lines come from the create function, so without services the list holds just
    // the process id line.
    EXPECT_EQ(messages, std::vector<std::string>{kPidLine});
    EXPECT_FALSE(log_t::instance()->get_receiver());
}

}  // namespace
