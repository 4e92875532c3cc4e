// A machine's disk list and the shared disks of a host, through their
// handlers, each beside the same WMI calls made directly with HostSim's
// client (the floor of those round trips):
// - HviCollectVmDisks for a machine of 64 disks on one SCSI controller, each
//   image the top of a chain of ten (the answer's size counted);
// - HviCollectAllSharedDisks on a host of 500 machines with five shared
//   images each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "bench/hostsim_process.h"
#include "bench/proxy_handler.h"

namespace {

using hostsim::cim::ObjectPtr;
using hostsim::cim::Value;
using wmiproxy::methods::CHvWmiDiskMethods;

constexpr int kDisks = 64;
constexpr int kChain = 10;
constexpr int kMachines = 500;
constexpr int kSharedPerMachine = 5;
constexpr char kMachine[] = "BE000000-0000-4000-8000-0000000000D1";
constexpr char kScsi[] = "\\D422512D-2BF2-4752-809D-7B82B5FCB1B4";

std::string Prop(const char* name, const char* type, const std::string& value) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
}
std::string Instance(const char* cls, const std::string& props) {
    return std::string("<VALUE.OBJECT><INSTANCE CLASSNAME=\"") + cls + "\">" + props + "</INSTANCE></VALUE.OBJECT>";
}
std::string Reference(const char* name, const char* cls, const std::string& keys) {
    return std::string("<PROPERTY.REFERENCE NAME=\"") + name +
           "\" REFERENCECLASS=\"CIM_ManagedElement\"><VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"" + cls + "\">" + keys +
           "</INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>";
}
std::string Key(const char* name, const std::string& value) {
    return std::string("<KEYBINDING NAME=\"") + name + "\"><KEYVALUE>" + value + "</KEYVALUE></KEYBINDING>";
}
std::string Doubled(std::string text) {
    for (std::size_t at = 0; (at = text.find('\\', at)) != std::string::npos; at += 2) text.insert(at, 1, '\\');
    return text;
}
// A resource of the machine's settings: the instance and its component link.
std::string Resource(const std::string& settings, const char* cls, const std::string& id, const std::string& props) {
    return Instance(cls, Prop("InstanceID", "string", id) + props) +
           Instance("Msvm_VirtualSystemSettingDataComponent",
                    Reference("GroupComponent", "Msvm_VirtualSystemSettingData", Key("InstanceID", settings)) +
                        Reference("PartComponent", cls, Key("InstanceID", id)));
}
std::string ParentProp(const std::string& id) {
    return Prop("Parent", "string",
                "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData.InstanceID=&quot;" +
                    Doubled(id) + "&quot;");
}
// A machine's settings, a SCSI controller and a drive with an image at each
// of the ports; the images' paths by port.
std::string Machine(const std::string& vm, int disks, bool shared, bool computerSystem,
                    const std::vector<std::string>& images) {
    const std::string settings = "Microsoft:" + vm, scsi = settings + kScsi;
    std::string xml;
    if (computerSystem) {
        xml += Instance("Msvm_ComputerSystem", Prop("CreationClassName", "string", "Msvm_ComputerSystem") +
                                                   Prop("Name", "string", vm) + Prop("ElementName", "string", vm));
        xml += Instance("Msvm_SettingsDefineState",
                        Reference("ManagedElement", "Msvm_ComputerSystem",
                                  Key("CreationClassName", "Msvm_ComputerSystem") + Key("Name", vm)) +
                            Reference("SettingData", "Msvm_VirtualSystemSettingData", Key("InstanceID", settings)));
    }
    xml += Instance("Msvm_VirtualSystemSettingData",
                    Prop("InstanceID", "string", settings) + Prop("VirtualSystemIdentifier", "string", vm) +
                        Prop("VirtualSystemType", "string", "Microsoft:Hyper-V:System:Realized"));
    xml += Resource(settings, "Msvm_ResourceAllocationSettingData", scsi,
                    Prop("ResourceType", "uint16", "6") +
                        Prop("ResourceSubType", "string", "Microsoft:Hyper-V:Synthetic SCSI Controller") +
                        "<PROPERTY.ARRAY NAME=\"VirtualSystemIdentifiers\" TYPE=\"string\"><VALUE.ARRAY><VALUE>{"
                        "d422512d-2bf2-4752-809d-7b82b5fcb1b4}</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>");
    for (int d = 0; d < disks; ++d) {
        const std::string drive = scsi + "\\0\\" + std::to_string(d) + "\\D";
        xml += Resource(settings, "Msvm_ResourceAllocationSettingData", drive,
                        Prop("ResourceType", "uint16", "17") +
                            Prop("ResourceSubType", "string", "Microsoft:Hyper-V:Synthetic Disk Drive") +
                            ParentProp(scsi) + Prop("AddressOnParent", "string", std::to_string(d)));
        xml += Resource(
            settings, "Msvm_StorageAllocationSettingData", scsi + "\\0\\" + std::to_string(d) + "\\L",
            Prop("ResourceType", "uint16", "31") +
                Prop("ResourceSubType", "string", "Microsoft:Hyper-V:Virtual Hard Disk") + ParentProp(drive) +
                "<PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" +
                images[static_cast<std::size_t>(d) % images.size()] + "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>" +
                Prop("PersistentReservationsSupported", "boolean", shared ? "true" : "false"));
    }
    return xml;
}
std::string Document(const std::string& body) {
    return "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP>" + body +
           "</DECLGROUP></DECLARATION></CIM>";
}

std::string DiskPath(int d) { return "C:\\VMs\\Bench\\disk" + std::to_string(d) + ".avhdx"; }
std::string LevelPath(int level) { return "C:\\VMs\\Bench\\level" + std::to_string(level) + ".avhdx"; }

// A differencing image over the parent, made by the image command.
void Differencing(const std::shared_ptr<wmiproxy::CWmiProxyServerContext>& context, const std::string& path,
                  const std::string& parent) {
    wrap::CInvokeInputArgs in;
    in.AddWString("BlockSIzeMb", u"2");
    in.AddWString("DiskSize", u"0");
    in.AddWString("DiskType", u"4");
    in.AddWString("DiskFormat", u"3");
    in.AddWString("DiskPath", util::Utf8ToWide(path));
    in.AddWString("ParenPath", util::Utf8ToWide(parent));
    wrap::CInvokeOutputArgsBuilder out;
    CHvWmiDiskMethods::HviCreateVirtualHardDisk(in, out, context);
}

// The host of the machine of 64 disks: a base image, eight levels above it
// and the 64 images on top, each chain ten long.
bench::HostSimProcess* DisksHost() {
    static std::unique_ptr<bench::HostSimProcess> host = [] {
        auto h = std::make_unique<bench::HostSimProcess>(true);
        if (!h->Running()) return h;
        std::vector<std::string> tops;
        for (int d = 0; d < kDisks; ++d) tops.push_back(DiskPath(d));
        if (h->Connection()->LoadCimXml(bench::kVirtualizationNamespace,
                                        Document(Machine(kMachine, kDisks, false, true, tops))) != hostsim::wbem::kOk)
            return std::unique_ptr<bench::HostSimProcess>();
        std::filesystem::create_directories(h->Root() + "/C/VMs/Bench");
        std::ofstream(h->Root() + "/C/VMs/Bench/level0.avhdx") << "fixed 1048576\n";
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return std::unique_ptr<bench::HostSimProcess>();
        try {
            auto context = std::make_shared<wmiproxy::CWmiProxyServerContext>();
            for (int level = 1; level < kChain - 1; ++level)
                Differencing(context, LevelPath(level), LevelPath(level - 1));
            for (int d = 0; d < kDisks; ++d) Differencing(context, DiskPath(d), LevelPath(kChain - 2));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            h.reset();
        }
        CoUninitialize();
        return h;
    }();
    return host.get();
}

// The host of 500 machines, each with the same five shared images.
bench::HostSimProcess* SharedHost() {
    static std::unique_ptr<bench::HostSimProcess> host = [] {
        auto h = std::make_unique<bench::HostSimProcess>(true);
        if (!h->Running()) return h;
        std::vector<std::string> images;
        std::filesystem::create_directories(h->Root() + "/C/Shared");
        for (int d = 0; d < kSharedPerMachine; ++d) {
            images.push_back("C:\\Shared\\shared" + std::to_string(d) + ".vhdx");
            std::ofstream(h->Root() + "/C/Shared/shared" + std::to_string(d) + ".vhdx") << "fixed 1048576\n";
        }
        // In parts of fifty machines, each a document the protocol carries.
        char vm[40];
        for (int first = 0; first < kMachines; first += 50) {
            std::string body;
            for (int m = first; m < first + 50; ++m) {
                std::snprintf(vm, sizeof vm, "5E000000-0000-4000-8000-%012d", m);
                body += Machine(vm, kSharedPerMachine, true, false, images);
            }
            std::string error;
            if (h->Connection()->LoadCimXml(bench::kVirtualizationNamespace, Document(body), &error) !=
                hostsim::wbem::kOk) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return std::unique_ptr<bench::HostSimProcess>();
            }
        }
        return h;
    }();
    return host.get();
}

std::size_t Count(const wrap::CInvokeOutputArgsBuilder& out) {
    return std::stoul(util::WideToUtf8(out.GetWString("DiskInfoCount")));
}

void BM_CollectVmDisks_korvo(benchmark::State& state) {
    wrap::CInvokeInputArgs in;
    in.AddWString("VmId", util::Utf8ToWide(kMachine));
    bench::RunHandler(
        state, DisksHost(), in, CHvWmiDiskMethods::HviCollectVmDisks, [](const wrap::CInvokeOutputArgsBuilder& out) {
            if (Count(out) != kDisks || out.GetWString("DiskInfo-63_VhdInfo-0_VhdChainLength") != std::u16string(u"10"))
                throw std::runtime_error("not every disk and chain was listed");
        });
}
BENCHMARK(BM_CollectVmDisks_korvo)->Name("BM_CollectVmDisks/korvo")->Unit(benchmark::kMillisecond);

// One method of the image management service, called as the proxy calls it:
// the class, the service, the method.
std::u16string ImageMethod(hostsim::client::Connection& c, const char16_t* method, const std::u16string& path,
                           const char16_t* outName) {
    ObjectPtr cls, out;
    if (c.GetObject(bench::kVirtualizationNamespace, u"Msvm_ImageManagementService", cls) != hostsim::wbem::kOk)
        throw std::runtime_error("no image management service");
    const auto service = bench::All(c, u"SELECT * FROM Msvm_ImageManagementService");
    auto in = std::make_shared<hostsim::cim::Object>(cls->Def()->FindMethod(method)->in, hostsim::cim::Genus::Instance);
    in->Put(u"Path", Value::Text(path));
    if (service.empty() ||
        c.ExecMethod(bench::kVirtualizationNamespace, service[0]->Path(), method, in, out) != hostsim::wbem::kOk)
        throw std::runtime_error("the image method failed");
    return bench::TextOf(out, outName);
}

// The image's chain with the same calls as the proxy's walk; its length.
std::size_t Chain(hostsim::client::Connection& c, std::u16string path) {
    ObjectPtr cls;
    (void)c.GetObject(bench::kVirtualizationNamespace, u"Msvm_ImageManagementService", cls);
    std::size_t length = 0;
    while (!path.empty()) {
        const std::u16string settings = ImageMethod(c, u"GetVirtualHardDiskSettingData", path, u"SettingData");
        benchmark::DoNotOptimize(ImageMethod(c, u"GetVirtualHardDiskState", path, u"State"));
        ++length;
        const std::size_t name = settings.find(u"NAME=\"ParentPath\"");
        const std::size_t value = name == std::u16string::npos ? name : settings.find(u"<VALUE>", name);
        const std::size_t end = settings.find(u"</VALUE>", value == std::u16string::npos ? 0 : value);
        const std::size_t next = settings.find(u"</PROPERTY>", name == std::u16string::npos ? 0 : name);
        path = value == std::u16string::npos || end == std::u16string::npos || value > next
                   ? std::u16string()
                   : settings.substr(value + 7, end - value - 7);
    }
    return length;
}

std::u16string Associators(const ObjectPtr& o, const char16_t* cls) {
    return u"associators of {" + o->RelPath() + u"} where resultClass = " + cls;
}

void BM_CollectVmDisks_hostsim(benchmark::State& state) {
    bench::HostSimProcess* host = DisksHost();
    if (!host) return state.SkipWithError("the HostSim process did not start");
    hostsim::client::Connection& c = *host->Connection();
    try {
        for (auto _ : state) {
            const auto vm = bench::All(c, u"SELECT Name, __RELPATH FROM Msvm_ComputerSystem WHERE Name = '" +
                                              util::Utf8ToWide(kMachine) + u"'");
            if (vm.empty()) throw std::runtime_error("no machine");
            const auto settings = bench::All(c, Associators(vm[0], u"Msvm_VirtualSystemSettingData"));
            if (settings.empty()) throw std::runtime_error("no settings");
            std::size_t disks = 0, chains = 0;
            for (const auto& r : bench::All(c, Associators(settings[0], u"CIM_ResourceAllocationSettingData"))) {
                const Value* type = r->Find(u"ResourceType");
                if (!type || type->IsNull() || type->AsUnsigned() != 31) continue;
                for (const auto& path : r->Find(u"HostResource")->Elements())
                    chains += Chain(c, std::get<std::u16string>(path));
                ++disks;
            }
            if (disks != kDisks || chains != kDisks * kChain) throw std::runtime_error("not every chain was walked");
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectVmDisks_hostsim)->Name("BM_CollectVmDisks/hostsim")->Unit(benchmark::kMillisecond);

void BM_CollectAllSharedDisks_korvo(benchmark::State& state) {
    bench::RunHandler(state, SharedHost(), wrap::CInvokeInputArgs(), CHvWmiDiskMethods::HviCollectAllSharedDisks,
                      [](const wrap::CInvokeOutputArgsBuilder& out) {
                          if (Count(out) != kMachines * kSharedPerMachine)
                              throw std::runtime_error("not every shared disk was listed");
                      });
}
BENCHMARK(BM_CollectAllSharedDisks_korvo)->Name("BM_CollectAllSharedDisks/korvo")->Unit(benchmark::kMillisecond);

void BM_CollectAllSharedDisks_hostsim(benchmark::State& state) {
    bench::HostSimProcess* host = SharedHost();
    if (!host) return state.SkipWithError("the HostSim process did not start");
    hostsim::client::Connection& c = *host->Connection();
    try {
        for (auto _ : state) {
            ObjectPtr cls;
            if (c.GetObject(bench::kVirtualizationNamespace, u"MSVM_StorageAllocationSettingData", cls) !=
                hostsim::wbem::kOk)
                throw std::runtime_error("no storage allocation class");
            std::map<std::u16string, std::vector<ObjectPtr>> machines;
            for (const auto& allocation : bench::All(c,
                                                     u"Select * From MSVM_StorageAllocationSettingData Where "
                                                     u"PersistentReservationsSupported='TRUE'")) {
                const auto settings = bench::All(c, Associators(allocation, u"MSVM_VirtualSystemSettingData"));
                ObjectPtr drive, controller;
                if (settings.empty() ||
                    c.GetObject(bench::kVirtualizationNamespace, bench::TextOf(allocation, u"Parent"), drive) !=
                        hostsim::wbem::kOk ||
                    c.GetObject(bench::kVirtualizationNamespace, bench::TextOf(drive, u"Parent"), controller) !=
                        hostsim::wbem::kOk)
                    throw std::runtime_error("an allocation without its machine, drive or controller");
                // The controller's number among the machine's SCSI controllers.
                benchmark::DoNotOptimize(
                    bench::All(c, Associators(settings[0], u"Msvm_ResourceAllocationSettingData")));
                machines[bench::TextOf(settings[0], u"VirtualSystemIdentifier")].push_back(allocation);
            }
            std::size_t entries = 0;
            for (const auto& [vm, allocations] : machines)
                for (const auto& allocation : allocations) {
                    for (const auto& path : allocation->Find(u"HostResource")->Elements())
                        Chain(c, std::get<std::u16string>(path));
                    ++entries;
                }
            if (entries != kMachines * kSharedPerMachine) throw std::runtime_error("not every shared disk was listed");
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectAllSharedDisks_hostsim)->Name("BM_CollectAllSharedDisks/hostsim")->Unit(benchmark::kMillisecond);

}  // namespace
