#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/receivers/log_file_names.h"

namespace {

TEST(NumberedLogName, InsertsTheNumberBeforeALogEnding) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"C:\\logs\\svc.log", "C:\\logs\\svc_1.log"},     {"C:\\logs\\svc.LOG", "C:\\logs\\svc_1.LOG"},
        {"C:\\logs\\svc.txt", "C:\\logs\\svc.txt_1.log"}, {"C:\\logs\\svc.", "C:\\logs\\svc_1"},
        {"C:\\logs\\svc", "C:\\logs\\svc_1.log"},         {"C:\\a.b\\svc", "C:\\a.b\\svc_1.log"},
    };
    for (const Case& c : cases) EXPECT_EQ(logging::receiver::numbered_log_name(c.path, "1"), c.expected) << c.path;
    EXPECT_EQ(logging::receiver::numbered_log_name("x.log", "999"), "x_999.log");
}

TEST(MakeAgedFileName, NumbersArchivesBeforeTheirExtension) {
    struct Case {
        const char* path;
        std::uint32_t n;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"C:\\logs\\svc.log.gz", 0, "C:\\logs\\svc.log.gz"},
        {"C:\\logs\\svc.log.gz", 1, "C:\\logs\\svc.1.log.gz"},
        {"C:\\logs\\svc.LOG.GZ", 10, "C:\\logs\\svc.10.log.gz"},
        {"C:\\logs\\app.txt.gz", 1, "C:\\logs\\app.txt.gz.1"},
        {"C:\\logs\\app.", 2, "C:\\logs\\app.2"},
        {"C:\\logs\\app", 3, "C:\\logs\\app.3"},
        {".log.gz", 1, ".1.log.gz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win::fs::MakeAgedFileName(c.path, ".log.gz", c.n), c.expected) << c.path << " " << c.n;
}

}  // namespace
