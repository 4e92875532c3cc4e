#pragma once
// The proxy's commands on reference points, on collections of virtual
// machines and on the recovery checkpoints of a collection. A command works on
// the host ("root\virtualization\v2", the word "host" in its texts) or on the
// failover cluster ("root\hypervcluster\v2", the word "cluster"), as its flag
// "IsClusterVm" or "IsClusterCollection" says.
//
// Every handler reads its inputs (a missing one fails with the reader's text
// alone), opens its namespace, logs its first line on "hwp" and does its WMI
// work inside a guard that puts the command's failure text in front ("Failed
// to create host collection. [WMI] Empty result.").
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/impl/reference_point.h"

namespace wmiproxy::methods {

class CHvWmiMethods2015 {
public:
    using context_ptr = std::shared_ptr<CWmiProxyServerContext>;
    using input_t = wrap::CInvokeInputArgs;
    using output_t = wrap::CInvokeOutputArgsBuilder;

    // Reference points of a machine: "VmId" (and "IsClusterVm", false when
    // absent) gives, per point i, "RpInstanceId-i", "RpVirtualSystemIdentifier-i",
    // "RpType-i", "RpConsistencyLevel-i", "RpWmiPath-i" (the full path),
    // the lists "RpRctIdentifiers-i" and "RpDiskIdentifiers-i", and
    // "ElementName-i"; then "RefPointsCount".
    static void HviEnumVmReferencePoints(const input_t& in, output_t& out, context_ptr context);
    // "ReferencePointPath" and "IsClusterVm" (required): the point, or only its
    // change tracking data, is removed.
    static void HviDeleteRefencePoint(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteRefencePointAssociatedData(const input_t& in, output_t& out, context_ptr context);

    // Collections; each takes "IsClusterCollection" first. A collection goes
    // out by its id, its name (tilde-escaped) and its relative path
    // ("WmiCollectionPath"), which the other commands take back.
    static void HviCreateCollection(const input_t& in, output_t& out, context_ptr context);
    static void HviFindVmCollection(const input_t& in, output_t& out, context_ptr context);
    static void HviDestroyCollection(const input_t& in, output_t& out, context_ptr context);
    static void HviAddMemberToCollectionByVmId(const input_t& in, output_t& out, context_ptr context);
    static void HviAddMemberToCollectionByWmiPath(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveMemberFromCollection(const input_t& in, output_t& out, context_ptr context);
    static void HviRemoveMemberFromCollectionById(const input_t& in, output_t& out, context_ptr context);
    // The membership trees (collection id -> member ids, ids in key order)
    // and the lists of collections, read afresh from WMI.
    static void HviGetCollectedCollectionsCache(const input_t& in, output_t& out, context_ptr context);
    static void HviGetCollectedVirtualSystemsCache(const input_t& in, output_t& out, context_ptr context);
    static void HviGetManagementCollectionCache(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVirtualSystemCollectionCache(const input_t& in, output_t& out, context_ptr context);

    // A recovery checkpoint of every machine of a collection: per checkpoint
    // i "SnapshotWmiPath-i", "SnapshotConfigurationId-i",
    // "SnapshotElementName-i", "SnapshotParentPath-i", "SnapshotDateTime-i" and
    // "VmId-i", then "SnapshotCollectionPath" and "SnapshotCollectionId".
    static void HviCreateCollectionRecoverySnapshot(const input_t& in, output_t& out, context_ptr context);
    // The checkpoints of a snapshot collection turned into reference points,
    // written as SerializeReferencePointWmiObject writes them with the suffix
    // "-i": per machine of "VmIdsMustBeNull" (in its order) when that list is
    // given, else per point of the conversion's job with "PointsCount" after
    // them. "DelayAfterRPConversion" seconds pass before the answer.
    static void HviConvertCollectionRecoverySnapshotToReferencePoints(const input_t& in, output_t& out,
                                                                      context_ptr context);
    // "Guid": the "SnapshotId" of the checkpoint's virtual hard disk whose
    // first host resource is "DiskPath" (any case).
    static void HviGetSnapshotDiskIdForVhds(const input_t& in, output_t& out, context_ptr context);

    // The queries of a machine's reference points and of a collection by its
    // id, each id one WQL string literal whatever it holds.
    static std::u16string ReferencePointsQuery(const std::u16string& vmId);
    static std::u16string CollectionQuery(const std::u16string& collectionId);
    // The reference points of the machine in the connection's namespace, in
    // the order WMI gives them.
    static std::vector<reference_point_ptr> EnumVmRefencePoints(std::u16string vmId,
                                                                const impl::wmi::wmi_invoker_ptr& wmi);
    // The class objects of the services, for their methods' in-parameters.
    static impl::wmi::managment_object_ptr GetReferencePointService(const impl::wmi::wmi_invoker_ptr& wmi);
    static impl::wmi::managment_object_ptr GetCollectionManagementService(const impl::wmi::wmi_invoker_ptr& wmi);
    // AddMember and RemoveMember of the collection management service.
    static void HviAddMemberToCollection(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& collection,
                                         const std::u16string& member);
    static void RemoveMember(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& collection,
                             const std::u16string& member);
    // The one path of `after` that `before` does not hold (exact comparison);
    // fails unless `after` has exactly one path more and exactly one new one.
    static std::u16string GetNewRefencePointPath(std::vector<std::u16string> before, std::vector<std::u16string> after);
};

// Binds the commands of the class to its rows of the table (full mode only).
void BindMethods2015(CWmiProxyCommandTable& table);

// Test seam: the sleep after a conversion ("DelayAfterRPConversion"; Sleep
// by default); null restores it.
using conversion_sleep_t = void (*)(DWORD milliseconds);
void SetConversionDelaySleep(conversion_sleep_t sleep) noexcept;

}  // namespace wmiproxy::methods
