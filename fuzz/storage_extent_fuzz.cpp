// The reader of a machine's disk images (the storage extents of its device
// collection), from any instance text: the text is read as a CIM-XML instance
// of the current virtualization schema and of the legacy one (as the host's
// WMI hands over Msvm_StorageAllocationSettingData and the legacy image
// resources), and each namespace's reader reads it. A record gives back what
// the instance holds: its id, the images of "HostResource" in their order, and
// the parent's reference cut to the id of the drive it names; the legacy
// reader never marks an image shared. Anything else ends in the system's own
// error with a text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"
#include "fuzz/host_instances.h"
#include "fuzz/quiet_log.h"

namespace {

using namespace wmiproxy::methods;
using object_t = impl::wmi::managment_object_ptr;

hostsim::cim::Namespace g_current(u"root\\virtualization\\v2", u"HOST");
hostsim::cim::Namespace g_legacy(u"root\\virtualization", u"HOST");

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
    fuzz::AddSampleSchema(g_current);
    fuzz::AddClasses(fuzz::SampleHostFolder() / "42-virtualization-legacy.xml", g_legacy);
    fuzz::AddClasses(fuzz::SampleHostFolder() / "../variants/legacy-vms.xml", g_legacy);
    if (!g_current.FindClass(u"Msvm_StorageAllocationSettingData")) std::abort();
    if (!g_legacy.FindClass(u"Msvm_ResourceAllocationSettingData")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hostsim::cim::InstanceText instance;
    if (!fuzz::ReadInstance(data, size, instance)) return 0;
    if (const object_t image = fuzz::HostObject(instance, g_current))
        CheckExtent(image, u"InstanceID", false,
                    [](const object_t& o) { return CHvWmiDiskMethods::ParseStorageExtentInfo({}, o); });
    if (const object_t image = fuzz::HostObject(instance, g_legacy))
        CheckExtent(image, u"InstanceId", true,
                    [](const object_t& o) { return CHvWmiV1Methods::ParseStorageExtentInfo({}, o); });
    return 0;
}
