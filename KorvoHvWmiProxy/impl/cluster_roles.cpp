// A machine's high-availability role taken out of the cluster: its group
// offline, the group's resources deleted after what they depend on (never a
// cluster disk), then the group itself.
#include <map>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// Both commands read VmId and end in UnregisterClusterVm; one runs it inside Guarded, the other
// turns a failure into warnings. UnregisterClusterVm finds the VM resource by id, steps from it to
// its group, and hands that group to the offline call, DeleteResources and DeleteGroup, in that
// order. DeleteResources passes one list of handled names through the recursive DeleteResource
// calls, so a resource reached along several dependency paths is not looked up again.
constexpr std::uint64_t kOnlineTimeOutSeconds = 60;

// The comparison is exact and case-sensitive, so a name counts as handled only in the spelling
// that was stored.
bool Handled(const std::vector<std::u16string>& handled, const std::u16string& name) {
    for (const auto& h : handled)
        if (h == name) return true;
    return false;
}

// "BringOnline" or "TakeOffline" with its in-parameters from the resource class, whatever the object.
void RunOnlineMethod(const wmi_invoker_ptr& wmi, const managment_object_ptr& object, const std::u16string& method) {
    managment_object_ptr in = wmi->GetObject(u"MSCluster_Resource")->GetMethodInParameters(method);
    in->SetUInt64(u"Timeout", kOnlineTimeOutSeconds);
    // The result is dropped here, so callers learn of a failure only through an exception.
    wmi->ExecMethod(object, method, in);
}

}  // namespace

void CHvWmiClusterMethods::HviCluUnregisterClusterVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "unregister high availability VM (ID: " + U8(vmId) + ") role.";
    Guarded(HVI_HERE, "Failed to " + text, [&] {
        Log("Unregistering high availability VM (ID: " + U8(vmId) + ") role.");
        UnregisterClusterVm(wmi, vmId);
    });
}

void CHvWmiClusterMethods::HviCluSafeUnregisterClusterVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    const std::string text = "high availability VM (ID: " + U8(vmId) + ") role (safe).";
    Log("Unregistering " + text);
    // The connection and the input are read before this try, so a failure there still reaches the
    // caller. From here on a std::exception ends as two warnings and the command returns normally.
    try {
        UnregisterClusterVm(wmi, vmId);
    } catch (const std::exception& e) {
        hwp_section().warning("Failed to unregister " + text);
        hwp_section().warning(e);
    }
}

void CHvWmiClusterMethods::BringOnlineOffline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object,
                                              bool online) {
    try {
        if (online)
            BringOnline(wmi, object);
        else
            TakeOffline(wmi, object);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiClusterMethods::BringOnline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object) {
    try {
        Log("Bringing VM resource online.");
        RunOnlineMethod(wmi, object, u"BringOnline");
    } catch (...) {
        TARN_RETHROW("Failed to bring VM resource online.");
    }
}

void CHvWmiClusterMethods::TakeOffline(const wmi_invoker_ptr& wmi, const managment_object_ptr& object) {
    try {
        // The text speaks of a VM resource even when the object is a whole group, as it is when
        // UnregisterClusterVm comes here.
        Log("Taking VM resource offline.");
        RunOnlineMethod(wmi, object, u"TakeOffline");
    } catch (...) {
        TARN_RETHROW("Failed to Take VM resource offline.");
    }
}

void CHvWmiClusterMethods::DeleteImpl(const wmi_invoker_ptr& wmi, const managment_object_ptr& object,
                                      const std::u16string& method) {
    try {
        // No in-parameters are passed, so this helper suits only methods that can run without
        // them.
        wmi->ExecMethod(object, method, nullptr);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiClusterMethods::DeleteGroup(const wmi_invoker_ptr& wmi, const managment_object_ptr& group) {
    try {
        DeleteImpl(wmi, group, u"DeleteGroup");
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiClusterMethods::DeleteResource(const wmi_invoker_ptr& wmi, const std::u16string& name,
                                          const managment_object_ptr& resource, std::vector<std::u16string>& handled) {
    try {
        Log("Deleting cluster resource '" + U8(name) + "'.");
        // The disk test comes before the dependency query, so a cluster disk is neither deleted
        // nor followed to what it depends on.
        if (wmi->GetAssociatorsByClass(resource, u"MsCluster_Disk")->Next()) {
            Log("Resource '" + U8(name) + "' is cluster disk resource. Skipping.");
            return;
        }
        // The name is read from the object again because the argument may be a key cut from a
        // reference, which still has its path escapes; escaping that twice more would match
        // nothing.
        const std::u16string query =
            u"SELECT * FROM MSCluster_ResourceToDependentResource WHERE Dependent = "
            u"'MSCluster_Resource.Name=\"" +
            EscapeForNestedQuery(resource->GetString(u"Name")) + u"\"'";
        auto dependencies = wmi->ExecQuery(query);
        while (managment_object_ptr dependency = dependencies->Next()) {
            const std::u16string on = KeyValueOfReference(dependency->GetString(u"Antecedent"));
            // A resource that two others depend on is deleted once: the second
            // would look up what is gone already.
            if (Handled(handled, on)) continue;
            // The name is stored before the recursion, so nested calls that meet the same
            // antecedent skip it.
            handled.push_back(on);
            managment_object_ptr antecedent =
                wmi->ExecQuery(u"SELECT * FROM MSCluster_Resource WHERE Name=\"" + on + u"\"")->NextOrThrow();
            DeleteResource(wmi, on, antecedent, handled);
        }
        // Reached only after the loop has dealt with every antecedent; an exception from a nested
        // call leaves this resource undeleted.
        DeleteImpl(wmi, resource, u"DeleteResource");
        Log("Resource '" + U8(name) + "' was deleted.");
    } catch (...) {
        TARN_RETHROW("Failed to delete cluster resource '" + U8(name) + "'.");
    }
}

void CHvWmiClusterMethods::DeleteResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& group) {
    try {
        Log("Deleting VM group resources.");
        // The members are collected first, so the enumeration is finished before the first delete
        // changes the group. The map also keeps one entry per name and fixes the order of the
        // walk.
        std::map<std::u16string, managment_object_ptr> resources;
        auto members = wmi->GetAssociatorsByClass(group, u"MSCluster_Resource");
        while (managment_object_ptr resource = members->Next()) {
            const std::u16string name = resource->GetString(u"Name");
            Log("  Resource name: '" + U8(name) + "'");
            resources[name] = resource;
        }
        std::vector<std::u16string> handled;
        for (const auto& [name, resource] : resources) {
            // The list holds names as references spell them, with escapes, while this name is
            // plain, hence both spellings are tested. If "A" depends on "B", the visit to "A"
            // stores "B", deletes "B" and then "A", and the loop skips "B" here.
            if (Handled(handled, name) || Handled(handled, EscapeForQuery(name))) continue;
            DeleteResource(wmi, name, resource, handled);
        }
    } catch (...) {
        TARN_RETHROW("Failed to delete VM group resources.");
    }
}

void CHvWmiClusterMethods::UnregisterClusterVm(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        managment_object_ptr resource = FindVmMOR(wmi, vmId);
        // An id without a cluster resource counts as done, not as an error, so unregistering the
        // same machine again does no harm.
        if (!resource) {
            Log("VM is not registered in cluster.");
            return;
        }
        managment_object_ptr group = GetGroup(wmi, resource);
        // The group goes offline before anything is deleted; if this throws, its resources and the
        // group itself are left in place.
        BringOnlineOffline(wmi, group, false);
        DeleteResources(wmi, group);
        DeleteGroup(wmi, group);
        Log("VM was unregistered from cluster successfully.");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
