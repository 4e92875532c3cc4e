/*
 * Checks how the proxy's list of simulated failures is loaded from the registry and queried. A
 * test imports a registry text into a scoped host root, calls LoadFailureSimulatorOptions() and
 * then compares the list, the answers of IsFailureSimulated() and the captured log. The list is
 * shared by the whole process, so the fixture empties it around every test.
 */
#include "KorvoHvWmiProxy/common/failure_simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"

namespace {

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class FailureSimulator : public ::testing::Test {
protected:
    FailureSimulator() { wmiproxy::Options().failureSimulator.clear(); }
    ~FailureSimulator() override { wmiproxy::Options().failureSimulator.clear(); }

    // The key is created by the import whichever value the line sets. A failed ASSERT_EQ leaves
    // only this helper; the calling test goes on.
    static void SetValue(const std::string& line) {
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n" +
                                                   line + "\r\n",
                                               &error),
                  0)
            << error;
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(FailureSimulator, TheValueIsSplitAtEverySemicolonAndAskedExactly) {
    SetValue("\"DebugFailureSimulator\"=\"a;;GetVmGuestIpCrash\"");
    wmiproxy::LoadFailureSimulatorOptions();
    EXPECT_EQ(wmiproxy::Options().failureSimulator, (std::vector<std::string>{"a", "", "GetVmGuestIpCrash"}));

    // Capturing starts after the load, so the counts below see only what the queries log.
    logging::scoped_log_capture_t capture;
    EXPECT_FALSE(wmiproxy::IsFailureSimulated("getvmguestipcrash"));
    EXPECT_FALSE(wmiproxy::IsFailureSimulated("GetVmGuestIp"));
    EXPECT_TRUE(wmiproxy::IsFailureSimulated("a"));
    EXPECT_TRUE(wmiproxy::IsFailureSimulated("GetVmGuestIpCrash"));
    EXPECT_TRUE(wmiproxy::IsFailureSimulated("GetVmGuestIpCrash"));
    const std::string line =
        "[DebugFailureSimulator] Fail simulation detected for option 'GetVmGuestIpCrash'. Remove this key from "
        "registry 'SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded' to disable simulation.";
    EXPECT_EQ(Count(capture.text(), line), 2) << capture.text();
    // Three hits are the "a" query and the two for GetVmGuestIpCrash; the two misses log nothing.
    EXPECT_EQ(Count(capture.text(), "Fail simulation detected"), 3) << capture.text();
}

TEST_F(FailureSimulator, AnEmptyOrMissingValueOrKeyLeavesTheListEmpty) {
    struct Case {
        const char* what;
        std::string line;  // empty: no key
        bool warned;
    };
    const Case cases[] = {
        {"empty value", "\"DebugFailureSimulator\"=\"\"", false},
        {"missing value", "\"Other\"=\"x\"", false},
        {"missing key", "", true},
    };
    for (const auto& c : cases) {
        // The last case needs a host without the key that the earlier cases imported.
        korvo::test::ScopedHostRoot root;
        if (!c.line.empty()) SetValue(c.line);
        logging::scoped_log_capture_t capture;
        wmiproxy::LoadFailureSimulatorOptions();
        EXPECT_TRUE(wmiproxy::Options().failureSimulator.empty()) << c.what;
        // An empty value gives no names at all, not one empty name, so even the empty option isn't
        // found.
        EXPECT_FALSE(wmiproxy::IsFailureSimulated("")) << c.what;
        EXPECT_EQ(Count(capture.text(), "Cannot initialize wmiproxy::SOptions from registry."), c.warned ? 1 : 0)
            << c.what << "\n"
            << capture.text();
    }
}

}  // namespace
