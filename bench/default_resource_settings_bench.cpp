// The default settings of a resource kind (GetDefaultResourceAllocationSettingData)
// over 20 pools of 5 allocation capabilities each: every pool's capabilities,
// every capability's references, and the default each names. Beside it, the
// same walk made directly with HostSim's client: the floor of those round trips.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <string>
#include <vector>

#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "bench/hostsim_process.h"

namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr int kPools = 20;
constexpr int kCapabilities = 5;

std::string Ref(const std::string& cls, const std::string& key) {
    return "<VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"" + cls + "\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" + key +
           "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE>";
}

// Pools of resource type 40, "Bench:Kind", each capability with a minimum and a
// default setting.
bool LoadPools(hostsim::client::Connection& wmi) {
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    for (int p = 0; p < kPools; ++p) {
        const std::string pool = "Bench:Pool:" + std::to_string(p);
        xml +=
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ResourcePool\"><PROPERTY NAME=\"InstanceID\" "
            "TYPE=\"string\"><VALUE>" +
            pool +
            "</VALUE></PROPERTY><PROPERTY NAME=\"Primordial\" TYPE=\"boolean\"><VALUE>true</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>40</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ResourceSubType\" "
            "TYPE=\"string\"><VALUE>Bench:Kind</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>";
        for (int c = 0; c < kCapabilities; ++c) {
            const std::string caps = pool + ":Caps:" + std::to_string(c);
            xml +=
                "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_AllocationCapabilities\"><PROPERTY NAME=\"InstanceID\" "
                "TYPE=\"string\"><VALUE>" +
                caps + "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>";
            xml +=
                "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ElementCapabilities\"><PROPERTY.REFERENCE "
                "NAME=\"ManagedElement\" REFERENCECLASS=\"CIM_ManagedElement\">" +
                Ref("Msvm_ResourcePool", pool) +
                "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"Capabilities\" REFERENCECLASS=\"CIM_Capabilities\">" +
                Ref("Msvm_AllocationCapabilities", caps) + "</PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>";
            for (const char* role : {"3", "0"}) {
                const std::string setting = caps + ":" + role;
                xml +=
                    "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><PROPERTY "
                    "NAME=\"InstanceID\" TYPE=\"string\"><VALUE>" +
                    setting + "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>";
                xml +=
                    "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_SettingsDefineCapabilities\"><PROPERTY.REFERENCE "
                    "NAME=\"GroupComponent\" REFERENCECLASS=\"CIM_ManagedElement\">" +
                    Ref("Msvm_AllocationCapabilities", caps) +
                    "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"PartComponent\" "
                    "REFERENCECLASS=\"CIM_ManagedElement\">" +
                    Ref("Msvm_ResourceAllocationSettingData", setting) +
                    "</PROPERTY.REFERENCE><PROPERTY NAME=\"ValueRole\" TYPE=\"uint16\"><VALUE>" + role +
                    "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>";
            }
        }
    }
    xml += "</DECLGROUP></DECLARATION></CIM>";
    return wmi.LoadCimXml(kV2, xml) == hostsim::wbem::kOk;
}

std::vector<hostsim::cim::ObjectPtr> All(hostsim::client::Connection& wmi, const std::u16string& query) {
    std::shared_ptr<hostsim::client::Enumerator> e;
    std::vector<hostsim::cim::ObjectPtr> found;
    if (wmi.ExecQuery(kV2, query, e) == hostsim::wbem::kOk) e->Next(1000, hostsim::client::kInfinite, found);
    return found;
}

void BM_DefaultResourceSettings_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    if (!host.Running() || !LoadPools(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    {
        auto wmi = impl::wmi::CWmiInvoker::Connect(kV2, wmiproxy::hwp_section());
        try {
            for (auto _ : state) {
                auto found = wmiproxy::methods::CHvWmiDiskMethods::GetDefaultResourceAllocationSettingData(
                    wmi, 40, u"Bench:Kind");
                if (!found) throw std::runtime_error("no default found");
                benchmark::DoNotOptimize(found);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultResourceSettings_korvo)->Name("BM_DefaultResourceSettings/korvo");

void BM_DefaultResourceSettings_hostsim(benchmark::State& state) {
    bench::HostSimProcess host(false);
    if (!host.Running() || !LoadPools(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    auto& wmi = *host.Connection();
    for (auto _ : state) {
        hostsim::cim::ObjectPtr found;
        for (const auto& pool :
             All(wmi, u"SELECT * FROM Msvm_ResourcePool WHERE ResourceType='40' and ResourceSubType='Bench:Kind'")) {
            for (const auto& caps : All(wmi, u"associators of {" + pool->RelPath() +
                                                 u"} where resultClass = Msvm_AllocationCapabilities")) {
                for (const auto& reference : All(wmi, u"REFERENCES OF {" + caps->RelPath() +
                                                          u"} where resultClass = Msvm_SettingsDefineCapabilities")) {
                    const auto* role = reference->Find(u"ValueRole");
                    if (!role || role->AsUnsigned() != 0) continue;
                    wmi.GetObject(kV2, reference->Find(u"PartComponent")->AsText(), found);
                    break;
                }
            }
        }
        if (!found) {
            state.SkipWithError("no default found");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultResourceSettings_hostsim)->Name("BM_DefaultResourceSettings/hostsim");

}  // namespace
