#include "KorvoViDuzavivededSvc/dispatch/procedures.h"

#include <algorithm>
#include <vector>

#include "KorvoViDuzavivededSvc/ChangeTracking/Procedures/ctp_procedures.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_procs.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_procedures.h"
#include "KorvoViDuzavivededSvc/diskio/latency_service.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"
#include "KorvoViDuzavivededSvc/images/image_procedures.h"
#include "KorvoViDuzavivededSvc/paths/volumes_by_paths.h"
#include "KorvoViDuzavivededSvc/shareprocs/shareprocs.h"
#include "KorvoViDuzavivededSvc/volumes/volume_procedures.h"
#include "KorvoViDuzavivededSvc/vssprocs/vssprocs.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_procedures.h"

const char16_t kWriterDocumentProcedure[] = u"HvCollectHvWriterDoc";

namespace {

// The families built into the program. A family that lands adds its span here.
std::span<const SLocalProcedure> (*const kFamilies[])() = {
    &hvprocs::HostProcedures,   &hvprocs::SnapshotProcedures,       &hvprocs::VssProcedures,
    &hvprocs::ShareProcedures,  &hvprocs::ChangeTrackingProcedures, &hvprocs::RestoreProcedures,
    &hvprocs::VolumeProcedures, &hvprocs::ClusterVolumeProcedures,  &wmiproxy::ProxyProcedures,
    &hvprocs::PathProcedures,   &hvprocs::DiskLatencyProcedures,    &hvprocs::ImageProcedures,
};

}  // namespace

std::span<const SLocalProcedure> LocalProcedures() {
    static const std::vector<SLocalProcedure> procedures = [] {
        std::vector<SLocalProcedure> all;
        for (const auto family : kFamilies) {
            const std::span<const SLocalProcedure> rows = family();
            all.insert(all.end(), rows.begin(), rows.end());
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const SLocalProcedure& a, const SLocalProcedure& b) { return a.group < b.group; });
        return all;
    }();
    return procedures;
}

HvBinaryHandler WriterDocumentHandler() { return &hvprocs::HvCollectHvWriterDoc; }
