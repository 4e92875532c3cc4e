// One report of what a backup needs to know about a machine first.
#include "Basekit/win/osver/os_version.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;

void CHvWmiVmMethods::HviGetVmInfo(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    auto cimv2 = context->GetWmiCimV2();
    Log("Collecting VM (ID: " + U8(vmId) + ") information.");
    Guarded(HVI_HERE, "Failed to collect VM (ID: " + U8(vmId) + ") information.", [&] {
        managment_object_ptr vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        managment_object_ptr settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        CHvWmiDiskMethods::CollectVmDisks(wmi, cimv2, settings, CHvWmiDiskMethods::CollectVmDiskDevices(wmi, settings),
                                          vmId, out);
        ParseVmObj(vm, settings, out);
        out.AddWString("VmStorePath", settings->GetString(u"ConfigurationDataRoot"));
        out.AddWString("VmSnapshotsFolder", settings->GetString(u"SnapshotDataRoot"));
        out.AddString("UserSnapshotType", std::to_string(settings->GetUInt16(u"UserSnapshotType")));
        out.AddWString("VmSwapFilesFolder", settings->GetString(u"SwapFileDataRoot"));
        out.AddString("VmProcessorLimit", std::to_string(GetVmProcessorLimit(wmi, cimv2, settings)));
        out.AddString("VmProcessorCount", std::to_string(GetVmProcessorCount(wmi, settings)));
        auto memory = GetVmMemoryMb(wmi, settings);
        WriteMemorySettings(*memory, out);
        CHvWmiMethods::TryGetVmGuestInfo(wmi, vm, settings, out);
        CHvWmiNetworkMethods::CollectVmSwitchPorts(wmi, settings, out);
        HviGetSecuritySettings(settings, out, context);
        // Hosts before Windows Server 1709 (0xA0401) have no storage
        // settings to report.
        if (win::GetOsVersionCode() < 0xA0401) {
            CHvWmiDiskMethods::SerializeEmptyStorageSettings(out);
            CHvWmiDiskMethods::SerializeEmptyPmStorageControllers(out);
        } else {
            CHvWmiDiskMethods::SerializeStorageSettings(
                out, wmi->GetAssociatorsByClass(settings, u"Msvm_StorageSettingData"));
            CHvWmiDiskMethods::SerializePmStorageControllers(
                out, wmi->GetAssociatorsByClass(settings, u"Msvm_ResourceAllocationSettingData"));
        }
    });
}

}  // namespace wmiproxy::methods
