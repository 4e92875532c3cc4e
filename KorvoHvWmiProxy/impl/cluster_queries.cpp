// The cluster's name, functional level, nodes, resources and groups, and
// its scale-out file servers.
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

constexpr std::uint32_t kScaleOutServerGroup = 114;

// Compares without regard to case by converting both texts to upper case.
bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// A property that an object may lack: empty when its value cannot be got.
ATL::CComVariant OptionalValue(const managment_object_ptr& object, const std::u16string& name) {
    // A failed read and a property the class does not have end alike, as a variant of type
    // VT_EMPTY, which the two helpers below test for.
    try {
        return object->GetValue(name);
    } catch (const std::exception&) {
        return {};
    }
}

// The value is probed first and then read again as a string, so an absent property gives an empty
// text while a failure in the conversion itself still reaches the caller.
std::u16string OptionalString(const managment_object_ptr& object, const std::u16string& name) {
    if (OptionalValue(object, name).vt == VT_EMPTY) return {};
    return object->GetString(name);
}

// Gives 0 for an absent property, which a caller cannot tell from a stored 0.
std::uint32_t OptionalUInt32(const managment_object_ptr& object, const std::u16string& name) {
    if (OptionalValue(object, name).vt == VT_EMPTY) return 0;
    return object->GetUInt32(name);
}

// Fetches no more than the first node. A failing query throws from here, and the two callers
// differ in what they make of that.
bool AnyNode(const wmi_invoker_ptr& wmi) { return wmi->ExecQuery(u"SELECT * FROM MSCluster_Node")->Next() != nullptr; }

}  // namespace

// Takes the first cluster object. An empty result throws in NextOrThrow, and Guarded puts the
// command's own text in front: "Failed to get cluster name. [WMI] Empty result."
void CHvWmiClusterMethods::HviCluGetClusterName(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to get cluster name.", [&] {
        Log("Getting cluster name.");
        managment_object_ptr cluster = wmi->ExecQuery(u"SELECT * FROM MSCluster_Cluster")->NextOrThrow();
        out.AddWString("Name", cluster->GetString(u"Name"));
    });
}

// Reports a failed query as version 0 with two warnings instead of an error. The number goes out
// as decimal text, such as "10".
void CHvWmiClusterMethods::HviCluGetClusterVersionSafe(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    std::uint32_t version = 0;
    {
        // The block ends the trace before the output is written.
        logging::trace_t trace(hwp_section(), "Getting cluster version.");
        try {
            managment_object_ptr cluster = wmi->ExecQuery(u"SELECT * FROM MSCluster_Cluster")->NextOrThrow();
            // A cluster object without this property is an expected case: the version becomes 0,
            // no warning is logged and the trace still ends as ok.
            version = OptionalUInt32(cluster, u"ClusterFunctionalLevel");
            trace.ok();
        } catch (const std::exception& e) {
            hwp_section().warning("Failed to determine cluster version.");
            hwp_section().warning(e);
            version = 0;
        }
    }
    out.AddString("Version", std::to_string(version));
}

// Writes numbered pairs from 0 and the count last. Two nodes give NodeName-0, NodeState-0,
// NodeName-1, NodeState-1 and a NodeCount of 2; without nodes there is just a NodeCount of 0.
void CHvWmiClusterMethods::HviCluGetNodes(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to get cluster nodes.", [&] {
        Log("Getting cluster nodes.");
        auto nodes = wmi->ExecQuery(u"SELECT * FROM MSCluster_Node");
        std::size_t count = 0;
        while (managment_object_ptr node = nodes->Next()) {
            // The number is taken before the increment, so name and state share one index and
            // count ends as the number of nodes.
            const std::string n = std::to_string(count++);
            out.AddWString("NodeName-" + n, node->GetString(u"Name"));
            out.AddString("NodeState-" + n, std::to_string(node->GetInt(u"State")));
        }
        out.AddString("NodeCount", std::to_string(count));
    });
}

// No nodes means false, but a query that fails is an error here, unlike in the safe variant below.
void CHvWmiClusterMethods::HviCluIsConfigured(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to determine whether the cluster is configured.", [&] {
        Log("Determining whether the cluster is configured.");
        out.AddBool("IsConfigured", AnyNode(wmi));
    });
}

// Answers false when the query fails, so a caller cannot tell that from a cluster without nodes.
void CHvWmiClusterMethods::HviCluIsConfiguredSafe(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    bool configured = false;
    try {
        Log("Determining whether the cluster is configured (safe).");
        configured = AnyNode(wmi);
    } catch (const std::exception&) {
        configured = false;
    }
    out.AddBool("IsConfigured", configured);
}

// The names are collected first and written in one go, so a failure halfway through adds no
// partial list to the output.
void CHvWmiClusterMethods::HviCluGetClusterResourceNames(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to get cluster resource names.", [&] {
        Log("Getting cluster resource names.");
        std::vector<std::u16string> names;
        auto resources = wmi->ExecQuery(u"SELECT * FROM MSCluster_Resource");
        while (managment_object_ptr resource = resources->Next()) names.push_back(resource->GetString(u"Name"));
        out.AddWStringList("ClusterResourceNames", names);
    });
}

// Lists the groups in the order of the query, leaving out two by name. The comparison ignores
// case.
void CHvWmiClusterMethods::HviCluGetClusterResourceGroupNames(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to get cluster resource names.", [&] {
        Log("Getting cluster resource names.");
        std::vector<std::u16string> names;
        auto groups = wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceGroup");
        while (managment_object_ptr group = groups->Next()) {
            std::u16string name = group->GetString(u"Name");
            // The two groups every cluster has are not roles.
            if (SameText(name, u"Available Storage") || SameText(name, u"Cluster Group")) continue;
            names.push_back(std::move(name));
        }
        out.AddWStringList("ClusterResourceGroupNames", names);
    });
}

// Names and owners are parallel lists, matched by position. A group whose owner cannot be read
// adds an empty text, as skipping it would shift the owners behind it to the wrong names.
void CHvWmiClusterMethods::HviCluEnumScaleOutServers(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    Guarded(HVI_HERE, "Failed to enumerate scaleout servers.", [&] {
        Log("Enumerating scaleout servers.");
        std::vector<std::u16string> names, owners;
        // The selection is left to the query, whose condition reads "GroupType = 114".
        auto groups = wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceGroup WHERE GroupType = " +
                                     util::Utf8ToWide(std::to_string(kScaleOutServerGroup)));
        while (managment_object_ptr group = groups->Next()) {
            names.push_back(group->GetString(u"Name"));
            owners.push_back(OptionalString(group, u"OwnerNode"));
        }
        out.AddWStringList("Names", names);
        out.AddWStringList("Owners", owners);
    });
}

// An unknown name is an error, because the lookup throws instead of returning null. The group can
// therefore be used without a check.
void CHvWmiClusterMethods::HviCluGetScaleOutServer(const input_t& in, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string name = in.GetWString("ScaleName");
    Guarded(HVI_HERE, "Failed to get scaleout server.", [&] {
        Log("Getting scalout server.");
        managment_object_ptr group = GetResourceGroupByName(wmi, name);
        // This is the name as the cluster stores it, which may differ in case from the one asked
        // for.
        out.AddWString("NodeName", group->GetString(u"Name"));
        // The owner may be missing without failing the command; it is then an empty text.
        out.AddWString("NodeOwner", OptionalString(group, u"OwnerNode"));
    });
}

// Reads the groups and compares names here, not in a query condition, so the name needs no
// escaping and its case does not matter. The first match is returned, never null: without a match
// it throws.
managment_object_ptr CHvWmiClusterMethods::GetResourceGroupByName(const wmi_invoker_ptr& wmi,
                                                                  const std::u16string& name) {
    try {
        Log("Getting resource group by name '" + U8(name) + "'");
        auto groups = wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceGroup");
        while (managment_object_ptr group = groups->Next())
            if (SameText(group->GetString(u"Name"), name)) return group;
        TARN_THROW("Resource group cannot be found.");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
