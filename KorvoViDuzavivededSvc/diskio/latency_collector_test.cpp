#include "KorvoViDuzavivededSvc/diskio/latency_collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/diskio/latency_test_util.h"
#include "Pal/volumetable/volumetable.h"

namespace {

using namespace diskio_test;
using impl::diskio::CContext;
using impl::diskio::CLatencyCollector;

class LatencyCollector : public LatencyHostTest {
protected:
    void SetUp() override {
        LatencyHostTest::SetUp();
        Renew();
    }
    void TearDown() override {
        collector_.reset();
        impl::diskio::LatencySettings().wmiTimeoutMs = 60000;
        LatencyHostTest::TearDown();
    }
    // A new context and collector: no history, no previous counters.
    void Renew() {
        context_ = std::make_shared<CContext>();
        collector_ = std::make_shared<CLatencyCollector>(context_);
    }
    void Cycle() {
        ASSERT_TRUE(collector_->EnsureConnection());
        collector_->CollectRound();
    }
    double NewestRead(std::int32_t disk) { return context_->DiskMap().Read(disk)->Newest(); }
    double NewestWrite(std::int32_t disk) { return context_->DiskMap().Write(disk)->Newest(); }
    std::size_t ReadCount(std::int32_t disk) { return context_->DiskMap().Read(disk)->Samples().size(); }

    std::shared_ptr<CContext> context_;
    std::shared_ptr<CLatencyCollector> collector_;
};

}  // namespace

TEST_F(LatencyCollector, TheChangeOfTheCountersGivesOneSamplePerDirectionAndPeriod) {
    const struct {
        const char* what;
        Counters before, after;
        std::uint64_t frequency;
        double read, write;
    } cases[] = {
        {"40,000 ticks over 10 reads at 1 MHz", {0, 0, 0, 0}, {40000, 10, 0, 0}, 1000000, 0.004, 0.0},
        {"no I/O in the period", {100, 5, 100, 5}, {500, 5, 900, 5}, 1000000, 0.0, 0.0},
        {"a counter going backwards wraps modulo 2^32", {0xFFFFFF00u, 7, 0, 0}, {0x100, 8, 0, 0}, 1000000, 0.000512, 0.0},
        {"a 2.5 s average is limited to 1 s", {0, 0, 0, 0}, {5000000, 2, 0, 0}, 1000000, 1.0, 0.0},
        {"writes apart from reads", {0, 0, 1000, 1}, {0, 0, 31000, 4}, 1000000, 0.0, 0.01},
        {"a frequency of 0 gives no latency", {0, 0, 0, 0}, {40000, 10, 40000, 10}, 0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renew();
        SetFrequency(kDisk1, c.frequency);
        SetCounters(kDisk1, c.before);
        Cycle();
        // The first cycle has no previous counters: 0.0 everywhere.
        for (std::int32_t disk : {0, 1, 2}) {
            EXPECT_EQ(NewestRead(disk), 0.0);
            EXPECT_EQ(NewestWrite(disk), 0.0);
        }
        for (const char16_t* volume : {kVolumeC, kVolumeD, kVolumeE})
            EXPECT_EQ(context_->VolumeMap().Read(volume)->Newest(), 0.0);
        SetCounters(kDisk1, c.after);
        Cycle();
        EXPECT_DOUBLE_EQ(NewestRead(1), c.read);
        EXPECT_DOUBLE_EQ(NewestWrite(1), c.write);
        EXPECT_EQ(ReadCount(1), 2u);
        // D: lies on disk 1 alone, E: on disks 1 and 2.
        EXPECT_DOUBLE_EQ(context_->VolumeMap().Read(kVolumeD)->Newest(), c.read);
        EXPECT_DOUBLE_EQ(context_->VolumeMap().Write(kVolumeE)->Newest(), c.write);
    }
}

TEST_F(LatencyCollector, AVolumeOnTwoDisksTakesTheWorseNewestSampleOfThem) {
    Cycle();
    SetCounters(kDisk1, {40000, 10, 10000, 10});  // reads 4 ms, writes 1 ms
    SetCounters(kDisk2, {20000, 10, 90000, 10});  // reads 2 ms, writes 9 ms
    Cycle();
    EXPECT_DOUBLE_EQ(context_->VolumeMap().Read(kVolumeE)->Newest(), 0.004);
    EXPECT_DOUBLE_EQ(context_->VolumeMap().Write(kVolumeE)->Newest(), 0.009);
    EXPECT_DOUBLE_EQ(context_->VolumeMap().Write(kVolumeD)->Newest(), 0.001);
    EXPECT_EQ(context_->VolumeMap().Read(kVolumeC)->Newest(), 0.0);
}

TEST_F(LatencyCollector, MountPointsLeadToTheLowerCaseVolumeNames) {
    Cycle();
    const auto& mounts = context_->MountPoints();
    EXPECT_EQ(mounts.at(u"c:"), kVolumeC);
    EXPECT_EQ(mounts.at(u"e:"), kVolumeE);
    EXPECT_EQ(mounts.at(u"c:\\mounts\\data"), kVolumeE);
    EXPECT_EQ(mounts.count(kVolumeC), 0u);  // the name of a mounted volume is no key
    EXPECT_EQ(context_->VolumeMap().GetVolumes().size(), 5u);
}

TEST_F(LatencyCollector, AVolumeWhoseExtentsCannotBeReadStillGetsSamplesOfZero) {
    ASSERT_EQ(pal::volumetable::Update([](pal::volumetable::Table& t) {
                  pal::volumetable::Volume locked;
                  locked.guid = u"{c0a1b2c3-0000-4000-8000-000000000009}";
                  locked.fileSystem = u"NTFS";
                  locked.disks = {1};
                  locked.failures = {{"open", ERROR_ACCESS_DENIED}};
                  EXPECT_EQ(t.Put(locked), "");
                  pal::volumetable::Volume unreadable = locked;
                  unreadable.guid = u"{c0a1b2c3-0000-4000-8000-00000000000a}";
                  unreadable.failures = {{"extents", ERROR_NOT_READY}};
                  EXPECT_EQ(t.Put(unreadable), "");
              }),
              "");
    Cycle();
    SetCounters(kDisk1, {40000, 10, 40000, 10});
    Cycle();
    EXPECT_DOUBLE_EQ(context_->VolumeMap().Read(kVolumeD)->Newest(), 0.004);
    for (const char16_t* volume : {u"\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000009}",
                                   u"\\\\?\\volume{c0a1b2c3-0000-4000-8000-00000000000a}"}) {
        ASSERT_NE(context_->VolumeMap().Read(volume), nullptr);
        EXPECT_EQ(context_->VolumeMap().Read(volume)->Samples().size(), 2u);
        EXPECT_EQ(context_->VolumeMap().Read(volume)->Newest(), 0.0);
        EXPECT_EQ(context_->VolumeMap().Write(volume)->Newest(), 0.0);
    }
}

TEST_F(LatencyCollector, ThirteenCyclesKeepTheTwelveNewestSamples) {
    for (std::uint32_t i = 0; i < 13; ++i) {
        SetCounters(kDisk0, {i * 40000, i * 10, 0, 0});
        Cycle();
    }
    EXPECT_EQ(ReadCount(0), 12u);
    EXPECT_EQ(context_->VolumeMap().Read(kVolumeC)->Samples().size(), 12u);
    // The first sample (0.0) went first: every kept one is 4 ms.
    for (double s : context_->VolumeMap().Read(kVolumeC)->Samples()) EXPECT_DOUBLE_EQ(s, 0.004);
}

TEST_F(LatencyCollector, AFailedCycleKeepsThePreviousCountersAndTheDisksAndDropsTheConnection) {
    Cycle();
    SetCounters(kDisk1, {40000, 10, 0, 0});
    struct Case {
        const char* what;
        std::function<void()> script;
        std::string error;
    };
    const Case cases[] = {
        {"a disk name without a number", [&] { AddDisk("_total"); },
         "Cannot convert string value to signed integer. Given string: [_total]."},
        {"a frequency of another type",
         [&] {
             RetypeFrequency("sint32");
             for (const char16_t* disk : {kDisk0, kDisk1, kDisk2})
                 Put(disk, u"Frequency_PerfTime", hostsim::cim::Value::Signed(hostsim::cim::CimType::SInt32, 5));
         },
         "Unexpected type '3' of the property 'Frequency_PerfTime'. Expected: 'VT_UI8'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        Capture capture;
        ASSERT_TRUE(collector_->EnsureConnection());
        collector_->CollectRound();
        EXPECT_FALSE(collector_->IsConnected());
        EXPECT_FALSE(LinesWith(capture, c.error).empty()) << capture.text();
        // Nothing vanished, and the next good cycle still measures from the first counters.
        EXPECT_EQ(context_->DiskMap().GetDisks(), (std::vector<std::int32_t>{0, 1, 2}));
    }
    ASSERT_EQ(Wmi().RemoveInstance(kCimV2, DiskPath(u"_total")), hostsim::wbem::kOk);
    RetypeFrequency("uint64");
    for (const char16_t* disk : {kDisk0, kDisk1, kDisk2}) SetFrequency(disk, 1000000);
    Cycle();
    EXPECT_DOUBLE_EQ(NewestRead(1), 0.004);
}

TEST_F(LatencyCollector, TotalIsSkippedAndAVanishedDiskIsDroppedAtTheEndOfTheCycle) {
    Cycle();
    EXPECT_EQ(context_->DiskMap().GetDisks(), (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_EQ(Wmi().RemoveInstance(kCimV2, DiskPath(kDisk2)), hostsim::wbem::kOk);
    Cycle();
    EXPECT_EQ(context_->DiskMap().GetDisks(), (std::vector<std::int32_t>{0, 1}));
    // E: lost one of its disks, the recovery volume none: both still sampled.
    EXPECT_EQ(context_->VolumeMap().Read(kVolumeE)->Samples().size(), 2u);
}

TEST_F(LatencyCollector, VolumesAreAddedAndRemovedWithTheirLines) {
    Capture capture;
    Cycle();
    ASSERT_EQ(pal::volumetable::Update(
                  [](pal::volumetable::Table& t) { EXPECT_TRUE(t.Remove(u"{c0a1b2c3-0000-4000-8000-000000000005}")); }),
              "");
    Cycle();
    const auto lines = LinesWith(capture, "[DiskIOMonitor] Volume {");
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[DiskIOMonitor] Volume {\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000001}} was added");
    EXPECT_EQ(lines[5], "[DiskIOMonitor] Volume {\\\\?\\volume{c0a1b2c3-0000-4000-8000-000000000005}} was removed");
    EXPECT_EQ(context_->VolumeMap().GetVolumes().size(), 4u);
}

TEST_F(LatencyCollector, AnEnumeratorFailingMidResultCountsAsTheEnd) {
    Cycle();
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::Next;
    fault.className = u"Win32_PerfRawData_PerfDisk_PhysicalDisk";
    fault.result = hostsim::wbem::kFailed;
    fault.skip = 1;  // the first read (one object) comes, the batch after it fails
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    Cycle();
    EXPECT_TRUE(collector_->IsConnected());
    EXPECT_EQ(context_->DiskMap().GetDisks(), (std::vector<std::int32_t>{0}));
}

TEST_F(LatencyCollector, AStalledResultEndsTheCycleByTheTimeOutAsAFailure) {
    impl::diskio::LatencySettings().wmiTimeoutMs = 200;
    Cycle();
    hostsim::StallRule stall;
    stall.className = u"Win32_PerfRawData_PerfDisk_PhysicalDisk";
    stall.afterObjects = 1;
    ASSERT_EQ(Wmi().StallEnumerations(stall), hostsim::wbem::kOk);
    SetCounters(kDisk1, {40000, 10, 0, 0});
    Capture capture;
    ASSERT_TRUE(collector_->EnsureConnection());
    collector_->CollectRound();
    EXPECT_FALSE(collector_->IsConnected());
    EXPECT_FALSE(LinesWith(capture, "Timeout expired").empty()) << capture.text();
    EXPECT_EQ(context_->DiskMap().GetDisks(), (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_EQ(Wmi().ReleaseStalls(), hostsim::wbem::kOk);
    Cycle();
    EXPECT_DOUBLE_EQ(NewestRead(1), 0.004);
}

TEST_F(LatencyCollector, AFailedConnectionLogsTwoLinesAndTheNextPeriodConnects) {
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::Connect;
    fault.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    Capture capture;
    EXPECT_FALSE(collector_->EnsureConnection());
    EXPECT_EQ(LinesWith(capture, "[DiskIOMonitor] Failed to reestablished connection with local WMI service").size(),
              1u);
    EXPECT_FALSE(LinesWith(capture, "Failed to create connection to wmi namespace").empty()) << capture.text();
    EXPECT_TRUE(collector_->EnsureConnection());
    EXPECT_EQ(LinesWith(capture, "[DiskIOMonitor] Connection with local WMI service is reestablished").size(), 1u);
}

TEST_F(LatencyCollector, AFrequencyGivenAsTextIsReadAsDecimalAndWithoutDigitsAsZero) {
    RetypeFrequency("string");
    const auto setText = [&](const char16_t* text) {
        for (const char16_t* disk : {kDisk0, kDisk1, kDisk2})
            Put(disk, u"Frequency_PerfTime", hostsim::cim::Value::Text(text));
    };
    setText(u"1000000");
    Cycle();
    SetCounters(kDisk1, {40000, 10, 0, 0});
    Cycle();
    EXPECT_DOUBLE_EQ(NewestRead(1), 0.004);
    setText(u"n/a");
    SetCounters(kDisk1, {80000, 20, 0, 0});
    Cycle();
    EXPECT_TRUE(collector_->IsConnected());  // no failure: a frequency of 0, which measures nothing
    EXPECT_EQ(NewestRead(1), 0.0);
    EXPECT_EQ(ReadCount(1), 3u);
}
