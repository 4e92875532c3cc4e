// The host-only items of a machine's key-value pair exchange: AddKvpItems,
// ModifyKvpItems and RemoveKvpItems of the virtual system management service
// change the HostOnlyItems of the exchange settings of the machine's current
// settings.
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kItemClass[] = u"Msvm_KvpExchangeDataItem";
// The source of the items that stay on the host; the guest never sees them.
constexpr std::uint64_t kHostOnlySource = 4;

enum class Change { Add, Modify, Remove };

struct Item {
    std::u16string name;
    std::u16string data;
};

std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

// An item given or kept as the CIM-XML text of a Msvm_KvpExchangeDataItem.
bool ReadItem(const cim::Namespace& ns, const std::u16string& text, Item& item, std::uint64_t* source = nullptr) {
    cim::InstanceText parsed;
    std::string error;
    cim::MutableObjectPtr object;
    if (!cim::ReadInstanceText(text, parsed, error) ||
        Failed(cim::BuildInstance(
            parsed, [&ns](std::u16string_view n) { return ns.FindClass(n); }, object)) ||
        !object->Def()->IsA(kItemClass))
        return false;
    item.name = TextOf(object->Find(u"Name"));
    item.data = TextOf(object->Find(u"Data"));
    if (source) {
        const Value* given = object->Find(u"Source");
        *source = given && !given->IsNull() && !given->IsArray() ? given->AsUnsigned() : ~std::uint64_t{0};
    }
    return true;
}

// The text in which the host keeps an item.
std::u16string ItemText(const cim::Namespace& ns, const Item& item) {
    cim::Object object(ns.FindClass(kItemClass), cim::Genus::Instance);
    object.Put(u"Source", Value::Unsigned(CimType::UInt16, kHostOnlySource));
    object.Put(u"Name", Value::Text(item.name));
    object.Put(u"Data", Value::Text(item.data));
    cim::TextOptions options;
    options.excludeSystemProperties = true;
    return cim::ToCimXml(object, options);
}

// The instance a reference property of an association names, or null.
cim::ObjectPtr Target(const cim::Namespace& ns, const cim::Object& link, const char16_t* property) {
    const Value* v = link.Find(property);
    return v && !v->IsNull() && !v->IsArray() ? ns.Resolve(v->AsText()) : nullptr;
}

// The exchange settings of the machine's current settings (those that
// Msvm_SettingsDefineState ties to the machine), or null.
cim::ObjectPtr ExchangeSettings(const cim::Namespace& ns, const cim::ObjectPtr& vm) {
    cim::ObjectPtr current;
    for (const auto& link : ns.Instances(u"Msvm_SettingsDefineState"))
        if (Target(ns, *link, u"ManagedElement") == vm) current = Target(ns, *link, u"SettingData");
    if (!current) return nullptr;
    for (const auto& link : ns.Instances(u"Msvm_VirtualSystemSettingDataComponent")) {
        if (Target(ns, *link, u"GroupComponent") != current) continue;
        cim::ObjectPtr part = Target(ns, *link, u"PartComponent");
        if (part && part->Def()->IsA(u"Msvm_KvpExchangeComponentSettingData")) return part;
    }
    return nullptr;
}

// TargetSystem: the machine; DataItems: its host-only items (Source 4) as
// CIM-XML. The change is checked against the items when the job completes:
// an item added twice, or a change or removal of an item that is not there,
// fails the job and changes nothing.
HRESULT ChangeItems(MethodContext& c, Change change, const char16_t* caption) {
    const Value* target = c.In(u"TargetSystem");
    const Value* texts = c.In(u"DataItems");
    cim::ObjectPtr vm = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    if (!vm || !vm->Def()->IsA(u"Msvm_ComputerSystem") || !texts || !texts->IsArray() || texts->Elements().empty())
        return c.Refuse();
    std::vector<Item> items;
    for (const auto& element : texts->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        Item item;
        std::uint64_t source = 0;
        if (!text || !ReadItem(c.ns, *text, item, &source) || source != kHostOnlySource || item.name.empty())
            return c.Refuse();
        items.push_back(std::move(item));
    }
    cim::ObjectPtr settings = ExchangeSettings(c.ns, vm);
    if (!settings) return c.Refuse();
    const std::u16string path = settings->Path();
    return c.StartJob(caption, {vm->Path()}, [path, items, change](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr stored = ns.Resolve(path);
        if (!stored) return FailJob(outcome, u"The key-value pair exchange settings no longer exist.");
        std::vector<std::u16string> kept;
        if (const Value* v = stored->Find(u"HostOnlyItems"); v && !v->IsNull() && v->IsArray())
            for (const auto& e : v->Elements())
                if (const auto* s = std::get_if<std::u16string>(&e)) kept.push_back(*s);
        for (const Item& item : items) {
            std::size_t at = kept.size();
            for (std::size_t i = 0; i < kept.size() && at == kept.size(); ++i) {
                Item known;
                if (ReadItem(ns, kept[i], known) && known.name == item.name) at = i;
            }
            const bool found = at < kept.size();
            if (change == Change::Add && found) return FailJob(outcome, u"The key-value pair exists already.");
            if (change != Change::Add && !found) return FailJob(outcome, u"The key-value pair does not exist.");
            if (change == Change::Add) kept.push_back(ItemText(ns, item));
            if (change == Change::Modify) kept[at] = ItemText(ns, item);
            if (change == Change::Remove) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::vector<cim::Scalar> elements(kept.begin(), kept.end());
        auto changed = stored->Clone();
        changed->Put(u"HostOnlyItems", Value::Array(CimType::String, std::move(elements)));
        ns.PutInstance(*changed, cim::PutMode::UpdateOnly);
    });
}

}  // namespace

void RegisterKvpMethods(ProviderRegistry& registry) {
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"AddKvpItems",
                      [](MethodContext& c) { return ChangeItems(c, Change::Add, u"Adding KVP items"); });
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"ModifyKvpItems",
                      [](MethodContext& c) { return ChangeItems(c, Change::Modify, u"Modifying KVP items"); });
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"RemoveKvpItems",
                      [](MethodContext& c) { return ChangeItems(c, Change::Remove, u"Removing KVP items"); });
}

}  // namespace hostsim
