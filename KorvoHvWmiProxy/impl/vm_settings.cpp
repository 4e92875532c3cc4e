// Memory and virtual processor settings of a machine, and the host's
// processors that a frequency-based limit is measured against.
#include <algorithm>
#include <vector>

#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// Full scale of the "Limit" property. GetVmProcessorLimit divides by 1000 and the frequency
// command multiplies by 1000 on the same scale, so 25 percent is stored as 25000; the three places
// must change together.
constexpr std::uint64_t kFullProcessorLimit = 100000;  // thousandths of a percent

// Takes the first associated object of the class and looks no further: an empty result throws in
// NextOrThrow, and a first object of another type throws too instead of being skipped.
managment_object_ptr FindResource(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                  const std::u16string& cls, std::int32_t type, const char* unknownType) {
    managment_object_ptr resource = wmi->GetAssociatorsByClass(settings, cls)->NextOrThrow();
    // 3 is the CIM resource type of a processor and 4 that of memory. The check runs before a
    // caller can read or write the object's quantities.
    if (resource->GetInt32(u"ResourceType") != type) TARN_THROW(unknownType);
    return resource;
}

managment_object_ptr FindMemory(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
    return FindResource(wmi, settings, u"Msvm_MemorySettingData", 4,
                        "Unknown type of memory. Msvm_MemorySettingData class");
}

managment_object_ptr FindProcessor(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
    return FindResource(wmi, settings, u"Msvm_ProcessorSettingData", 3,
                        "Unknown type of processor. Msvm_ProcessorSettingData class");
}

// Gives one value per Win32_Processor object, in the order the query returns them. A host without
// such objects gives an empty vector, not a failure; SumOfCores turns that into one.
std::vector<std::uint32_t> ProcessorValues(const wmi_invoker_ptr& cimv2, const std::u16string& query,
                                           const std::u16string& property) {
    std::vector<std::uint32_t> values;
    auto all = cimv2->ExecQuery(query);
    while (managment_object_ptr processor = all->Next()) values.push_back(processor->GetUInt32(property));
    return values;
}

// Callers divide by this sum or by a count capped with it, so both throws exist to keep zero out
// of a divisor. Two processors of 4 cores give 8.
std::uint32_t SumOfCores(const std::vector<std::uint32_t>& cores) {
    if (cores.empty()) TARN_THROW("The host reports no processor.");
    std::uint32_t total = 0;
    for (std::uint32_t c : cores) total += c;
    if (total == 0) TARN_THROW("The host's processors report no cores.");
    return total;
}

}  // namespace

// Makes two separate saves, one for the system settings and one for the memory resource, in an
// order that depends on the mode. Nothing rolls the first back when the second fails, so a failed
// call can leave one of them in force.
void CHvWmiVmMethods::ChangeVmMemoryLimit(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                          std::uint64_t staticMb, std::uint64_t reservationMb, std::uint64_t limitMb,
                                          bool dynamic, std::uint32_t targetMemoryBuffer, std::uint32_t weight) {
    try {
        // Found before anything is saved, so a missing or wrongly typed memory resource fails with
        // the machine unchanged.
        managment_object_ptr memory = FindMemory(wmi, settings);
        if (dynamic) {
            // Dynamic memory needs virtual NUMA off before the change.
            settings->SetUInt64(u"VirtualNumaEnabled", 0);
            CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
        }
        memory->SetUInt64(u"VirtualQuantity", staticMb);
        // With static memory the caller's reservation is ignored: 4096 MB of memory and a given
        // reservation of 512 save a reservation of 4096.
        memory->SetUInt64(u"Reservation", dynamic ? reservationMb : staticMb);
        memory->SetUInt64(u"Limit", limitMb);
        memory->SetUInt64(u"DynamicMemoryEnabled", dynamic ? 1 : 0);
        // Written in both modes, so a caller that passes the default 5000 replaces whatever weight
        // the machine had.
        memory->SetUInt64(u"Weight", weight);
        // 0 stands for "not given" and leaves the machine's buffer as it is; a static change
        // doesn't touch the buffer either.
        if (dynamic && targetMemoryBuffer != 0) memory->SetUInt64(u"TargetMemoryBuffer", targetMemoryBuffer);
        CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, memory);
        // Virtual NUMA comes back only once the host has accepted static memory. A failure here
        // leaves the new memory settings saved and NUMA as it was.
        if (!dynamic) {
            settings->SetUInt64(u"VirtualNumaEnabled", 1);
            CHvWmiUtilMethods::ModifySystemSettings(wmi, settings);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiVmMethods::ChangeVmProcessorLimit(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings,
                                             std::int32_t count) {
    try {
        managment_object_ptr processor = FindProcessor(wmi, settings);
        processor->SetUInt64(u"VirtualQuantity", static_cast<std::uint64_t>(static_cast<std::int64_t>(count)));
        processor->SetUInt64(u"Reservation", 0);
        // Clears a limit that an earlier frequency command may have left: a machine held at 20000
        // goes back to 100000.
        processor->SetUInt64(u"Limit", kFullProcessorLimit);
        CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, processor);
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvVmMemorySettings> CHvWmiVmMethods::GetVmMemoryMb(const wmi_invoker_ptr& wmi,
                                                                      const managment_object_ptr& settings) {
    try {
        managment_object_ptr memory = FindMemory(wmi, settings);
        // The record starts with its defaults, and these stay in place for static memory: buffer 0
        // and weight 5000, whatever the host's object holds.
        auto record = boost::shared_ptr<CHvVmMemorySettings>(new CHvVmMemorySettings);
        record->StaticMemory = memory->GetUInt64(u"VirtualQuantity");
        record->Reservation = memory->GetUInt64(u"Reservation");
        record->Limit = memory->GetUInt64(u"Limit");
        record->DynamicMemoryEnabled = memory->GetBool(u"DynamicMemoryEnabled");
        if (record->DynamicMemoryEnabled) {
            // These two values are optional to the report: a failure is logged and the record is
            // still returned. The buffer is read first, so if only the weight fails, the buffer
            // read is kept and the weight stays 5000.
            try {
                record->TargetMemoryBuffer = memory->GetUInt32(u"TargetMemoryBuffer");
                record->Weight = memory->GetUInt32(u"Weight");
            } catch (const std::exception& e) {
                hwp_section().warning("Failed to load dynamic memory settings.", e);
            }
        }
        return record;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::uint64_t CHvWmiVmMethods::GetVmProcessorCount(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
    try {
        return FindProcessor(wmi, settings)->GetUInt64(u"VirtualQuantity");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Has a guard of its own inside the handler's guard, so a failure carries both texts, the
// handler's first. The result lives outside the lambda because the guarded work returns nothing.
std::uint64_t CHvWmiVmMethods::GetVmProcessorLimit(const wmi_invoker_ptr& wmi, const wmi_invoker_ptr& cimv2,
                                                   const managment_object_ptr& settings) {
    std::uint64_t result = 0;
    Guarded(HVI_HERE, "Failed to get VM processor limit.", [&] {
        const auto cores = ProcessorValues(cimv2, u"SELECT NumberOfCores from Win32_Processor", u"NumberOfCores");
        const auto clocks = ProcessorValues(cimv2, u"SELECT MaxClockSpeed from Win32_Processor", u"MaxClockSpeed");
        // The host is checked before the machine's processor resource is looked up, so a host
        // without cores is the failure reported even if that resource is missing too.
        const std::uint32_t totalCores = SumOfCores(cores);
        std::uint32_t weighted = 0;
        // Cores and clocks come from two queries and are paired by position; the smaller size
        // keeps the index inside both. 4 cores at 3000 MHz and 4 at 2000 give 20000, which over 8
        // cores is a mean of 2500.
        for (std::size_t i = 0; i < std::min(cores.size(), clocks.size()); ++i) weighted += cores[i] * clocks[i];
        managment_object_ptr processor = FindProcessor(wmi, settings);
        const std::uint64_t quantity = processor->GetUInt64(u"VirtualQuantity");
        // Integer division keeps whole percents only: 50000 gives 50 and 999 gives 0.
        const std::uint64_t percent = processor->GetUInt64(u"Limit") / 1000;
        // The limit's share of the virtual processors' core-weighted clock.
        const double mhz = static_cast<double>(percent) / 100.0 * weighted * static_cast<double>(quantity) / totalCores;
        // Drops the fraction of a megahertz. With 4 cores at 2500 MHz, 2 virtual processors and a
        // limit of 50000: 0.5 * 10000 * 2 / 4 = 2500.
        result = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(mhz)));
    });
    return result;
}

std::vector<std::uint32_t> CHvWmiVmMethods::GetCoreCountOnProcessors(const wmi_invoker_ptr& cimv2) {
    try {
        return ProcessorValues(cimv2, u"SELECT NumberOfCores FROM Win32_Processor", u"NumberOfCores");
    } catch (...) {
        TARN_RETHROW();
    }
}

// HviChangeVmProcessorLimitUsingFreq uses only the first element, as the clock that stands for the
// whole host.
std::vector<std::uint32_t> CHvWmiVmMethods::GetProcessorsFrequencies(const wmi_invoker_ptr& cimv2) {
    try {
        return ProcessorValues(cimv2, u"SELECT MaxClockSpeed FROM Win32_Processor", u"MaxClockSpeed");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The inputs are read ahead of the guard, so one that can't be read fails without the command's
// failure text.
void CHvWmiVmMethods::HviChangeVmMemoryLimit(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::uint64_t staticMb = in.GetUInt64("StaticMemoryMb");
    const std::uint64_t reservationMb = in.GetUInt64("DynamicMemoryReservationMb");
    const std::uint64_t limitMb = in.GetUInt64("DynamicMemoryLimitMb");
    const bool dynamic = in.GetBool("DynamicMemoryEnabled");
    // An absent argument has no node. The 0 used then tells ChangeVmMemoryLimit to keep the
    // machine's buffer, whereas an absent weight below becomes 5000 and is saved.
    const std::uint32_t buffer = in.FindArgument("TargetMemoryBuffer").node ? in.GetUInt("TargetMemoryBuffer") : 0;
    const std::uint32_t weight = in.FindArgument("Weight").node ? in.GetUInt("Weight") : 5000;
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Changing VM (ID: " + U8(vmId) + ") memory settings.");
    Guarded(HVI_HERE, "Failed to change VM (ID: " + U8(vmId) + ") memory settings.", [&] {
        ChangeVmMemoryLimit(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId), staticMb, reservationMb, limitMb,
                            dynamic, buffer, weight);
    });
}

void CHvWmiVmMethods::HviChangeVmProcessorLimit(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::int32_t count = in.GetInt("VmCoreCount");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Changing VM (ID: " + U8(vmId) + ") processor count.");
    // The settings are fetched inside the guard, so an unknown machine is reported with the
    // command's text in front.
    Guarded(HVI_HERE, "Failed to change VM (ID: " + U8(vmId) + ") processor count.",
            [&] { ChangeVmProcessorLimit(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId), count); });
}

// Turns a total frequency for the machine into a percentage per virtual processor. Every check on
// the inputs and the host comes before the machine is looked up, so a refused request changes
// nothing.
void CHvWmiVmMethods::HviChangeVmProcessorLimitUsingFreq(const input_t& in, output_t&, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    const std::int32_t frequency = in.GetInt("Frequency");
    const std::int32_t wanted = in.GetInt("VmCoreCount");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string what = "VM (ID: " + U8(vmId) + ") processor usage limit (" + std::to_string(frequency) + " MHz).";
    Log("Changing " + what);
    Guarded(HVI_HERE, "Failed to change " + what, [&] {
        // A frequency below 1 MHz would make a negative or zero limit, which no unsigned limit holds.
        if (frequency < 1)
            TARN_THROW("The processor frequency must be at least 1 MHz (given: " + std::to_string(frequency) + ").");
        auto cimv2 = context->GetWmiCimV2();
        const auto cores = GetCoreCountOnProcessors(cimv2);
        const auto clocks = GetProcessorsFrequencies(cimv2);
        // Made signed to be compared with the wanted count; SumOfCores has already ruled out 0.
        const auto total = static_cast<std::int32_t>(SumOfCores(cores));
        // The first clock is the divisor of the percentage below. The emptiness test must come
        // first, since the clocks come from their own query and may be missing even when cores
        // were found.
        if (clocks.empty() || clocks[0] == 0) TARN_THROW("The host's first processor reports no clock speed.");
        if (wanted < 1)
            TARN_THROW("The number of virtual processors must be at least 1 (given: " + std::to_string(wanted) + ").");
        // The machine gets no more virtual processors than the host has cores: 64 wanted on 8
        // cores gives 8. Both operands are at least 1 here, so the division by n is defined.
        const std::int32_t n = std::min(wanted, total);
        // On a 3000 MHz host, 1500 MHz over 2 processors is 25 percent, and over 8 it is 6.25.
        // 99000 MHz over 2 would be 1650 and is cut to 100.
        const double percent = std::min(100.0, static_cast<double>(frequency) / n * 100 / clocks[0]);
        managment_object_ptr processor = FindProcessor(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        processor->SetUInt64(u"VirtualQuantity", static_cast<std::uint64_t>(n));
        processor->SetUInt64(u"Reservation", 0);
        // Back to thousandths of a percent, with any smaller fraction dropped: 6.25 becomes 6250.
        processor->SetUInt64(u"Limit", static_cast<std::uint64_t>(percent * 1000));
        CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, processor);
    });
}

void CHvWmiVmMethods::HviGetVmMemoryMb(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting VM (ID: " + U8(vmId) + ") memory settings.");
    Guarded(HVI_HERE, "Failed to get VM (ID: " + U8(vmId) + ") memory settings.", [&] {
        auto memory = GetVmMemoryMb(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        WriteMemorySettings(*memory, out);
    });
}

// The order of these calls is the order callers see in the output, and the tests compare it pair
// by pair.
void CHvWmiVmMethods::WriteMemorySettings(const CHvVmMemorySettings& memory, output_t& out) {
    out.AddString("DynamicMemoryEnabled", Flag(memory.DynamicMemoryEnabled));
    out.AddString("DynamicMemoryLimitMb", std::to_string(memory.Limit));
    out.AddString("DynamicMemoryReservationMb", std::to_string(memory.Reservation));
    out.AddString("StaticMemoryMb", std::to_string(memory.StaticMemory));
    out.AddString("TargetMemoryBuffer", std::to_string(memory.TargetMemoryBuffer));
    out.AddString("Weight", std::to_string(memory.Weight));
}

void CHvWmiVmMethods::HviGetVmProcessorLimit(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting VM (ID: " + U8(vmId) + ") processor limit.");
    Guarded(HVI_HERE, "Failed to get VM (ID: " + U8(vmId) + ") processor limit.", [&] {
        // The cimv2 connection is taken inside the guard as well, so a failure to connect carries
        // the command's text.
        const std::uint64_t limit = GetVmProcessorLimit(wmi, context->GetWmiCimV2(),
                                                        CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId));
        out.AddString("VmProcessorLimit", std::to_string(limit));
    });
}

void CHvWmiVmMethods::HviGetVmProcessorCount(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting VM (ID: " + U8(vmId) + ") processor count.");
    Guarded(HVI_HERE, "Failed to get VM (ID: " + U8(vmId) + ") processor count.", [&] {
        // Reports the stored count of virtual processors as it is, without regard to the limit on
        // them.
        out.AddString("VmProcessorCount",
                      std::to_string(GetVmProcessorCount(wmi, CHvWmiUtilMethods::GetActualVmSettings(wmi, vmId))));
    });
}

}  // namespace wmiproxy::methods
