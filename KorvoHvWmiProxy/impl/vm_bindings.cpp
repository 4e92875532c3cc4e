/*
 * Connects command names to the functions that carry them out, in two constant tables that are
 * handed to the command table under separate families. The larger one covers the machine commands,
 * the smaller one file integrity. An entry holds a name and a function, and may hold a second
 * function as another way to run the same command. Adding a command means adding an entry to the
 * table of its family.
 */
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

// Names are the keys commands are bound under, so a changed spelling here changes the name of the
// command. Three entries carry a second function: HviListVms and HviWmiConfigBuildConfig pair with
// a Fast variant, while the debug command gives the same function twice.
// HviWmiConfigBuildConfigFast is also bound under its own name, where it is the first function.
// Entries without a second function leave that field at its default.
void BindVmMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiVmMethods;
    // The snapshot commands build with the builders of the context's sources,
    // the cached list of machines reads the list there.
    static constexpr SCommandBinding kVm[] = {
        {kHviDebugProduceException, &M::HviDebugProduceException, &M::HviDebugProduceException},
        {u"HviEnumVms", &M::HviEnumVms},
        {u"HviFindVm", &M::HviFindVm},
        {u"HviFindVmByName", &M::HviFindVmByName},
        {u"HviFindVmByBiosUuid", &M::HviFindVmByBiosUuid},
        {u"HviGetVmConfigPath", &M::HviGetVmConfigPath},
        {u"HviGetVmHealthState", &M::HviGetVmHealthState},
        {u"HviGetVmStorePath", &M::HviGetVmStorePath},
        {u"HviGetVmSnapshotsFolder", &M::HviGetVmSnapshotsFolder},
        {u"HviIsVmBusy", &M::HviIsVmBusy},
        {u"HviGetMainOpeartionalStatus", &M::HviGetMainOpeartionalStatus},
        {u"HviGetAdditionOperationalStatus", &M::HviGetAdditionOperationalStatus},
        {u"HviIsVmExists", &M::HviIsVmExists},
        {u"HviIsVmPoweredOn", &M::HviIsVmPoweredOn},
        {u"HviListVms", &M::HviListVms, &M::HviListVmsFast},
        {u"HviRequestHeartbeat", &M::HviRequestHeartbeat},
        {u"HviRequestVmVssComponentStatus", &M::HviRequestVmVssComponentStatus},
        {u"HviWaitVmAsyncOperationIteration", &M::HviWaitVmAsyncOperationIteration},
        {u"HviChangeVmMemoryLimit", &M::HviChangeVmMemoryLimit},
        {u"HviChangeVmProcessorLimit", &M::HviChangeVmProcessorLimit},
        {u"HviChangeVmProcessorLimitUsingFreq", &M::HviChangeVmProcessorLimitUsingFreq},
        {u"HviGetVmMemoryMb", &M::HviGetVmMemoryMb},
        {u"HviGetVmProcessorLimit", &M::HviGetVmProcessorLimit},
        {u"HviGetVmProcessorCount", &M::HviGetVmProcessorCount},
        {u"HviConfigureSecureBoot", &M::HviConfigureSecureBoot},
        {u"HviGetSecuritySettings", &M::HviGetSecuritySettings},
        {u"HviGetFirmwareBootSettings", &M::HviGetFirmwareBootSettings},
        {u"HviFixFirmwareBootSettings", &M::HviFixFirmwareBootSettings},
        {u"HviSetBootOrder", &M::HviSetBootOrder},
        {u"HviGetSnapshotMode", &M::HviGetSnapshotMode},
        {u"HviSetSnapshotMode", &M::HviSetSnapshotMode},
        {u"HviCreateVm", &M::HviCreateVm},
        {u"HviDestroyVm", &M::HviDestroyVm},
        {u"HviUnregVm", &M::HviUnregVm},
        {u"HviUpgradeVmConfigVersion", &M::HviUpgradeVmConfigVersion},
        {u"HviPowerVmOn", &M::HviPowerVmOn},
        {u"HviInitiateVmShutdown", &M::HviInitiateVmShutdown},
        {u"HviDisableVmAutoStartAndTurnOffOnHostShutDown", &M::HviDisableVmAutoStartAndTurnOffOnHostShutDown},
        {u"HviDeleteClusterInvariantForVm", &M::HviDeleteClusterInvariantForVm},
        {u"HviGetVmInfo", &M::HviGetVmInfo},
        {u"HviWmiConfigBuildConfig", &M::HviWmiConfigBuildConfig, &M::HviWmiConfigBuildConfigFast},
        {u"HviWmiConfigBuildConfigFast", &M::HviWmiConfigBuildConfigFast},
    };
    // Static storage keeps the entries valid after this function returns, whether or not the table
    // copies them.
    table.Bind(EProxyFamily::VmMethods, kVm);
    // These functions come from another class and go under a family of their own, so they cannot
    // simply be appended to the table above.
    static constexpr SCommandBinding kFileIntegrity[] = {
        {u"SetFileIntegrityBit", &CMfsStorageWmiMethods::SetFileIntegrityBit},
        {u"TryGetFileIntegrityBit", &CMfsStorageWmiMethods::TryGetFileIntegrityBit},
    };
    table.Bind(EProxyFamily::MfsStorageWmiMethods, kFileIntegrity);
}

}  // namespace wmiproxy::methods
