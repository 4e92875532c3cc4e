// Every checkpoint of a host of 500 machines with three checkpoints each
// (HviGetAllSnapshots: one walk over the host's settings, each checkpoint
// read into its six outputs). Beside it, the same walk made directly with
// HostSim's client, reading the same properties: the floor of those round
// trips.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "bench/hostsim_process.h"
#include "bench/proxy_handler.h"

namespace {

// Fills a simulated host with generated checkpoints and times two ways of listing them.
// LoadCheckpoints joins the pieces from Id and Property into a single CIM-XML text and loads it
// before timing starts. Each benchmark makes a host process of its own and loads it afresh. Both
// hold their result against kExpected, so a listing that comes out short raises an error instead
// of passing for a fast one.
constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr int kMachines = 500;
constexpr int kCheckpoints = 3;

std::string Id(int machine, int checkpoint) {
    // The text is 36 characters and a terminator as long as the checkpoint has at most 4 digits
    // and the machine at most 12. Id(7, 2) gives BE000000-0002-4000-8000-000000000007.
    char id[40];
    std::snprintf(id, sizeof id, "BE000000-%04d-4000-8000-%012d", checkpoint, machine);
    return id;
}

// The value goes into the XML as it is, so a caller has to escape markup characters itself, as the
// Parent path does with its quotes.
std::string Property(const char* name, const std::string& value, const char* type = "string") {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
}

// The machines' current settings, each followed by its checkpoints, each
// checkpoint the parent of the next.
bool LoadCheckpoints(hostsim::client::Connection& wmi) {
    std::string xml = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>";
    for (int m = 0; m < kMachines; ++m) {
        // 9999 stands in the checkpoint's place for the machine itself, which keeps its id apart
        // from those of its checkpoints, numbered from 0 to 2.
        const std::string vm = Id(m, 9999);
        xml += "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" +
               Property("InstanceID", "Microsoft:" + vm) + Property("ElementName", "Machine " + std::to_string(m)) +
               Property("VirtualSystemIdentifier", vm) +
               Property("VirtualSystemType", "Microsoft:Hyper-V:System:Realized") + Property("ConfigurationID", vm) +
               "</INSTANCE></VALUE.OBJECT>";
        for (int c = 0; c < kCheckpoints; ++c) {
            const std::string id = Id(m, c);
            xml += "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" +
                   Property("InstanceID", "Microsoft:" + id) +
                   Property("ElementName", "Machine " + std::to_string(m) + " - checkpoint " + std::to_string(c)) +
                   Property("VirtualSystemIdentifier", vm) +
                   Property("VirtualSystemType", "Microsoft:Hyper-V:Snapshot:Realized") +
                   Property("ConfigurationID", id) + Property("CreationTime", "20240301120000.000000+000", "datetime");
            // The first checkpoint gets no Parent property at all, so a reader has to cope with
            // its absence. For machine 7, checkpoint 2 names Id(7, 1) and checkpoint 1 names Id(7,
            // 0).
            if (c > 0)
                xml += Property("Parent",
                                "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData."
                                "InstanceID=&quot;Microsoft:" +
                                    Id(m, c - 1) + "&quot;");
            xml += "</INSTANCE></VALUE.OBJECT>";
        }
    }
    xml += "</DECLGROUP></DECLARATION></CIM>";
    std::string error;
    return wmi.LoadCimXml(kV2, xml, &error) == hostsim::wbem::kOk;
}

// 500 * 3 + 1 = 1501. The machines' 500 current settings are loaded as well but must not be
// counted.
constexpr std::size_t kExpected = kMachines * kCheckpoints + 1;  // and the sample host's own checkpoint

void BM_GetAllSnapshots_korvo(benchmark::State& state) {
    bench::HostSimProcess host(true);
    // Running is tested first, so the connection is dereferenced only for a process that is up.
    if (!host.Running() || !LoadCheckpoints(*host.Connection()))
        return state.SkipWithError("the HostSim process did not start");
    bench::RunHandler(state, &host, wrap::CInvokeInputArgs(),
                      wmiproxy::methods::CHvWmiSnapshotMethods::HviGetAllSnapshots,
                      [](const wrap::CInvokeOutputArgsBuilder& out) {
                          // The handler gives its count as text, so the expected number is turned
                          // into a wide string for the comparison.
                          if (out.GetWString("SnapshotsCount") != util::Utf8ToWide(std::to_string(kExpected)))
                              throw std::runtime_error("not every checkpoint was listed");
                      });
    state.SetItemsProcessed(state.iterations() * kExpected);
}
BENCHMARK(BM_GetAllSnapshots_korvo)->Name("BM_GetAllSnapshots/korvo")->Unit(benchmark::kMillisecond);

void BM_GetAllSnapshots_hostsim(benchmark::State& state) {
    bench::HostSimProcess host(false);
    if (!host.Running() || !LoadCheckpoints(*host.Connection())) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    auto& wmi = *host.Connection();
    // A missing property and a null one both read as empty text, so a first checkpoint without a
    // Parent still fills its slot among the outputs.
    auto text = [](const hostsim::cim::ObjectPtr& o, const char16_t* name) {
        const auto* v = o->Find(name);
        return v && !v->IsNull() ? v->AsText() : std::u16string();
    };
    // The query is sent anew in each iteration, so its cost is timed along with the fetching and
    // the copying of the texts.
    for (auto _ : state) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        if (wmi.ExecQuery(kV2, u"SELECT * FROM Msvm_VirtualSystemSettingData", e) != hostsim::wbem::kOk) {
            state.SkipWithError("the query failed");
            break;
        }
        std::vector<std::u16string> outputs;
        std::vector<hostsim::cim::ObjectPtr> batch;
        // The status is tested only after the batch has been read, so objects that arrive together
        // with a final status other than kOk are still taken. The 2000 loaded settings alone need
        // at least 80 batches of 25. An error status ends the loop in the same way, and the size
        // check below then catches a short list.
        for (HRESULT hr = hostsim::wbem::kOk; hr == hostsim::wbem::kOk;) {
            batch.clear();
            hr = e->Next(25, hostsim::client::kInfinite, batch);
            for (const auto& o : batch) {
                // The query returns current settings too. The prefix keeps
                // "Microsoft:Hyper-V:Snapshot:Realized" and drops
                // "Microsoft:Hyper-V:System:Realized".
                if (!text(o, u"VirtualSystemType").starts_with(u"Microsoft:Hyper-V:Snapshot")) continue;
                outputs.push_back(o->Path());
                for (const char16_t* name :
                     {u"ConfigurationID", u"ElementName", u"Parent", u"CreationTime", u"VirtualSystemIdentifier"})
                    outputs.push_back(text(o, name));
            }
        }
        // Each checkpoint adds its path and five properties, empty ones included, so a full walk
        // gives 1501 * 6 = 9006 texts.
        if (outputs.size() != kExpected * 6) {
            state.SkipWithError("not every checkpoint was listed");
            break;
        }
        benchmark::DoNotOptimize(outputs);
    }
    // Items are checkpoints, not calls, as in the handler's benchmark, so the two rates can be set
    // side by side.
    state.SetItemsProcessed(state.iterations() * kExpected);
}
BENCHMARK(BM_GetAllSnapshots_hostsim)->Name("BM_GetAllSnapshots/hostsim")->Unit(benchmark::kMillisecond);

}  // namespace
