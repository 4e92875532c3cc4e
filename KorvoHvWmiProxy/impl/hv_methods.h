#pragma once
// The proxy's commands on what a guest reports of itself, on the host-only
// key-value items that the backup server keeps with a machine, and on the
// Hyper-V host's settings. All of them work on "root\virtualization\v2" (the
// memory limits also on "root\cimv2"); a handler logs its first line on "hwp"
// and fails with its failure text in front, as the machine commands do.
//
// A key-value item is the CIM-XML text of one Msvm_KvpExchangeDataItem: an
// INSTANCE element whose PROPERTY elements named "Name" and "Data" hold the
// item's name and data in their VALUE.
#include <cstdint>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHvWmiMethods {
public:
    // Guest information.
    static void HviTryGetVmGuestInfo(const input_t& in, output_t& out, context_ptr context);
    static void HviGetGuestInfoForAllVms(const input_t& in, output_t& out, context_ptr context);

    // Host-only key-value items.
    static void HviAddKvpHostItem(const input_t& in, output_t& out, context_ptr context);
    static void HviModifyKvpHostItem(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteKvpHostItem(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmHostKvps(const input_t& in, output_t& out, context_ptr context);
    static void HviGetAllVmHostKvps(const input_t& in, output_t& out, context_ptr context);
    static void HviGetForSnapshots(const input_t& in, output_t& out, context_ptr context);

    // Host settings.
    static void HviGetHostOrNodeInfo(const input_t& in, output_t& out, context_ptr context);
    static void HviGetHvDefaultPaths(const input_t& in, output_t& out, context_ptr context);
    static void HviGetMemoryReservationLimits(const input_t& in, output_t& out, context_ptr context);
    static void HviGetSupportedVmVersions(const input_t& in, output_t& out, context_ptr context);

    // The guest items of the machine ("Key-" + i, "Value-" + i, "KvpCount",
    // "NoResult" = "false"), or "NoResult" = "true" alone when the machine has
    // no exchange component or anything fails (logged, never thrown).
    static void TryGetVmGuestInfo(const impl::wmi::wmi_invoker_ptr& wmi, const impl::wmi::managment_object_ptr& vm,
                                  const impl::wmi::managment_object_ptr& settings, output_t& out);
    // Appends the component's guest items to both lists. When the guest
    // wrote both address items and neither holds a valid address, both are
    // rebuilt from the machine's adapters.
    static void ExtractGuestInfo(const impl::wmi::managment_object_ptr& component,
                                 const impl::wmi::managment_object_ptr& settings, const impl::wmi::wmi_invoker_ptr& wmi,
                                 std::vector<std::u16string>* retKeys, std::vector<std::u16string>* retValues);
    // The name and data of one item text; a text that is not such an item
    // fails with the reader's error.
    static void ParseKvpString(const std::u16string& text, std::u16string* out_key, std::u16string* out_value);
    // The two address values rebuilt from what the guest reports of each
    // synthetic adapter of the settings: ";" and an address per address of
    // its family, empty without any.
    static void GetValidIpAddressesForGuestVmSafe(const impl::wmi::wmi_invoker_ptr& wmi,
                                                  const impl::wmi::managment_object_ptr& settings,
                                                  std::vector<std::u16string>* values, int ipv4Index, int ipv6Index);
    // An address of the family; texts beginning with "0." or "*." are none.
    static bool IsIpV4Address(std::u16string text);
    static bool IsIpV6Address(std::u16string text);
    // Whether the whole list, or one of the pieces between delimiters, is an
    // address of either family.
    static bool IsAnyValidIpAddress(const std::u16string& list, const std::u16string& delimiter);

    // The text of a new host-only item (Data, Name, Source 4) as the
    // management service takes it.
    static std::u16string GetKvpItemData(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& name,
                                         const std::u16string& data);
    // Writes one settings object's items as "Vm-" + n + "_Kvp-" + k + "_Key"
    // and "_Value", then "_KvpCount" and "_VmId" = id, and counts the object;
    // an object without items writes nothing and is not counted.
    static void HviParseHostOnlyItems(const std::vector<std::u16string>& items, int* objectCounter, int* itemCounter,
                                      const std::u16string& id, output_t& out);

    // The host's memory ("ConsumableBlocks" of its Msvm_Memory); 0, logged,
    // when it cannot be read.
    static std::uint64_t GetMaximumMemorySafe(const impl::wmi::wmi_invoker_ptr& wmi,
                                              const impl::wmi::wmi_invoker_ptr& cimv2);
};

// The part of an exchange settings' InstanceID after its first ':' up to the
// first '\' (the whole rest when no '\' follows).
std::u16string KvpSettingsObjectId(const std::u16string& instanceId);

// Binds the commands of the class to their rows of the table (full server only).
void BindHvWmiMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
