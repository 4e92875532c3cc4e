#pragma once
// The Hyper-V helpers every command family of the proxy shares: finding a
// virtual machine and its settings, changing resources and settings through
// the management service, switching a machine on or off, waiting for its
// operational status, default device settings and new instances.
//
// Every operation takes the connection of the namespace it works in first
// (mostly "root\virtualization\v2"); machine ids are the "Name" values of
// Msvm_ComputerSystem. Failures leave as tarn::exception, a WMI error with its
// text and the operation's place added; "[WMI] Empty result." is what a
// missing single object gives.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/hyperv/switch_port_info.h"

namespace wmiproxy::methods {

using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

class CHvWmiUtilMethods {
public:
    // The machine's Msvm_ComputerSystem; never null.
    static managment_object_ptr GetVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    // The same, or null.
    static managment_object_ptr FindVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    // Whether the object's "Name" is a GUID: machines, not the host. Never
    // fails.
    static bool IsVmObj(const managment_object_ptr& system);
    // The Msvm_PlannedComputerSystem of the id, or null.
    static managment_object_ptr FindPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId);

    // Every state but off (3) counts as on: running, paused, saved ...
    static bool IsVmPoweredOn(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    // Requests state 2 (on) or 3 (off) and waits for the job.
    static void PowerVmOn(const wmi_invoker_ptr& wmi, const std::u16string& vmId, bool on);

    // The machine's current (not snapshot) Msvm_VirtualSystemSettingData.
    static managment_object_ptr GetActualVmSettings(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    static managment_object_ptr GetActualVmSettings(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm);
    // The first object of the enumeration that is no snapshot's; none fails
    // with "Failed to find actual VM settings.".
    static managment_object_ptr GetActualVmSettings(const enumerator_object_ptr& settings);
    // Msvm_VirtualSystemGlobalSettingData of a machine (legacy namespace).
    static managment_object_ptr GetGlobalVmSettings(const wmi_invoker_ptr& wmi, const managment_object_ptr& vm);
    // The settings of the machine's snapshot whose id (the InstanceID without
    // "Microsoft:") equals snapshotId in any letter case.
    static managment_object_ptr GetSnapshotSettingsObj(const wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                       const std::u16string& snapshotId);
    // SettingType 5 where the class has it, else a VirtualSystemType that
    // begins with "Microsoft:Hyper-V:Snapshot".
    static bool IsSnapshotSettings(const managment_object_ptr& settings);

    // Adds the new resource to the machine's settings; the path WMI gives the
    // created resource.
    static std::u16string AddVirtualSystemResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource,
                                                    const managment_object_ptr& settings);
    static void ModifyVirtualSystemResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource);
    static void RemoveVirtualSystemResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource);
    static void ModifySystemSettings(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings);

    // The object as CIM-XML with qualifiers and class origins, the form in
    // which the management service takes embedded instances.
    static std::u16string HviGetText(const managment_object_ptr& object);

    // The default settings ("...Default") of a device sub-type, from the
    // allocation capabilities of its primordial pool.
    static managment_object_ptr GetDefaultDevice(const wmi_invoker_ptr& wmi, const std::u16string& subType);
    static bool IsPrimoridalAllocCaps(const wmi_invoker_ptr& wmi, const managment_object_ptr& caps);
    // Whether the resource's ResourceSubType is one of the names (exactly); an
    // empty list reads nothing.
    static bool IsDevSubtypeInList(const managment_object_ptr& resource, const std::vector<std::u16string>& names);
    // A new instance of the class, unsaved.
    static managment_object_ptr CreateInstance(const wmi_invoker_ptr& wmi, const std::u16string& className);

    // OperationalStatus: busy is a first value of 11; the main and additional
    // statuses are the first and second values, 0 when missing.
    static bool IsVmBusy(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    static std::uint16_t GetMainOperationalStatus(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    static std::uint16_t GetAdditionOperationalStatus(const wmi_invoker_ptr& wmi, const std::u16string& vmId);
    // Polls every kAsyncOperationPollMs until the statuses are exactly {2};
    // Degraded (3) and Predictive Failure (5) fail with the machine's status
    // descriptions (or a text of the status), preceded by "(<second>) " when
    // there are two statuses. The wait lasts until the connection's time-out
    // (when it has one, else the default wait limit, wmi_wait.h): then, or
    // when the WMI work stops, it fails naming the machine's status.
    static void WaitAsyncOperation(const wmi_invoker_ptr& wmi, const std::u16string& vmId);

    // The switch ports of a machine's connected adapters (settings: its
    // current settings): synthetic adapters first, then emulated ones; an
    // adapter without port allocation or switch is left out. One failing
    // adapter fails the whole collection.
    static std::vector<switch_port_ptr> CollectVmSwitchPorts(const wmi_invoker_ptr& wmi,
                                                             const managment_object_ptr& settings);
    static void PopulatePortsList(const std::u16string& className, std::vector<switch_port_ptr>& ports,
                                  const managment_object_ptr& settings, const wmi_invoker_ptr& wmi);
    // The adapter's port allocation InstanceID and its switch's "Name"; both
    // empty when the adapter is not connected.
    static void GetSwitchPortInfo4EthernetPort(const wmi_invoker_ptr& wmi, const managment_object_ptr& adapter,
                                               std::u16string* portName, std::u16string* switchName);
    // The part of an adapter's InstanceID after its first backslash and
    // before its first blank.
    static std::u16string GetNicNameByInstanceId(const std::u16string& instanceId);
    // The port allocation of the InstanceID: null when there is none, or a
    // failure "Failed to find switch port (ID: <id>)".
    static managment_object_ptr FindSwitchPortSettings(const wmi_invoker_ptr& wmi, const std::u16string& id);
    static managment_object_ptr GetSwitchPortSettings(const wmi_invoker_ptr& wmi, const std::u16string& id);
    // The feature's settings tied to a port allocation, or null.
    static managment_object_ptr FindSwitchPortFeature(const wmi_invoker_ptr& wmi,
                                                      const managment_object_ptr& allocation,
                                                      SwitchPortFeatureType type);
    // The class of a feature's settings; the profile and unknown kinds fail
    // with "Unknown feature type".
    static std::u16string GetPortFeatureClassName(SwitchPortFeatureType type);
    static void CollectVLanProps(const wmi_invoker_ptr& wmi, const managment_object_ptr& allocation,
                                 const switch_port_ptr& port);
    static void CollectSpoofingProps(const wmi_invoker_ptr& wmi, const managment_object_ptr& allocation,
                                     const switch_port_ptr& port);
    static void CollectNetworkOptimizationProps(const wmi_invoker_ptr& wmi, const managment_object_ptr& allocation,
                                                const switch_port_ptr& port);
    // Removes the switch port at the WMI path through the management service.
    static void RemoveSwitchPortByRef(const std::u16string& reference, const wmi_invoker_ptr& wmi);
};

constexpr DWORD kAsyncOperationPollMs = 5000;

// Test seam: the pause between polls of WaitAsyncOperation (by default one
// that a stop of the WMI work ends); null restores it.
using async_poll_sleep_t = void (*)(DWORD milliseconds);
void SetAsyncOperationPollSleep(async_poll_sleep_t sleep) noexcept;

}  // namespace wmiproxy::methods
