// The attached images of every machine of a host of 500 machines with five
// disks each (HviPopulateVmUpperVhdExtentsSafe: one query of the storage
// allocations, each cut to its machine id, checked as a GUID and grouped).
// Beside it, the same walk made directly with HostSim's client: the floor of
// those round trips.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "bench/hostsim_process.h"
#include "bench/proxy_handler.h"

namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr int kMachines = 500;
constexpr int kDisks = 5;
// The sample host's own machines and the checkpoint that names itself.
constexpr std::size_t kExpected = kMachines + 4;

bool LoadDisks(hostsim::client::Connection& wmi) {
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    char vm[40];
    for (int m = 0; m < kMachines; ++m) {
        std::snprintf(vm, sizeof vm, "BE000000-0000-4000-8000-%012d", m);
        for (int d = 0; d < kDisks; ++d) {
            xml +=
                "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_StorageAllocationSettingData\">"
                "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>Microsoft:" +
                std::string(vm) + "\\D422512D-2BF2-4752-809D-7B82B5FCB1B4\\0\\" + std::to_string(d) +
                "\\L</VALUE></PROPERTY><PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>31</VALUE></PROPERTY>"
                "<PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY><VALUE>C:\\VMs\\" +
                std::string(vm) + "\\disk" + std::to_string(d) +
                ".vhdx</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.OBJECT>";
        }
    }
    xml += "</DECLGROUP></DECLARATION></CIM>";
    return wmi.LoadCimXml(kV2, xml) == hostsim::wbem::kOk;
}

void BM_PopulateUpperVhdExtents_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running() || !LoadDisks(*host.Connection()))
        return state.SkipWithError("the HostSim process did not start");
    bench::RunHandler(state, &host, wrap::CInvokeInputArgs(),
                      wmiproxy::methods::CHvWmiDiskMethods::HviPopulateVmUpperVhdExtentsSafe,
                      [](const wrap::CInvokeOutputArgsBuilder& out) {
                          std::size_t machines = 0;
                          for (TiXmlElement* e = out.GetArgument("VmIds").element()->FirstChildElement(); e;
                               e = e->NextSiblingElement())
                              ++machines;
                          if (machines != kExpected) throw std::runtime_error("not every machine was listed");
                      });
    state.SetItemsProcessed(state.iterations() * kMachines * kDisks);
}
BENCHMARK(BM_PopulateUpperVhdExtents_korvo)->Name("BM_PopulateUpperVhdExtents/korvo")->Unit(benchmark::kMillisecond);

void BM_PopulateUpperVhdExtents_hostsim(benchmark::State& state) {
    bench::HostSimProcess host(false);
    if (!host.Running() || !LoadDisks(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    auto& wmi = *host.Connection();
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (wmi.ExecQuery(kV2, u"select * from msvm_storageallocationsettingdata where ResourceType=31", e) !=
            hostsim::wbem::kOk) {
            state.SkipWithError("the query failed");
            break;
        }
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
                for (const auto& path : o->Find(u"HostResource")->Elements())
                    paths.push_back(std::get<std::u16string>(path));
            }
        }
        if (extents.size() != kExpected) {
            state.SkipWithError("not every machine was listed");
            break;
        }
        benchmark::DoNotOptimize(extents);
    }
    state.SetItemsProcessed(state.iterations() * kMachines * kDisks);
}
BENCHMARK(BM_PopulateUpperVhdExtents_hostsim)->Name("BM_PopulateUpperVhdExtents/hostsim")->Unit(benchmark::kMillisecond);

}  // namespace
