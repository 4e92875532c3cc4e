// Many threads logging into one log file at once, read back by a reader of the
// line layout written apart from the log (log_file_lines.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/receivers_test_util.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "tests/support/test_support.h"

namespace {

TEST(LogFileThreads, LinesOfSixteenThreadsAreWholeAndInEachThreadsOrder) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    constexpr int kWriters = 16;
    constexpr int kEntries = 400;
    {
        auto log = std::make_shared<logging::log_t>(std::make_shared<win::win_log_file_t>("C:\\logs\\mt.log"));
        logging::log_section_t section("mt", log);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&section, w] {
                const std::string writer = "w" + std::to_string(w) + " n";
                for (int n = 0; n < kEntries; ++n) {
                    const std::string id = writer + std::to_string(n);
                    // Every seventh entry is a warning of two lines, which must stay together.
                    if (n % 7 == 3)
                        section.warning(id + " a\n" + id + " b");
                    else
                        section.info(id);
                }
            });
        for (auto& th : writers) th.join();
    }
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "log_file_lines.py").string();
    const std::string file = receivers_test::HostPath("C:\\logs\\mt.log");
    std::string out;
    const int code = korvo::test::RunCommand("python3 '" + script + "' '" + file + "' " + std::to_string(kWriters) +
                                                 " " + std::to_string(kEntries) + " 2>&1",
                                             out);
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
