// What the backup server asks of the Hyper-V host before it creates or
// restores machines: the machines on it, its default folders, the limits of a
// machine's memory reservation and the configuration versions it supports.
#include <sstream>

#include "Basekit/runtime/strutil.h"
#include "Basekit/win/osver/os_version.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;

namespace {

struct SVersion {
    std::uint32_t major;
    std::uint32_t minor;
};

// Hosts that define no versions of their own: the versions by host code.
struct SKnownHost {
    std::uint32_t codes[2];
    std::vector<SVersion> versions;
};

const std::vector<SKnownHost>& KnownHosts() {
    static const std::vector<SKnownHost> hosts = {
        {{0x60201, 0x60201}, {{3, 0}, {4, 0}}},
        {{0x60301, 0x60301}, {{3, 0}, {4, 0}, {5, 0}}},
        {{0xA0000, 0xA0001}, {{3, 0}, {4, 0}, {5, 0}, {6, 2}}},
        {{0xA0100, 0xA0101}, {{3, 0}, {4, 0}, {5, 0}, {6, 2}, {7, 0}, {7, 1}}},
    };
    return hosts;
}

// The first code of the hosts whose versions the management service defines.
constexpr std::uint32_t kFirstDefiningHost = 0xA0200;

// How the management service names a version it defines, inside an object path.
constexpr char16_t kVersionDefinition[] = u"Microsoft:Definition\\\\VirtualSystem\\\\Version";

void InternalSetVersion(output_t& out, int index, std::uint32_t major, std::uint32_t minor) {
    out.AddString("Major-" + std::to_string(index), std::to_string(major));
    out.AddString("Minor-" + std::to_string(index), std::to_string(minor));
}

// The number at the start of the text, as a stream reads it: 0 when there is
// none, the rest of the text ignored.
std::uint32_t LeadingNumber(const std::u16string& text) {
    std::istringstream stream(U8(text));
    std::uint32_t value = 0;
    stream >> value;
    return value;
}

void WriteSystems(const enumerator_object_ptr& systems, bool tolerant, output_t& out, int& count) {
    while (managment_object_ptr system = systems->Next()) {
        std::u16string id, name;
        if (tolerant) {
            try {
                id = system->GetString(u"Name");
                name = system->GetString(u"ElementName");
            } catch (const std::exception& e) {
                hwp_section().error(e);
            }
        } else {
            id = system->GetString(u"Name");
            name = system->GetString(u"ElementName");
        }
        out.AddWString("VmId-" + std::to_string(count), id);
        out.AddWString("Name-" + std::to_string(count), name);
        ++count;
    }
}

}  // namespace

void CHvWmiMethods::HviGetHostOrNodeInfo(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting host VM names and IDs.");
    Guarded(HVI_HERE, "Failed to collect host VM names and IDs.", [&] {
        int count = 0;
        WriteSystems(wmi->ExecQuery(u"SELECT ElementName, Name FROM Msvm_ComputerSystem WHERE Caption = "
                                    u"\"Virtual Machine\""),
                     false, out, count);
        // A host without machines lists every computer system, itself included.
        if (count == 0)
            WriteSystems(wmi->ExecQuery(u"SELECT ElementName, Name FROM Msvm_ComputerSystem"), true, out, count);
        out.AddString("InfoCount", std::to_string(count));
    });
}

void CHvWmiMethods::HviGetHvDefaultPaths(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Getting Hyper-V default paths.");
    Guarded(HVI_HERE, "Failed to get Hyper-V default paths.", [&] {
        managment_object_ptr service =
            wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
        managment_object_ptr settings =
            wmi->GetAssociatorsByClass(service, u"Msvm_VirtualSystemManagementServiceSettingData")->NextOrThrow();
        out.AddWString("DefaultExternalDataRoot", settings->GetString(u"DefaultExternalDataRoot"));
        out.AddWString("DefaultVirtualHardDiskPath", settings->GetString(u"DefaultVirtualHardDiskPath"));
    });
}

std::uint64_t CHvWmiMethods::GetMaximumMemorySafe(const impl::wmi::wmi_invoker_ptr& wmi,
                                                  const impl::wmi::wmi_invoker_ptr& cimv2) {
    try {
        try {
            const std::u16string host =
                cimv2->ExecQuery(u"Select * From win32_OperatingSystem")->NextOrThrow()->GetString(u"CSName");
            return wmi->ExecQuery(u"Select * From Msvm_Memory where SystemName = '" + host + u"'")
                ->NextOrThrow()
                ->GetUInt64(u"ConsumableBlocks");
        } catch (const std::exception& e) {
            hwp_section().error(e);
            return 0;
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods::HviGetMemoryReservationLimits(const input_t& in, output_t& out, context_ptr context) {
    const bool is2015 = in.FindArgument("Is2015").node ? in.GetBool("Is2015") : false;
    auto wmi = context->GetWmiVirtualizationV2();
    auto cimv2 = context->GetWmiCimV2();
    Log("Getting Hyper-V host memory reservation limits.");
    Guarded(HVI_HERE, "Failed to get Hyper-V host memory reservation limits.", [&] {
        std::uint64_t maximum = 0, minimum = 0, increment = 0;
        if (is2015) {
            maximum = GetMaximumMemorySafe(wmi, cimv2);
            if (maximum == 0) hwp_section().warning("Failed to get maximum memory from Msvm_Memory class.");
        }
        enumerator_object_ptr pools = wmi->ExecQuery(u"SELECT * FROM Msvm_ResourcePool WHERE ResourceType=4");
        while (managment_object_ptr pool = pools->Next()) {
            managment_object_ptr caps = wmi->GetAssociatorsByClass(pool, u"Msvm_AllocationCapabilities")->Next();
            if (!caps) TARN_THROW("Unable to collect allocation capabilities for virtual memory resource.");
            enumerator_object_ptr limits = wmi->GetAssociatorsByClass(caps, u"Msvm_MemorySettingData");
            // The first maximum found stays; a later pool's minimum and
            // step replace an earlier one's.
            while (managment_object_ptr limit = limits->Next()) {
                const std::u16string id = limit->GetString(u"InstanceID");
                if (id.find(u"Increment") != std::u16string::npos)
                    increment = limit->GetUInt64(u"Reservation");
                else if (maximum == 0 && id.find(u"Maximum") != std::u16string::npos)
                    maximum = limit->GetUInt64(u"Reservation");
                else if (id.find(u"Minimum") != std::u16string::npos)
                    minimum = limit->GetUInt64(u"Reservation");
            }
        }
        if (maximum == 0) TARN_THROW("Unable to collect maximum limit for memory reservation.");
        out.AddString("Max", std::to_string(maximum));
        out.AddString("Min", std::to_string(minimum));
        out.AddString("Increment", std::to_string(increment));
    });
}

void CHvWmiMethods::HviGetSupportedVmVersions(const input_t&, output_t& out, context_ptr context) {
    const std::uint32_t code = win::GetOsVersionCode();
    if (code < kFirstDefiningHost) {
        for (const SKnownHost& host : KnownHosts()) {
            if (code != host.codes[0] && code != host.codes[1]) continue;
            out.AddString("Count", std::to_string(host.versions.size()));
            int index = 0;
            for (const SVersion& v : host.versions) InternalSetVersion(out, index++, v.major, v.minor);
            return;
        }
        TARN_THROW("Unsupported windows version: " + win::GetOsVersionText());
    }
    auto wmi = context->GetWmiVirtualizationV2();
    enumerator_object_ptr links = wmi->ExecQuery(u"SELECT * FROM Msvm_SettingsDefineCapabilities");
    int index = 0;
    bool has3 = false, has4 = false, has5 = false;
    while (managment_object_ptr link = links->Next()) {
        const std::u16string part = link->GetString(u"PartComponent");
        if (part.find(kVersionDefinition) == std::u16string::npos) continue;
        std::vector<std::u16string> pieces;
        util::SplitByAnyW(part, u"\\", pieces);
        std::u16string last;
        for (const auto& piece : pieces)
            if (!piece.empty()) last = piece;
        std::vector<std::u16string> numbers;
        util::SplitByAnyW(last, u".", numbers);
        if (numbers.size() < 2) {
            hwp_section().warning("Failed to parse version string '" + U8(last) + "'. Skipping.");
            continue;
        }
        const std::uint32_t major = LeadingNumber(numbers[0]);
        const std::uint32_t minor = LeadingNumber(numbers[1]);
        has3 = has3 || (major == 3 && minor == 0);
        has4 = has4 || (major == 4 && minor == 0);
        has5 = has5 || (major == 5 && minor == 0);
        InternalSetVersion(out, index++, major, minor);
    }
    // A host that knows 5.0 also takes the versions before it.
    if (has5 && !has3) InternalSetVersion(out, index++, 3, 0);
    if (has5 && !has4) InternalSetVersion(out, index++, 4, 0);
    out.AddString("Count", std::to_string(index));
}

}  // namespace wmiproxy::methods
