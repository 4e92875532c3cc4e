// Reading WMI results and objects through the common library's WMI client,
// each beside the HostSim client library doing the same work without COM.
//
// BM_WmiEnumerate: 200 instances of a query, read one at a time through the
// enumerator's Next (one object first, then batches of 25), against the HostSim
// client's own loop of 25-object reads: the floor of what the socket and the
// simulated host cost.
// BM_GetAllProperties: every property of a virtual machine's settings object
// as texts, against the same object's properties walked and turned into texts
// in the HostSim client library.
// Both sides run against one HostSim process started for the benchmark; the
// client's traces are quiet, as a connection with its log flag off runs.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "HostSim/cim/value.h"
#include "bench/hostsim_process.h"

namespace {

using bench::kVirtualizationNamespace;

constexpr int kInstances = 200;
constexpr char16_t kItemsQuery[] = u"SELECT * FROM Korvo_BenchItem";
constexpr char16_t kSettingsPath[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

std::string Items() {
    std::string xml =
        "<CIM><DECLARATION><DECLGROUP><VALUE.OBJECT><CLASS NAME=\"Korvo_BenchItem\">"
        "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE>"
        "</QUALIFIER></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"/><PROPERTY NAME=\"Size\" TYPE=\"uint64\"/>"
        "</CLASS></VALUE.OBJECT>";
    for (int i = 1; i <= kInstances; ++i) {
        const std::string id = std::to_string(i);
        xml +=
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Korvo_BenchItem\">"
            "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>" +
            id +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>item " +
            id +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Size\" TYPE=\"uint64\"><VALUE>" +
            id +
            "000000000</VALUE></PROPERTY>"
            "</INSTANCE></VALUE.OBJECT>";
    }
    return xml + "</DECLGROUP></DECLARATION></CIM>";
}

// A HostSim process with the sample host and the items, for this process's
// WMI client; null (with the benchmark skipped) when it does not start.
std::unique_ptr<bench::HostSimProcess> StartHost(benchmark::State& state) {
    auto host = std::make_unique<bench::HostSimProcess>(true);
    if (!host->Running()) {
        state.SkipWithError("the HostSim process did not start");
        return nullptr;
    }
    if (host->Connection()->LoadCimXml(kVirtualizationNamespace, Items()) != hostsim::wbem::kOk) {
        state.SkipWithError("the items did not load");
        return nullptr;
    }
    return host;
}

// Runs body with a quiet connection inside COM.
template <class F>
void WithClient(benchmark::State& state, F&& body) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    try {
        auto wmi = impl::wmi::CWmiInvoker::Connect(kVirtualizationNamespace, logging::hvl_section());
        wmi->SetLogFlag(false);
        body(wmi);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    CoUninitialize();
}

void BM_WmiEnumerate_korvo(benchmark::State& state) {
    auto host = StartHost(state);
    if (!host) return;
    WithClient(state, [&](const boost::shared_ptr<impl::wmi::CWmiInvoker>& wmi) {
        for (auto _ : state) {
            auto e = wmi->ExecQuery(kItemsQuery);
            int count = 0;
            while (auto item = e->Next()) {
                benchmark::DoNotOptimize(item);
                ++count;
            }
            if (count != kInstances) {
                state.SkipWithError("the query did not give every item");
                break;
            }
        }
    });
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_WmiEnumerate_korvo)->Name("BM_WmiEnumerate/korvo");

void BM_WmiEnumerate_hostsim(benchmark::State& state) {
    auto host = StartHost(state);
    if (!host) return;
    std::vector<hostsim::cim::ObjectPtr> batch;
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (host->Connection()->ExecQuery(kVirtualizationNamespace, kItemsQuery, e) != hostsim::wbem::kOk) {
            state.SkipWithError("the query failed");
            return;
        }
        std::size_t count = 0;
        HRESULT hr;
        do {
            hr = e->Next(25, hostsim::client::kInfinite, batch);
            count += batch.size();
            benchmark::DoNotOptimize(batch.data());
        } while (hr == hostsim::wbem::kOk);
        if (hr != hostsim::wbem::kFalse || count != kInstances) {
            state.SkipWithError("the query did not give every item");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_WmiEnumerate_hostsim)->Name("BM_WmiEnumerate/hostsim");

void BM_GetAllProperties_korvo(benchmark::State& state) {
    auto host = StartHost(state);
    if (!host) return;
    WithClient(state, [&](const boost::shared_ptr<impl::wmi::CWmiInvoker>& wmi) {
        auto settings = wmi->GetObject(kSettingsPath);
        for (auto _ : state) {
            auto all = settings->GetAllProperties(false);
            benchmark::DoNotOptimize(all);
        }
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAllProperties_korvo)->Name("BM_GetAllProperties/korvo");

void BM_GetAllProperties_hostsim(benchmark::State& state) {
    auto host = StartHost(state);
    if (!host) return;
    hostsim::cim::ObjectPtr settings;
    if (host->Connection()->GetObject(kVirtualizationNamespace, kSettingsPath, settings) != hostsim::wbem::kOk) {
        state.SkipWithError("the settings object was not found");
        return;
    }
    for (auto _ : state) {
        std::map<std::u16string, std::vector<std::u16string>> all;
        for (std::size_t i = 0; i < settings->PropertyCount(); ++i) {
            const hostsim::cim::PropertyDef& property = settings->PropertyAt(i);
            const hostsim::cim::Value& value = settings->ValueAt(i);
            std::vector<std::u16string>& texts = all[property.name];
            if (value.IsNull()) {
                texts.push_back(value.IsArray() ? u"array:null" : u"scalar:null");
                continue;
            }
            texts.push_back(value.IsArray() ? u"array" : u"scalar");
            for (const hostsim::cim::Scalar& element : value.Elements())
                texts.push_back(hostsim::cim::ScalarText(element, value.Type()));
        }
        benchmark::DoNotOptimize(all);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAllProperties_hostsim)->Name("BM_GetAllProperties/hostsim");

}  // namespace
