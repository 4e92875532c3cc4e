#pragma once
// The disk latency service: one process-wide instance owns the collector
// (latency_collector.h) while the service host's disk-latency role is on, and
// the four procedures answer from the collector's shared state:
//
//   "DiskLatency.GetVolumeList"     "Volume__ARRAY": the known volume names, lower case, ascending
//   "DiskLatency.GetVolumeLatency"  "VolumeId__ARRAY" in (volume names or mount paths, any case, a final
//                                   backslash ignored); "VolumeLatency__ARRAY": seconds per item, "%.6f"
//   "DiskLatency.GetDiskList"       "Disk__ARRAY": the known disk numbers, ascending
//   "DiskLatency.GetDiskLatency"    "DiskId__ARRAY" in (decimal disk numbers); "DiskLatency__ARRAY"
//
// The list procedures fail with the failure that ended the collector thread,
// on every call; the latency procedures answer 0.000000 for what the collector
// does not hold.
//
//   impl::diskio::StartLatencyService();   // service start; never throws
//   impl::diskio::StopLatencyService();    // service stop; never throws
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/synch/locks.h"
#include "KorvoViDuzavivededSvc/diskio/latency_collector.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace impl::diskio {

class CLatencyService {
public:
    CLatencyService();
    // Stops the collector; what the stop throws is logged on "hvl", never thrown.
    virtual ~CLatencyService();
    CLatencyService(const CLatencyService&) = delete;
    CLatencyService& operator=(const CLatencyService&) = delete;

    // Under the service lock; when not started: a new context and collector, the thread started.
    void Start();
    // Under the service lock; when started: sets the stop flag and waits for
    // the thread up to LatencySettings().joinMs (then lets it run). Not started
    // afterwards in any case; the failure that ended the thread is thrown on.
    void Stop();
    bool IsStarted() const;

    // Seconds; 0.0 when not started or unknown.
    double GetVolumeLatency(const std::u16string& volumeId);
    double GetDiskLatency(std::int32_t disk);
    // Empty when not started; the collector's failure is thrown on.
    std::vector<std::u16string> GetVolumeList();
    std::vector<std::int32_t> GetDiskList();

    // The collector of the last start (null before it).
    std::shared_ptr<CLatencyCollector> Collector() const;
    std::shared_ptr<CContext> Context() const;

private:
    std::shared_ptr<CContext> context_;
    std::shared_ptr<CLatencyCollector> collector_;
    bool started_ = false;
    std::shared_ptr<synch::CCriticalSection> lock_;
};

// Replaces the process-wide instance with a new, started one; a failure logs
// "Failed to initialize Disk Latency Monitor Service" and its text on "hvl"
// and leaves the new instance not started.
void StartLatencyService();
// Stops the process-wide instance and lets it go; a failure logs "Failed to
// shutdown Disk Latency Monitor Service" and its text on "hvl", and the
// instance stays. Nothing without an instance.
void StopLatencyService();
// The process-wide instance, or null.
std::shared_ptr<CLatencyService> LatencyService();

}  // namespace impl::diskio

namespace hvprocs {

struct DiskLatency {
    static void GetVolumeList(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    static void GetVolumeLatency(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    static void GetDiskList(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
    // An item that does not begin with a decimal number fails the whole call.
    static void GetDiskLatency(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
};

// The family's rows, of the latency collector group.
std::span<const SLocalProcedure> DiskLatencyProcedures();

}  // namespace hvprocs
