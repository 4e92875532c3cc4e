// Clustered virtual machines: the "Virtual Machine" resource that carries a
// machine's id, the configuration resource beside it, the group (the
// machine's role) that holds them, the node that owns the group, and the
// move of a group to another node.
#include <atomic>
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// The commands take the cluster's WMI connection from the context, read their input and fill the
// output inside Guarded. Lookups run in two directions: FindVmMOR goes from a machine id to its
// resource, from which an association leads to the group and another to the owner node, while
// TryGetClusteredVmFromRGroup goes from a group to its VM resource and reads the id there. Names
// that pass through association queries are escaped on the way in and cut out of object references
// on the way back. The only state kept between calls is the replaceable pause function, held in an
// atomic.
constexpr std::uint32_t kVmGroup = 111;
// A group of this type passes TryGetResourceGroupTypeByRGroup, but TryGetClusteredVmFromRGroup
// turns it away, since it goes on with kVmGroup alone.
constexpr std::uint32_t kScaleOutServerGroup = 114;
constexpr char16_t kVmResourceType[] = u"Virtual Machine";
constexpr char16_t kVmConfigurationType[] = u"Virtual Machine Configuration";
constexpr char16_t kGroupClass[] = u"MSCluster_ResourceGroup";
// With the pause below, an id that is never found costs three lookups and three pauses of 1000 ms,
// about 3 seconds, before HviCluGetClusterVmOwnerById throws.
constexpr int kOwnerAttempts = 3;
constexpr DWORD kOwnerRetryPauseMs = 1000;
constexpr std::uint64_t kMoveTimeOutSeconds = 60;

// Null means that ClusterRetryPause uses the system's Sleep.
std::atomic<cluster_retry_sleep_t> g_retrySleep{nullptr};

// Both sides are upper-cased, so resource types match whatever their case: "virtual machine"
// equals "Virtual Machine".
bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// The VmID of every "Virtual Machine" resource of the query; a resource
// whose private properties cannot be read is logged and left out.
std::vector<std::u16string> CollectVmIds(const wmi_invoker_ptr& wmi, const std::u16string& query) {
    std::vector<std::u16string> ids;
    auto resources = wmi->ExecQuery(query);
    while (managment_object_ptr resource = resources->Next()) {
        // The try sits inside the loop so that one unreadable resource costs only its own id. The
        // query and Next() are outside it, and their failures end the whole enumeration.
        try {
            managment_object_ptr properties = resource->GetObject(u"PrivateProperties");
            // An empty VmID is added as it is; TryGetClusteredVmFromRGroup, by contrast, rejects
            // one.
            ids.push_back(properties->GetString(u"VmID"));
        } catch (const std::exception& e) {
            hwp_section().warning(e);
        }
    }
    return ids;
}

// "...WHERE PartComponent='<class>.Name=\"<name>\"'" over an association.
std::u16string PartComponentQuery(const std::u16string& select, const std::u16string& partClass,
                                  const std::u16string& name) {
    // The caller's select must end right after "PartComponent=". With class
    // MSCluster_ResourceGroup and name Web1 this appends 'MSCluster_ResourceGroup.Name="Web1"'.
    // The name needs the nested escape because it stands in a double-quoted key inside a
    // single-quoted literal.
    return select + u"'" + partClass + u".Name=\"" + CHvWmiClusterMethods::EscapeForNestedQuery(name) + u"\"'";
}

// The node that owns the group the query's association names.
std::u16string OwnerOf(const wmi_invoker_ptr& wmi, const std::u16string& query) {
    // Only the first row is used, and having no row is an error, not an empty owner.
    managment_object_ptr active = wmi->ExecQuery(query)->NextOrThrow();
    // A reference ending in .Name="HV1" gives HV1. A reference without "=" gives an empty string,
    // which is passed on as the owner.
    return CHvWmiClusterMethods::OwnerFromReference(active->GetString(u"GroupComponent"));
}

}  // namespace

// The setting holds for the whole process, and passing null brings back the system's Sleep.
void SetClusterRetrySleep(cluster_retry_sleep_t sleep) noexcept { g_retrySleep.store(sleep); }

void ClusterRetryPause(DWORD milliseconds) {
    // The pointer is loaded once into a local, so a store from another thread between the test and
    // the call cannot turn it into null. The function replaces the real sleep; it does not run in
    // addition to it.
    if (cluster_retry_sleep_t sleep = g_retrySleep.load()) return sleep(milliseconds);
    Sleep(milliseconds);
}

void CHvWmiClusterMethods::HviCluEnumAllClusterVms(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to enumerate all clustered VMs.", [&] {
        Log("Enumerating all clustered VMs.");
        out.AddWStringList("Guids", CollectVmIds(wmi,
                                                 u"SELECT Name,PrivateProperties FROM MSCluster_Resource Where Type = "
                                                 u"'Virtual Machine'"));
    });
}

void CHvWmiClusterMethods::HviCluMakeSureClusterVmConfigurationIsOnlime(const input_t&, output_t& out,
                                                                        context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to make sure cluster VM configuration is online.", [&] {
        Log("Making sure cluster VM configruation is online.");
        out.AddWStringList("Guids", CollectVmIds(wmi,
                                                 u"SELECT Name, PrivateProperties FROM MSCluster_Resource Where Type = "
                                                 u"'Virtual Machine'"));
    });
}

void CHvWmiClusterMethods::HviCluEnumAllClusteredVMsEx(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to enumerate all clustered VMs and names.", [&] {
        Log("Enumerating all clustered VMs and names.");
        // The two lists are parallel: the name at an index belongs to the id at the same index, so
        // every group must add to both or to neither.
        std::vector<std::u16string> ids, names;
        auto groups = wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceGroup");
        while (managment_object_ptr group = groups->Next()) {
            std::u16string id;
            // Groups of another type, groups without a VM resource and groups that fail to read
            // all give false here and are left out; the helper writes the log.
            if (!TryGetClusteredVmFromRGroup(wmi, group, id)) continue;
            ids.push_back(std::move(id));
            // If this read throws, the id has already been added, but the lambda ends before
            // either list is written, so uneven lists never reach the output.
            names.push_back(group->GetString(u"Name"));
        }
        out.AddWStringList("Guids", ids);
        out.AddWStringList("Names", names);
    });
}

void CHvWmiClusterMethods::HviCluIsClusterVmExists(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "VM (ID: " + U8(vmId) + ") existence.";
    Guarded(HVI_HERE, "Failed to check " + text, [&] {
        Log("Checking " + text);
        // Null from FindVmMOR means that no row matched. A failed query throws instead, so it is
        // not reported as "does not exist".
        out.AddBool("IsExists", FindVmMOR(wmi, vmId) != nullptr);
    });
}

void CHvWmiClusterMethods::HviCluFindClusterVmName(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    Guarded(HVI_HERE, "Failed to find cluster VM name.", [&] {
        Log("Finding cluster VM name.");
        managment_object_ptr group;
        if (managment_object_ptr resource = FindVmMOR(wmi, vmId))
            group = wmi->GetAssociatorsByClass(resource, kGroupClass)->Next();
        // IsNull is true both when no resource has the id and when the resource has no associated
        // group. Name is written only when IsNull is false, so readers must test the flag first.
        out.AddBool("IsNull", group == nullptr);
        if (group) out.AddWString("Name", group->GetString(u"Name"));
    });
}

void CHvWmiClusterMethods::HviCluGetClusterVmResourceNames(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    Guarded(HVI_HERE, "Failed to get cluster VM resource names.", [&] {
        Log("Finding cluster VM resource names.");
        managment_object_ptr resource = FindVmMOR(wmi, vmId);
        // A missing machine is reported as data, with HasData false and an Error text, and not as
        // an exception; only failing WMI calls go through Guarded's error path.
        if (!resource) {
            out.AddBool("HasData", false);
            out.AddString("Error", "VM cluster resource was not found by VM id '" + U8(vmId) + "'.");
            return;
        }
        std::u16string configuration;
        auto related = wmi->GetAssociatorsByClass(resource, u"MSCluster_Resource");
        while (managment_object_ptr other = related->Next()) {
            // The resources associated with the machine are compared by type without regard to
            // case, and the first configuration resource wins.
            if (SameText(other->GetString(u"Type"), kVmConfigurationType)) {
                configuration = other->GetString(u"Name");
                break;
            }
        }
        const std::u16string machine = resource->GetString(u"Name");
        // Both names are needed, so a caller gets either the complete pair or an error text, never
        // half of it.
        if (machine.empty() || configuration.empty()) {
            out.AddBool("HasData", false);
            out.AddString("Error", "Unable to retrieve cluster resource names by VM id '" + U8(vmId) + "'.");
            return;
        }
        out.AddBool("HasData", true);
        out.AddWString("VirtualMachine", machine);
        out.AddWString("VirtualMachineConfiguration", configuration);
    });
}

void CHvWmiClusterMethods::HviCluGetClusterVmOwnerByName(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmName = in.GetWString("VmName");
    Guarded(HVI_HERE, "Failed to get VM owner by name.", [&] {
        Log("Getting VM owner by name.");
        // The given name is used as the name of the resource group, not of the "Virtual Machine"
        // resource, so it must be spelled as the group is.
        const std::u16string query = PartComponentQuery(
            u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent=", kGroupClass, vmName);
        out.AddWString("Owner", OwnerOf(wmi, query));
    });
}

void CHvWmiClusterMethods::HviCluGetClusterVmOwnerById(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    Guarded(HVI_HERE, "Failed to get VM owner by ID.", [&] {
        Log("Getting VM owner by ID.");
        managment_object_ptr resource;
        // Only a null result is tried again. An exception from FindVmMOR leaves the loop at once,
        // and a hit on the first attempt costs no pause.
        for (int attempt = 0; attempt < kOwnerAttempts && !resource; ++attempt) {
            resource = FindVmMOR(wmi, vmId);
            if (resource) break;
            hwp_section().warning("Failed to get virtual machine '" + U8(vmId) +
                                  "' owner host: Failed to get cluster resource group. Retrying...");
            ClusterRetryPause(kOwnerRetryPauseMs);
        }
        if (!resource) TARN_THROW("Failed to find virtual machine owner host: Failed to get cluster resource group.");
        // The association query below is keyed by the group's name, so the id has to be followed
        // from resource to group first.
        managment_object_ptr group = wmi->GetAssociatorsByClass(resource, kGroupClass)->NextOrThrow();
        const std::u16string query = PartComponentQuery(
            u"select * from mscluster_NodeToActiveGroup WHERE PartComponent=", kGroupClass, group->GetString(u"Name"));
        out.AddWString("Owner", OwnerOf(wmi, query));
    });
}

void CHvWmiClusterMethods::HviCluMoveVmToNewNode(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmName = in.GetWString("VmName");
    const std::u16string node = in.GetWString("NewNode");
    const std::string text = "VM (Name: " + U8(vmName) + ") to node '" + U8(node) + "'.";
    Guarded(HVI_HERE, "Failed to move " + text, [&] {
        Log("Moving " + text);
        // The group is looked up before the move starts. Nothing is written to the output, so
        // success shows only as the absence of an error.
        MoveToNewNode(wmi, GetResourceGroupByName(wmi, vmName), node);
    });
    (void)out;
}

// Returns the first resource whose private VmID matches, or null when there is none, so callers
// must test the result before using it. Failures of the query itself are rethrown.
managment_object_ptr CHvWmiClusterMethods::FindVmMOR(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        return wmi
            ->ExecQuery(
                u"SELECT * FROM MSCluster_Resource WHERE Type = 'Virtual Machine' AND PrivateProperties.VmID = " +
                Quoted(vmId))
            ->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

// Walks from a group to its first resource of type "Virtual Machine" and returns null when the
// group has none. The type is compared here and not in a query, which keeps the match free of
// case.
managment_object_ptr CHvWmiClusterMethods::FindVmResourceMOR(const wmi_invoker_ptr& wmi,
                                                             const managment_object_ptr& group) {
    try {
        auto resources = wmi->GetAssociatorsByClass(group, u"MSCluster_Resource");
        while (managment_object_ptr resource = resources->Next())
            if (SameText(resource->GetString(u"Type"), kVmResourceType)) return resource;
        return nullptr;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiClusterMethods::TryGetResourceGroupTypeByRGroup(const wmi_invoker_ptr& wmi,
                                                           const managment_object_ptr& group, std::uint32_t& type) {
    // The output is set before the call and stays 111 on every false return, so callers must go by
    // the return value. A result of 114 gives true with type 114, while a result of 5 gives false
    // with type still 111.
    type = kVmGroup;
    Log("Try get resource group type by RGroup.");
    try {
        managment_object_ptr result = wmi->ExecMethod(group, u"GetGroupType", nullptr);
        const std::uint32_t value = result->GetUInt32(u"ReturnValue");
        if (value != kVmGroup && value != kScaleOutServerGroup) return false;
        type = value;
        return true;
    } catch (const std::exception& e) {
        hwp_section().warning(e);
        return false;
    }
}

// Every std::exception is logged and becomes false, so an enumeration over many groups goes on
// past a bad one. The caller's vmId is written only together with a true return.
bool CHvWmiClusterMethods::TryGetClusteredVmFromRGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& group,
                                                       std::u16string& vmId) {
    logging::trace_t trace(hwp_section(), "Try get clustered vm from mor group.");
    try {
        std::uint32_t type = 0;
        // The type is checked before the resources are walked, so groups of other kinds cost one
        // method call and no association query.
        if (!TryGetResourceGroupTypeByRGroup(wmi, group, type) || type != kVmGroup) return false;
        const std::u16string name = group->GetString(u"Name");
        try {
            managment_object_ptr resource = FindVmResourceMOR(wmi, group);
            if (!resource) {
                hwp_section().warning("VM [" + U8(name) + "] hasn't appropriate cluster resource.");
                return false;
            }
            std::u16string id = resource->GetObject(u"PrivateProperties")->GetString(u"VmID");
            // The id is read into a local and tested first, so an empty VmID never overwrites the
            // caller's string.
            if (!id.empty()) {
                vmId = std::move(id);
                // The trace is marked as successful on this path alone; every other exit leaves it
                // unmarked.
                trace.ok();
                return true;
            }
            hwp_section().warning("VM in group '" + U8(name) + "' has no VmID");
            return false;
        } catch (const std::exception& e) {
            hwp_section().warning(e);
            return false;
        }
    } catch (const std::exception& e) {
        hwp_section().warning(e);
        return false;
    }
}

managment_object_ptr CHvWmiClusterMethods::GetGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource) {
    // The name is read in a try of its own and kept outside both, because the second catch puts it
    // into its message.
    std::u16string name;
    try {
        name = resource->GetString(u"Name");
    } catch (...) {
        TARN_RETHROW();
    }
    try {
        Log("Getting resource group for VM (Name: '" + U8(name) + "').");
        const std::u16string query = PartComponentQuery(
            u"SELECT * FROM MSCluster_ResourceGroupToResource WHERE PartComponent = ", u"MSCluster_Resource", name);
        // The association row names the group only by reference, so a second query below fetches
        // the object itself. A GroupComponent of MSCluster_ResourceGroup.Name="Web1" is cut to
        // Web1 for it. Having no row in either query is an error, so callers get no null group.
        managment_object_ptr member = wmi->ExecQuery(query)->NextOrThrow();
        // The value keeps the escapes of the object path, which a double-quoted literal reads alike.
        const std::u16string group = KeyValueOfReference(member->GetString(u"GroupComponent"));
        Log("Group name: '" + U8(group) + "'");
        return wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceGroup WHERE Name = \"" + group + u"\"")->NextOrThrow();
    } catch (...) {
        TARN_RETHROW("Failed to get resource group for VM (Name: '" + U8(name) + "').");
    }
}

void CHvWmiClusterMethods::MoveToNewNode(const wmi_invoker_ptr& wmi, const managment_object_ptr& group,
                                         const std::u16string& node) {
    try {
        Log("Moving resource group to node '" + U8(node) + "' (timeout: " + std::to_string(kMoveTimeOutSeconds) +
            " sec).");
        // The in-parameters come from the class definition, while the method is run on the group
        // instance that the caller passes.
        managment_object_ptr in = wmi->GetObject(kGroupClass)->GetMethodInParameters(u"MoveToNewNode");
        in->SetString(u"NodeName", node);
        // The same constant goes into the log line above, so the logged timeout and the one sent
        // to the cluster stay equal when it is changed.
        in->SetUInt64(u"TimeOut", kMoveTimeOutSeconds);
        // The cluster's methods are not checked for a return value.
        wmi->ExecMethod(group, u"MoveToNewNode", in);
    } catch (...) {
        TARN_RETHROW("Failed to move resource group to node '" + U8(node) + "'.");
    }
}

}  // namespace wmiproxy::methods
