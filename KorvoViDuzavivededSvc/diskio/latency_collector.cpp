#include "KorvoViDuzavivededSvc/diskio/latency_collector.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/win/osver/os_version.h"
#include "KorvoViDuzavivededSvc/volumes/cluster_volume.h"
#include "KorvoViDuzavivededSvc/volumes/local_volume.h"

namespace impl::diskio {
namespace {

constexpr char16_t kNamespace[] = u"\\\\.\\root\\cimv2";
constexpr char16_t kQuery[] = u"SELECT * FROM Win32_PerfRawData_PerfDisk_PhysicalDisk";
constexpr char16_t kRead[] = u"AvgDisksecPerRead";
constexpr char16_t kReadBase[] = u"AvgDisksecPerRead_Base";
constexpr char16_t kWrite[] = u"AvgDisksecPerWrite";
constexpr char16_t kWriteBase[] = u"AvgDisksecPerWrite_Base";
constexpr DWORD kBufferBytes = 65536;

logging::log_section_t& Log() { return logging::hvl_section(); }

// The sample of one period: ticks over (operations x ticks per second), at most 1 s.
double SampleOf(std::uint32_t deltaTicks, std::uint32_t deltaOperations, std::uint64_t frequency) {
    if (deltaOperations == 0 || frequency == 0) return 0.0;  // no I/O, or no clock to measure it by
    const double divisor = static_cast<double>(deltaOperations) * static_cast<double>(frequency);
    return std::min(1.0, static_cast<double>(deltaTicks) / divisor);
}

}  // namespace

SLatencySettings& LatencySettings() {
    static SLatencySettings settings;
    return settings;
}

// ---- context ----

CContext::CContext()
    : lock_(synch::CCriticalSection::Create()),
      stop_(std::make_shared<synch::CTrigger>()),
      disks_(std::make_shared<CDiskLatencyMap>()),
      volumes_(std::make_shared<CVolumeLatencyMap>()) {}

void CContext::LockShared() { lock_->Lock(); }
void CContext::UnlockShared() { lock_->Unlock(); }
void CContext::Lock() { lock_->Lock(); }
void CContext::Unlock() { lock_->Unlock(); }

void CContext::SetMountPoints(const mount_point_map_t& mountPoints) {
    mount_point_map_t lowered;
    for (const auto& [path, volume] : mountPoints) lowered[util::ToLowerW(path)] = util::ToLowerW(volume);
    mountPoints_ = std::move(lowered);
}

// ---- volumes ----

std::u16string StripTrailingBackslash(const std::u16string& text) {
    if (!text.empty() && text.back() == u'\\') return text.substr(0, text.size() - 1);
    return text;
}

SVolumeDiscovery EnumerateVolumes() {
    SVolumeDiscovery found;
    const auto add = [&](const std::u16string& devicePath, const std::u16string& mountPoint) {
        const std::u16string name = StripTrailingBackslash(devicePath);
        if (std::find(found.volumes.begin(), found.volumes.end(), name) == found.volumes.end())
            found.volumes.push_back(name);
        found.mountPoints[StripTrailingBackslash(mountPoint)] = name;
    };
    const auto local = win::local_volume::Enumerate(true);
    for (const auto& v : *local) add(v->device_path, v->mount_point);
    const std::uint32_t os = win::GetOsVersionCode();
    if (os == 0x60100 || os == 0x60101) {
        const auto clustered = win::cluster_volume::EnumerateNoThrow();
        for (const auto& v : *clustered) add(v->device_path, v->mount_point);
    }
    return found;
}

void AddVolumePathNames(const std::u16string& volume, mount_point_map_t& mountPoints) {
    const std::u16string name = volume + u"\\";
    std::vector<char16_t> buffer(kBufferBytes);
    DWORD length = 0;
    while (!GetVolumePathNamesForVolumeNameW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), &length)) {
        if (GetLastError() != ERROR_MORE_DATA) return;
        buffer.resize(buffer.size() * 2);
    }
    for (const char16_t* p = buffer.data(); *p; p += std::char_traits<char16_t>::length(p) + 1)
        mountPoints[StripTrailingBackslash(p)] = volume;
}

mount_point_map_t BuildMountPointMap(const SVolumeDiscovery& discovery) {
    mount_point_map_t mountPoints = discovery.mountPoints;
    for (const auto& volume : discovery.volumes) AddVolumePathNames(volume, mountPoints);
    return mountPoints;
}

std::vector<std::int32_t> GetVolumeDiskNumbers(const std::u16string& volume) {
    HANDLE device = CreateFileW(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return {};
    std::vector<unsigned char> buffer(kBufferBytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                    kBufferBytes, &returned, nullptr);
    CloseHandle(device);
    if (!ok) return {};
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
    // No more extents than the bytes returned hold, whatever the count says.
    const std::size_t header = offsetof(VOLUME_DISK_EXTENTS, Extents);
    const std::size_t held = returned > header
                                 ? (std::min<std::size_t>(returned, kBufferBytes) - header) / sizeof(DISK_EXTENT)
                                 : 0;
    std::vector<std::int32_t> disks;
    for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < held; ++i)
        disks.push_back(static_cast<std::int32_t>(extents->Extents[i].DiskNumber));
    return disks;
}

std::map<std::u16string, std::vector<std::int32_t>> BuildVolumeDiskMap(const std::vector<std::u16string>& volumes) {
    std::map<std::u16string, std::vector<std::int32_t>> disks;
    for (const auto& volume : volumes) disks[volume] = GetVolumeDiskNumbers(volume);
    return disks;
}

// ---- collector ----

CLatencyCollector::CLatencyCollector(std::shared_ptr<CContext> context)
    : synch::IThread(context->StopFlag()),
      context_(std::move(context)),
      window_(synch::CTimeWindow::Create(std::make_shared<synch::CNanoTime>(
          static_cast<std::uint64_t>(std::max(0, LatencySettings().periodMs.load())) * 1000000ull))) {}

CLatencyCollector::~CLatencyCollector() = default;

void CLatencyCollector::Run() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
    Log().info("[DiskIOMonitor] Disk Latency Collector thread was started");
    while (!StopTrigger()->IsSet()) {
        window_->Lock();
        if (EnsureConnection()) CollectRound();
        window_->Unlock();
    }
    Log().info("[DiskIOMonitor] Disk Latency Collector thread was stopped");
    wmi_.reset();
    CoUninitialize();
}

bool CLatencyCollector::EnsureConnection() {
    if (wmi_) return true;
    try {
        auto wmi = impl::wmi::CWmiInvoker::Connect(kNamespace, Log());
        wmi->SetLogFlag(false);
        wmi->SetTimeOut(LatencySettings().wmiTimeoutMs.load());
        wmi_ = std::move(wmi);
        Log().info("[DiskIOMonitor] Connection with local WMI service is reestablished");
        return true;
    } catch (const std::exception& e) {
        Log().error("[DiskIOMonitor] Failed to reestablished connection with local WMI service");
        Log().error(e);
        return false;
    }
}

boost::shared_ptr<impl::wmi::CManagmentObject> CLatencyCollector::NextObject(
    const boost::shared_ptr<impl::wmi::CEnumeratorObject>& enumerator) {
    try {
        return enumerator->Next();
    } catch (const exc::com_exc_t& e) {
        if (e.code() == WBEM_S_TIMEDOUT) throw;
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

void CLatencyCollector::CollectRound() {
    try {
        const SVolumeDiscovery discovery = EnumerateVolumes();
        const mount_point_map_t mountPoints = BuildMountPointMap(discovery);
        Sample(BuildVolumeDiskMap(discovery.volumes), mountPoints);
    } catch (const std::exception& e) {
        wmi_.reset();
        Log().error(e);
    }
}

void CLatencyCollector::Sample(const std::map<std::u16string, std::vector<std::int32_t>>& volumeDisks,
                               const mount_point_map_t& mountPoints) {
    const auto enumerator = wmi_->ExecQuery(kQuery);
    std::map<std::u16string, std::uint32_t> current;
    {
        // Held to the end of the cycle; released by the unwinding of a failure.
        synch::CScopedLock guard(context_);
        const auto held = std::chrono::steady_clock::now();
        struct HoldTime {
            std::atomic<std::int64_t>& out;
            std::chrono::steady_clock::time_point since;
            ~HoldTime() {
                out.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
                              .count());
            }
        } holdTime{lastHoldNs_, held};

        context_->SetMountPoints(mountPoints);
        CDiskLatencyMap& disks = context_->DiskMap();
        std::set<std::int32_t> seen;
        while (const auto object = NextObject(enumerator)) {
            const std::u16string name = object->GetString(u"Name");
            if (name == u"_Total") continue;
            const auto key = [&](const char16_t* counter) { return counter + (u"(" + name + u")"); };
            const std::int32_t disk = util::ParseInt32(util::WideToAnsi(name.substr(0, name.find(u' '))), 10);
            seen.insert(disk);
            const std::uint32_t values[4] = {object->GetUInt32(kRead), object->GetUInt32(kReadBase),
                                             object->GetUInt32(kWrite), object->GetUInt32(kWriteBase)};
            const std::uint64_t frequency = object->GetUInt64(u"Frequency_PerfTime");
            const char16_t* const counters[4] = {kRead, kReadBase, kWrite, kWriteBase};
            std::uint32_t delta[4] = {};
            for (int i = 0; i < 4; ++i) {
                const std::u16string k = key(counters[i]);
                const auto before = previous_.find(k);
                const std::uint32_t previous = before == previous_.end() ? values[i] : before->second;
                delta[i] = values[i] - previous;  // modulo 2^32
                current[k] = values[i];
            }
            disks.AddDisk(disk);
            disks.Read(disk)->AddSample(SampleOf(delta[0], delta[1], frequency));
            disks.Write(disk)->AddSample(SampleOf(delta[2], delta[3], frequency));
        }
        for (const std::int32_t disk : disks.GetDisks())
            if (!seen.count(disk)) disks.RemoveDisk(disk);

        CVolumeLatencyMap& volumes = context_->VolumeMap();
        std::vector<std::u16string> names;
        for (const auto& [volume, onDisks] : volumeDisks) names.push_back(util::ToLowerW(volume));
        volumes.RemoveMissingVolumes(names);
        for (const auto& [volume, onDisks] : volumeDisks) {
            double read = 0.0;
            double write = 0.0;
            for (const std::int32_t disk : onDisks) {
                if (const auto r = disks.Read(disk)) read = std::max(read, r->Newest());
                if (const auto w = disks.Write(disk)) write = std::max(write, w->Newest());
            }
            const std::u16string lowered = util::ToLowerW(volume);
            volumes.AddVolume(lowered);
            volumes.Read(lowered)->AddSample(read);
            volumes.Write(lowered)->AddSample(write);
        }
    }
    previous_ = std::move(current);
}

}  // namespace impl::diskio
