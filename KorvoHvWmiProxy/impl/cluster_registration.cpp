// Making a virtual machine highly available: a registration configuration of
// dotted keys built from the command's arguments, then worked through
// section by section: the group with its default owner, moved to that node;
// the machine's and its configuration's resources with their properties and
// shared-volume dependencies; the dependency between them; the role online.
#include <string>
#include <vector>

#include "Basekit/runtime/wcase.h"
#include "Basekit/win/process/cluster_control.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// The group type as text for the configuration, which holds strings, and below as a number for the
// parameter of CreateGroup. The two must stay equal.
constexpr char16_t kVmGroupType[] = u"111";
constexpr std::uint32_t kVmGroupTypeNumber = 111;
// With the pause below, a group that never gets ready holds up the registration for five seconds,
// besides the time of the queries.
constexpr int kGroupStateAttempts = 5;
constexpr DWORD kGroupStatePauseMs = 1000;
// States 0 to 3 count as ready. The state is read unsigned, so -1 becomes 4294967295 and is
// unready too.
constexpr std::uint32_t kFirstUnreadyState = 4;
// Serves both as the type written for the second resource and as the test in CreateResources for
// which resource to hand back, so both places must use the same text.
constexpr char16_t kConfigurationType[] = u"Virtual Machine Configuration";

bool SameText(const std::u16string& a, const std::u16string& b) { return util::ToUpperW(a) == util::ToUpperW(b); }

// Splits at the dots and keeps empty parts. The result has at least one element, even for an empty
// key, and GetAttrName relies on that when it takes the last.
std::vector<std::u16string> KeyParts(const std::u16string& key) {
    std::vector<std::u16string> parts;
    std::size_t begin = 0;
    for (;;) {
        const auto dot = key.find(u'.', begin);
        parts.push_back(key.substr(begin, dot == std::u16string::npos ? std::u16string::npos : dot - begin));
        if (dot == std::u16string::npos) return parts;
        begin = dot + 1;
    }
}

// The name stands in a double-quoted literal, so its quotes and backslashes are escaped: VM "A"
// becomes Name = "VM \"A\"". The class name goes in as it is and must be a plain identifier.
std::u16string ByName(const std::u16string& cls, const std::u16string& name) {
    return u"SELECT * FROM " + cls + u" WHERE Name = \"" + CHvWmiClusterMethods::EscapeForQuery(name) + u"\"";
}

// The parts of a path between its separators, empty ones dropped.
std::vector<std::u16string_view> PathParts(std::u16string_view path) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::u16string_view> parts;
    std::size_t begin = 0;
    // Runs one step past the end so that the last part is closed like the others. The size check
    // in the next condition comes first and keeps path[i] from being read there. "c:/a//b/" gives
    // c:, a and b.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'\\' && path[i] != u'/') continue;
        if (i > begin) parts.push_back(path.substr(begin, i - begin));
        begin = i + 1;
    }
    return parts;
}

// Removes however many quotes stand at either end, unlike TrimOneQuotes, which takes one.
std::u16string CutQuotes(std::u16string_view text) {
    while (!text.empty() && text.front() == u'"') text.remove_prefix(1);
    while (!text.empty() && text.back() == u'"') text.remove_suffix(1);
    return std::u16string(text);
}

// Cuts behind the first equals sign, so later ones stay in the value. A text without one comes
// back whole.
std::u16string AfterEquals(const std::u16string& text) {
    const auto equals = text.find(u'=');
    return equals == std::u16string::npos ? text : text.substr(equals + 1);
}

}  // namespace

// Collects the arguments, turns them into a configuration and hands that to RegisterByConfig
// together with what is not part of it: the volume paths, the owner and the two switches for going
// online.
void CHvWmiClusterMethods::HviCluRegisterClusterVm(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiMsCluster();
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string vmName = in.GetWString("VmName");
    const std::u16string vmResource = in.GetWString("VmResourceName");
    const std::u16string configurationResource = in.GetWString("VmConfigurationResourceName");
    const std::u16string storeRoot = in.GetWString("StoreRootPath");
    const std::u16string owner = in.GetWString("OwnerNodeName");
    const bool bringOnlineNow = in.GetBool("BringOnlineNow");
    const bool throwBringOnline = in.GetBool("ThrowBringOnlineException");
    const bool is2012 = in.GetBool("Is2012Cluster");
    const std::vector<std::u16string> csvPaths = in.GetWStringList("CSVPaths");
    const std::string text = "high availability VM (ID: " + U8(vmId) + ") role.";
    Guarded(HVI_HERE, "Failed to register " + text, [&] {
        Log("Registering " + text);
        // The version marker travels as the value of DependsOnSharedVolumes. It is not meant for
        // the cluster: LoadProperties replaces it with the list of volumes and uses it just to
        // choose the form of the entries.
        const config_t config = CreateConfig(vmName, vmResource, configurationResource, vmId, storeRoot,
                                             is2012 ? u"v2012" : u"v2008");
        RegisterByConfig(wmi, config, bringOnlineNow, csvPaths, owner, throwBringOnline);
    });
}

// Builds the keys the later steps pick apart. The first part names the section, the second says
// Common or Private, the third from the end must be Property, and the last is the attribute to
// set. A new property key has to follow this form or LoadProperties rejects it.
CHvWmiClusterMethods::config_t CHvWmiClusterMethods::CreateConfig(const std::u16string& groupName,
                                                                  const std::u16string& vmResourceName,
                                                                  const std::u16string& configurationResourceName,
                                                                  const std::u16string& vmId,
                                                                  const std::u16string& storeRootPath,
                                                                  const std::u16string& versionMarker) {
    std::u16string root = storeRootPath;
    while (!root.empty() && root.back() == u'\\') root.pop_back();
    return {
        {u"Dependency.Antecedent", vmResourceName},
        {u"Dependency.Dependent", configurationResourceName},
        {u"Group.Common.Property.Name.GroupType", kVmGroupType},
        {u"Group.Common.Property.Name.Name", groupName},
        {u"Resource.Common.Property.Name.Name", vmResourceName},
        {u"Resource.Common.Property.Name.Type", u"Virtual Machine"},
        {u"Resource.Private.Property.Name.VmId", vmId},
        {u"Resource2.Common.Property.Name.Name", configurationResourceName},
        {u"Resource2.Common.Property.Name.Type", kConfigurationType},
        {u"Resource2.Private.Property.Name.DependsOnSharedVolumes", versionMarker},
        {u"Resource2.Private.Property.Name.VmID", vmId},
        {u"Resource2.Private.Property.Name.VmStoreRootPath", root},
    };
}

// The order matters: the group must exist before resources are created in it, both resources
// before one can depend on the other, and the properties and dependency must be in place before
// anything goes online.
void CHvWmiClusterMethods::RegisterByConfig(const wmi_invoker_ptr& wmi, const config_t& config, bool bringOnlineNow,
                                            const std::vector<std::u16string>& csvPaths,
                                            const std::u16string& ownerNodeName, bool throwBringOnlineError) {
    try {
        // A key that is missing yields an empty text, not an error.
        auto value = [&](const char16_t* key) {
            const auto it = config.find(key);
            return it == config.end() ? std::u16string() : it->second;
        };
        const std::u16string groupName = value(u"Group.Common.Property.Name.Name");
        config_t groupEntries;
        GetNodes(u"Group", config, groupEntries);
        managment_object_ptr group = CreateGroup(wmi, groupEntries, groupName, ownerNodeName);
        MoveToNewNode(wmi, group, ownerNodeName);
        config_t vmEntries, configurationEntries;
        // The dot belongs to the fragment. Without it "Resource" would match the keys of Resource2
        // as well and mix the two sections.
        GetNodes(u"Resource.", config, vmEntries);
        GetNodes(u"Resource2.", config, configurationEntries);
        managment_object_ptr target = CreateResources(wmi, groupName, vmEntries, csvPaths);
        managment_object_ptr second = CreateResources(wmi, groupName, configurationEntries, csvPaths);
        // CreateResources hands back an object just for the configuration type. The machine's
        // resource gives null, so with the configuration built above the target is the second
        // resource.
        if (!target) target = second;
        config_t dependencyEntries;
        GetNodes(u"Dependency", config, dependencyEntries);
        SetDependencies(wmi, dependencyEntries);
        // By now the role is registered. Unless the caller asked for the error, a failure to go
        // online is logged as a warning and the command succeeds.
        try {
            // Either the whole group goes online or, when the machine is not to start now, just
            // its configuration resource.
            if (bringOnlineNow) {
                Log("Bringing VM group resource online...");
                BringOnlineOffline(wmi, group, true);
                // Comes after the group is online and takes the name of the machine's resource,
                // not of the group.
                win::cluster::RefreshVmConfiguration(value(u"Resource.Common.Property.Name.Name"));
            } else if (target) {
                Log("Bringing VM configuration resource online...");
                BringOnlineOffline(wmi, target, true);
            }
        } catch (const std::exception& e) {
            if (throwBringOnlineError) throw;
            hwp_section().warning(e);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Copies the entries whose key contains the fragment at any position. It adds to out without
// clearing it, which is why callers pass a fresh map.
void CHvWmiClusterMethods::GetNodes(const std::u16string& fragment, const config_t& config, config_t& out) {
    for (const auto& [key, value] : config)
        if (key.find(fragment) != std::u16string::npos) out[key] = value;
}

// The third part from the end: for Group.Common.Property.Name.GroupType that is Property. A key
// with fewer than three parts gives an empty text, which fails the check in LoadProperties.
std::u16string CHvWmiClusterMethods::GetNodeName(const std::u16string& key) {
    const auto parts = KeyParts(key);
    return parts.size() >= 3 ? parts[parts.size() - 3] : std::u16string();
}

std::u16string CHvWmiClusterMethods::GetAttrName(const std::u16string& key) { return KeyParts(key).back(); }

// Looks at the last part of the key, so "Name" finds Resource.Common.Property.Name.Name but not
// the key ending in Type, although that has a Name part too. An attribute that is not there is an
// error, not an empty text.
std::u16string CHvWmiClusterMethods::GetValue(const config_t& entries, const std::u16string& attribute) {
    try {
        for (const auto& [key, value] : entries)
            if (SameText(GetAttrName(key), attribute)) return value;
        TARN_THROW("Attribute not found.");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Returns null for an unknown node; the caller decides what that means.
managment_object_ptr CHvWmiClusterMethods::FindClusterNode(const wmi_invoker_ptr& wmi, const std::u16string& nodeName) {
    try {
        return wmi->ExecQuery(ByName(u"MSCluster_Node", nodeName))->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

// Finds or creates the group, then sets its default owner and common properties. An existing group
// gets the same settings, so repeating a registration brings it up to date.
managment_object_ptr CHvWmiClusterMethods::CreateGroup(const wmi_invoker_ptr& wmi, const config_t& entries,
                                                       const std::u16string& groupName,
                                                       const std::u16string& ownerNodeName) {
    try {
        const std::u16string query = ByName(u"MSCluster_ResourceGroup", groupName);
        managment_object_ptr cls = wmi->GetObject(u"MSCluster_ResourceGroup");
        managment_object_ptr group = wmi->ExecQuery(query)->Next();
        if (group) {
            Log("Vm group already exists.");
        } else {
            Log("Creating vm group. Query: " + U8(query));
            managment_object_ptr params = cls->GetMethodInParameters(u"CreateGroup");
            params->SetString(u"GroupName", groupName);
            params->SetUInt64(u"GroupType", kVmGroupTypeNumber);
            wmi->ExecMethod(cls, u"CreateGroup", params);
            // The object is fetched with the query used before. If the method ran but no group
            // appeared, NextOrThrow makes that an error here.
            group = wmi->ExecQuery(query)->NextOrThrow();
        }
        // An owner name that matches no node is no error: the default owner is then left as it
        // was.
        if (managment_object_ptr node = FindClusterNode(wmi, ownerNodeName)) {
            Log("Setting default owner node to " + U8(ownerNodeName));
            const std::u16string id = node->GetString(u"Id");
            // The node's id is text, but DefaultOwner takes a number. Reading stops at the first
            // character that is not a digit: "2" gives 2, "12a" gives 12 and an empty id gives 0.
            std::uint64_t number = 0;
            for (char16_t c : id) {
                if (c < u'0' || c > u'9') break;
                number = number * 10 + static_cast<std::uint64_t>(c - u'0');
                // Leaving as soon as 32 bits are exceeded keeps a long id from overflowing the
                // 64-bit number.
                if (number > 0xFFFFFFFFu) break;
            }
            group->SetUInt64(u"DefaultOwner", number);
        }
        config_t common;
        GetNodes(u"Common", entries, common);
        // A group has no shared-volume attribute in the configuration, so no paths are needed.
        LoadProperties(wmi, group, common, {});
        // The setters above change the object held here; this call is what writes the changes to
        // the cluster.
        wmi->PutInstance(group);
        CheckVmGroupState(wmi, groupName);
        return group;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Waits for the group to settle, but never fails the registration: both running out of attempts
// and an exception from the query end in a normal return, the latter with a warning.
void CHvWmiClusterMethods::CheckVmGroupState(const wmi_invoker_ptr& wmi, const std::u16string& groupName) {
    try {
        const std::u16string query = ByName(u"MSCluster_ResourceGroup", groupName);
        for (int attempt = 0; attempt < kGroupStateAttempts; ++attempt) {
            // Queried anew in each round, since an object already fetched would keep showing its
            // old state. A group that is not found counts as not ready.
            managment_object_ptr group = wmi->ExecQuery(query)->Next();
            if (group && group->GetUInt32(u"State") < kFirstUnreadyState) return;
            Log("Resource group '" + U8(groupName) + "' state is not ready.");
            // The pause follows every unready read, the last included, so five failed reads mean
            // five pauses.
            ClusterRetryPause(kGroupStatePauseMs);
        }
    } catch (const std::exception& e) {
        hwp_section().warning("Failed to get resource group state.", e);
    }
}

// Finds or creates one resource and applies its properties. The return value is a signal as well:
// the resource if it is of the configuration type, otherwise null, by which the caller picks what
// to bring online.
managment_object_ptr CHvWmiClusterMethods::CreateResources(const wmi_invoker_ptr& wmi, const std::u16string& groupName,
                                                           const config_t& entries,
                                                           const std::vector<std::u16string>& csvPaths) {
    try {
        managment_object_ptr resource = CreateResourceObject(wmi, groupName, entries);
        config_t common, priv;
        GetNodes(u"Common", entries, common);
        GetNodes(u"Private", entries, priv);
        // Both sets of properties are loaded into the object before the single write below, so the
        // cluster gets them together.
        LoadProperties(wmi, resource, common, csvPaths);
        LoadPrivateProperties(wmi, resource, priv, csvPaths);
        wmi->PutInstance(resource);
        return SameText(resource->GetString(u"Type"), kConfigurationType) ? resource : nullptr;
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiClusterMethods::CreateResourceObject(const wmi_invoker_ptr& wmi,
                                                                const std::u16string& groupName,
                                                                const config_t& entries) {
    // Declared outside both try blocks because the message of the second needs it. While the name
    // itself is being looked up there is none to report, hence the separate block.
    std::u16string name;
    try {
        name = GetValue(entries, u"Name");
    } catch (...) {
        TARN_RETHROW();
    }
    try {
        Log("Creating cluster resource object '" + U8(name) + "'.");
        managment_object_ptr cls = wmi->GetObject(u"MSCluster_Resource");
        const std::u16string query = ByName(u"MSCluster_Resource", name);
        // A resource that already has this name is reused, which allows a registration to be
        // repeated.
        if (managment_object_ptr resource = wmi->ExecQuery(query)->Next()) {
            Log("Cluster resource object '" + U8(name) + "' already exists.");
            return resource;
        }
        managment_object_ptr params = cls->GetMethodInParameters(u"CreateResource");
        params->SetString(u"Group", groupName);
        params->SetString(u"ResourceName", name);
        params->SetString(u"ResourceType", GetValue(entries, u"Type"));
        params->SetString(u"SeparateMonitor", u"false");
        wmi->ExecMethod(cls, u"CreateResource", params);
        // The method's result is not used; the new resource is read back by name, and an empty
        // result is an error.
        return wmi->ExecQuery(query)->NextOrThrow();
    } catch (...) {
        TARN_RETHROW("Failed to create cluster resource object '" + U8(name) + "'.");
    }
}

// Sets every entry as a string, apart from the shared volumes, which need a lookup and go in as an
// array. The object may be a group, a resource or the embedded private properties; writing it back
// is left to the caller.
void CHvWmiClusterMethods::LoadProperties(const wmi_invoker_ptr& wmi, const managment_object_ptr& object,
                                          const config_t& entries, const std::vector<std::u16string>& csvPaths) {
    try {
        for (const auto& [key, value] : entries) {
            const std::u16string attribute = GetAttrName(key);
            // Tested before the key's form is checked, and the value is just the version marker,
            // so it must not fall through to SetString.
            if (SameText(attribute, u"DependsOnSharedVolumes")) {
                // "v2012" asks for entries with an offset; another value, such as "v2008", for
                // plain ids. Without paths the array is empty.
                const auto volumes = GetSharedVolumesArray(wmi, csvPaths, SameText(value, u"v2012"));
                object->SetStringArray(attribute, volumes.data(), volumes.size());
                continue;
            }
            if (!SameText(GetNodeName(key), u"Property")) TARN_THROW("Unexpected XML config.");
            object->SetString(attribute, value);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiClusterMethods::LoadPrivateProperties(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource,
                                                 const config_t& entries, const std::vector<std::u16string>& csvPaths) {
    try {
        // Returns before PrivateProperties is touched, so a resource without such entries keeps
        // what it has.
        if (entries.empty()) {
            Log("There is no private properties to apply.");
            return;
        }
        managment_object_ptr properties = resource->GetObject(u"PrivateProperties");
        LoadProperties(wmi, properties, entries, csvPaths);
        // The private properties are an object of their own inside the resource. It is put back
        // after the change so that the caller's PutInstance writes it along with the rest.
        resource->SetObject(u"PrivateProperties", properties);
    } catch (...) {
        TARN_RETHROW();
    }
}

// One entry per path, in the order given. A path that cannot be resolved fails the whole list, so
// no dependency is dropped silently.
std::vector<std::u16string> CHvWmiClusterMethods::GetSharedVolumesArray(const wmi_invoker_ptr& wmi,
                                                                        const std::vector<std::u16string>& csvPaths,
                                                                        bool is2012) {
    try {
        std::vector<std::u16string> entries;
        for (const auto& path : csvPaths) {
            std::u16string entry;
            GetSharedVolumeEntry(wmi, path, entry, is2012);
            entries.push_back(std::move(entry));
        }
        return entries;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Follows a path to its shared volume, then to the volume's disk partition, then to the id of the
// disk resource behind it. The result is true or an exception, never false.
bool CHvWmiClusterMethods::GetSharedVolumeEntry(const wmi_invoker_ptr& wmi, const std::u16string& csvPath,
                                                std::u16string& entry, bool is2012) {
    try {
        Log("Collecting CSV resource '" + U8(csvPath) + "' info.");
        entry.clear();
        managment_object_ptr volume;
        // The volumes are compared here and not in a query, because SameCsvPath also accepts other
        // separators and another case.
        auto all = wmi->ExecQuery(u"SELECT * FROM MSCluster_ClusterSharedVolume");
        while (managment_object_ptr csv = all->Next()) {
            if (SameCsvPath(csvPath, csv->GetString(u"Name"))) {
                volume = csv;
                break;
            }
        }
        if (!volume) TARN_THROW("Cluster shared volume cannot be found.");
        managment_object_ptr partition = wmi->GetAssociatorsByClass(volume, u"MSCluster_DiskPartition")->Next();
        if (!partition) TARN_THROW("CSV volume does not refer to any cluster disk partition.");
        const std::uint64_t offset = volume->GetUInt64(u"VolumeOffset");
        const std::u16string id = GetDiskResourceGuidForVolume(wmi, partition->GetString(u"path"));
        // Without its disk resource the volume would be a dependency on nothing.
        if (id.empty()) TARN_THROW("Disk resource of cluster shared volume '" + U8(csvPath) + "' cannot be found.");
        // With id "ab12" and offset 1048576 the entry is "ab12:1048576" for 2012 and "ab12"
        // otherwise.
        entry = is2012 ? id + u":" + util::Utf8ToWide(std::to_string(offset)) : id;
        Log("CSV reference: " + U8(entry) + ". Path: " + U8(csvPath));
        return true;
    } catch (...) {
        TARN_RETHROW("Failed to collect CSV resource '" + U8(csvPath) + "' info.");
    }
}

// Walks the links between disks and partitions until one names this partition, then asks which
// resource owns that disk. No matching link gives an empty text, which the caller turns into an
// error; a disk without a resource throws here.
std::u16string CHvWmiClusterMethods::GetDiskResourceGuidForVolume(const wmi_invoker_ptr& wmi,
                                                                  const std::u16string& partitionPath) {
    try {
        Log("Getting disk resource ID by CSV partition device '" + U8(partitionPath) + "'.");
        auto links = wmi->ExecQuery(u"SELECT * FROM MSCluster_DiskToDiskPartition");
        while (managment_object_ptr link = links->Next()) {
            // The reference is reduced to a plain path first, since its doubled backslashes and
            // quotes would never match the partition's own path.
            const std::u16string volume = PartitionOfReference(link->GetString(u"Partcomponent"));
            Log("  Current volume: " + U8(volume));
            if (!SameText(volume, partitionPath)) continue;
            // The quotes around the id are kept on purpose: the query below rebuilds the reference
            // MSCluster_Disk.ID="..." and needs them inside its single-quoted literal.
            const std::u16string diskId = AfterEquals(link->GetString(u"GroupComponent"));
            Log("    Disk ID: " + U8(diskId));
            managment_object_ptr owner =
                wmi->ExecQuery(u"SELECT * FROM MSCluster_ResourceToDisk WHERE PartComponent = 'MSCluster_Disk.ID=" +
                               diskId + u"'")
                    ->NextOrThrow();
            // Here the quotes are cut, because the id is looked up by the bare resource name.
            const std::u16string name = CutQuotes(AfterEquals(owner->GetString(u"GroupComponent")));
            const std::u16string id = win::cluster::GetResourceId(name);
            Log("    Disk resource ID: " + U8(id));
            return id;
        }
        return {};
    } catch (...) {
        TARN_RETHROW("Failed to get disk resource ID by CSV partition device '" + U8(partitionPath) + "'.");
    }
}

// Makes the first resource depend on the second unless it already does. The method is called on
// the one named Antecedent, the machine, with the one named Dependent, its configuration, as the
// argument.
void CHvWmiClusterMethods::SetDependencies(const wmi_invoker_ptr& wmi, const config_t& entries) {
    try {
        Log("Setting up VM resource dependency.");
        auto value = [&](const char16_t* key) {
            const auto it = entries.find(key);
            return it == entries.end() ? std::u16string() : it->second;
        };
        const std::u16string antecedentName = value(u"Dependency.Antecedent");
        const std::u16string dependentName = value(u"Dependency.Dependent");
        // Both resources must have been created by now; a missing antecedent is an error.
        managment_object_ptr antecedent = wmi->ExecQuery(ByName(u"MSCluster_Resource", antecedentName))->NextOrThrow();
        managment_object_ptr out = wmi->ExecMethod(antecedent, u"GetDependencies", nullptr);
        std::vector<std::u16string> names;
        DependencyExpressionSplit(out->GetString(u"Expression"), names);
        auto bracket = [](char16_t c) { return c == u'(' || c == u')' || c == u'[' || c == u']'; };
        // The names come without their own square brackets, but the cluster may put more around
        // them: "(X)" is compared as X. The views point into names, which stays unchanged during
        // the loop.
        for (std::u16string_view name : names) {
            while (!name.empty() && bracket(name.front())) name.remove_prefix(1);
            while (!name.empty() && bracket(name.back())) name.remove_suffix(1);
            if (SameText(std::u16string(name), dependentName)) {
                Log("  Dependency '" + U8(dependentName) + "' already exists.");
                // Leaving here keeps a repeated registration from adding the same dependency
                // twice.
                return;
            }
        }
        Log("  Adding dependency '" + U8(dependentName) + "'");
        // The empty parameters come from the class, while the method itself runs on the
        // antecedent's instance.
        managment_object_ptr params = wmi->GetObject(u"MSCluster_Resource")->GetMethodInParameters(u"AddDependency");
        params->SetString(u"Resource", dependentName);
        wmi->ExecMethod(antecedent, u"AddDependency", params);
    } catch (...) {
        TARN_RETHROW("Failed to setup VM resource dependency.");
    }
}

// Appends what stands in square brackets and skips the rest, such as "and", "or" and round
// brackets. In "[A] and [B]" the first pair is at 0 and 2 and gives A, the next at 8 and 10 gives
// B. A text without brackets adds nothing.
void CHvWmiClusterMethods::DependencyExpressionSplit(const std::u16string& expression,
                                                     std::vector<std::u16string>& names) {
    try {
        auto open = expression.find(u'[');
        while (open != std::u16string::npos) {
            const auto close = expression.find(u']', open + 1);
            if (close == std::u16string::npos) TARN_THROW("Dependency string corrupted.");
            // An empty pair "[]" has its closing bracket right behind the opening one and adds no
            // name.
            if (close > open + 1) names.push_back(expression.substr(open + 1, close - open - 1));
            open = expression.find(u'[', close + 1);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Compares part by part without regard to case, so "c:/clusterstorage//VOLUME1/" equals
// "C:\ClusterStorage\Volume1". Doubled or trailing separators do not count.
bool CHvWmiClusterMethods::SameCsvPath(std::u16string_view path, std::u16string_view volumeName) {
    const auto a = PathParts(path);
    const auto b = PathParts(volumeName);
    // Equal counts also make b[i] valid in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameText(std::u16string(a[i]), std::u16string(b[i]))) return false;
    return true;
}

// Takes the value behind the first equals sign, or the whole text without one, cuts the quotes
// around it and halves its doubled backslashes, which gives the path as the partition object
// itself reports it.
std::u16string CHvWmiClusterMethods::PartitionOfReference(std::u16string_view reference) {
    const auto equals = reference.find(u'=');
    const std::u16string value = CutQuotes(equals == std::u16string_view::npos ? reference
                                                                               : reference.substr(equals + 1));
    std::u16string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
        path += value[i];
        // One backslash of a pair has just been copied and the second is skipped. A single one is
        // kept, so three in a row become two.
        if (value[i] == u'\\' && i + 1 < value.size() && value[i + 1] == u'\\') ++i;
    }
    return path;
}

}  // namespace wmiproxy::methods
