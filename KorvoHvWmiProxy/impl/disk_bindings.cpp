/*
 * Ties the names of the disk commands to the functions that carry them out. One call hands all the
 * pairs to the command table under the DiskMethods family. Each row spells its command twice, as
 * text and as a member of CHvWmiDiskMethods: the compiler checks the member, but a slip in the
 * text would still build, so the two must be kept alike by hand.
 */
#include "KorvoHvWmiProxy/impl/disk_methods.h"

namespace wmiproxy::methods {

void BindDiskMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiDiskMethods;
    // Static storage keeps the rows alive after this function returns.
    static constexpr SCommandBinding kDisk[] = {
        {u"HviAddDvdDiskDrive", &M::HviAddDvdDiskDrive},
        {u"HviIsAnyScsiController", &M::HviIsAnyScsiController},
        {u"HviAttachFloppyDiskToVm", &M::HviAttachFloppyDiskToVm},
        {u"HviAttachISODiskToVm", &M::HviAttachISODiskToVm},
        {u"HviAttachVhd", &M::HviAttachVhd},
        {u"HviDetachFloppyDiskFromVm", &M::HviDetachFloppyDiskFromVm},
        {u"HviDetachISODiskFromVm", &M::HviDetachISODiskFromVm},
        {u"HviRemoveDisk", &M::HviRemoveDisk},
        {u"HviChangeDiskQualitySettings", &M::HviChangeDiskQualitySettings},
        {u"HviGetVirtualDiskChanges", &M::HviGetVirtualDiskChanges},
        {u"HviAddPassThroughDiskToVm", &M::HviAddPassThroughDiskToVm},
        {u"HviGetVmUpperVhds", &M::HviGetVmUpperVhds},
        {u"HviCollectVmDisks", &M::HviCollectVmDisks},
        {u"HviCollectVmPathThroughDisks", &M::HviCollectVmPathThroughDisks},
        {u"HviCollectAllSharedDisks", &M::HviCollectAllSharedDisks},
        {u"HviCreateDisk", &M::HviCreateDisk},
        {u"HviCreateVirtualHardDisk", &M::HviCreateVirtualHardDisk},
        {u"HviCreateVirtualFloppyDisk", &M::HviCreateVirtualFloppyDisk},
        {u"HviGetVhdInfo", &M::HviGetVhdInfo},
        {u"HviGetVhdChain", &M::HviGetVhdChain},
        {u"HviPopulateVmUpperVhdExtentsSafe", &M::HviPopulateVmUpperVhdExtentsSafe},
    };
    table.Bind(EProxyFamily::DiskMethods, kDisk);
}

}  // namespace wmiproxy::methods
