#include "KorvoViDuzavivededSvc/diskio/latency_maps.h"

#include <algorithm>
#include <set>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/unicode.h"

namespace impl::diskio {

CLatencyStatistics::CLatencyStatistics(std::int32_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void CLatencyStatistics::AddSample(double value) {
    samples_.push_back(value);
    if (samples_.size() > static_cast<std::size_t>(capacity_)) samples_.pop_front();
}

double PairwiseAverage(const CLatencyStatistics& read, const CLatencyStatistics& write) {
    const auto& r = read.Samples();
    const auto& w = write.Samples();
    const std::size_t steps = std::min(r.size(), w.size());
    if (steps == 0) return 0.0;
    double sum = 0.0;
    auto ri = r.rbegin();
    auto wi = w.rbegin();
    for (std::size_t i = 0; i < steps; ++i, ++ri, ++wi) sum += std::max(*ri, *wi);
    return sum / static_cast<double>(steps);
}

// ---- disks ----

std::vector<std::int32_t> CDiskLatencyMap::GetDisks() const {
    std::vector<std::int32_t> disks;
    disks.reserve(read_.size());
    for (const auto& [disk, stats] : read_) disks.push_back(disk);
    return disks;
}

void CDiskLatencyMap::AddDisk(std::int32_t disk) {
    if (!read_.count(disk)) read_[disk] = std::make_shared<CLatencyStatistics>(capacity_);
    if (!write_.count(disk)) write_[disk] = std::make_shared<CLatencyStatistics>(capacity_);
}

void CDiskLatencyMap::RemoveDisk(std::int32_t disk) {
    read_.erase(disk);
    write_.erase(disk);
}

statistics_ptr CDiskLatencyMap::Read(std::int32_t disk) const {
    const auto it = read_.find(disk);
    return it == read_.end() ? nullptr : it->second;
}

statistics_ptr CDiskLatencyMap::Write(std::int32_t disk) const {
    const auto it = write_.find(disk);
    return it == write_.end() ? nullptr : it->second;
}

// ---- volumes ----

std::vector<std::u16string> CVolumeLatencyMap::GetVolumes() const {
    std::vector<std::u16string> volumes;
    volumes.reserve(read_.size());
    for (const auto& [name, stats] : read_) volumes.push_back(name);
    return volumes;
}

void CVolumeLatencyMap::AddVolume(const std::u16string& name) {
    if (read_.count(name)) return;
    read_[name] = std::make_shared<CLatencyStatistics>(capacity_);
    write_[name] = std::make_shared<CLatencyStatistics>(capacity_);
    logging::hvl_section().info("[DiskIOMonitor] Volume {" + util::WideToUtf8NoThrow(name) + "} was added");
}

void CVolumeLatencyMap::RemoveMissingVolumes(const std::vector<std::u16string>& names) {
    const std::set<std::u16string> present(names.begin(), names.end());
    for (auto it = read_.begin(); it != read_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        const std::u16string name = it->first;
        it = read_.erase(it);
        write_.erase(name);
        logging::hvl_section().info("[DiskIOMonitor] Volume {" + util::WideToUtf8NoThrow(name) + "} was removed");
    }
}

double CVolumeLatencyMap::GetAvgLatency(const std::u16string& name) const {
    const statistics_ptr read = Read(name);
    const statistics_ptr write = Write(name);
    if (!read || !write) {
        logging::cli_section().warning("GetAvgLatency: Failed to find volume '" + util::WideToUtf8NoThrow(name) +
                                       "', forcing 0 ms value");
        return 0.0;
    }
    return PairwiseAverage(*read, *write);
}

statistics_ptr CVolumeLatencyMap::Read(const std::u16string& name) const {
    const auto it = read_.find(name);
    return it == read_.end() ? nullptr : it->second;
}

statistics_ptr CVolumeLatencyMap::Write(const std::u16string& name) const {
    const auto it = write_.find(name);
    return it == write_.end() ? nullptr : it->second;
}

}  // namespace impl::diskio
