#include "KorvoHvWmiProxy/impl/methods2015.h"

namespace wmiproxy::methods {

void BindMethods2015(CWmiProxyCommandTable& table) {
    using M = CHvWmiMethods2015;
    static constexpr SCommandBinding kHandlers[] = {
        {u"HviEnumVmReferencePoints", &M::HviEnumVmReferencePoints},
        {u"HviDeleteRefencePoint", &M::HviDeleteRefencePoint},
        {u"HviDeleteRefencePointAssociatedData", &M::HviDeleteRefencePointAssociatedData},
        {u"HviCreateCollection", &M::HviCreateCollection},
        {u"HviFindVmCollection", &M::HviFindVmCollection},
        {u"HviDestroyCollection", &M::HviDestroyCollection},
        {u"HviAddMemberToCollectionByWmiPath", &M::HviAddMemberToCollectionByWmiPath},
        {u"HviAddMemberToCollectionByVmId", &M::HviAddMemberToCollectionByVmId},
        {u"HviRemoveMemberFromCollection", &M::HviRemoveMemberFromCollection},
        {u"HviRemoveMemberFromCollectionById", &M::HviRemoveMemberFromCollectionById},
        {u"HviGetCollectedCollectionsCache", &M::HviGetCollectedCollectionsCache},
        {u"HviGetCollectedVirtualSystemsCache", &M::HviGetCollectedVirtualSystemsCache},
        {u"HviGetManagementCollectionCache", &M::HviGetManagementCollectionCache},
        {u"HviGetVirtualSystemCollectionCache", &M::HviGetVirtualSystemCollectionCache},
        {u"HviCreateCollectionRecoverySnapshot", &M::HviCreateCollectionRecoverySnapshot},
        {u"HviConvertCollectionRecoverySnapshotToReferencePoints",
         &M::HviConvertCollectionRecoverySnapshotToReferencePoints},
        {u"HviGetSnapshotDiskIdForVhds", &M::HviGetSnapshotDiskIdForVhds},
    };
    table.Bind(EProxyFamily::Methods2015, kHandlers);
}

}  // namespace wmiproxy::methods
