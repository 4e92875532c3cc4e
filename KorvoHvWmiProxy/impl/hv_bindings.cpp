#include "KorvoHvWmiProxy/impl/hv_methods.h"

namespace wmiproxy::methods {

void BindHvWmiMethods(CWmiProxyCommandTable& table) {
    using M = CHvWmiMethods;
    static constexpr SCommandBinding kHandlers[] = {
        {u"HviTryGetVmGuestInfo", &M::HviTryGetVmGuestInfo},
        {u"HviGetGuestInfoForAllVms", &M::HviGetGuestInfoForAllVms},
        {u"HviAddKvpHostItem", &M::HviAddKvpHostItem},
        {u"HviModifyKvpHostItem", &M::HviModifyKvpHostItem},
        {u"HviDeleteKvpHostItem", &M::HviDeleteKvpHostItem},
        {u"HviGetVmHostKvps", &M::HviGetVmHostKvps},
        {u"HviGetAllVmHostKvps", &M::HviGetAllVmHostKvps},
        {u"HviGetForSnapshots", &M::HviGetForSnapshots},
        {u"HviGetHostOrNodeInfo", &M::HviGetHostOrNodeInfo},
        {u"HviGetHvDefaultPaths", &M::HviGetHvDefaultPaths},
        {u"HviGetMemoryReservationLimits", &M::HviGetMemoryReservationLimits},
        {u"HviGetSupportedVmVersions", &M::HviGetSupportedVmVersions},
    };
    table.Bind(EProxyFamily::HvWmiMethods, kHandlers);
}

}  // namespace wmiproxy::methods
