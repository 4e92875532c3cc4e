/*
 * Ties the names of the checkpoint commands to the CHvWmiSnapshotMethods members that run them and
 * hands the list to the command table.
 */
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"

namespace wmiproxy::methods {

void BindSnapshotMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiSnapshotMethods;
    // Static, so the entries stay valid after this function returns. A new checkpoint command
    // needs its own row here to be found by name.
    static constexpr SCommandBinding kHandlers[] = {
        {u"HviConvertSnapshotToReferencePoint", &M::HviConvertSnapshotToReferencePoint},
        {u"HviCreateVmRecoverySnapshot", &M::HviCreateVmRecoverySnapshot},
        {u"HviCreateVmSnapshot", &M::HviCreateVmSnapshot},
        {u"HviDeleteSnapshot", &M::HviDeleteSnapshot},
        {u"HviEnumVmSnapshots", &M::HviEnumVmSnapshots},
        {u"HviEnumVmSnapshotDisks", &M::HviEnumVmSnapshotDisks},
        {u"HviEnumVmSnapshotDisksEx", &M::HviEnumVmSnapshotDisksEx},
        {u"HviGetAllSnapshots", &M::HviGetAllSnapshots},
        {u"HviRenameSnapshot", &M::HviRenameSnapshot},
        {u"HviRevertSnapshot", &M::HviRevertSnapshot},
        {u"HviGetSnapshotConfigPath", &M::HviGetSnapshotConfigPath},
    };
    table.Bind(EProxyFamily::SnapshotMethods, kHandlers);
}

}  // namespace wmiproxy::methods
