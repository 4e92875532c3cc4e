#include "KorvoViDuzavivededSvc/diskio/latency_maps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"

namespace {

using impl::diskio::CLatencyStatistics;

CLatencyStatistics Filled(const std::vector<double>& samples, std::int32_t capacity = 12) {
    CLatencyStatistics stats(capacity);
    for (double s : samples) stats.AddSample(s);
    return stats;
}

}  // namespace

TEST(LatencyStatistics, KeepTheNewestUpToTheirCapacityOfAtLeastOne) {
    std::vector<double> thirteen;
    for (int i = 1; i <= 13; ++i) thirteen.push_back(i / 100.0);
    const CLatencyStatistics kept = Filled(thirteen);
    ASSERT_EQ(kept.Samples().size(), 12u);
    EXPECT_DOUBLE_EQ(kept.Samples().front(), 0.02);  // the oldest went first
    EXPECT_DOUBLE_EQ(kept.Newest(), 0.13);

    for (const std::int32_t capacity : {0, -5}) {
        const CLatencyStatistics one = Filled({0.1, 0.2}, capacity);
        EXPECT_EQ(one.Capacity(), 1);
        ASSERT_EQ(one.Samples().size(), 1u);
        EXPECT_DOUBLE_EQ(one.Newest(), 0.2);
    }
    EXPECT_DOUBLE_EQ(CLatencyStatistics(12).Newest(), 0.0);
}

TEST(LatencyStatistics, ThePairwiseAverageTakesTheWorseOfTheNewestPairs) {
    std::vector<double> twelveReads(12, 0.001);
    twelveReads.back() = 0.010;  // the newest read
    const struct {
        const char* what;
        std::vector<double> read, write;
        double expected;
    } cases[] = {
        // 5 pairs from the newest end: reads 0.001 x4 and 0.010, writes 0.002 x5.
        {"12 reads and 5 writes average the 5 newest pairs",
         twelveReads,
         {0.002, 0.002, 0.002, 0.002, 0.002},
         (0.002 * 4 + 0.010) / 5},
        {"either list empty", {0.5, 0.5}, {}, 0.0},
        {"both empty", {}, {}, 0.0},
        {"the larger of each pair", {0.001, 0.009}, {0.007, 0.003}, (0.007 + 0.009) / 2},
        {"the shorter list is the reads", {0.004}, {0.1, 0.2, 0.001}, 0.004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(impl::diskio::PairwiseAverage(Filled(c.read), Filled(c.write)), c.expected);
    }
}

TEST(LatencyMaps, DisksAndVolumesAreAddedOnceListedInOrderAndRemovedWithTheirLines) {
    impl::diskio::CDiskLatencyMap disks;
    for (const std::int32_t d : {7, 0, 3, 0}) disks.AddDisk(d);
    disks.Read(3)->AddSample(0.5);
    disks.AddDisk(3);  // keeps its samples
    EXPECT_EQ(disks.GetDisks(), (std::vector<std::int32_t>{0, 3, 7}));
    EXPECT_EQ(disks.Read(3)->Samples().size(), 1u);
    disks.RemoveDisk(3);
    EXPECT_EQ(disks.Read(3), nullptr);
    EXPECT_EQ(disks.Write(3), nullptr);
    EXPECT_EQ(disks.Read(0)->Capacity(), 12);

    logging::scoped_log_capture_t capture;
    impl::diskio::CVolumeLatencyMap volumes;
    volumes.AddVolume(u"\\\\?\\volume{b}");
    volumes.AddVolume(u"\\\\?\\volume{a}");
    volumes.AddVolume(u"\\\\?\\volume{b}");
    EXPECT_EQ(volumes.GetVolumes(), (std::vector<std::u16string>{u"\\\\?\\volume{a}", u"\\\\?\\volume{b}"}));
    // Exact comparison: the capitals name no volume of the map.
    volumes.RemoveMissingVolumes({u"\\\\?\\VOLUME{A}"});
    EXPECT_TRUE(volumes.GetVolumes().empty());
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (line.find("[DiskIOMonitor]") != std::string::npos)
            lines.push_back(line.substr(line.find("[DiskIOMonitor]")));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[DiskIOMonitor] Volume {\\\\?\\volume{b}} was added",
                         "[DiskIOMonitor] Volume {\\\\?\\volume{a}} was added",
                         "[DiskIOMonitor] Volume {\\\\?\\volume{a}} was removed",
                         "[DiskIOMonitor] Volume {\\\\?\\volume{b}} was removed",
                     }));
}
