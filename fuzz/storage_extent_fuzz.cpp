// The reader of a machine's disk images (the storage extents of its device
// collection), from any instance text: the text is read as a CIM-XML instance
// of the current virtualization schema and of the legacy one (as the host's
// WMI hands over Msvm_StorageAllocationSettingData and the legacy image
// resources), and each namespace's reader reads it. A record gives back what
// the instance holds: its id, the images of "HostResource" in their order, and
// the parent's reference cut to the id of the drive it names; the legacy
// reader never marks an image shared. Anything else ends in the system's own
// error with a text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/win/wmi/wmi_object.h"
#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/wmi/objects.h"
#include "fuzz/quiet_log.h"

namespace {

namespace fs = std::filesystem;
using namespace wmiproxy::methods;
using object_t = impl::wmi::managment_object_ptr;

hostsim::cim::Namespace g_current(u"root\\virtualization\\v2", u"HOST");
hostsim::cim::Namespace g_legacy(u"root\\virtualization", u"HOST");

// The sample host's folder: beside the sources, or found from this program's place in the build tree.
fs::path FixtureDir() {
    fs::path dir = hostsim::SampleHostFixtureDir();
    if (fs::exists(dir)) return dir;
    return fs::canonical("/proc/self/exe").parent_path() / "../../../HostSim/fixtures/sample-host";
}

void AddClasses(const fs::path& file, hostsim::cim::Namespace& into) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<hostsim::cim::Declaration> declarations;
    std::string error;
    if (!hostsim::cim::ReadDeclarations(text, declarations, error)) std::abort();
    for (const auto& d : declarations)
        if (const auto* c = std::get_if<hostsim::cim::ClassDecl>(&d.item)) (void)into.AddClass(*c);
}

// The instance as the host's WMI hands it over; null when the namespace's schema refuses it.
object_t Instance(const hostsim::cim::InstanceText& text, const hostsim::cim::Namespace& schema) {
    hostsim::cim::MutableObjectPtr object;
    if (hostsim::cim::BuildInstance(
            text, [&](std::u16string_view name) { return schema.FindClass(name); }, object) != 0)
        return {};
    ATL::CComPtr<IWbemClassObject> com;
    com.Attach(pal::wmi::ClassObject::Create(object));
    return impl::wmi::CManagmentObject::Create(com, wmiproxy::hwp_section());
}

// The reader's record against what the instance holds (read the same way).
template <class Read>
void CheckExtent(const object_t& image, const char16_t* idProperty, bool legacy, Read&& read) {
    disk_extent_ptr extent;
    try {
        extent = read(image);
    } catch (const std::exception& e) {
        if (std::string_view(e.what()).empty()) std::abort();
        return;
    }
    if (!extent) std::abort();
    if (extent->InstanceId() != image->GetString(idProperty)) std::abort();
    if (extent->VhdPaths() != image->GetStringArray(u"HostResource")) std::abort();
    const std::u16string parent = image->GetString(u"Parent");
    if (extent->ParentId() != CHvWmiDiskMethods::GetDevParentPath(parent)) std::abort();
    if (extent->ParentId().size() > parent.size()) std::abort();
    if (legacy && extent->PersistentReservationsSupported()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropLogEntries();
    std::vector<fs::path> schemas;
    for (const auto& entry : fs::directory_iterator(FixtureDir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("1", 0) == 0 && entry.path().extension() == ".xml") schemas.push_back(entry.path());
    }
    std::sort(schemas.begin(), schemas.end());  // a class comes before its subclasses
    for (const auto& file : schemas) AddClasses(file, g_current);
    AddClasses(FixtureDir() / "42-virtualization-legacy.xml", g_legacy);
    AddClasses(FixtureDir() / "../variants/legacy-vms.xml", g_legacy);
    if (!g_current.FindClass(u"Msvm_StorageAllocationSettingData")) std::abort();
    if (!g_legacy.FindClass(u"Msvm_ResourceAllocationSettingData")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = pal::textcodec::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size),
                                                            pal::textcodec::BadInput::Replace)
                                    .text;
    hostsim::cim::InstanceText instance;
    std::string error;
    if (!hostsim::cim::ReadInstanceText(text, instance, error)) return 0;
    if (const object_t image = Instance(instance, g_current))
        CheckExtent(image, u"InstanceID", false,
                    [](const object_t& o) { return CHvWmiDiskMethods::ParseStorageExtentInfo({}, o); });
    if (const object_t image = Instance(instance, g_legacy))
        CheckExtent(image, u"InstanceId", true,
                    [](const object_t& o) { return CHvWmiV1Methods::ParseStorageExtentInfo({}, o); });
    return 0;
}
