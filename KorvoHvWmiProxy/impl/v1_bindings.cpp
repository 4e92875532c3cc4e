#include "KorvoHvWmiProxy/impl/v1_methods.h"

namespace wmiproxy::methods {

void BindV1Methods(CWmiProxyCommandTable& table) {
    using M = CHvWmiV1Methods;
    static constexpr SCommandBinding kV1[] = {
        {u"HviV1CreateVm", &M::HviV1CreateVm},
        {u"HviV1DisableVmAutoStartAndTurnOffOnHostShutDown", &M::HviV1DisableVmAutoStartAndTurnOffOnHostShutDown},
        {u"HviV1GetVmSnapshotsFolder", &M::HviV1GetVmSnapshotsFolder},
        {u"HviV1GetVmStorePath", &M::HviV1GetVmStorePath},
        {u"HviV1UnregVm", &M::HviV1UnregVm},
        {u"HviV1IsVmBusy", &M::HviV1IsVmBusy},
        {u"HviV1CreateVmSnapshot", &M::HviV1CreateVmSnapshot},
        {u"HviV1EnumVmSnapshots", &M::HviV1EnumVmSnapshots},
        {u"HviV1DeleteSnapshot", &M::HviV1DeleteSnapshot},
        {u"HviV1EnumSnapshotDisks", &M::HviV1EnumSnapshotDisks},
        {u"HviV1EnumVmSnapshotDisksEx", &M::HviV1EnumVmSnapshotDisksEx},
        {u"HviV1RenameSnapshot", &M::HviV1RenameSnapshot},
        {u"HviV1AddDvdDiskDrive", &M::HviV1AddDvdDiskDrive},
        {u"HviV1AttachFloppyDiskToVm", &M::HviV1AttachFloppyDiskToVm},
        {u"HviV1AttachISODiskToVm", &M::HviV1AttachISODiskToVm},
        {u"HviV1DetachFloppyDiskFromVm", &M::HviV1DetachFloppyDiskFromVm},
        {u"HviV1DetachISODiskFromVm", &M::HviV1DetachISODiskFromVm},
        {u"HviV1AttachVhd", &M::HviV1AttachVhd},
        {u"HviV1RemoveDisk", &M::HviV1RemoveDisk},
        {u"HviV1GetVhdInfo", &M::HviV1GetVhdInfo},
        {u"HviV1GetVmUpperVhds", &M::HviV1GetVmUpperVhds},
        {u"HviV1PopulateVmUpperVhdExtentsSafe", &M::HviV1PopulateVmUpperVhdExtentsSafe},
    };
    table.Bind(EProxyFamily::V1Methods, kV1);
}

}  // namespace wmiproxy::methods
