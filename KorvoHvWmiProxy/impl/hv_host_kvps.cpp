// The backup server's own key-value items of a machine: host-only items, kept
// by the management service with the machine's settings (and copied into its
// checkpoints), never shown to the guest.
#include "Basekit/runtime/guid.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;

namespace {

// One change command: its method, its lines, and whether it sends a value.
struct SItemChange {
    const char16_t* method;
    bool readsValue;
    bool sendsValue;
    // The info line and the failure text for the key and the machine (UTF-8).
    std::string (*line)(const std::string& key, const std::string& vm);
    std::string (*failure)(const std::string& key, const std::string& vm);
};

const SItemChange kAdd{u"AddKvpItems", false, true,
                       [](const std::string& key, const std::string& vm) {
                           return "Adding key-value pair (key: '" + key + "') to VM (ID: " + vm + ").";
                       },
                       [](const std::string& key, const std::string& vm) {
                           return "Failed to add key-value pair (key: '" + key + "') to VM (ID: " + vm + ").";
                       }};
const SItemChange kModify{u"ModifyKvpItems", true, true,
                          [](const std::string& key, const std::string& vm) {
                              return "Modifying VM (ID: " + vm + ") key-value pair (key: '" + key + "').";
                          },
                          [](const std::string& key, const std::string& vm) {
                              return "Failed to modify VM (ID: " + vm + ") key-value pair (key: '" + key + "').";
                          }};
const SItemChange kDelete{u"RemoveKvpItems", false, false,
                          [](const std::string& key, const std::string& vm) {
                              return "Deleting VM (ID: " + vm + ") key-value pair (key: '" + key + "').";
                          },
                          [](const std::string& key, const std::string& vm) {
                              return "Failed to delete VM (ID: " + vm + ") key-value pair (key: '" + key + "').";
                          }};

// The add command reads its value only once the machine and the service are
// found, so a missing value fails behind the command's text.
void ChangeHostItem(const SItemChange& change, const input_t& in, const context_ptr& context) {
    try {
        const std::u16string vmId = in.GetWString("VmId");
        const std::u16string key = in.GetWString("Key");
        std::u16string value = change.readsValue ? in.GetWString("Value") : std::u16string();
        auto wmi = context->GetWmiVirtualizationV2();
        Log(change.line(U8(key), U8(vmId)));
        Guarded(HVI_HERE, change.failure(U8(key), U8(vmId)), [&] {
            managment_object_ptr vm =
                wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->NextOrThrow();
            managment_object_ptr service =
                wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
            managment_object_ptr params =
                wmi->GetObject(u"Msvm_VirtualSystemManagementService")->GetMethodInParameters(change.method);
            params->SetString(u"TargetSystem", vm->GetRelPath());
            if (change.sendsValue && !change.readsValue) value = in.GetWString("Value");
            const std::u16string item = CHvWmiMethods::GetKvpItemData(wmi, key, value);
            params->SetStringArray(u"DataItems", &item, 1);
            impl::wmi::CheckReturnValue(wmi, wmi->ExecMethod(service, change.method, params), change.method);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

// "HostOnlyItems" of a settings object, or false when they cannot be read.
bool TryReadHostItems(const managment_object_ptr& settings, std::vector<std::u16string>& items) {
    try {
        items = settings->GetStringArray(u"HostOnlyItems");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Writes the items of every exchange settings object that `wanted` takes by
// its id, numbered without gaps, then "VmCount"; an object whose items
// cannot be read is passed over.
template <class Wanted>
void WriteHostItemsOf(const impl::wmi::wmi_invoker_ptr& wmi, output_t& out, Wanted&& wanted) {
    int objects = 0;
    enumerator_object_ptr all = wmi->ExecQuery(
        u"SELECT InstanceID, HostOnlyItems FROM Msvm_KvpExchangeComponentSettingData");
    while (managment_object_ptr settings = all->Next()) {
        int items = 0;
        const std::u16string id = KvpSettingsObjectId(settings->GetString(u"InstanceID"));
        std::vector<std::u16string> texts;
        if (!wanted(id) || !TryReadHostItems(settings, texts)) continue;
        CHvWmiMethods::HviParseHostOnlyItems(texts, &objects, &items, id, out);
    }
    out.AddString("VmCount", std::to_string(objects));
}

}  // namespace

std::u16string KvpSettingsObjectId(const std::u16string& instanceId) {
    const std::size_t colon = instanceId.find(u':');
    const std::size_t begin = colon == std::u16string::npos ? 0 : colon + 1;
    const std::size_t slash = instanceId.find(u'\\');
    const std::size_t end = slash == std::u16string::npos || slash < begin ? instanceId.size() : slash;
    return instanceId.substr(begin, end - begin);
}

std::u16string CHvWmiMethods::GetKvpItemData(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& name,
                                             const std::u16string& data) {
    try {
        managment_object_ptr cls = wmi->GetObject(u"Msvm_KvpExchangeDataItem");
        managment_object_ptr item = impl::wmi::CManagmentObject::Create(
            impl::wmi::WbemSpawnInstance(cls->Object(), u"GetKvpDataItem"), hwp_section());
        item->SetString(u"Data", data);
        item->SetString(u"Name", name);
        item->SetUInt64(u"Source", 4);
        return CHvWmiUtilMethods::HviGetText(item);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::HviParseHostOnlyItems(const std::vector<std::u16string>& items, int* objectCounter,
                                          int* itemCounter, const std::u16string& id, output_t& out) {
    try {
        if (items.empty()) return;
        const std::string prefix = "Vm-" + std::to_string(*objectCounter);
        for (const auto& text : items) {
            std::u16string key, value;
            ParseKvpString(text, &key, &value);
            const std::string item = prefix + "_Kvp-" + std::to_string(*itemCounter);
            out.AddWString(item + "_Key", key);
            out.AddWString(item + "_Value", value);
            ++*itemCounter;
        }
        out.AddString(prefix + "_KvpCount", std::to_string(*itemCounter));
        out.AddWString(prefix + "_VmId", id);
        ++*objectCounter;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::HviAddKvpHostItem(const input_t& in, output_t&, context_ptr context) {
    ChangeHostItem(kAdd, in, context);
}

void CHvWmiMethods::HviModifyKvpHostItem(const input_t& in, output_t&, context_ptr context) {
    ChangeHostItem(kModify, in, context);
}

void CHvWmiMethods::HviDeleteKvpHostItem(const input_t& in, output_t&, context_ptr context) {
    ChangeHostItem(kDelete, in, context);
}

void CHvWmiMethods::HviGetVmHostKvps(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::u16string snapshotId = in.GetWString("SnapshotConfigurationId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting all VM (ID: " + U8(vmId) + ") key-value pairs.");
    Guarded(HVI_HERE, "Failed to collect all VM (ID: " + U8(vmId) + ") key-value pairs.", [&] {
        managment_object_ptr settings = snapshotId.empty()
                                            ? CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId)
                                            : CHvWmiUtilMethods::GetSnapshotSettingsObj(wmi, vmId, snapshotId);
        managment_object_ptr exchange =
            wmi->GetAssociatorsByClass(settings, u"Msvm_KvpExchangeComponentSettingData")->Next();
        std::vector<std::u16string> items;
        if (exchange) items = exchange->GetStringArray(u"HostOnlyItems");
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::u16string key, value;
            ParseKvpString(items[i], &key, &value);
            out.AddWString("Key-" + std::to_string(i), key);
            out.AddWString("Value-" + std::to_string(i), value);
        }
        out.AddString("KvpCount", std::to_string(items.size()));
    });
}

void CHvWmiMethods::HviGetAllVmHostKvps(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting key-value pairs for all VMs.");
    Guarded(HVI_HERE, "Failed to collect key-value pairs for all VMs.",
            [&] { WriteHostItemsOf(wmi, out, [](const std::u16string&) { return true; }); });
}

void CHvWmiMethods::HviGetForSnapshots(const input_t& in, output_t& out, context_ptr context) {
    std::vector<GUID> wanted;
    for (const auto& text : in.GetWStringList("SnapshotIDs")) {
        GUID id;
        util::StringToGuid(text, id);
        wanted.push_back(id);
    }
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting key-value pairs for all snapshots.");
    Guarded(HVI_HERE, "Failed to collect key-value pairs for all snapshots.", [&] {
        // Every settings object's id is read as a GUID, requested or not.
        WriteHostItemsOf(wmi, out, [&](const std::u16string& id) {
            GUID guid;
            util::StringToGuid(id, guid);
            for (const GUID& w : wanted)
                if (w == guid) return true;
            return false;
        });
    });
}

}  // namespace wmiproxy::methods
