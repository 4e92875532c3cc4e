/*
 * Checks the options table from both ends: a child process reports the default values through its
 * exit code, and eight threads compare the address they get.
 */
#include "Basekit/config/options.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// args: none. Reports whether a fresh process sees every default.
KORVO_TEST_CHILD(options_defaults) {
    const config::SOptions& o = config::GetOptions();
    // The size limit is written out as a number here: 256 * 1024 * 1024 is 268435456.
    bool ok = o.ProductRootKey == u"SOFTWARE\\Korvo\\Korvo Lumeris" && !o.ShareContextNetUse && !o.LoopbackFastPath &&
              o.PerfFlushInterval == 1000 && o.DumpType == "Normal" && o.DumpTypeFlags == 0 && !o.LogPortBinding &&
              !o.NetworkWriteThrough && o.OutOfProcessDumps && o.WriteRetryCount == 50 &&
              o.WriteRetryMaxDelayMs == 1000 && o.SharedMemoryBufferKiB == 512 && o.ShareLookupLogPeriodSec == 60 &&
              o.PacketPoolLayout.empty() && o.ForceAgentTLS == 0 && o.PeerValueMaxBytes == 268435456;
    return ok ? 0 : 1;
}

}  // namespace

TEST(Options, AFreshProcessHasTheDefaults) {
    // A child process, so that the first use of the table happens there.
    korvo::test::ChildProcess child("options_defaults");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(Options, ThreadsShareOneTable) {
    // Each thread writes only its own slot and the vector keeps its size, so the captured
    // references stay valid and no lock is needed; the joins come before the slots are read.
    std::vector<const config::SOptions*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &config::GetOptions(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &config::GetOptions());
}
