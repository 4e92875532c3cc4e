#include "KorvoViDuzavivededSvc/diskio/latency_service.h"

#include <mutex>
#include <utility>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"

namespace impl::diskio {
namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

// The process-wide instance and the lock of the pointer itself (held only to
// read or replace it, never across a start or stop).
struct SGlobal {
    std::mutex lock;
    std::shared_ptr<CLatencyService> instance;
};
SGlobal& Global() {
    static SGlobal global;
    return global;
}

}  // namespace

CLatencyService::CLatencyService() : lock_(synch::CCriticalSection::Create()) {}

CLatencyService::~CLatencyService() {
    try {
        Stop();
    } catch (const std::exception& e) {
        Log().error(e);
    }
}

void CLatencyService::Start() {
    synch::CScopedLock guard(lock_);
    if (started_) return;
    context_ = std::make_shared<CContext>();
    collector_ = std::make_shared<CLatencyCollector>(context_);
    synch::IThread::Start(collector_);
    started_ = true;
}

void CLatencyService::Stop() {
    synch::CScopedLock guard(lock_);
    if (!started_) return;
    context_->StopFlag()->Set();
    try {
        static_cast<void>(collector_->TryJoin(LatencySettings().joinMs.load()));
    } catch (...) {
        // The thread has ended; a failure of it leaves the service stopped all the same.
        started_ = false;
        throw;
    }
    started_ = false;
}

bool CLatencyService::IsStarted() const {
    synch::CScopedLock guard(lock_);
    return started_;
}

double CLatencyService::GetVolumeLatency(const std::u16string& volumeId) {
    synch::CScopedLock guard(lock_);
    if (!started_) return 0.0;
    synch::CScopedLock context(context_);
    const std::u16string id = util::ToLowerW(volumeId);
    const auto& mountPoints = context_->MountPoints();
    const auto mapped = mountPoints.find(id);
    const std::u16string name = util::ToLowerW(mapped == mountPoints.end() ? id : mapped->second);
    return context_->VolumeMap().GetAvgLatency(name);
}

double CLatencyService::GetDiskLatency(std::int32_t disk) {
    synch::CScopedLock guard(lock_);
    if (!started_) return 0.0;
    synch::CScopedLock context(context_);
    const auto read = context_->DiskMap().Read(disk);
    const auto write = context_->DiskMap().Write(disk);
    if (!read || !write) return 0.0;
    return PairwiseAverage(*read, *write);
}

std::vector<std::u16string> CLatencyService::GetVolumeList() {
    synch::CScopedLock guard(lock_);
    if (!started_) return {};
    synch::CScopedLock context(context_);
    collector_->Notify();
    return context_->VolumeMap().GetVolumes();
}

std::vector<std::int32_t> CLatencyService::GetDiskList() {
    synch::CScopedLock guard(lock_);
    if (!started_) return {};
    synch::CScopedLock context(context_);
    collector_->Notify();
    return context_->DiskMap().GetDisks();
}

std::shared_ptr<CLatencyCollector> CLatencyService::Collector() const {
    synch::CScopedLock guard(lock_);
    return collector_;
}

std::shared_ptr<CContext> CLatencyService::Context() const {
    synch::CScopedLock guard(lock_);
    return context_;
}

void StartLatencyService() {
    try {
        auto service = std::make_shared<CLatencyService>();
        std::shared_ptr<CLatencyService> replaced;
        {
            std::lock_guard<std::mutex> guard(Global().lock);
            replaced = std::exchange(Global().instance, service);
        }
        replaced.reset();  // stops the collector of the earlier instance
        service->Start();
    } catch (const std::exception& e) {
        Log().error("Failed to initialize Disk Latency Monitor Service");
        Log().error(e);
    }
}

void StopLatencyService() {
    try {
        const std::shared_ptr<CLatencyService> service = LatencyService();
        if (!service) return;
        service->Stop();
        std::lock_guard<std::mutex> guard(Global().lock);
        if (Global().instance == service) Global().instance.reset();
    } catch (const std::exception& e) {
        Log().error("Failed to shutdown Disk Latency Monitor Service");
        Log().error(e);
    }
}

std::shared_ptr<CLatencyService> LatencyService() {
    std::lock_guard<std::mutex> guard(Global().lock);
    return Global().instance;
}

}  // namespace impl::diskio

namespace hvprocs {
namespace {

using impl::diskio::LatencyService;

}  // namespace

void DiskLatency::GetVolumeList(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    const auto service = LatencyService();
    output.AddWStringList("Volume__ARRAY", service ? service->GetVolumeList() : std::vector<std::u16string>{});
}

void DiskLatency::GetDiskList(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    const auto service = LatencyService();
    std::vector<std::u16string> items;
    for (const std::int32_t disk : service ? service->GetDiskList() : std::vector<std::int32_t>{})
        items.push_back(util::Utf8ToWide(util::ToString(disk)));
    output.AddWStringList("Disk__ARRAY", items);
}

void DiskLatency::GetVolumeLatency(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const std::vector<std::u16string> ids = input.GetWStringList("VolumeId__ARRAY");
    const auto service = LatencyService();
    std::string line = "Volume latency:";
    std::vector<std::u16string> items;
    for (std::u16string id : ids) {
        if (!id.empty() && id.back() == u'\\') id.pop_back();
        const double seconds = service ? service->GetVolumeLatency(id) : 0.0;
        items.push_back(util::ToWString(seconds));
        line += " {" + util::WideToUtf8(id) + "} " + util::ToString(seconds * 1000, 1) + " ms";
    }
    output.AddWStringList("VolumeLatency__ARRAY", items);
    logging::hvl_section().info(line);
}

void DiskLatency::GetDiskLatency(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const std::vector<std::u16string> ids = input.GetWStringList("DiskId__ARRAY");
    const auto service = LatencyService();
    std::vector<std::u16string> items;
    for (const std::u16string& id : ids) {
        const std::int32_t disk = util::ParseInt32(util::WideToAnsi(id), 10);
        items.push_back(util::ToWString(service ? service->GetDiskLatency(disk) : 0.0));
    }
    output.AddWStringList("DiskLatency__ARRAY", items);
}

std::span<const SLocalProcedure> DiskLatencyProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"DiskLatency.GetVolumeList", G::LatencyCollector, &DiskLatency::GetVolumeList},
        {u"DiskLatency.GetVolumeLatency", G::LatencyCollector, &DiskLatency::GetVolumeLatency},
        {u"DiskLatency.GetDiskList", G::LatencyCollector, &DiskLatency::GetDiskList},
        {u"DiskLatency.GetDiskLatency", G::LatencyCollector, &DiskLatency::GetDiskLatency},
    };
    return kRows;
}

}  // namespace hvprocs
