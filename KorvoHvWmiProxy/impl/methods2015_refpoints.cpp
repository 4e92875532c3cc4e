// The reference points of a machine: listed, removed, or stripped of their
// change tracking data.
#include "KorvoHvWmiProxy/impl/methods2015.h"
#include "KorvoHvWmiProxy/impl/methods2015_scope.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

constexpr char16_t kReferencePointService[] = u"Msvm_VirtualSystemReferencePointService";

// The flag of a command that may go without it: false when absent.
bool OptionalFlag(const wrap::CInvokeInputArgs& in, const std::string& name) {
    return in.FindArgument(name).node && in.GetBool(name);
}

// DestroyReferencePoint or RemoveAssociatedData of the point at the path; the
// texts are the command's log line and failure text around the path.
void DeleteReferencePoint(const wrap::CInvokeInputArgs& in, const std::shared_ptr<CWmiProxyServerContext>& context,
                          const std::u16string& method, const std::string& what) {
    const std::u16string path = in.GetWString("ReferencePointPath");
    const bool cluster = in.GetBool("IsClusterVm");
    const wmi_invoker_ptr wmi = methods2015::Open(context, cluster).wmi;
    const std::string point = "VM reference point (path: '" + U8(path) + "')" + what + ".";
    Log("Deleting " + point);
    Guarded(HVI_HERE, "Failed to delete " + point, [&] {
        methods2015::CallService(
            wmi, CHvWmiMethods2015::GetReferencePointService(wmi), kReferencePointService, method,
            [&](impl::wmi::CManagmentObject& args) { args.SetString(u"AffectedReferencePoint", path); });
    });
}

}  // namespace

std::u16string CHvWmiMethods2015::ReferencePointsQuery(const std::u16string& vmId) {
    return u"SELECT * FROM Msvm_VirtualSystemReferencePoint WHERE virtualSystemIdentifier = " + Quoted(vmId);
}

std::vector<reference_point_ptr> CHvWmiMethods2015::EnumVmRefencePoints(std::u16string vmId,
                                                                        const wmi_invoker_ptr& wmi) {
    try {
        std::vector<reference_point_ptr> points;
        auto found = wmi->ExecQuery(ReferencePointsQuery(vmId));
        while (managment_object_ptr point = found->Next()) points.push_back(CHvVmRefencePoint::FromWmiObject(point));
        return points;
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiMethods2015::GetReferencePointService(const wmi_invoker_ptr& wmi) {
    try {
        return wmi->GetObject(kReferencePointService);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods2015::HviEnumVmReferencePoints(const input_t& in, output_t& out, context_ptr context) {
    const bool cluster = OptionalFlag(in, "IsClusterVm");
    const wmi_invoker_ptr wmi = methods2015::Open(context, cluster).wmi;
    const std::u16string vmId = in.GetWString("VmId");
    Log("Collecting VM (ID: " + U8(vmId) + ") reference points.");
    Guarded(HVI_HERE, "Failed to collect VM (ID: " + U8(vmId) + ") reference points.", [&] {
        const std::vector<reference_point_ptr> points = EnumVmRefencePoints(vmId, wmi);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const std::string n = std::to_string(i);
            const CHvVmRefencePoint& point = *points[i];
            out.AddWString("RpInstanceId-" + n, point.InstanceId());
            out.AddWString("RpVirtualSystemIdentifier-" + n, point.VirtualSystemIdentifier());
            out.AddString("RpType-" + n, std::to_string(point.ReferencePointType()));
            out.AddString("RpConsistencyLevel-" + n, std::to_string(point.ConsistencyLevel()));
            out.AddWString("RpWmiPath-" + n, point.WmiPath());
            out.AddWStringList("RpRctIdentifiers-" + n, point.RctIds());
            out.AddWStringList("RpDiskIdentifiers-" + n, point.DiskIds());
            out.AddWString("ElementName-" + n, point.ElementName());
        }
        out.AddString("RefPointsCount", std::to_string(points.size()));
    });
}

void CHvWmiMethods2015::HviDeleteRefencePoint(const input_t& in, output_t&, context_ptr context) {
    DeleteReferencePoint(in, context, u"DestroyReferencePoint", "");
}

void CHvWmiMethods2015::HviDeleteRefencePointAssociatedData(const input_t& in, output_t&, context_ptr context) {
    DeleteReferencePoint(in, context, u"RemoveAssociatedData", " associated data");
}

}  // namespace wmiproxy::methods
