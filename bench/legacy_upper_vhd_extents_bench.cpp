// The attached images of every machine of a legacy host of 500 machines with
// five images each (HviV1PopulateVmUpperVhdExtentsSafe: one query of the
// resources of type 21, each cut to its machine id, checked as a GUID and
// grouped). Beside it, the same walk made directly with HostSim's client: the
// floor of those round trips.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "bench/hostsim_process.h"

namespace {

constexpr char16_t kLegacy[] = u"root\\virtualization";
constexpr int kMachines = 500;
constexpr int kImages = 5;
// The legacy fixture's own machine ids: three machines' and a snapshot's.
constexpr std::size_t kExpected = kMachines + 4;

bool LoadImages(hostsim::client::Connection& wmi) {
    std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/legacy-vms.xml");
    const std::string legacy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (wmi.LoadCimXml(kLegacy, legacy) != hostsim::wbem::kOk) return false;
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    char vm[40];
    for (int m = 0; m < kMachines; ++m) {
        std::snprintf(vm, sizeof vm, "BE000000-0000-4000-8000-%012d", m);
        for (int d = 0; d < kImages; ++d) {
            xml +=
                "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">"
                "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>Microsoft:" +
                std::string(vm) + "\\SCSI0\\" + std::to_string(d) +
                "\\L</VALUE></PROPERTY><PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>21</VALUE></PROPERTY>"
                "<PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY><VALUE>D:\\VMs\\" +
                std::string(vm) + "\\disk" + std::to_string(d) +
                ".vhd</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.OBJECT>";
        }
    }
    xml += "</DECLGROUP></DECLARATION></CIM>";
    return wmi.LoadCimXml(kLegacy, xml) == hostsim::wbem::kOk;
}

void BM_V1PopulateUpperVhdExtents_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running() || !LoadImages(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        auto context = std::make_shared<wmiproxy::CWmiProxyServerContext>();
        const wrap::CInvokeInputArgs in;
        try {
            for (auto _ : state) {
                wrap::CInvokeOutputArgsBuilder out;
                wmiproxy::methods::CHvWmiV1Methods::HviV1PopulateVmUpperVhdExtentsSafe(in, out, context);
                std::size_t machines = 0;
                for (TiXmlElement* e = out.GetArgument("VmIds").element()->FirstChildElement(); e;
                     e = e->NextSiblingElement())
                    ++machines;
                if (machines != kExpected) throw std::runtime_error("not every machine was listed");
                benchmark::DoNotOptimize(out);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations() * kMachines * kImages);
}
BENCHMARK(BM_V1PopulateUpperVhdExtents_korvo)->Name("BM_V1PopulateUpperVhdExtents/korvo")->Unit(benchmark::kMillisecond);

void BM_V1PopulateUpperVhdExtents_hostsim(benchmark::State& state) {
    bench::HostSimProcess host(false);
    if (!host.Running() || !LoadImages(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    auto& wmi = *host.Connection();
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (wmi.ExecQuery(kLegacy, u"select * from msvm_resourceallocationsettingdata where ResourceType=21", e) !=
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
                if (const auto* files = o->Find(u"Connection"); files && files->IsArray())
                    for (const auto& path : files->Elements()) paths.push_back(std::get<std::u16string>(path));
            }
        }
        if (extents.size() != kExpected) {
            state.SkipWithError("not every machine was listed");
            break;
        }
        benchmark::DoNotOptimize(extents);
    }
    state.SetItemsProcessed(state.iterations() * kMachines * kImages);
}
BENCHMARK(BM_V1PopulateUpperVhdExtents_hostsim)
    ->Name("BM_V1PopulateUpperVhdExtents/hostsim")
    ->Unit(benchmark::kMillisecond);

}  // namespace
