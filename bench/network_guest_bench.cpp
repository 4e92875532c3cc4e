// Two commands over every synthetic adapter of a host, each beside the same
// WMI calls made straight through HostSim's client (the floor: what the
// simulated host itself costs):
//
// BM_RestoreProtectedNetwork: "HviRestoreProtectedNetworkSettings" on a host
// with 2 synthetic adapters for each of 500 machine ids (the adapters alone:
// the command asks for nothing else), the NIC name that of the last adapter:
// one query of every adapter, one ModifyResourceSettings and its job.
// BM_SuggestIpSettings: "HviSuggestIpSettingsForSwitch" on a host with 200
// guest adapter configurations, each joined to a port of the switch: one query
// and five association queries per configuration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "HostSim/cim/cimxml.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "bench/hostsim_process.h"
#include "bench/proxy_handler.h"

namespace {

using bench::kVirtualizationNamespace;
using hostsim::cim::CimType;
using hostsim::cim::Value;

// Times two network commands of a WMI proxy against a simulated host and, beside each, the same
// kind of WMI requests made directly through the simulator's client, so that the difference shows
// the proxy's share. Small string builders assemble a CIM-XML file, which is put into a copy of
// the sample host's folder before a host process starts from it. Each host starts on first use and
// is shared by the two benchmarks of its command. The objects are tied together by running numbers
// and paths, so the builders and the lookups have to agree on their form.
constexpr int kMachines = 500;
constexpr int kAdaptersPerMachine = 2;
constexpr int kConfigurations = 200;
// Used on both sides: as the system name of the switch's objects and as the switch name that the
// command asks for.
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";

// Makes GUID-shaped ids from an eight-digit head and a number padded to twelve digits: "B0000000"
// and 7 give B0000000-0000-4000-8000-000000000007. Different heads keep machines, adapters and
// ports with the same number apart.
std::string Serial(const char* head, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", head, n);
    return text;
}
std::string Nic(int n) { return Serial("B0000000", n); }

// Opens the elements that kTail closes, so the two belong around every list of instances. The
// namespace path places the instances in root\virtualization\v2.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<DECLARATION>\n"
    "<DECLGROUP>\n<NAMESPACEPATH><HOST>HV-HOST01</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE "
    "NAME=\"virtualization\"/><NAMESPACE NAME=\"v2\"/></LOCALNAMESPACEPATH></NAMESPACEPATH>\n";
const char kTail[] = "</DECLGROUP>\n</DECLARATION>\n</CIM>\n";

// The value goes in unescaped, so it must not contain characters that XML reserves, such as & or
// <.
std::string Prop(const std::string& name, const std::string& value, const char* type = "string") {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
}
std::string Instance(const std::string& cls, const std::string& props) {
    return "<VALUE.OBJECT><INSTANCE CLASSNAME=\"" + cls + "\">" + props + "</INSTANCE></VALUE.OBJECT>\n";
}
std::string Key(const std::string& name, const std::string& value) {
    return "<KEYBINDING NAME=\"" + name + "\"><KEYVALUE>" + value + "</KEYVALUE></KEYBINDING>";
}
std::string ById(const std::string& cls, const std::string& id) {
    return "<INSTANCENAME CLASSNAME=\"" + cls + "\">" + Key("InstanceID", id) + "</INSTANCENAME>";
}
// The path of an object with four keys. They have to match the properties that Device writes for
// it, or a link would point to an object that does not exist.
std::string Part(const std::string& cls, const char* keyName, const std::string& key, const char* systemClass,
                 const std::string& system) {
    return "<INSTANCENAME CLASSNAME=\"" + cls + "\">" + Key("CreationClassName", cls) + Key(keyName, key) +
           Key("SystemCreationClassName", systemClass) + Key("SystemName", system) + "</INSTANCENAME>";
}
// An association is an instance whose two reference properties hold the paths of its ends; a and b
// are the names of the roles, such as "Antecedent" and "Dependent".
std::string Link(const char* cls, const char* a, const std::string& pathA, const char* b, const std::string& pathB) {
    auto ref = [](const char* name, const std::string& path) {
        return std::string("<PROPERTY.REFERENCE NAME=\"") + name +
               "\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE>" + path +
               "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
    };
    return Instance(cls, ref(a, pathA) + ref(b, pathB));
}
// The last argument is finished markup, not a value, and is appended as it stands.
std::string Device(const std::string& cls, const char* keyName, const std::string& key, const char* systemClass,
                   const std::string& system, const std::string& more = "") {
    return Instance(cls, Prop("SystemCreationClassName", systemClass) + Prop("SystemName", system) +
                             Prop("CreationClassName", cls) + Prop(keyName, key) + more);
}

// The adapters of the machines, with nothing else of them: the command asks
// for the adapters only.
std::string AdaptersXml() {
    std::string xml = kHead;
    // Adapters are numbered through all machines: machine 499 with its second adapter gives 499 *
    // 2 + 1 = 999, the one that the benchmarks look for. Both flags start as false, and the
    // commands set them to true.
    for (int vm = 0; vm < kMachines; ++vm)
        for (int a = 0; a < kAdaptersPerMachine; ++a)
            xml += Instance(
                "Msvm_SyntheticEthernetPortSettingData",
                Prop("InstanceID", "Microsoft:" + Serial("BA000000", vm) + "\\" + Nic(vm * kAdaptersPerMachine + a)) +
                    Prop("ElementName", "Network Adapter") + Prop("ClusterMonitored", "false", "boolean") +
                    Prop("DeviceNamingEnabled", "false", "boolean"));
    return xml + kTail;
}

// Each configuration with its adapter, the adapter's device and end point,
// the switch's end point and its port on the switch.
std::string ConfigurationsXml() {
    std::string xml = kHead;
    const char* cs = "Msvm_ComputerSystem";
    const char* vs = "Msvm_VirtualEthernetSwitch";
    // Each round adds one separate chain: configuration, adapter settings, adapter device, the
    // machine's end point, the switch's end point, switch port. The links between them are what
    // the association queries follow, so a missing one breaks the walk.
    for (int i = 0; i < kConfigurations; ++i) {
        const std::string vm = Serial("BC000000", i), nic = Nic(i), adapter = "Microsoft:" + vm + "\\" + nic;
        const std::string configuration = "Microsoft:GuestNetwork\\" + vm + "\\" + nic;
        // The device and the machine's end point share one text and are told apart by their class.
        // The switch's end point has the same class as the machine's, so it needs the suffix.
        const std::string device = "Microsoft:" + nic, vmEnd = "Microsoft:" + nic, switchEnd = vmEnd + "\\S";
        const std::string port = "Microsoft:" + Serial("BD000000", i);
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        xml += Instance("Msvm_SyntheticEthernetPortSettingData", Prop("InstanceID", adapter));
        // The interface type has to be above 1, or the filter of the direct query would leave the
        // configuration out.
        xml += Instance("Msvm_GuestNetworkAdapterConfiguration",
                        Prop("InstanceID", configuration) + Prop("ProtocolIFType", "4096", "uint16") +
                            "<PROPERTY.ARRAY NAME=\"IPAddresses\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + address +
                            "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>");
        xml += Link("Msvm_SettingDataComponent", "GroupComponent",
                    ById("Msvm_SyntheticEthernetPortSettingData", adapter), "PartComponent",
                    ById("Msvm_GuestNetworkAdapterConfiguration", configuration));
        xml += Device("Msvm_SyntheticEthernetPort", "DeviceID", device, cs, vm);
        xml += Link("Msvm_ElementSettingData", "ManagedElement",
                    Part("Msvm_SyntheticEthernetPort", "DeviceID", device, cs, vm), "SettingData",
                    ById("Msvm_SyntheticEthernetPortSettingData", adapter));
        xml += Device("Msvm_LANEndpoint", "Name", vmEnd, cs, vm);
        xml += Link("Msvm_EthernetDeviceSAPImplementation", "Antecedent",
                    Part("Msvm_SyntheticEthernetPort", "DeviceID", device, cs, vm), "Dependent",
                    Part("Msvm_LANEndpoint", "Name", vmEnd, cs, vm));
        xml += Device("Msvm_LANEndpoint", "Name", switchEnd, vs, kSwitch);
        // The only link between the machine's side and the switch's side of the chain.
        xml += Link("Msvm_ActiveConnection", "Antecedent", Part("Msvm_LANEndpoint", "Name", vmEnd, cs, vm), "Dependent",
                    Part("Msvm_LANEndpoint", "Name", switchEnd, vs, kSwitch));
        // The DeviceID has the "Microsoft:" prefix and the Name has not. The port's system name is
        // the switch, which is what the walk compares at its end.
        xml += Device("Msvm_EthernetSwitchPort", "DeviceID", port, vs, kSwitch, Prop("Name", Serial("BD000000", i)));
        xml += Link("Msvm_EthernetDeviceSAPImplementation", "Antecedent",
                    Part("Msvm_EthernetSwitchPort", "DeviceID", port, vs, kSwitch), "Dependent",
                    Part("Msvm_LANEndpoint", "Name", switchEnd, vs, kSwitch));
    }
    return xml + kTail;
}

// Every object of a query through HostSim's client.
std::vector<hostsim::cim::ObjectPtr> All(hostsim::client::Connection& c, const std::u16string& wql) {
    // A query that fails gives an empty list, the same as one that finds nothing, so callers check
    // for the objects they need.
    std::shared_ptr<hostsim::client::Enumerator> cursor;
    std::vector<hostsim::cim::ObjectPtr> all, batch;
    if (c.ExecQuery(kVirtualizationNamespace, wql, cursor) != hostsim::wbem::kOk) return all;
    while (cursor->Next(100, hostsim::client::kInfinite, batch) == hostsim::wbem::kOk && !batch.empty())
        all.insert(all.end(), batch.begin(), batch.end());
    // The call that ends the loop may still have brought objects, as an enumerator reports its end
    // together with a last, short batch: of 230 objects, 30 would arrive that way.
    all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

std::u16string TextOf(const hostsim::cim::ObjectPtr& o, const char16_t* name) {
    // A missing property, a null and an array all give an empty string, so callers can compare
    // without checking first.
    const Value* v = o->Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

// A HostSim process with the sample host and the extra file, the sample
// host's own guest configurations (whose adapters reach no switch) removed.
std::unique_ptr<bench::HostSimProcess> StartHost(const char* name, const std::string& xml) {
    // The process id keeps the folders of simultaneous runs apart. As ids are reused, a folder
    // left over from an earlier run is removed before the copy.
    const auto folder = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::copy(hostsim::SampleHostFixtureDir(), folder, std::filesystem::copy_options::recursive, ec);
    // Has to be written before the process starts, which gets the folder as its source. The
    // temporary stream closes the file at the end of the statement.
    std::ofstream(folder / "60-bench-network.xml") << xml;
    auto host = std::make_unique<bench::HostSimProcess>(true, folder.string());
    // The folder goes as soon as the constructor returns, so the constructor has to be finished
    // with it by then.
    std::filesystem::remove_all(folder, ec);
    if (!host->Running()) return host;
    // The list is complete before the first removal, so nothing is deleted under an open
    // enumeration. The prefix kept here is the head of the machine ids in ConfigurationsXml; a
    // change to one needs the other.
    for (const auto& o : All(*host->Connection(), u"SELECT * FROM Msvm_GuestNetworkAdapterConfiguration"))
        if (!TextOf(o, u"InstanceID").starts_with(u"Microsoft:GuestNetwork\\BC"))
            (void)host->Connection()->RemoveInstance(kVirtualizationNamespace, o->Path());
    return host;
}

bench::HostSimProcess* AdaptersHost() {
    // The first call starts the process and later calls reuse it, even if it did not start: then
    // each call returns null. What one benchmark changes on the host is still there for the next.
    static std::unique_ptr<bench::HostSimProcess> host = StartHost("korvo-bench-adapters-", AdaptersXml());
    return host->Running() ? host.get() : nullptr;
}
bench::HostSimProcess* ConfigurationsHost() {
    // A process of its own, so that these adapters do not lengthen the query over every adapter in
    // the other pair of benchmarks.
    static std::unique_ptr<bench::HostSimProcess> host = StartHost("korvo-bench-guests-", ConfigurationsXml());
    return host->Running() ? host.get() : nullptr;
}

// Runs a proxy handler against the process's host, with a processor's context.
template <class Handler>
void RunHandler(benchmark::State& state, bench::HostSimProcess* host, const wrap::CInvokeInputArgs& in,
                Handler handler) {
    bench::RunHandler(state, host, in, handler);
    // One item is one run of the command, as in the direct benchmarks, so the rates can be set
    // side by side.
    state.SetItemsProcessed(state.iterations());
}

void BM_RestoreProtectedNetwork_korvo(benchmark::State& state) {
    wrap::CInvokeInputArgs in;
    in.AddWString("Enabled", u"true");
    in.AddWString("EnabledDeviceNaming", u"true");
    // The highest number, 500 * 2 - 1 = 999, so the match comes from the end of the generated
    // adapters.
    in.AddWString("NicName", util::Utf8ToWide(Nic(kMachines * kAdaptersPerMachine - 1)));
    RunHandler(state, AdaptersHost(), in, wmiproxy::methods::CHvWmiNetworkMethods::HviRestoreProtectedNetworkSettings);
}
BENCHMARK(BM_RestoreProtectedNetwork_korvo)->Name("BM_RestoreProtectedNetwork/korvo")->Unit(benchmark::kMillisecond);

void BM_RestoreProtectedNetwork_hostsim(benchmark::State& state) {
    bench::HostSimProcess* host = AdaptersHost();
    if (!host) return state.SkipWithError("the HostSim process did not start");
    hostsim::client::Connection& c = *host->Connection();
    // An InstanceID ends in a backslash and the adapter's id. Including the backslash makes the
    // match cover the whole last part and not just the tail of a longer one.
    const std::u16string nic = u"\\" + util::Utf8ToWide(Nic(kMachines * kAdaptersPerMachine - 1));
    hostsim::cim::ObjectPtr serviceClass;
    if (c.GetObject(kVirtualizationNamespace, u"Msvm_VirtualSystemManagementService", serviceClass) !=
        hostsim::wbem::kOk)
        return state.SkipWithError("no management service");
    for (auto _ : state) {
        hostsim::cim::ObjectPtr match;
        // Reads every adapter and goes on after the match, as the whole query is part of the cost.
        // Once a match is held, the text comparison is skipped.
        for (const auto& adapter : All(c, u"SELECT * FROM Msvm_SyntheticEthernetPortSettingData"))
            if (!match && TextOf(adapter, u"InstanceID").ends_with(nic)) match = adapter;
        const auto service = All(c, u"SELECT * FROM Msvm_VirtualSystemManagementService");
        hostsim::cim::ObjectPtr cls;
        (void)c.GetObject(kVirtualizationNamespace, u"Msvm_VirtualSystemManagementService", cls);
        if (!match || service.empty() || !cls) return state.SkipWithError("no adapter or service");
        // The changes go into a copy, so the object that the query returned stays as it was read.
        auto changed = match->Clone();
        changed->Put(u"ClusterMonitored", Value::Boolean(true));
        changed->Put(u"DeviceNamingEnabled", Value::Boolean(true));
        // The arguments of a method are an instance of its input class, which is found through the
        // class definition; this is why the loop fetches the class besides the service object.
        auto in = std::make_shared<hostsim::cim::Object>(cls->Def()->FindMethod(u"ModifyResourceSettings")->in,
                                                         hostsim::cim::Genus::Instance);
        // The method takes its settings as an array of strings, each holding a whole instance as
        // CIM-XML, so the changed adapter is serialized here.
        in->Put(u"ResourceSettings", Value::Array(CimType::String, {hostsim::cim::ToCimXml(*changed, {true, true})}));
        hostsim::cim::ObjectPtr out, job;
        // The job's path comes from the output of the call, so it is read only if the call
        // succeeded. The job is fetched once, with no wait for it to finish.
        if (c.ExecMethod(kVirtualizationNamespace, service[0]->Path(), u"ModifyResourceSettings", in, out) !=
                hostsim::wbem::kOk ||
            c.GetObject(kVirtualizationNamespace, TextOf(out, u"Job"), job) != hostsim::wbem::kOk)
            return state.SkipWithError("the change failed");
        benchmark::DoNotOptimize(job);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestoreProtectedNetwork_hostsim)->Name("BM_RestoreProtectedNetwork/hostsim")->Unit(benchmark::kMillisecond);

void BM_SuggestIpSettings_korvo(benchmark::State& state) {
    wrap::CInvokeInputArgs in;
    in.AddWString("SwitchName", util::Utf8ToWide(kSwitch));
    RunHandler(state, ConfigurationsHost(), in, wmiproxy::methods::CHvWmiNetworkMethods::HviSuggestIpSettingsForSwitch);
}
BENCHMARK(BM_SuggestIpSettings_korvo)->Name("BM_SuggestIpSettings/korvo")->Unit(benchmark::kMillisecond);

void BM_SuggestIpSettings_hostsim(benchmark::State& state) {
    bench::HostSimProcess* host = ConfigurationsHost();
    if (!host) return state.SkipWithError("the HostSim process did not start");
    hostsim::client::Connection& c = *host->Connection();
    const std::u16string wanted = util::Utf8ToWide(kSwitch);
    // The result classes of the five hops, in walking order. The end point class stands twice:
    // first for the machine's end, reached from the device, then for the switch's end, reached
    // from the machine's.
    const char16_t* steps[] = {u"Msvm_SyntheticEthernetPortSettingData", u"Msvm_SyntheticEthernetPort",
                               u"Msvm_LANEndpoint", u"Msvm_LANEndpoint", u"Msvm_EthernetSwitchPort"};
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& configuration :
             All(c, u"SELECT * FROM Msvm_GuestNetworkAdapterConfiguration WHERE ProtocolIFType > 1")) {
            hostsim::cim::ObjectPtr at = configuration;
            for (const char16_t* step : steps) {
                // One request per hop, so an iteration makes 1 + 200 * 5 = 1001 queries.
                const auto next = All(
                    c, u"ASSOCIATORS OF {" + at->Path() + u"} WHERE ResultClass = " + std::u16string(step));
                if (next.empty()) return state.SkipWithError("a broken chain");
                // The generated chains have one object at each hop, so the first result is the
                // only one.
                at = next.front();
            }
            // The walk has ended at a switch port, whose system name is the id of its switch.
            if (TextOf(at, u"SystemName") == wanted) ++found;
            // Looks up the addresses, and keeps the optimizer from dropping the lookup as unused.
            benchmark::DoNotOptimize(configuration->Find(u"IPAddresses"));
        }
        // All 200 have to arrive; otherwise the benchmark would report the time of a smaller job
        // as if it were the full one.
        if (found != kConfigurations) return state.SkipWithError("not every configuration reached the switch");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuggestIpSettings_hostsim)->Name("BM_SuggestIpSettings/hostsim")->Unit(benchmark::kMillisecond);

}  // namespace
