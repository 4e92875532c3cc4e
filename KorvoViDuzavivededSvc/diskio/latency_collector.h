#pragma once
// The disk latency collector: a background thread ("IThread") that every
// period (5 s) reads the raw disk performance counters of the local WMI
// service ("SELECT * FROM Win32_PerfRawData_PerfDisk_PhysicalDisk" in
// "\\.\root\cimv2"), turns the change since the previous reading into one
// read and one write sample per disk, gives each volume the worse of its
// disks' newest samples, and keeps the 12 newest samples of each in the
// shared context, together with the map from mount paths to volume names.
//
//   auto context = std::make_shared<impl::diskio::CContext>();
//   auto collector = std::make_shared<impl::diskio::CLatencyCollector>(context);
//   synch::IThread::Start(collector);
//   ...
//   context->StopFlag()->Set();
//   collector->TryJoin(30000);
//
// A cycle holds the context's lock from the query's first result to its end.
// A failed cycle (a failed query or property, an unexpected value, a time-out
// of the WMI reads) drops the connection and logs its error on "hvl"; the
// next period connects again.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/synch/locks.h"
#include "Basekit/threads/ithread.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoViDuzavivededSvc/diskio/latency_maps.h"

namespace impl::diskio {

// Settings, read when a collector or service is made or at each wait: the
// period of a cycle (5000 ms), how long a stop waits for the thread
// (30000 ms), and the limit of each WMI read of a cycle (60000 ms; 0 waits
// without limit).
struct SLatencySettings {
    std::atomic<std::int32_t> periodMs{5000};
    std::atomic<std::int32_t> joinMs{30000};
    std::atomic<std::int32_t> wmiTimeoutMs{60000};
};
SLatencySettings& LatencySettings();

using mount_point_map_t = std::map<std::u16string, std::u16string>;

// The state shared by the collector and the readers; its lock operations
// enter and leave its own (recursive) critical section.
class CContext : public synch::CAbstractLock {
public:
    CContext();

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;

    const std::shared_ptr<synch::CTrigger>& StopFlag() const { return stop_; }
    CDiskLatencyMap& DiskMap() { return *disks_; }
    CVolumeLatencyMap& VolumeMap() { return *volumes_; }
    const mount_point_map_t& MountPoints() const { return mountPoints_; }
    // Replaces the mount points with a copy whose keys and values are lower
    // case (towlower); of keys that become equal the later one wins.
    void SetMountPoints(const mount_point_map_t& mountPoints);

private:
    std::shared_ptr<synch::CCriticalSection> lock_;
    std::shared_ptr<synch::CTrigger> stop_;
    std::shared_ptr<CDiskLatencyMap> disks_;
    std::shared_ptr<CVolumeLatencyMap> volumes_;
    mount_point_map_t mountPoints_;
};

// ---- the volumes of a cycle ----

// The text less one final backslash.
std::u16string StripTrailingBackslash(const std::u16string& text);

struct SVolumeDiscovery {
    std::vector<std::u16string> volumes;  // distinct names without the final backslash, in order of discovery
    mount_point_map_t mountPoints;        // mount point (or the name itself) -> volume name, both without it
};
// The local volumes (quiet), and on Windows 6.1 the cluster volumes too.
SVolumeDiscovery EnumerateVolumes();
// The volume's mount paths (GetVolumePathNamesForVolumeNameW, the buffer
// grown on ERROR_MORE_DATA) as keys of the volume; nothing on another failure.
void AddVolumePathNames(const std::u16string& volume, mount_point_map_t& mountPoints);
// The discovery's mount points with every volume's mount paths added.
mount_point_map_t BuildMountPointMap(const SVolumeDiscovery& discovery);
// The disk numbers of the volume's extents in their order (repeats kept);
// empty when the volume cannot be opened or its extents cannot be read.
std::vector<std::int32_t> GetVolumeDiskNumbers(const std::u16string& volume);
std::map<std::u16string, std::vector<std::int32_t>> BuildVolumeDiskMap(const std::vector<std::u16string>& volumes);

class CLatencyCollector : public synch::IThread {
public:
    explicit CLatencyCollector(std::shared_ptr<CContext> context);
    ~CLatencyCollector() override;

    // Connects when there is no connection: false, with two error lines on
    // "hvl", when that fails.
    bool EnsureConnection();
    // One sampling cycle; never throws (a failure is logged and ends it).
    void CollectRound();
    // The next result, or null at its end and after a failed read. A read that
    // ran out of time is thrown on: a stalled result is no end of the disks.
    static boost::shared_ptr<impl::wmi::CManagmentObject> NextObject(
        const boost::shared_ptr<impl::wmi::CEnumeratorObject>& enumerator);

    bool IsConnected() const { return static_cast<bool>(wmi_); }
    // How long the last cycle held the context's lock, in nanoseconds.
    std::int64_t LastLockHoldNs() const { return lastHoldNs_.load(); }

protected:
    void Run() override;

private:
    // Steps 4 to 10 of a cycle; throws what fails.
    void Sample(const std::map<std::u16string, std::vector<std::int32_t>>& volumeDisks,
                const mount_point_map_t& mountPoints);

    std::shared_ptr<CContext> context_;
    std::shared_ptr<synch::CAbstractLock> window_;
    boost::shared_ptr<impl::wmi::CWmiInvoker> wmi_;
    std::map<std::u16string, std::uint32_t> previous_;
    std::atomic<std::int64_t> lastHoldNs_{0};
};

}  // namespace impl::diskio
