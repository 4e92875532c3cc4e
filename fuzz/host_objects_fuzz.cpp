// The proxy's typed readers of host objects, from any instance text: the text
// is read as a CIM-XML instance of a class of the virtualization schema (as
// the host's WMI hands instances over) and every reader of a disk, controller,
// snapshot or machine record reads it, and the cluster's property loader
// sets on it the entries that the texts of its array values name (the first
// text a key, the second its value). Each ends in a record or in the system's
// own error with a text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_object.h"
#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/wmi/objects.h"
#include "fuzz/quiet_log.h"

namespace {

namespace fs = std::filesystem;
using namespace wmiproxy::methods;

hostsim::cim::Namespace g_schema(u"root\\virtualization\\v2", u"HOST");

// The sample host's folder: beside the sources, or found from this program's place in the build tree.
fs::path FixtureDir() {
    fs::path dir = hostsim::SampleHostFixtureDir();
    if (fs::exists(dir)) return dir;
    return fs::canonical("/proc/self/exe").parent_path() / "../../../HostSim/fixtures/sample-host";
}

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
    for (const auto& entry : fs::directory_iterator(FixtureDir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("1", 0) != 0 || entry.path().extension() != ".xml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<hostsim::cim::Declaration> declarations;
        std::string error;
        if (!hostsim::cim::ReadDeclarations(text, declarations, error)) std::abort();
        for (const auto& d : declarations)
            if (const auto* c = std::get_if<hostsim::cim::ClassDecl>(&d.item)) (void)g_schema.AddClass(*c);
    }
    if (!g_schema.FindClass(u"Msvm_StorageAllocationSettingData")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = pal::textcodec::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size),
                                                            pal::textcodec::BadInput::Replace)
                                    .text;
    hostsim::cim::InstanceText instance;
    std::string error;
    if (!hostsim::cim::ReadInstanceText(text, instance, error)) return 0;
    hostsim::cim::MutableObjectPtr object;
    if (hostsim::cim::BuildInstance(
            instance, [](std::u16string_view name) { return g_schema.FindClass(name); }, object) != 0)
        return 0;
    ATL::CComPtr<IWbemClassObject> com;
    com.Attach(pal::wmi::ClassObject::Create(object));
    const auto o = impl::wmi::CManagmentObject::Create(com, wmiproxy::hwp_section());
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
