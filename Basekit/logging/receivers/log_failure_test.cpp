// A log file that cannot be written: the event-log report and the line that
// counts what was lost. Failures come from the file functions' fault table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/logging/receivers/receivers_test_util.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Pal/eventlog/store.h"
#include "Pal/files/hostpaths.h"
#include "tests/support/test_support.h"

namespace {

using receivers_test::HostPath;

// The values of the events of the Application channel, each joined by "|", by source.
std::vector<std::string> ApplicationEvents(const std::u16string& source) {
    std::vector<std::string> out;
    const pal::eventlog::EventLog log = pal::eventlog::LoadEventLog();
    const pal::eventlog::Channel* channel = log.FindChannel(u"Application");
    if (!channel) return out;
    for (const auto& event : channel->events) {
        if (event->provider != source) continue;
        std::string text;
        for (const std::u16string& value : event->values) text += std::string(value.begin(), value.end()) + "|";
        out.push_back(text);
    }
    return out;
}

class LogFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
        logging::receiver::set_event_source(u"Korvo Log Test");
    }
    void TearDown() override { pal::files::ClearFaults(); }
    korvo::test::ScopedHostRoot root_;
};

TEST_F(LogFailure, LostLinesAreCountedOnceWritingResumesAndReportedOnce) {
    auto log = std::make_shared<win::win_log_file_t>("C:\\logs\\app.log");
    log->write("before\r\n");
    pal::files::InjectFault(pal::files::FileOp::Write, u"app.log", ERROR_DISK_FULL, 3);
    log->write("lost 1\r\n");
    log->write("lost 2\r\nlost 3\r\n");  // an entry of two lines
    log->write("lost 4\r\n");
    log->write("after\r\n");
    // A second failure is counted again but not reported again.
    pal::files::InjectFault(pal::files::FileOp::Write, u"app.log", ERROR_DISK_FULL, 1);
    log->write("lost 5\r\n");
    log->write("last\r\n");
    log.reset();

    const std::string text = korvo::test::ReadText(HostPath("C:\\logs\\app.log"));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "before\r");
    EXPECT_NE(lines[1].find("ERR |LOG: The log file could not be written: 4 lines were lost.\r"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "after\r");
    EXPECT_NE(lines[3].find("1 lines were lost."), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "last\r");

    const std::vector<std::string> events = ApplicationEvents(u"Korvo Log Test");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("The log file [C:\\logs\\app.log] cannot be written; its lines are lost until writing "
                             "resumes."),
              std::string::npos)
        << events[0];
}

TEST_F(LogFailure, ALogThatCannotBeOpenedIsReported) {
    // A folder where the log may not be created, as a read-only one.
    pal::files::InjectFault(pal::files::FileOp::Open, u"app.log", ERROR_ACCESS_DENIED);
    std::vector<std::string> messages;
    EXPECT_EQ(logging::receiver::create_file_receiver({"C:\\logs\\app.log"}, messages), nullptr);
    ASSERT_EQ(messages.size(), 2u);
    const std::vector<std::string> events = ApplicationEvents(u"Korvo Log Test");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("Failed to initialize log [C:\\logs\\app.log].", 0), 0u) << events[0];
}

// A log started on a folder that cannot be written in (a read-only disk)
// comes back once the folder takes writes: the start's reasons and the lines
// logged meanwhile reach the file ahead of the later ones, and the failure is
// reported once.
TEST_F(LogFailure, ALogStartedOnAReadOnlyFolderOpensOnceItCanBeWritten) {
    logging::receiver::install_receivers();
    const std::shared_ptr<logging::log_t> log = logging::log_t::instance();
    const auto previous = log->get_receiver();
    log->set_receiver(nullptr);
    const std::string file = HostPath("C:\\logs\\app.log");
    {
        korvo::test::ScopedReadOnlyFolder readOnly(HostPath("C:\\logs"));
        std::vector<std::string> messages;
        EXPECT_FALSE(logging::open_log({"C:\\logs\\app.log"}, messages));
        logging::write_start_messages(messages);
        logging::default_section().info("while read-only");
        logging::default_section().info("still read-only");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    logging::default_section().info("writable again");
    logging::default_section().info("and on");
    const std::string text = korvo::test::ReadText(file);
    std::size_t at = 0;
    for (const char* line : {"Error: Failed to initialize log [C:\\logs\\app.log].", "while read-only",
                             "still read-only", "writable again", "and on"}) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << text;
        at = found;
    }
    EXPECT_EQ(ApplicationEvents(u"Korvo Log Test").size(), 1u);
    log->set_receiver(previous);
}

}  // namespace
