#include "Basekit/startup/memprobe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Pal/loader/loader.h"

namespace {

class MemoryProbe : public ::testing::Test {
protected:
    MemoryProbe() { debug::testing::ResetMemoryProbe(); }
    ~MemoryProbe() override { debug::testing::ResetMemoryProbe(); }

    // The two numbers of the probe's line.
    static bool Numbers(const std::string& text, const std::string& name, long long& start, long long& growth) {
        const std::string head = "cli      | [debug.memprobe] " + name + ": ";
        const auto at = text.find(head);
        if (at == std::string::npos) return false;
        return std::sscanf(text.c_str() + at + head.size(), "%lld, %lld", &start, &growth) == 2;
    }
};

TEST_F(MemoryProbe, MeasuresTheGrowthOfTheWorkingSet) {
    EXPECT_FALSE(debug::IsMemoryProbeSwitchOn());
    ASSERT_TRUE(debug::LoadMemoryProbe());
    logging::scoped_log_capture_t capture;
    std::vector<char> block;
    {
        debug::CMemoryLeakProbe probe("HvGetVmList", false);
        block.assign(48u << 20, 1);
    }
    long long start = 0, growth = 0;
    ASSERT_TRUE(Numbers(capture.text(), "HvGetVmList", start, growth)) << capture.text();
    EXPECT_GT(start, 0);
    EXPECT_GE(growth, 24ll << 20);
    EXPECT_EQ(block.back(), 1);
}

TEST_F(MemoryProbe, ADisabledProbeWritesNothing) {
    logging::scoped_log_capture_t capture;
    { debug::CMemoryLeakProbe probe("Quiet", true); }
    EXPECT_EQ(capture.text().find("[debug.memprobe]"), std::string::npos);
}

TEST_F(MemoryProbe, WithoutTheFunctionTheProbeIsSuppressed) {
    pal::ScopedExportRemoval gone("psapi.dll", "GetProcessMemoryInfo");
    EXPECT_FALSE(debug::LoadMemoryProbe());
    EXPECT_FALSE(debug::LoadMemoryProbe());
    logging::scoped_log_capture_t capture;
    { debug::CMemoryLeakProbe probe("Blind", false); }
    long long start = -1, growth = -1;
    ASSERT_TRUE(Numbers(capture.text(), "Blind", start, growth)) << capture.text();
    EXPECT_EQ(start, 0);
    EXPECT_EQ(growth, 0);
    EXPECT_EQ(capture.text().find("WARN|"), std::string::npos) << "psapi.dll itself is there";
}

}  // namespace
