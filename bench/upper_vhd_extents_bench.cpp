// The attached images of every machine of a host of 500 machines with five
// disks each, in the current and in the legacy namespace
// (HviPopulateVmUpperVhdExtentsSafe and HviV1PopulateVmUpperVhdExtentsSafe:
// one query of the image resources, each cut to its machine id, checked as a
// GUID and grouped). Beside each, the same walk made directly with HostSim's
// client: the floor of those round trips.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "bench/hostsim_process.h"
#include "bench/proxy_handler.h"

namespace {

constexpr int kMachines = 500;
constexpr int kDisks = 5;
// The fixture's own machine ids: three machines' and a checkpoint's.
constexpr std::size_t kExpected = kMachines + 4;

// Where a namespace keeps the images of a machine's resources.
struct Layout {
    const char16_t* ns;
    const char* className;
    const char* resourceType;
    const char* controller;    // the part of the InstanceID between machine and port
    const char* pathProperty;  // the property that holds the image paths
    const char16_t* pathPropertyW;
    const char* folder;  // of the images, and their extension
    const char* extension;
    const char16_t* query;
    const char* fixture;  // a variant loaded first, or null
};

constexpr Layout kCurrent{bench::kVirtualizationNamespace,
                          "Msvm_StorageAllocationSettingData",
                          "31",
                          "D422512D-2BF2-4752-809D-7B82B5FCB1B4\\0",
                          "HostResource",
                          u"HostResource",
                          "C:\\VMs\\",
                          ".vhdx",
                          u"select * from msvm_storageallocationsettingdata where ResourceType=31",
                          nullptr};
constexpr Layout kLegacy{u"root\\virtualization",
                         "Msvm_ResourceAllocationSettingData",
                         "21",
                         "SCSI0",
                         "Connection",
                         u"Connection",
                         "D:\\VMs\\",
                         ".vhd",
                         u"select * from msvm_resourceallocationsettingdata where ResourceType=21",
                         "legacy-vms.xml"};

bool LoadDisks(hostsim::client::Connection& wmi, const Layout& layout) {
    if (layout.fixture) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + layout.fixture);
        const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (wmi.LoadCimXml(layout.ns, fixture) != hostsim::wbem::kOk) return false;
    }
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    char vm[40];
    for (int m = 0; m < kMachines; ++m) {
        std::snprintf(vm, sizeof vm, "BE000000-0000-4000-8000-%012d", m);
        for (int d = 0; d < kDisks; ++d) {
            xml += "<VALUE.OBJECT><INSTANCE CLASSNAME=\"" + std::string(layout.className) +
                   "\"><PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>Microsoft:" + vm + "\\" +
                   layout.controller + "\\" + std::to_string(d) +
                   "\\L</VALUE></PROPERTY><PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>" +
                   layout.resourceType + "</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"" + layout.pathProperty +
                   "\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + layout.folder + vm + "\\disk" + std::to_string(d) +
                   layout.extension + "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.OBJECT>";
        }
    }
    xml += "</DECLGROUP></DECLARATION></CIM>";
    return wmi.LoadCimXml(layout.ns, xml) == hostsim::wbem::kOk;
}

template <class Handler>
void Proxy(benchmark::State& state, const Layout& layout, Handler handler) {
    bench::HostSimProcess host(true);
    if (!host.Running() || !LoadDisks(*host.Connection(), layout))
        return state.SkipWithError("the HostSim process did not start");
    bench::RunHandler(state, &host, wrap::CInvokeInputArgs(), handler, [](const wrap::CInvokeOutputArgsBuilder& out) {
        std::size_t machines = 0;
        for (TiXmlElement* e = out.GetArgument("VmIds").element()->FirstChildElement(); e; e = e->NextSiblingElement())
            ++machines;
        if (machines != kExpected) throw std::runtime_error("not every machine was listed");
    });
    state.SetItemsProcessed(state.iterations() * kMachines * kDisks);
}

void Peer(benchmark::State& state, const Layout& layout) {
    bench::HostSimProcess host(false);
    if (!host.Running() || !LoadDisks(*host.Connection(), layout))
        return state.SkipWithError("the HostSim process did not start");
    auto& wmi = *host.Connection();
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (wmi.ExecQuery(layout.ns, layout.query, e) != hostsim::wbem::kOk)
            return state.SkipWithError("the query failed");
        std::map<std::u16string, std::vector<std::u16string>> extents;
        std::vector<hostsim::cim::ObjectPtr> batch;
        for (HRESULT hr = hostsim::wbem::kOk; hr == hostsim::wbem::kOk;) {
            batch.clear();
            hr = e->Next(25, hostsim::client::kInfinite, batch);
            for (const auto& o : batch) {
                const std::u16string id = o->Find(u"InstanceID")->AsText();
                const std::size_t colon = id.find(u':');
                const std::size_t slash = colon == std::u16string::npos ? colon : id.find(u'\\', colon + 1);
                if (slash == std::u16string::npos || slash - colon - 1 != 36) continue;
                auto& paths = extents[id.substr(colon + 1, slash - colon - 1)];
                if (const auto* files = o->Find(layout.pathPropertyW); files && files->IsArray())
                    for (const auto& path : files->Elements()) paths.push_back(std::get<std::u16string>(path));
            }
        }
        if (extents.size() != kExpected) return state.SkipWithError("not every machine was listed");
        benchmark::DoNotOptimize(extents);
    }
    state.SetItemsProcessed(state.iterations() * kMachines * kDisks);
}

void BM_PopulateUpperVhdExtents_korvo(benchmark::State& state) {
    Proxy(state, kCurrent, wmiproxy::methods::CHvWmiDiskMethods::HviPopulateVmUpperVhdExtentsSafe);
}
BENCHMARK(BM_PopulateUpperVhdExtents_korvo)->Name("BM_PopulateUpperVhdExtents/korvo")->Unit(benchmark::kMillisecond);

void BM_PopulateUpperVhdExtents_hostsim(benchmark::State& state) { Peer(state, kCurrent); }
BENCHMARK(BM_PopulateUpperVhdExtents_hostsim)->Name("BM_PopulateUpperVhdExtents/hostsim")->Unit(benchmark::kMillisecond);

void BM_V1PopulateUpperVhdExtents_korvo(benchmark::State& state) {
    Proxy(state, kLegacy, wmiproxy::methods::CHvWmiV1Methods::HviV1PopulateVmUpperVhdExtentsSafe);
}
BENCHMARK(BM_V1PopulateUpperVhdExtents_korvo)->Name("BM_V1PopulateUpperVhdExtents/korvo")->Unit(benchmark::kMillisecond);

void BM_V1PopulateUpperVhdExtents_hostsim(benchmark::State& state) { Peer(state, kLegacy); }
BENCHMARK(BM_V1PopulateUpperVhdExtents_hostsim)
    ->Name("BM_V1PopulateUpperVhdExtents/hostsim")
    ->Unit(benchmark::kMillisecond);

}  // namespace
