#include "HostSim/cluster/cluster.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <tinyxml.h>

#include "HostSim/volumes/volumes.h"
#include "Pal/regformat/regfile.h"
#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"
#include "Pal/xmlscan/xmlscan.h"

namespace hostsim::cluster {
namespace {

// The Win32 codes the cluster answers with.
constexpr std::uint32_t kFileNotFound = 2;          // ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE: no cluster service
constexpr std::uint32_t kResourceNotFound = 5007;   // ERROR_RESOURCE_NOT_FOUND
constexpr std::uint32_t kNodeNotFound = 5042;       // ERROR_CLUSTER_NODE_NOT_FOUND
constexpr std::uint32_t kInvalidFunction = 1;       // ERROR_INVALID_FUNCTION
constexpr std::uint32_t kPropertiesStored = 5024;   // ERROR_RESOURCE_PROPERTIES_STORED

// The control codes a resource takes: its identifier, and the reload of a
// virtual machine resource's configuration.
constexpr std::uint32_t kControlGetId = 0x01000039;
constexpr std::uint32_t kControlRefreshVm = 0x01600004;
constexpr char16_t kVirtualMachineType[] = u"Virtual Machine";

// What ClusterOpenEnum lists (CLUSTER_ENUM_*).
constexpr std::uint32_t kEnumNodes = 0x1;
constexpr std::uint32_t kEnumResourceTypes = 0x2;
constexpr std::uint32_t kEnumResources = 0x4;
constexpr std::uint32_t kEnumGroups = 0x8;

constexpr std::uintmax_t kMaxFixtureBytes = 16u << 20;

bool Same(std::u16string_view a, std::u16string_view b) { return pal::registry::NamesEqual(a, b); }

std::string Utf8(std::u16string_view text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

// The first component of a key path and the rest after its '\'.
std::pair<std::u16string_view, std::u16string_view> SplitFirst(std::u16string_view path) {
    const auto slash = path.find(u'\\');
    if (slash == std::u16string_view::npos) return {path, {}};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

template <class K>
K* FindIn(K& key, std::u16string_view path) {
    K* at = &key;
    while (!path.empty()) {
        const auto parts = SplitFirst(path);
        const std::u16string_view first = parts.first;
        path = parts.second;
        if (first.empty()) continue;
        auto it = std::find_if(at->subkeys.begin(), at->subkeys.end(), [&](auto& k) { return Same(k.name, first); });
        if (it == at->subkeys.end()) return nullptr;
        at = &*it;
    }
    return at;
}

// "{8-4-4-4-12 hex digits}".
bool IsGuidText(std::u16string_view text) {
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const char16_t c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

std::u16string Lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

bool ParseDecimal(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Reads the elements of cluster.xml; every failure names the line.
class XmlReader {
public:
    XmlReader(State& state, std::string& error) : state_(state), error_(error) {}

    bool Read(std::string_view xml) {
        if (xml.find('\0') != std::string_view::npos) return Fail(0, "a NUL character in the text");
        if (!pal::xmlscan::NestingWithin(xml, pal::xmlscan::kMaxNesting)) return Fail(0, "nested too deeply");
        const std::string text(xml);
        TiXmlDocument doc;
        // Text that is not UTF-8 is read byte by byte (its values are refused
        // where they are read): as UTF-8, the parser would read a broken
        // sequence together with the markup after it.
        doc.Parse(text.c_str(), nullptr, pal::textcodec::IsUtf8(text) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
        if (doc.Error()) return Fail(doc.ErrorRow(), doc.ErrorDesc());
        const TiXmlElement* root = doc.RootElement();
        if (!root || std::string_view(root->Value()) != "cluster") return Fail(0, "the root element is not <cluster>");
        if (!Known(root, {"name", "localNode", "functionalLevel"}) || !Text(root, "name", state_.name) ||
            !Text(root, "localNode", state_.localNode))
            return false;
        if (root->Attribute("functionalLevel")) {
            std::uint32_t level = 0;
            if (!Number(root, "functionalLevel", level, true)) return false;
            state_.functionalLevel = level;
        }
        for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const std::string_view kind = e->Value();
            const bool ok = kind == "node"           ? ReadNode(e)
                            : kind == "group"        ? ReadGroup(e)
                            : kind == "resource"     ? ReadResource(e)
                            : kind == "sharedVolume" ? ReadSharedVolume(e)
                            : kind == "dependency"   ? ReadDependency(e)
                            : kind == "disk"
                                ? ReadDisk(e)
                                : Fail(e->Row(), "an element <" + std::string(kind) + "> that is no part of a cluster");
            if (!ok) return false;
        }
        if (!state_.FindNode(state_.localNode)) return Fail(root->Row(), "the local node is no node of the cluster");
        return true;
    }

private:
    bool Fail(int row, const std::string& reason) {
        error_ = std::string(kFixtureXml) + (row > 0 ? " line " + std::to_string(row) : std::string()) + ": " + reason;
        return false;
    }

    // Every attribute is one of `names`.
    bool Known(const TiXmlElement* e, std::initializer_list<std::string_view> names) {
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            if (std::find(names.begin(), names.end(), std::string_view(a->Name())) == names.end())
                return Fail(e->Row(),
                            "an attribute \"" + std::string(a->Name()) + "\" that <" + e->Value() + "> does not have");
        return true;
    }

    // A required attribute's text, non-empty.
    bool Text(const TiXmlElement* e, const char* name, std::u16string& out) {
        const char* value = e->Attribute(name);
        if (!value || !*value) return Fail(e->Row(), "<" + std::string(e->Value()) + "> without \"" + name + "\"");
        auto text = pal::textcodec::Utf8ToUtf16(value, pal::textcodec::BadInput::Refuse);
        if (!text) return Fail(e->Row(), "\"" + std::string(name) + "\" is no UTF-8 text");
        out = std::move(text.text);
        return true;
    }

    bool Number(const TiXmlElement* e, const char* name, std::uint32_t& out, bool required) {
        const char* value = e->Attribute(name);
        if (!value)
            return required ? Fail(e->Row(), "<" + std::string(e->Value()) + "> without \"" + name + "\"") : true;
        if (!ParseDecimal(value, out))
            return Fail(e->Row(), "\"" + std::string(name) + "\" is no decimal number of 32 bits");
        return true;
    }

    // An optional signed decimal number of 32 bits.
    bool Signed(const TiXmlElement* e, const char* name, std::int32_t& out) {
        const char* value = e->Attribute(name);
        if (!value) return true;
        const std::string_view text = value;
        const bool negative = !text.empty() && text.front() == '-';
        std::uint32_t magnitude = 0;
        if (!ParseDecimal(text.substr(negative ? 1 : 0), magnitude) ||
            magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu))
            return Fail(e->Row(), "\"" + std::string(name) + "\" is no signed decimal number of 32 bits");
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                       : static_cast<std::int32_t>(magnitude);
        return true;
    }

    bool ExistingNode(const TiXmlElement* e, const std::u16string& name) {
        return state_.FindNode(name) ? true : Fail(e->Row(), "no node \"" + Utf8(name) + "\"");
    }

    bool ReadNode(const TiXmlElement* e) {
        Node node;
        std::int32_t state = 0;
        if (!Known(e, {"name", "id", "state"}) || !Text(e, "name", node.name) || !Number(e, "id", node.id, true) ||
            !Signed(e, "state", state))
            return false;
        node.state = state;
        if (state_.FindNode(node.name)) return Fail(e->Row(), "a second node \"" + Utf8(node.name) + "\"");
        for (const auto& other : state_.nodes)
            if (other.id == node.id) return Fail(e->Row(), "a second node of id " + std::to_string(node.id));
        state_.nodes.push_back(std::move(node));
        return true;
    }

    bool ReadGroup(const TiXmlElement* e) {
        Group group;
        if (!Known(e, {"name", "owner", "type", "state"}) || !Text(e, "name", group.name) ||
            !Number(e, "type", group.type, false) || !Signed(e, "state", group.state))
            return false;
        if (e->Attribute("owner") && (!Text(e, "owner", group.owner) || !ExistingNode(e, group.owner))) return false;
        if (state_.FindGroup(group.name)) return Fail(e->Row(), "a second group \"" + Utf8(group.name) + "\"");
        state_.groups.push_back(std::move(group));
        return true;
    }

    bool ReadResource(const TiXmlElement* e) {
        Resource resource;
        if (!Known(e, {"name", "id", "group", "owner", "state"}) || !Text(e, "name", resource.name) ||
            !Text(e, "id", resource.id) || !Text(e, "group", resource.group))
            return false;
        if (state_.FindResource(resource.name))
            return Fail(e->Row(), "a second resource \"" + Utf8(resource.name) + "\"");
        if (!IsGuidText(resource.id)) return Fail(e->Row(), "an id that is no GUID in braces");
        if (state_.FindResourceById(resource.id)) return Fail(e->Row(), "a second resource of that id");
        const Group* group = state_.FindGroup(resource.group);
        if (!group) return Fail(e->Row(), "no group \"" + Utf8(resource.group) + "\"");
        resource.owner = group->owner;
        if (e->Attribute("owner") && (!Text(e, "owner", resource.owner) || !ExistingNode(e, resource.owner)))
            return false;
        if (const char* state = e->Attribute("state")) {
            std::uint32_t number = 0;
            const auto named = std::find_if(std::begin(kResourceStates), std::end(kResourceStates),
                                            [&](const auto& s) { return std::string_view(s.name) == state; });
            if (named != std::end(kResourceStates))
                resource.state = named->state;
            else if (ParseDecimal(state, number))
                resource.state = static_cast<std::int32_t>(number);
            else
                return Fail(e->Row(), "a state that is neither a state's name nor a number");
        }
        state_.database.Ensure(u"Resources\\" + resource.id);
        state_.resources.push_back(std::move(resource));
        return true;
    }

    bool ReadSharedVolume(const TiXmlElement* e) {
        SharedVolume volume;
        std::uint32_t backupState = 0;
        if (!Known(e, {"guid", "folder", "resource", "offset", "backupState", "volumeName"}) ||
            !Text(e, "guid", volume.guid) || !Text(e, "folder", volume.folder) ||
            !Text(e, "resource", volume.resource) || !Number(e, "backupState", backupState, false))
            return false;
        volume.backupState = backupState;
        if (e->Attribute("volumeName") && !Text(e, "volumeName", volume.volumeName)) return false;
        if (const char* offset = e->Attribute("offset")) {
            const std::string_view text = offset;
            std::uint64_t value = 0;
            if (text.empty() || text.size() > 19) return Fail(e->Row(), "\"offset\" is no decimal number");
            for (char c : text) {
                if (c < '0' || c > '9') return Fail(e->Row(), "\"offset\" is no decimal number");
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
            }
            volume.offset = value;
        }
        if (!IsGuidText(volume.guid)) return Fail(e->Row(), "a guid that is no GUID in braces");
        volume.guid = Lower(volume.guid);
        for (const auto& other : state_.sharedVolumes)
            if (other.guid == volume.guid) return Fail(e->Row(), "a second shared volume of that guid");
        if (volume.folder.find_first_of(u"\\/") != std::u16string::npos)
            return Fail(e->Row(), "a folder that is more than one name");
        if (!state_.FindResource(volume.resource))
            return Fail(e->Row(), "no resource \"" + Utf8(volume.resource) + "\"");
        for (const TiXmlElement* a = e->FirstChildElement(); a; a = a->NextSiblingElement()) {
            if (std::string_view(a->Value()) != "access")
                return Fail(a->Row(), "an element <" + std::string(a->Value()) + "> in a shared volume");
            NodeAccess access;
            if (!Known(a, {"node", "device", "redirected"}) || !Text(a, "node", access.node) ||
                !ExistingNode(a, access.node))
                return false;
            for (const auto& other : volume.access)
                if (Same(other.node, access.node)) return Fail(a->Row(), "a node's access given twice");
            const char* device = a->Attribute("device");
            if (!device) return Fail(a->Row(), "<access> without \"device\"");
            if (std::string_view(device) != "none" && !ParseDecimal(device, access.device))
                return Fail(a->Row(), "a device that is neither a disk number nor \"none\"");
            if (const char* redirected = a->Attribute("redirected")) {
                const std::string_view flag = redirected;
                if (flag != "true" && flag != "false")
                    return Fail(a->Row(), "\"redirected\" is neither true nor false");
                access.redirected = flag == "true";
            }
            volume.access.push_back(std::move(access));
        }
        state_.sharedVolumes.push_back(std::move(volume));
        return true;
    }

    bool ExistingResource(const TiXmlElement* e, const std::u16string& name) {
        return state_.FindResource(name) ? true : Fail(e->Row(), "no resource \"" + Utf8(name) + "\"");
    }

    bool ReadDependency(const TiXmlElement* e) {
        Dependency dependency;
        if (!Known(e, {"resource", "on"}) || !Text(e, "resource", dependency.resource) ||
            !Text(e, "on", dependency.on) || !ExistingResource(e, dependency.resource) ||
            !ExistingResource(e, dependency.on))
            return false;
        if (Same(dependency.resource, dependency.on)) return Fail(e->Row(), "a resource that depends on itself");
        state_.dependencies.push_back(std::move(dependency));
        return true;
    }

    bool ReadDisk(const TiXmlElement* e) {
        Disk disk;
        if (!Known(e, {"resource", "scsiBus", "scsiPort", "scsiTargetId", "scsiLun"}) ||
            !Text(e, "resource", disk.resource) || !ExistingResource(e, disk.resource) ||
            !Number(e, "scsiBus", disk.scsiBus, false) || !Number(e, "scsiPort", disk.scsiPort, false) ||
            !Number(e, "scsiTargetId", disk.scsiTargetId, false) || !Number(e, "scsiLun", disk.scsiLun, false))
            return false;
        if (state_.FindDisk(disk.resource)) return Fail(e->Row(), "a second disk of that resource");
        for (const TiXmlElement* p = e->FirstChildElement(); p; p = p->NextSiblingElement()) {
            if (std::string_view(p->Value()) != "partition")
                return Fail(p->Row(), "an element <" + std::string(p->Value()) + "> in a disk");
            Partition partition;
            if (!Known(p, {"path", "volumeGuid", "fileSystem", "totalMiB", "freeMiB"}) ||
                !Text(p, "path", partition.path) || !Text(p, "volumeGuid", partition.volumeGuid) ||
                !Text(p, "fileSystem", partition.fileSystem) || !Number(p, "totalMiB", partition.totalMiB, true))
                return false;
            if (p->Attribute("freeMiB")) {
                std::uint32_t free = 0;
                if (!Number(p, "freeMiB", free, true)) return false;
                partition.freeMiB = free;
            }
            disk.partitions.push_back(std::move(partition));
        }
        state_.disks.push_back(std::move(disk));
        return true;
    }

    State& state_;
    std::string& error_;
};

bool ReadDatabase(std::string_view reg, DbKey& database, std::string& error) {
    pal::registry::RegFile file;
    if (!pal::registry::ParseRegFile(reg, file, error)) {
        error = std::string(kFixtureReg) + " " + error;
        return false;
    }
    for (const auto& key : file.keys) {
        std::u16string path;
        for (std::size_t i = 1; i < key.path.size(); ++i) path += (i > 1 ? u"\\" : u"") + key.path[i];
        const std::string where = std::string(kFixtureReg) + " [" + Utf8(path) + "]: ";
        if (key.path.empty() || !Same(key.path[0], u"Cluster")) {
            error = where + "a key outside HKEY_LOCAL_MACHINE\\Cluster";
            return false;
        }
        if (key.remove) {
            error = where + "a removal, which a database does not hold";
            return false;
        }
        DbKey& into = database.Ensure(path);
        for (const auto& value : key.values) {
            if (value.remove) {
                error = where + "a value's removal, which a database does not hold";
                return false;
            }
            into.SetValue({value.name, value.type, value.data});
        }
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxFixtureBytes) throw std::runtime_error("cluster fixture " + path + ": cannot be read");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cluster fixture " + path + ": cannot be read");
    return text.str();
}

// The volume line of a shared volume, as this node reaches it.
pal::volumetable::Volume TableVolume(const State& state, const SharedVolume& shared) {
    pal::volumetable::Volume volume;
    volume.guid = shared.guid;
    volume.mountPaths = {shared.MountPath()};
    volume.fileSystem = u"CSVFS";
    NodeAccess local;
    for (const auto& access : shared.access)
        if (Same(access.node, state.localNode)) local = access;
    volume.otherFields.push_back("csvdevice=" + std::to_string(local.device));
    if (!local.redirected && local.device != NodeAccess::kNoDevice) volume.disks = {local.device};
    return volume;
}

void PutSharedVolumes(const State& state, const std::string& hostRoot) {
    if (state.sharedVolumes.empty()) return;
    std::string refused;
    const std::string failed = pal::volumetable::Update(
        [&](pal::volumetable::Table& table) {
            pal::volumetable::Table changed = table;
            for (const auto& shared : state.sharedVolumes)
                if (std::string why = changed.Put(TableVolume(state, shared)); !why.empty() && refused.empty())
                    refused = why;
            if (refused.empty()) table = changed;
        },
        hostRoot);
    if (!failed.empty()) throw std::runtime_error("cluster shared volumes: " + failed);
    if (!refused.empty()) throw std::runtime_error("cluster shared volumes: " + refused);
    for (const auto& shared : state.sharedVolumes) {
        std::error_code ec;
        const std::string folder = pal::volumetable::HostFolderOf(shared.MountPath(), hostRoot);
        std::filesystem::create_directories(folder, ec);
        if (ec) throw std::runtime_error("cluster shared volumes: " + folder + ": " + ec.message());
    }
}

}  // namespace

// ---------------------------------------------------------------- the model

const DbKey* DbKey::Find(std::u16string_view path) const { return FindIn(*this, path); }
DbKey* DbKey::Find(std::u16string_view path) { return FindIn(*this, path); }

DbKey& DbKey::Ensure(std::u16string_view path) {
    DbKey* at = this;
    while (!path.empty()) {
        const auto parts = SplitFirst(path);
        const std::u16string_view first = parts.first;
        path = parts.second;
        if (first.empty()) continue;
        auto it = std::find_if(at->subkeys.begin(), at->subkeys.end(), [&](auto& k) { return Same(k.name, first); });
        if (it == at->subkeys.end()) {
            at->subkeys.push_back(DbKey{std::u16string(first), {}, {}});
            at = &at->subkeys.back();
        } else {
            at = &*it;
        }
    }
    return *at;
}

const DbValue* DbKey::FindValue(std::u16string_view name) const {
    auto it = std::find_if(values.begin(), values.end(), [&](const DbValue& v) { return Same(v.name, name); });
    return it == values.end() ? nullptr : &*it;
}

void DbKey::SetValue(DbValue value) {
    auto it = std::find_if(values.begin(), values.end(), [&](const DbValue& v) { return Same(v.name, value.name); });
    if (it == values.end())
        values.push_back(std::move(value));
    else
        *it = std::move(value);
}

bool DbKey::RemoveValue(std::u16string_view name) {
    auto it = std::find_if(values.begin(), values.end(), [&](const DbValue& v) { return Same(v.name, name); });
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

std::u16string SharedVolume::MountPath() const { return u"C:\\ClusterStorage\\" + folder + u"\\"; }

const Node* State::FindNode(std::u16string_view name) const {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return Same(n.name, name); });
    return it == nodes.end() ? nullptr : &*it;
}

const Group* State::FindGroup(std::u16string_view name) const {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return Same(g.name, name); });
    return it == groups.end() ? nullptr : &*it;
}

Group* State::FindGroup(std::u16string_view name) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return Same(g.name, name); });
    return it == groups.end() ? nullptr : &*it;
}

Resource* State::FindResource(std::u16string_view name) {
    auto it = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) { return Same(r.name, name); });
    return it == resources.end() ? nullptr : &*it;
}

const Disk* State::FindDisk(std::u16string_view resource) const {
    auto it = std::find_if(disks.begin(), disks.end(), [&](const Disk& d) { return Same(d.resource, resource); });
    return it == disks.end() ? nullptr : &*it;
}

bool State::DeleteResource(std::u16string_view name) {
    auto it = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) { return Same(r.name, name); });
    if (it == resources.end()) return false;
    const std::u16string deleted = it->name;
    if (DbKey* all = database.Find(u"Resources"))
        std::erase_if(all->subkeys, [&](const DbKey& k) { return Same(k.name, it->id); });
    resources.erase(it);
    std::erase_if(dependencies, [&](const Dependency& d) {
        return Same(d.resource, deleted) || (!keepLinksToDeleted && Same(d.on, deleted));
    });
    std::erase_if(disks, [&](const Disk& d) { return Same(d.resource, deleted); });
    return true;
}

const Resource* State::FindResource(std::u16string_view name) const {
    auto it = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) { return Same(r.name, name); });
    return it == resources.end() ? nullptr : &*it;
}

Resource* State::FindResourceById(std::u16string_view id) {
    auto it = std::find_if(resources.begin(), resources.end(), [&](const Resource& r) { return Same(r.id, id); });
    return it == resources.end() ? nullptr : &*it;
}

bool ParseFixture(std::string_view xml, std::string_view reg, State& out, std::string& error) {
    State state;
    if (!ReadDatabase(reg, state.database, error)) return false;
    XmlReader reader(state, error);
    if (!reader.Read(xml)) return false;
    out = std::move(state);
    return true;
}

// ---------------------------------------------------------------- the cluster

std::string ClusterFixtureDir() {
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "fixtures" / "variants" / "cluster").string();
}

void Cluster::LoadFixture(const std::string& folder, const std::string& hostRoot) {
    const std::string xml = ReadFile(folder + "/" + kFixtureXml);
    const std::string reg = ReadFile(folder + "/" + kFixtureReg);
    State state;
    std::string error;
    if (!ParseFixture(xml, reg, state, error)) throw std::runtime_error("cluster fixture " + folder + ": " + error);
    volumes::InstallFixtureOf(folder, hostRoot);
    Load(std::move(state), hostRoot);
}

void Cluster::Load(State state, const std::string& hostRoot) {
    PutSharedVolumes(state, hostRoot);
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    state_ = std::move(state);
    openFailures_.clear();
    enumFailures_.clear();
    controlFailures_.clear();
}

void Cluster::Answer(const wire::ClusterRequest& request, wire::ClusterReply& reply) {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    if (!state_) {
        reply.error = kServerUnavailable;
        return;
    }
    AnswerLocked(*state_, request, reply);
}

std::vector<Cluster::OpenFailure>::iterator Cluster::FindOpenFailure(std::u16string_view resource) {
    return std::find_if(openFailures_.begin(), openFailures_.end(),
                        [&](const OpenFailure& f) { return Same(f.resource, resource); });
}

std::vector<std::u16string> TextsOfValue(const DbValue& value) {
    std::vector<std::u16string> texts;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                                 (static_cast<unsigned char>(value.data[i + 1]) << 8));
        if (c != 0) {
            text.push_back(c);
            continue;
        }
        if (text.empty()) break;
        texts.push_back(std::move(text));
        text.clear();
    }
    if (!text.empty()) texts.push_back(std::move(text));
    return texts;
}

namespace {
void AppendUtf16(std::string& bytes, std::u16string_view text) {
    for (const char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    bytes.append(2, '\0');
}
}  // namespace

DbValue TextValue(std::u16string name, std::u16string_view text) {
    DbValue value{std::move(name), 1, {}};  // REG_SZ
    AppendUtf16(value.data, text);
    return value;
}

DbValue TextsValue(std::u16string name, const std::vector<std::u16string>& texts) {
    DbValue value{std::move(name), 7, {}};  // REG_MULTI_SZ
    for (const auto& text : texts) AppendUtf16(value.data, text);
    value.data.append(2, '\0');
    return value;
}

std::u16string TextOfValue(const DbValue& value) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                                 (static_cast<unsigned char>(value.data[i + 1]) << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

void Cluster::Control(State& state, const wire::ClusterRequest& q, wire::ClusterReply& r) {
    Resource* resource = state.FindResourceById(q.name);
    if (!resource) {
        r.error = kResourceNotFound;
        return;
    }
    std::uint32_t scripted = 0;
    auto failure = std::find_if(controlFailures_.begin(), controlFailures_.end(),
                                [&](const OpenFailure& f) { return Same(f.resource, resource->name); });
    if (failure != controlFailures_.end() && failure->times > 0) {
        --failure->times;
        scripted = failure->error;
    }
    if (q.number == kControlGetId) {
        if (scripted) {
            r.error = scripted;
            return;
        }
        for (const char16_t c : resource->id) {
            r.data.push_back(static_cast<char>(c & 0xFF));
            r.data.push_back(static_cast<char>(c >> 8));
        }
        r.data.append(2, '\0');
        return;
    }
    const DbKey* key = state.database.Find(u"Resources\\" + resource->id);
    const DbValue* type = key ? key->FindValue(u"Type") : nullptr;
    if (q.number != kControlRefreshVm || !type || !Same(TextOfValue(*type), kVirtualMachineType)) {
        r.error = kInvalidFunction;
        return;
    }
    r.error = scripted;
    if (scripted == 0 || scripted == kPropertiesStored) ++resource->refreshes;
}

void Cluster::Enumerate(const State& state, std::uint32_t types, wire::ClusterReply& r) {
    auto add = [&](std::uint32_t type, const std::u16string& name) {
        r.types.push_back(type);
        r.names.push_back(name);
        r.errors.push_back(0);
    };
    if (types & kEnumNodes)
        for (const auto& node : state.nodes) add(kEnumNodes, node.name);
    if (types & kEnumResourceTypes)
        if (const DbKey* kinds = state.database.Find(u"ResourceTypes"))
            for (const auto& kind : kinds->subkeys) add(kEnumResourceTypes, kind.name);
    if (types & kEnumResources) {
        for (const auto& resource : state.resources) add(kEnumResources, resource.name);
        for (const auto& failure : enumFailures_)
            if (failure.index < r.errors.size()) r.errors[failure.index] = failure.error;
        enumFailures_.clear();
    }
    if (types & kEnumGroups)
        for (const auto& group : state.groups) add(kEnumGroups, group.name);
}

void Cluster::AnswerLocked(State& state, const wire::ClusterRequest& q, wire::ClusterReply& r) {
    using wire::ClusterOp;
    switch (q.op) {
        case ClusterOp::Open: r.name = state.name; break;
        case ClusterOp::Enumerate: Enumerate(state, q.number, r); break;
        case ClusterOp::OpenResource: {
            auto failure = FindOpenFailure(q.name);
            if (failure != openFailures_.end() && failure->times > 0) {
                --failure->times;
                r.error = failure->error;
                break;
            }
            const Resource* resource = state.FindResource(q.name);
            if (!resource) {
                r.error = kResourceNotFound;
                break;
            }
            r.name = resource->name;
            r.id = resource->id;
            break;
        }
        case ClusterOp::ResourceState: {
            const Resource* resource = state.FindResourceById(q.name);
            if (!resource) {
                r.error = kResourceNotFound;
                r.state = -1;
                break;
            }
            r.state = resource->state;
            r.node = resource->owner;
            r.group = resource->group;
            break;
        }
        case ClusterOp::OpenKey:
            if (!state.database.Find(q.path)) r.error = kFileNotFound;
            break;
        case ClusterOp::QueryValue: {
            const DbKey* key = state.database.Find(q.path);
            const DbValue* value = key ? key->FindValue(q.value) : nullptr;
            if (!value) {
                r.error = kFileNotFound;
                break;
            }
            r.type = value->type;
            r.data = value->data;
            break;
        }
        case ClusterOp::SetResourceState: {
            Resource* resource = state.FindResource(q.name);
            if (!resource) {
                r.error = kResourceNotFound;
                break;
            }
            resource->state = static_cast<std::int32_t>(q.number);
            break;
        }
        case ClusterOp::MoveResource: {
            Resource* resource = state.FindResource(q.name);
            const Node* node = state.FindNode(q.value);
            if (!resource || !node) {
                r.error = resource ? kNodeNotFound : kResourceNotFound;
                break;
            }
            resource->owner = node->name;
            break;
        }
        case ClusterOp::SetValue: state.database.Ensure(q.path).SetValue({q.value, q.type, q.data}); break;
        case ClusterOp::RemoveValue: {
            DbKey* key = state.database.Find(q.path);
            if (!key || !key->RemoveValue(q.value)) r.error = kFileNotFound;
            break;
        }
        case ClusterOp::FailOpenResource: {
            auto failure = FindOpenFailure(q.name);
            if (failure == openFailures_.end()) failure = openFailures_.insert(openFailures_.end(), {q.name, 0, 0});
            failure->times = q.count;
            failure->error = q.number;
            break;
        }
        case ClusterOp::FailEnumeration: enumFailures_.push_back({q.count, q.number}); break;
        case ClusterOp::ControlResource: Control(state, q, r); break;
        case ClusterOp::FailControl: {
            auto failure = std::find_if(controlFailures_.begin(), controlFailures_.end(),
                                        [&](const OpenFailure& f) { return Same(f.resource, q.name); });
            if (failure == controlFailures_.end())
                failure = controlFailures_.insert(controlFailures_.end(), {q.name, 0, 0});
            failure->times = q.count;
            failure->error = q.number;
            break;
        }
    }
}

}  // namespace hostsim::cluster
