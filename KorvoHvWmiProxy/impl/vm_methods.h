#pragma once
// The proxy's commands on virtual machines. Every handler reads its inputs,
// takes its WMI connection from the processor's context, logs its first line
// on "hwp" and then does its WMI work inside a guard: a failure there leaves
// with the command's failure text in front ("Failed to find VM (ID: x).
// [WMI] Empty result."). A second guard around the whole handler only adds the
// handler to the failure's trace.
#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/hyperv/vm_list_record.h"

namespace wmiproxy::methods {

using context_ptr = std::shared_ptr<CWmiProxyServerContext>;
using input_t = wrap::CInvokeInputArgs;
using output_t = wrap::CInvokeOutputArgsBuilder;
// VirtualSystemIdentifier -> BIOSGUID of the machines' current settings.
using bios_map_t = std::map<std::u16string, std::u16string>;

// A machine's memory settings, in megabytes.
struct CHvVmMemorySettings {
    std::uint64_t StaticMemory = 0;
    std::uint64_t Reservation = 0;
    std::uint64_t Limit = 0;
    bool DynamicMemoryEnabled = false;
    std::uint32_t TargetMemoryBuffer = 0;  // 0 without dynamic memory
    std::uint32_t Weight = 5000;           // 5000 without dynamic memory
};

class CHvWmiVmMethods {
public:
    // Lookup and lists.
    static void HviFindVm(const input_t& in, output_t& out, context_ptr context);
    static void HviFindVmByName(const input_t& in, output_t& out, context_ptr context);
    static void HviFindVmByBiosUuid(const input_t& in, output_t& out, context_ptr context);
    static void HviIsVmExists(const input_t& in, output_t& out, context_ptr context);
    static void HviEnumVms(const input_t& in, output_t& out, context_ptr context);
    static void HviListVms(const input_t& in, output_t& out, context_ptr context);
    // The cached server's "HviListVms": the list the event-fed VM list holds
    // (the context's Sources().vmList), in the same arguments.
    static void HviListVmsFast(const input_t& in, output_t& out, context_ptr context);

    // State and property queries.
    static void HviIsVmPoweredOn(const input_t& in, output_t& out, context_ptr context);
    static void HviIsVmBusy(const input_t& in, output_t& out, context_ptr context);
    static void HviGetMainOpeartionalStatus(const input_t& in, output_t& out, context_ptr context);
    static void HviGetAdditionOperationalStatus(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmHealthState(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmConfigPath(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmStorePath(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmSnapshotsFolder(const input_t& in, output_t& out, context_ptr context);
    static void HviRequestHeartbeat(const input_t& in, output_t& out, context_ptr context);
    static void HviRequestVmVssComponentStatus(const input_t& in, output_t& out, context_ptr context);
    static void HviWaitVmAsyncOperationIteration(const input_t& in, output_t& out, context_ptr context);

    // Memory and processors.
    static void HviChangeVmMemoryLimit(const input_t& in, output_t& out, context_ptr context);
    static void HviChangeVmProcessorLimit(const input_t& in, output_t& out, context_ptr context);
    static void HviChangeVmProcessorLimitUsingFreq(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmMemoryMb(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmProcessorLimit(const input_t& in, output_t& out, context_ptr context);
    static void HviGetVmProcessorCount(const input_t& in, output_t& out, context_ptr context);

    // Firmware, security and checkpoint type.
    static void HviConfigureSecureBoot(const input_t& in, output_t& out, context_ptr context);
    static void HviGetSecuritySettings(const input_t& in, output_t& out, context_ptr context);
    static void HviGetFirmwareBootSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviFixFirmwareBootSettings(const input_t& in, output_t& out, context_ptr context);
    static void HviSetBootOrder(const input_t& in, output_t& out, context_ptr context);
    static void HviGetSnapshotMode(const input_t& in, output_t& out, context_ptr context);
    static void HviSetSnapshotMode(const input_t& in, output_t& out, context_ptr context);

    // Lifecycle and power.
    static void HviCreateVm(const input_t& in, output_t& out, context_ptr context);
    static void CreateVm1(const input_t& in, output_t& out, context_ptr context);
    static void CreateVm2(const input_t& in, output_t& out, context_ptr context);
    static void HviDestroyVm(const input_t& in, output_t& out, context_ptr context);
    static void HviUnregVm(const input_t& in, output_t& out, context_ptr context);
    static void HviUpgradeVmConfigVersion(const input_t& in, output_t& out, context_ptr context);
    static void HviPowerVmOn(const input_t& in, output_t& out, context_ptr context);
    static void HviInitiateVmShutdown(const input_t& in, output_t& out, context_ptr context);
    static void HviDisableVmAutoStartAndTurnOffOnHostShutDown(const input_t& in, output_t& out, context_ptr context);
    static void HviDeleteClusterInvariantForVm(const input_t& in, output_t& out, context_ptr context);

    // Configuration snapshots, from live WMI and from the object cache.
    static void HviWmiConfigBuildConfig(const input_t& in, output_t& out, context_ptr context);
    static void HviWmiConfigBuildConfigFast(const input_t& in, output_t& out, context_ptr context);

    // The report of a machine.
    static void HviGetVmInfo(const input_t& in, output_t& out, context_ptr context);

    // Failures, hangs and crashes on request ("Point").
    static void HviDebugProduceException(const input_t& in, output_t& out, context_ptr context);

    // The standard description of a machine: "VmId", "VmName", "VmState",
    // "VmBiosUuid", "EHvVmGeneration", "EHvVmConfigVersion", "IsNull" = "false".
    static void ParseVmObj(const impl::wmi::managment_object_ptr& vm, const impl::wmi::managment_object_ptr& settings,
                           output_t& out);
    // 1 without "VirtualSystemSubType", else the number of
    // "Microsoft:Hyper-V:SubType:<n>" (prefix in any case), 1 or 2.
    static int ParseVmGeneration(const impl::wmi::managment_object_ptr& settings);
    // "Version", or empty (with a warning) when it cannot be read.
    static std::u16string ParseVmConfigVersion(const impl::wmi::managment_object_ptr& settings);
    // The BIOS GUIDs of every machine's current settings; the first of two
    // settings of one machine wins, a settings object that fails is skipped.
    static bios_map_t GetBiosUuidByVmIdentifier(const impl::wmi::wmi_invoker_ptr& wmi);

    // On the settings of a machine or a planned machine. Dynamic memory turns
    // virtual NUMA off before the change, static memory on after it; the
    // reservation of static memory is the memory itself.
    static void ChangeVmMemoryLimit(const impl::wmi::wmi_invoker_ptr& wmi,
                                    const impl::wmi::managment_object_ptr& settings, std::uint64_t staticMb,
                                    std::uint64_t reservationMb, std::uint64_t limitMb, bool dynamic,
                                    std::uint32_t targetMemoryBuffer, std::uint32_t weight);
    // The count of virtual processors, with no reservation and the full limit.
    static void ChangeVmProcessorLimit(const impl::wmi::wmi_invoker_ptr& wmi,
                                       const impl::wmi::managment_object_ptr& settings, std::int32_t count);
    static boost::shared_ptr<CHvVmMemorySettings> GetVmMemoryMb(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                const impl::wmi::managment_object_ptr& settings);
    static std::uint64_t GetVmProcessorCount(const impl::wmi::wmi_invoker_ptr& wmi,
                                             const impl::wmi::managment_object_ptr& settings);
    // The processor time the limit grants, in MHz: the limit's share of the
    // virtual processors times the host's core-weighted mean clock.
    static std::uint64_t GetVmProcessorLimit(const impl::wmi::wmi_invoker_ptr& wmi,
                                             const impl::wmi::wmi_invoker_ptr& cimv2,
                                             const impl::wmi::managment_object_ptr& settings);
    // "NumberOfCores" and "MaxClockSpeed" of each Win32_Processor.
    static std::vector<std::uint32_t> GetCoreCountOnProcessors(const impl::wmi::wmi_invoker_ptr& cimv2);
    static std::vector<std::uint32_t> GetProcessorsFrequencies(const impl::wmi::wmi_invoker_ptr& cimv2);

    // The six security outputs of a settings object: secure boot, its
    // template and the four flags of the machine's security settings; the
    // defaults (logged with their cause) when they cannot be read.
    static void HviGetSecuritySettings(const impl::wmi::managment_object_ptr& settings, output_t& out,
                                       context_ptr context);
    // The six memory outputs of a record, in the order of "HviGetVmMemoryMb".
    static void WriteMemorySettings(const CHvVmMemorySettings& memory, output_t& out);

    // The text without the failover cluster's marks: each "#cluster-invariant#"
    // (any case) through the next '}', or through the end of the text when no
    // '}' follows. The list form cleans every entry.
    static std::u16string RemoveClusterInvariant(const std::u16string& text);
    static void RemoveClusterInvariant(std::vector<std::u16string>* notes);
    // 'A' to 'Z' in lower case, every other unit unchanged.
    static std::u16string GetLowerInvariant(const std::u16string& text);
};

// The integrity-stream flags of files ("Root\Microsoft\Windows\Storage").
class CMfsStorageWmiMethods {
public:
    static void SetFileIntegrityBit(const input_t& in, output_t& out, context_ptr context);
    static void TryGetFileIntegrityBit(const input_t& in, output_t& out, context_ptr context);
};

// Binds the built commands of the two classes to their rows of the table.
void BindVmMethods(CWmiProxyCommandTable& table);

// The UTF-16 units of one configuration chunk.
constexpr std::size_t kConfigChunkUnits = 32768;
// The text in consecutive chunks of chunkUnits units that join back to it; a
// chunk that would end inside a surrogate pair ends a unit earlier.
std::vector<std::u16string> SplitConfigChunks(const std::u16string& text, std::size_t chunkUnits = kConfigChunkUnits);
// The same cut made on the UTF-8 form of the text, without converting it: the
// pieces hold the characters that the UTF-16 chunks hold (a character of four
// bytes counts two units); one that holds a pair alone may count two units
// when chunkUnits is 1. The pieces are views into the text.
std::vector<std::string_view> SplitConfigChunks(std::string_view text, std::size_t chunkUnits = kConfigChunkUnits);

// Test seam: the host's OS version code that machine creation asks
// (win::GetOsVersionCode by default); null restores it.
using os_version_code_t = std::uint32_t (*)();
void SetOsVersionCode(os_version_code_t code) noexcept;

// Test seam: the sleep of the hang simulation (Sleep by default); null
// restores it.
using debug_sleep_t = void (*)(DWORD milliseconds);
void SetDebugSleep(debug_sleep_t sleep) noexcept;

}  // namespace wmiproxy::methods
