/*
 * Reads the properties of a WMI reference point object into one shared record, and passes a
 * failure on through TARN_RETHROW.
 */
#include "KorvoHvWmiProxy/impl/reference_point.h"

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {

boost::shared_ptr<CHvVmRefencePoint> CHvVmRefencePoint::FromWmiObject(const impl::wmi::managment_object_ptr& object) {
    try {
        // All values are read into locals first, so a failed read leaves no half-filled record.
        std::u16string instanceId = object->GetString(u"InstanceId");
        std::u16string machine = object->GetString(u"VirtualSystemIdentifier");
        std::vector<std::u16string> rctIds = object->GetStringArray(u"ResilientChangeTrackingIdentifiers");
        std::vector<std::u16string> diskIds = object->GetStringArray(u"VirtualDiskIdentifiers");
        const std::int32_t type = object->GetInt32(u"ReferencePointType");
        const std::int32_t consistency = object->GetInt32(u"ConsistencyLevel");
        std::u16string elementName = object->GetString(u"ElementName");
        std::u16string path = object->GetString(u"__PATH");
        // Neighbouring arguments share their types, two texts, two lists and two numbers, so a
        // swapped pair would still compile; keep the constructor's order.
        return boost::shared_ptr<CHvVmRefencePoint>(
            new CHvVmRefencePoint(std::move(instanceId), std::move(machine), std::move(rctIds), std::move(diskIds),
                                  type, consistency, std::move(elementName), std::move(path)));
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
