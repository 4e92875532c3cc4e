#pragma once
// The recent latency samples of the host's disks and volumes, in seconds per
// I/O operation: per disk or volume one read and one write list of at most
// `capacity` samples, oldest first.
//
//   CDiskLatencyMap disks;
//   disks.AddDisk(0);
//   disks.Read(0)->AddSample(0.004);
//   const double worse = PairwiseAverage(*disks.Read(0), *disks.Write(0));
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace impl::diskio {

constexpr std::int32_t kSampleCapacity = 12;

class CLatencyStatistics {
public:
    // A capacity of 0 or less is taken as 1.
    explicit CLatencyStatistics(std::int32_t capacity);

    // Appends at the newest end and drops the oldest sample beyond the capacity.
    void AddSample(double value);
    const std::deque<double>& Samples() const { return samples_; }
    std::int32_t Capacity() const { return capacity_; }
    // The newest sample, 0.0 when there is none.
    double Newest() const { return samples_.empty() ? 0.0 : samples_.back(); }

private:
    std::deque<double> samples_;
    std::int32_t capacity_;
};

using statistics_ptr = std::shared_ptr<CLatencyStatistics>;

// Walks both lists from the newest sample back, one pair per step, as many
// steps as the shorter list has, and answers the mean of the larger sample of
// each pair; 0.0 when either list is empty.
double PairwiseAverage(const CLatencyStatistics& read, const CLatencyStatistics& write);

class CDiskLatencyMap {
public:
    // The disk numbers of the read statistics, ascending.
    std::vector<std::int32_t> GetDisks() const;
    // Creates the missing read and, independently, the missing write statistics.
    void AddDisk(std::int32_t disk);
    // Erases the disk from both directions.
    void RemoveDisk(std::int32_t disk);
    // Null when the disk has none.
    statistics_ptr Read(std::int32_t disk) const;
    statistics_ptr Write(std::int32_t disk) const;

private:
    std::map<std::int32_t, statistics_ptr> read_;
    std::map<std::int32_t, statistics_ptr> write_;
    std::int32_t capacity_ = kSampleCapacity;
};

class CVolumeLatencyMap {
public:
    // The volume names of the read statistics, in ascending UTF-16 order.
    std::vector<std::u16string> GetVolumes() const;
    // A new volume gets both statistics and the line "[DiskIOMonitor] Volume {<name>} was added" on "hvl".
    void AddVolume(const std::u16string& name);
    // Erases every volume whose name (compared exactly) is not in the list,
    // each with "[DiskIOMonitor] Volume {<name>} was removed" on "hvl".
    void RemoveMissingVolumes(const std::vector<std::u16string>& names);
    // PairwiseAverage of the volume; a volume without both statistics gives
    // 0.0 and the warning "GetAvgLatency: Failed to find volume '<name>',
    // forcing 0 ms value" on "cli".
    double GetAvgLatency(const std::u16string& name) const;
    statistics_ptr Read(const std::u16string& name) const;
    statistics_ptr Write(const std::u16string& name) const;

private:
    std::map<std::u16string, statistics_ptr> read_;
    std::map<std::u16string, statistics_ptr> write_;
    std::int32_t capacity_ = kSampleCapacity;
};

}  // namespace impl::diskio
