// What the backup server learns of the host from root\cimv2: its name,
// processors, memory, operating system, domain, VSS providers, volumes, disk
// drives and the IP configuration of its adapters.
#include <cstring>

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;

namespace {

std::string Indexed(const char* prefix, std::uint64_t index) { return prefix + std::to_string(index); }

// Whether the object has the property with a value or a null; an absent one,
// or one whose value cannot be fetched, is not there.
bool Present(const managment_object_ptr& object, const char16_t* name) {
    return impl::wmi::WbemTryGetValue(object->Object(), name).vt != VT_EMPTY;
}

// The first object of the query, or "[WMI] Empty result.".
managment_object_ptr FirstOrFail(const enumerator_object_ptr& objects) {
    managment_object_ptr first = objects->Next();
    if (!first) throw exc::runtime_exc_t("[WMI] Empty result.");
    return first;
}

void WriteLocalVolumeInfo(managment_object_ptr volume, std::uint64_t index, output_t& out) {
    std::u16string device = volume->GetString(u"DeviceID");
    if (device.empty() || device.back() != u'\\') device += u'\\';
    std::u16string mountPoint = Present(volume, u"Name") ? volume->GetString(u"Name") : std::u16string();
    if (mountPoint.empty()) mountPoint = device;
    const std::u16string fileSystem = Present(volume, u"FileSystem") ? volume->GetString(u"FileSystem") : u"";
    const std::uint32_t driveType = Present(volume, u"DriveType") ? volume->GetUInt32(u"DriveType") : 0;
    const std::uint64_t size = Present(volume, u"Capacity") ? volume->GetUInt64(u"Capacity") : 0;
    const std::uint64_t freeSpace = Present(volume, u"FreeSpace") ? volume->GetUInt64(u"FreeSpace") : 0;
    const bool boot = Present(volume, u"SystemVolume") ? volume->GetBool(u"SystemVolume") : false;
    out.AddWString(Indexed("devicePath-", index), device);
    out.AddWString(Indexed("mountPoint-", index), mountPoint);
    out.AddWString(Indexed("fileSystemType-", index), fileSystem);
    out.AddString(Indexed("driveType-", index), std::to_string(driveType));
    out.AddString(Indexed("size-", index), std::to_string(size));
    out.AddString(Indexed("freeSpace-", index), std::to_string(freeSpace));
    out.AddBool(Indexed("isBootVolume-", index), boot);
}

void WriteDiskScsiAddress(managment_object_ptr drive, output_t& out) {
    const std::uint32_t bus = drive->GetUInt32(u"SCSIBus");
    const std::uint16_t unit = drive->GetUInt16(u"SCSILogicalUnit");
    const std::uint16_t port = drive->GetUInt16(u"SCSIPort");
    const std::uint16_t target = drive->GetUInt16(u"SCSITargetId");
    out.AddString("SCSIBus", std::to_string(bus));
    out.AddString("SCSILogicalUnit", std::to_string(unit));
    out.AddString("SCSIPort", std::to_string(port));
    out.AddString("SCSITargetId", std::to_string(target));
}

// The drive number is the drive's Index, the property that selects it.
void WriteDiskDriveInfo(managment_object_ptr drive, output_t& out) {
    out.AddString("DriveNumber", std::to_string(drive->GetUInt32(u"Index")));
    WriteDiskScsiAddress(drive, out);
}

void WriteNetworkAdapterConfiguration(managment_object_ptr adapter, std::u16string id, std::uint64_t index,
                                      output_t& out) {
    auto list = [&](const char16_t* name) {
        return Present(adapter, name) ? adapter->GetStringArray(name) : std::vector<std::u16string>();
    };
    auto text = [&](const char16_t* name) {
        return Present(adapter, name) ? adapter->GetString(name) : std::u16string();
    };
    const bool enabled = adapter->GetBool(u"IPEnabled");
    const auto addresses = list(u"IPAddress");
    const auto masks = list(u"IPSubnet");
    const auto gateways = list(u"DefaultIPGateway");
    const auto dns = list(u"DNSServerSearchOrder");
    std::vector<std::u16string> wins;
    for (const char16_t* name : {u"WINSPrimaryServer", u"WINSSecondaryServer"})
        if (Present(adapter, name)) wins.push_back(adapter->GetString(name));
    const bool dhcp = adapter->GetBool(u"DHCPEnabled");
    const auto dhcpServer = text(u"DHCPServer");
    const auto mac = text(u"MACAddress");
    const auto domain = text(u"DNSDomain");
    const auto hostName = text(u"DNSHostName");
    const auto suffixes = list(u"DNSDomainSuffixSearchOrder");
    out.AddWString(Indexed("adapterId-", index), id);
    out.AddBool(Indexed("enabled-", index), enabled);
    out.AddWStringList(Indexed("notFilteredIpAddresses-", index), addresses);
    out.AddWStringList(Indexed("notFilteredNetMasks-", index), masks);
    out.AddWStringList(Indexed("notFilteredGateways-", index), gateways);
    out.AddWStringList(Indexed("nonFilteredDnsAddresses-", index), dns);
    out.AddWStringList(Indexed("winsAddresses-", index), wins);
    out.AddBool(Indexed("dhcpEnabled-", index), dhcp);
    out.AddWString(Indexed("dhcpServerAddress-", index), dhcpServer);
    out.AddWString(Indexed("macAddress-", index), mac);
    out.AddWString(Indexed("dnsDomain-", index), domain);
    out.AddWString(Indexed("dnsHostName-", index), hostName);
    out.AddWStringList(Indexed("dnsSuffices-", index), suffixes);
}

constexpr char kAdapterIgnored[] =
    "Failed to retrieve host network adapter configuration: adapter is ether disabled or disconnected. Adapter is "
    "ignored.";
constexpr char kVolumeNotExtracted[] = "Failed to extract [CWinLocalVolumeInfo] from [CManagmentObjectPtr].";

// A handler on root\cimv2: the connection outside the command's guard, the
// rest inside it.
template <class Body>
void OnCimV2(const context_ptr& context, const char* file, int line, const char* function, const std::string& failure,
             Body&& body) {
    auto wmi = context->GetWmiCimV2();
    Guarded(file, line, function, failure, [&] { body(wmi); });
}

// The four commands that read one property of the first object of a query.
void SingleValue(const context_ptr& context, const char* function, const char* failure, const char* line,
                 const char16_t* query, const char16_t* property, bool number, const char* output, output_t& out) {
    OnCimV2(context, __FILE__, __LINE__, function, failure, [&](const impl::wmi::wmi_invoker_ptr& wmi) {
        Log(line);
        managment_object_ptr object = FirstOrFail(wmi->ExecQuery(query));
        if (number)
            out.AddString(output, std::to_string(object->GetUInt64(property)));
        else
            out.AddWString(output, object->GetString(property));
    });
}

// Every processor's value of the property, in enumeration order.
std::vector<std::uint32_t> ProcessorValues(const impl::wmi::wmi_invoker_ptr& wmi, const char16_t* query,
                                           const char16_t* property) {
    std::vector<std::uint32_t> values;
    enumerator_object_ptr processors = wmi->ExecQuery(query);
    while (managment_object_ptr processor = processors->Next()) values.push_back(processor->GetUInt32(property));
    return values;
}

std::vector<std::int32_t> AsIntList(const std::vector<std::uint32_t>& values) {
    return std::vector<std::int32_t>(values.begin(), values.end());
}

}  // namespace

bool ParseVolumeGuid(std::u16string path, GUID* guid) {
    try {
        std::u16string copy = path;
        if (!copy.empty() && copy.back() == u'\\') copy.pop_back();
        const std::size_t at = copy.find(u"Volume");
        if (at == std::u16string::npos) return false;
        util::StringToGuid(copy.substr(at + 6), *guid);
        return true;
    } catch (const std::exception&) {
        hwp_section().error("Failed to parse volume DeviceID - " + U8(path));
        return false;
    }
}

std::optional<std::u16string> DiskByIdQuery(const std::u16string& id) {
    if (id.find(u'"') != std::u16string::npos) return std::nullopt;
    std::size_t trailing = 0;
    while (trailing < id.size() && id[id.size() - 1 - trailing] == u'\\') ++trailing;
    if (trailing % 2 != 0) return std::nullopt;
    return u"SELECT * FROM Win32_DiskDrive WHERE DeviceID=\"" + id + u"\"";
}

void CHostWmiMethods::GetComputerSystemName(const input_t&, output_t& out, context_ptr context) {
    SingleValue(context, __PRETTY_FUNCTION__, "Failed to get computer system name.", "Getting computer system name.",
                u"SELECT CSName FROM Win32_OperatingSystem", u"CSName", false, "CSName", out);
}

void CHostWmiMethods::GetMemoryCount(const input_t&, output_t& out, context_ptr context) {
    SingleValue(context, __PRETTY_FUNCTION__, "Failed to get memory count.", "Getting memory count.",
                u"SELECT * FROM Win32_OperatingSystem", u"TotalVisibleMemorySize", true, "memoryInKb", out);
}

void CHostWmiMethods::GetFreePhysicalMemory(const input_t&, output_t& out, context_ptr context) {
    SingleValue(context, __PRETTY_FUNCTION__, "Failed to get free physical memory.", "Getting free physical memory.",
                u"SELECT * FROM Win32_OperatingSystem", u"FreePhysicalMemory", true, "memoryInKb", out);
}

void CHostWmiMethods::GetOsFriendlyName(const input_t&, output_t& out, context_ptr context) {
    SingleValue(context, __PRETTY_FUNCTION__, "Failed to get OS friendly name.", "Getting OS friendly name.",
                u"SELECT Caption FROM Win32_OperatingSystem", u"Caption", false, "friendlyName", out);
}

void CHostWmiMethods::GetLogicalProcessorsCount(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get logical processors number.", [&](const auto& wmi) {
        Log("Getting logical processors number.");
        std::uint32_t sum = 0;  // wraps as the host's 32-bit sum does
        for (std::uint32_t n : ProcessorValues(wmi, u"SELECT NumberOfLogicalProcessors FROM Win32_Processor",
                                               u"NumberOfLogicalProcessors"))
            sum += n;
        out.AddString("count", std::to_string(sum));
    });
}

void CHostWmiMethods::GetHostLogicalProcessorsMhz(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get host logical processors Mhz.", [&](const auto& wmi) {
        Log("Getting host logical processors Mhz.");
        std::uint32_t sum = 0;  // 32-bit products and sum, wrapping
        enumerator_object_ptr processors = wmi->ExecQuery(u"SELECT * FROM Win32_Processor");
        while (managment_object_ptr processor = processors->Next())
            sum += processor->GetUInt32(u"NumberOfLogicalProcessors") * processor->GetUInt32(u"MaxClockSpeed");
        out.AddString("processorsMhz", std::to_string(sum));
    });
}

void CHostWmiMethods::GetProcessorsFrequencies(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get processors frequencies..", [&](const auto& wmi) {
        Log("Getting processors frequencies.");
        out.AddIntList("frequencies",
                       AsIntList(ProcessorValues(wmi, u"SELECT MaxClockSpeed FROM Win32_Processor", u"MaxClockSpeed")));
    });
}

void CHostWmiMethods::GetCoreCountOnProcessors(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get core count on processors.", [&](const auto& wmi) {
        Log("Getting core count on processors.");
        out.AddIntList("coreCountOnProcessors",
                       AsIntList(ProcessorValues(wmi, u"SELECT * FROM Win32_Processor", u"NumberOfCores")));
    });
}

void CHostWmiMethods::GetDomainName(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get domain name.", [&](const auto& wmi) {
        Log("Getting domain name.");
        managment_object_ptr system = wmi->ExecQuery(u"SELECT * FROM Win32_ComputerSystem")->NextOrThrow();
        const bool member = system->GetBool(u"partofdomain");
        out.AddBool("isPartOfDomain", member);
        if (member) out.AddWString("domainName", system->GetString(u"domain"));
    });
}

void CHostWmiMethods::TryGetOsVersion(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get OS version.", [&](const auto& wmi) {
        Log("Trying to get OS version.");
        managment_object_ptr os = wmi->ExecQuery(u"SELECT * FROM Win32_OperatingSystem")->Next();
        if (!os) {
            out.AddBool("isOsFound", false);
            return;
        }
        const std::u16string architecture = Present(os, u"OSArchitecture") ? os->GetString(u"OSArchitecture")
                                                                           : std::u16string();
        std::u16string caption = os->GetString(u"Caption");
        const std::u16string version = os->GetString(u"Version");
        const std::u16string build = os->GetString(u"BuildNumber");
        while (!caption.empty() && caption.back() == u' ') caption.pop_back();
        out.AddWString("osVersion", caption + u" " + architecture + (architecture.empty() ? u"" : u" ") + u"(" +
                                        version + u" build:" + build + u")");
    });
}

void CHostWmiMethods::EnumVssProviders(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to enumerate VSS providers registered on host.", [&](const auto& wmi) {
        Log("Enumerating VSS providers registered on host.");
        if (!wmi->ExecQuery(u"SELECT * FROM Meta_Class WHERE __CLASS = 'Win32_ShadowProvider'")->Next()) {
            Log("Host doesn't have VSS subsystem, no shadow providers are available");
            out.AddString("Count", "0");
            return;
        }
        std::uint64_t count = 0;
        enumerator_object_ptr providers = wmi->ExecQuery(u"SELECT * FROM Win32_ShadowProvider");
        while (managment_object_ptr provider = providers->Next()) {
            const std::u16string name = provider->GetString(u"Name");
            const std::uint32_t type = provider->GetUInt32(u"Type");
            const std::u16string clsid = provider->GetString(u"CLSID");
            const std::u16string id = provider->GetString(u"id");
            out.AddWString(Indexed("Name-", count), name);
            out.AddString(Indexed("Type-", count), std::to_string(type));
            out.AddWString(Indexed("CLSID-", count), clsid);
            out.AddWString(Indexed("id-", count), id);
            ++count;
        }
        out.AddString("Count", std::to_string(count));
    });
}

void CHostWmiMethods::EnumLocalVolumes(const input_t&, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get local volumes.", [&](const auto& wmi) {
        Log("Getting local volumes.");
        std::uint64_t index = 0;
        enumerator_object_ptr volumes = wmi->ExecQuery(u"SELECT * FROM Win32_Volume");
        while (managment_object_ptr volume = volumes->Next()) {
            try {
                WriteLocalVolumeInfo(volume, index, out);
                ++index;
            } catch (const std::exception&) {
                hwp_section().warning(kVolumeNotExtracted);
            }
        }
        out.AddString("Count", std::to_string(index));
    });
}

void CHostWmiMethods::FindLocalVolume(const input_t& in, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to find local volume.", [&](const auto& wmi) {
        Log("Finding local volume.");
        const std::u16string deviceId = in.GetWString("deviceId");
        Log("deviceId - " + U8(deviceId));
        GUID wanted{};
        if (!ParseVolumeGuid(deviceId, &wanted)) throw std::runtime_error("Invalid volume device ID");
        bool found = false;
        enumerator_object_ptr volumes = wmi->ExecQuery(u"SELECT * FROM Win32_Volume");
        while (managment_object_ptr volume = volumes->Next()) {
            const std::u16string device = volume->GetString(u"DeviceID");
            GUID guid{};
            if (!ParseVolumeGuid(device, &guid)) {
                hwp_section().warning("WMI Win32_Volume object has invalid DeviceID: " + U8(device));
                continue;
            }
            if (std::memcmp(&guid, &wanted, sizeof guid) != 0) continue;
            try {
                WriteLocalVolumeInfo(volume, 0, out);
                found = true;
            } catch (const std::exception&) {
                hwp_section().warning(kVolumeNotExtracted);
                found = false;
                break;
            }
        }
        out.AddBool("isFound", found);
    });
}

void CHostWmiMethods::GetDiskScsiID(const input_t& in, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to find disk the specified ID.", [&](const auto& wmi) {
        Log("Searching for dist by ID");
        const std::u16string id = in.GetWString("DiskId");
        Log("Diskh ID - " + U8(id));
        const std::optional<std::u16string> query = DiskByIdQuery(id);
        // Such an id would end the query's literal and make the rest of
        // it part of the query.
        if (!query)
            TARN_THROW("The disk ID '" + U8(id) +
                       "' holds a double quote or ends in an unpaired backslash; it cannot be looked up");
        WriteDiskScsiAddress(wmi->ExecQuery(*query)->NextOrThrow(), out);
    });
}

void CHostWmiMethods::GetDiskDriveByNumber(const input_t& in, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get disk drive by number.", [&](const auto& wmi) {
        Log("Getting disk drtive by number.");
        const std::uint32_t number = in.GetUInt("driveNumber");
        Log("Drive number: [" + std::to_string(number) + "]");
        const std::u16string query = u"SELECT * FROM Win32_DiskDrive WHERE Index=" +
                                     util::Utf8ToWide(std::to_string(number));
        WriteDiskDriveInfo(wmi->ExecQuery(query)->NextOrThrow(), out);
    });
}

void CHostWmiMethods::GetDiskDriveByScsiId(const input_t& in, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get disk drive by SsciId.", [&](const auto& wmi) {
        Log("Getting disk drive by SsciId.");
        const std::string bus = std::to_string(in.GetUInt("scsiBus"));
        const std::string unit = std::to_string(in.GetUInt("scsiLogicalUnit"));
        const std::string port = std::to_string(in.GetUInt("scsiPort"));
        const std::string target = std::to_string(in.GetUInt("scsiTargetId"));
        Log("scsiBus - " + bus + ", scsiLogicalUnit - " + unit + ", scsiPort - " + port + ", scsiTargetId - " + target);
        const std::u16string query = util::Utf8ToWide("SELECT * FROM Win32_DiskDrive WHERE SCSIBus=" + bus +
                                                      " AND SCSILogicalUnit=" + unit + " AND SCSITargetId=" + target +
                                                      " AND SCSIPort=" + port);
        WriteDiskDriveInfo(wmi->ExecQuery(query)->NextOrThrow(), out);
    });
}

void CHostWmiMethods::GetVirtualNetworkAdapterConfigurationsByDeviceIds(const input_t& in, output_t& out,
                                                                        context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get virtual network adapter configuratin by device Ids.",
            [&](const auto& wmi) {
                Log("Getting virtual network adapter configuratin by device Ids.");
                const std::vector<std::u16string> ids = in.GetWStringList("deviceIds");
                std::vector<GUID> wanted(ids.size());
                for (std::size_t i = 0; i < ids.size(); ++i) util::StringToGuid(ids[i], wanted[i]);
                std::uint64_t index = 0;
                enumerator_object_ptr adapters = wmi->ExecQuery(u"SELECT * FROM Win32_NetworkAdapterConfiguration");
                while (managment_object_ptr adapter = adapters->Next()) {
                    const std::u16string settingId = adapter->GetString(u"SettingID");
                    GUID guid{};
                    util::StringToGuid(settingId, guid);
                    for (const GUID& entry : wanted) {
                        if (std::memcmp(&entry, &guid, sizeof guid) != 0) continue;
                        try {
                            WriteNetworkAdapterConfiguration(adapter, settingId, index, out);
                            ++index;
                        } catch (const std::exception& e) {
                            hwp_section().error(kAdapterIgnored, e);
                        }
                    }
                }
                out.AddString("arrayLength", std::to_string(index));
            });
}

void CHostWmiMethods::GetVirtualNetworkAdapterConfigurations(const input_t& in, output_t& out, context_ptr context) {
    OnCimV2(context, HVI_HERE, "Failed to get virtual network adampter configuration.", [&](const auto& wmi) {
        Log("Getting virtual network adampter configuration.");
        const bool enabledOnly = in.GetBool("enabledOnly");
        std::uint64_t index = 0;
        enumerator_object_ptr adapters = wmi->ExecQuery(u"SELECT * FROM Win32_NetworkAdapterConfiguration");
        while (managment_object_ptr adapter = adapters->Next()) {
            try {
                if (enabledOnly && !adapter->GetBool(u"IPEnabled")) continue;
                WriteNetworkAdapterConfiguration(adapter, adapter->GetString(u"SettingID"), index, out);
                ++index;
            } catch (const std::exception& e) {
                hwp_section().error(kAdapterIgnored, e);
            }
        }
        out.AddString("arrayLength", std::to_string(index));
    });
}

}  // namespace wmiproxy::methods
