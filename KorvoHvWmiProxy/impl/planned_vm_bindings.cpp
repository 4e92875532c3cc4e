#include "KorvoHvWmiProxy/impl/planned_vm_methods.h"

namespace wmiproxy::methods {

void BindPlannedVmMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiPlannedVmMethods;
    static constexpr SCommandBinding kPlannedVm[] = {
        {u"HviCreatePlannedVm", &M::HviCreatePlannedVm},
        {u"HviValidatePlannedVm", &M::HviValidatePlannedVm},
        {u"HviRealizePlannedVm", &M::HviRealizePlannedVm},
        {u"HviDestroyPlannedVm", &M::HviDestroyPlannedVm},
        {u"HviIsPlannedVmBusy", &M::HviIsPlannedVmBusy},
        {u"HviIsPlannedVmExists", &M::HviIsPlannedVmExists},
        {u"HviGetPlannedVmState", &M::HviGetPlannedVmState},
        {u"HviGetPlannedVmObjectWmiPath", &M::HviGetPlannedVmObjectWmiPath},
        {u"HviClearPlannedVmSavedState", &M::HviClearPlannedVmSavedState},
        {u"HviChangePlannedVmMemoryLimit", &M::HviChangePlannedVmMemoryLimit},
        {u"HviChangePlannedVmProcessorLimit", &M::HviChangePlannedVmProcessorLimit},
        {u"HviGetPlannedVmProcessorCount", &M::HviGetPlannedVmProcessorCount},
        {u"HviGetPlannedMemoryMb", &M::HviGetPlannedMemoryMb},
        {u"HviSetPlannedVmName", &M::HviSetPlannedVmName},
        {u"HviSetVmFoldersForPlannedVm", &M::HviSetVmFoldersForPlannedVm},
        {u"HviSetUserSnapshotModeForPlannedVm", &M::HviSetUserSnapshotModeForPlannedVm},
        {u"HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown",
         &M::HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown},
        {u"HviDeleteClusterInvariant", &M::HviDeleteClusterInvariant},
        {u"HviEnumPlannedVmSnapshots", &M::HviEnumPlannedVmSnapshots},
    };
    table.Bind(EProxyFamily::PlannedVmMethods, kPlannedVm);
}

}  // namespace wmiproxy::methods
