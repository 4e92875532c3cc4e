/*
 * Connects the text names of the cluster commands to the static handlers of CHvWmiClusterMethods
 * and passes them in one call to the given command table, under the ClusterMethods family. No
 * handler runs here and no cluster connection is needed; each handler takes its input, output and
 * context when it is called.
 */
#include "KorvoHvWmiProxy/impl/cluster_methods.h"

namespace wmiproxy::methods {

void BindClusterMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiClusterMethods;
    // Each row pairs a command's text with a handler's address, and nothing ties the two together:
    // renaming a method needs only the right side changed, while editing the text changes the name
    // that gets registered. The handlers are static members, so no object is required. Static
    // storage keeps the rows in place after this function returns.
    static constexpr SCommandBinding kHandlers[] = {
        {u"HviCluGetClusterName", &M::HviCluGetClusterName},
        {u"HviCluGetClusterVersionSafe", &M::HviCluGetClusterVersionSafe},
        {u"HviCluGetNodes", &M::HviCluGetNodes},
        {u"HviCluIsConfigured", &M::HviCluIsConfigured},
        {u"HviCluIsConfiguredSafe", &M::HviCluIsConfiguredSafe},
        {u"HviCluGetClusterResourceNames", &M::HviCluGetClusterResourceNames},
        {u"HviCluGetClusterResourceGroupNames", &M::HviCluGetClusterResourceGroupNames},
        {u"HviCluEnumScaleOutServers", &M::HviCluEnumScaleOutServers},
        {u"HviCluGetScaleOutServer", &M::HviCluGetScaleOutServer},
        {u"HviCluEnumAllClusterVms", &M::HviCluEnumAllClusterVms},
        {u"HviCluMakeSureClusterVmConfigurationIsOnlime", &M::HviCluMakeSureClusterVmConfigurationIsOnlime},
        {u"HviCluEnumAllClusteredVMsEx", &M::HviCluEnumAllClusteredVMsEx},
        {u"HviCluIsClusterVmExists", &M::HviCluIsClusterVmExists},
        {u"HviCluFindClusterVmName", &M::HviCluFindClusterVmName},
        {u"HviCluGetClusterVmResourceNames", &M::HviCluGetClusterVmResourceNames},
        {u"HviCluGetClusterVmOwnerByName", &M::HviCluGetClusterVmOwnerByName},
        {u"HviCluGetClusterVmOwnerById", &M::HviCluGetClusterVmOwnerById},
        {u"HviCluMoveVmToNewNode", &M::HviCluMoveVmToNewNode},
        {u"HviCluRegisterClusterVm", &M::HviCluRegisterClusterVm},
        {u"HviCluUnregisterClusterVm", &M::HviCluUnregisterClusterVm},
        {u"HviCluSafeUnregisterClusterVm", &M::HviCluSafeUnregisterClusterVm},
        {u"HviCluGetCsvNames", &M::HviCluGetCsvNames},
        {u"HviCluGetCSVDiskScsiID", &M::HviCluGetCSVDiskScsiID},
        {u"HviCluEnumAllClusterVolumes", &M::HviCluEnumAllClusterVolumes},
        {u"HviCluIsVolumeInBackupState", &M::HviCluIsVolumeInBackupState},
        {u"HviCluMoveCVSToNewHost", &M::HviCluMoveCVSToNewHost},
        {u"HviCluTurnOffRedirectedAccess", &M::HviCluTurnOffRedirectedAccess},
        {u"HviCluTurnOnRedirectedAccess", &M::HviCluTurnOnRedirectedAccess},
        {u"HviGetConfigStoreRootPathSafe", &M::HviGetConfigStoreRootPathSafe},
        {u"HviCluDeleteSnapshot", &M::HviCluDeleteSnapshot},
    };
    // The family comes from this argument and not from a name's prefix, so
    // HviGetConfigStoreRootPathSafe belongs to it like the HviClu rows. No count is passed, so a
    // new command needs only its row.
    table.Bind(EProxyFamily::ClusterMethods, kHandlers);
}

}  // namespace wmiproxy::methods
