// The proxy's typed readers of host objects, from any instance text: the text
// is read as a CIM-XML instance of a class of the virtualization schema (as
// the host's WMI hands instances over) and every reader of a disk, controller,
// snapshot or machine record reads it, and the cluster's property loader
// sets on it the entries that the texts of its array values name (the first
// text a key, the second its value). Each ends in a record or in the system's
// own error with a text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "fuzz/host_instances.h"
#include "fuzz/quiet_log.h"

namespace {

using namespace wmiproxy::methods;

hostsim::cim::Namespace g_schema(u"root\\virtualization\\v2", u"HOST");

template <class F>
void Reading(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        if (std::string_view(e.what()).empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropLogEntries();
    fuzz::AddSampleSchema(g_schema);
    if (!g_schema.FindClass(u"Msvm_StorageAllocationSettingData")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hostsim::cim::InstanceText instance;
    if (!fuzz::ReadInstance(data, size, instance)) return 0;
    const auto o = fuzz::HostObject(instance, g_schema);
    if (!o) return 0;
    Reading([&] { CHvWmiDiskMethods::ParseDiskInfo(o); });
    Reading([&] { CHvWmiDiskMethods::ParseIdeControllerInfo(o); });
    Reading([&] { CHvWmiDiskMethods::ParseScsiControllerInfo(o, 0); });
    Reading([&] { CHvWmiDiskMethods::ParsePMemControllerInfo(o); });
    Reading([&] { CHvWmiSnapshotMethods::ParseSnapshot(o); });
    Reading([&] { CHvWmiV1Methods::ParseSnapshot(o); });
    Reading([&] {
        wrap::CInvokeOutputArgsBuilder out;
        CHvWmiVmMethods::ParseVmObj(o, o, out);
    });
    CHvWmiClusterMethods::config_t entries;
    for (const auto& p : instance.properties)
        if (!p.texts.empty()) entries[p.texts[0]] = p.texts.size() > 1 ? p.texts[1] : std::u16string();
    Reading([&] { CHvWmiClusterMethods::LoadProperties({}, o, entries, {}); });
    return 0;
}
