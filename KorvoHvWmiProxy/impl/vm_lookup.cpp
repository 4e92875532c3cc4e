// Finding machines and listing them, and the standard machine description.
#include <vector>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;

namespace {

// The description of the first machine of a query, or "IsNull" = "true".
void DescribeFirst(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& query, output_t& out) {
    // Only the first row is described, however many match. A null from Next means the query had no
    // rows, which is an ordinary answer here; a failing query leaves by exception and is not
    // reported as "IsNull".
    managment_object_ptr vm = wmi->ExecQuery(query)->Next();
    if (!vm) {
        out.AddString("IsNull", "true");
        return;
    }
    CHvWmiVmMethods::ParseVmObj(vm, CHvWmiUtilMethods::GetActualVmSettings(wmi, vm), out);
}

}  // namespace

void CHvWmiVmMethods::HviFindVm(const input_t& in, output_t& out, context_ptr context) {
    // The argument and the connection are fetched outside Guarded, so a failure of either is not
    // reported with this command's "Failed to find VM" text.
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Finding VM (ID: " + U8(vmId) + ").");
    Guarded(HVI_HERE, "Failed to find VM (ID: " + U8(vmId) + ").", [&] {
        // The columns are the three that ParseVmObj reads from the machine and __RELPATH, which in
        // WMI identifies the object. A property newly read there has to be added to this query and
        // to the one in HviFindVmByName.
        DescribeFirst(
            wmi,
            u"SELECT EnabledState, Name, ElementName, __RELPATH FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId),
            out);
    });
}

// Display names need not be unique in Hyper-V: when several machines share one, the first row
// wins. The name stands in double quotes in the query and so needs the escaping for those, not
// Quoted.
void CHvWmiVmMethods::HviFindVmByName(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string name = in.GetWString("VmName");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Finding VM (name: '" + U8(name) + "').");
    Guarded(HVI_HERE, "Failed to find VM (name: '" + U8(name) + "').", [&] {
        DescribeFirst(wmi,
                      u"SELECT Name, ElementName, EnabledState, __RELPATH FROM Msvm_ComputerSystem WHERE "
                      u"ElementName = \"" +
                          EscapeWqlDoubleQuoted(name) + u"\"",
                      out);
    });
}

void CHvWmiVmMethods::HviFindVmByBiosUuid(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string bios = in.GetWString("VmBiosUuid");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Finding VM (BIOS ID: " + U8(bios) + ").");
    // Only an absent BIOS element or machine is an absent machine; a
    // failing WMI is no answer about the machine and fails the command.
    Guarded(HVI_HERE, "Failed to find VM (BIOS ID: " + U8(bios) + ").", [&] {
        // The BIOS id is not a property of the machine object, so the search takes two steps: the
        // BIOS element with that id, then the machine associated with it.
        managment_object_ptr element =
            wmi->ExecQuery(u"SELECT * FROM Msvm_BIOSElement WHERE BIOSGUID = " + Quoted(bios))->Next();
        // Without an element there is nothing to follow, so the second query is skipped and a null
        // machine stands for both kinds of absence in the one check below.
        managment_object_ptr vm = element ? wmi->GetAssociatorsByClass(element, u"Msvm_ComputerSystem")->Next()
                                          : managment_object_ptr();
        if (!vm) {
            out.AddString("IsNull", "true");
            return;
        }
        ParseVmObj(vm, CHvWmiUtilMethods::GetActualVmSettings(wmi, vm), out);
    });
}

void CHvWmiVmMethods::HviIsVmExists(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string vmId = in.GetWString("VmId");
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Checking that VM (ID: " + U8(vmId) + ") exists.");
    Guarded(HVI_HERE, "Failed to check that VM (ID: " + U8(vmId) + ") exists.", [&] {
        // A null object is the answer "false"; an exception from the lookup is not turned into
        // "false" but fails the command.
        const bool exists = CHvWmiUtilMethods::FindVmObject(wmi, vmId) != nullptr;
        Log(std::string("  VM exists: ") + Flag(exists));
        out.AddString("IsVmExists", Flag(exists));
    });
}

void CHvWmiVmMethods::HviEnumVms(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting all VMs on host.");
    Guarded(HVI_HERE, "Failed to collect all VMs on host.", [&] {
        // Read once before the loop, so that each machine costs a map lookup and not another
        // query.
        const bios_map_t bios = GetBiosUuidByVmIdentifier(wmi);
        // Systems are listed here without the IsVmObj test that HviListVms applies, so the two
        // commands can return different numbers of entries.
        auto systems = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem");
        // Counts entries written, not rows read. If the second of three systems fails while its
        // name is read, the third gets index 1 and VMsCount is 2, so the indexes stay without
        // gaps.
        std::uint32_t i = 0;
        while (managment_object_ptr system = systems->Next()) {
            try {
                // Everything of the entry is read before it is written, so
                // that a failing machine leaves no half entry behind.
                const std::u16string name = system->GetString(u"Name");
                const std::u16string elementName = system->GetString(u"ElementName");
                auto found = bios.find(name);
                // A machine without an entry in the map is still listed, with an empty BIOS id.
                const std::u16string biosUuid = found == bios.end() ? std::u16string() : found->second;
                const std::string index = std::to_string(i);
                out.AddWString("VmId-" + index, name);
                out.AddWString("Name-" + index, elementName);
                out.AddWString("BiosUuid-" + index, biosUuid);
                // The state has its own try, because by now the entry is written: a failure leaves
                // out EnabledState-N alone, and the entry still counts. Readers must allow for
                // that name to be missing.
                try {
                    const std::uint32_t state = system->GetUInt32(u"EnabledState");
                    // Keeps the low 16 bits of the value: 65538 (0x10002) is answered as 2.
                    out.AddString("EnabledState-" + index, std::to_string(state & 0xFFFF));
                } catch (const std::exception& e) {
                    hwp_section().warning("Failed to retrieve power state for VM.", e);
                }
                ++i;
            } catch (const std::exception& e) {
                hwp_section().error(e);
            }
        }
        out.AddString("VMsCount", std::to_string(i));
    });
}

void CHvWmiVmMethods::HviListVms(const input_t&, output_t& out, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    Log("Collecting all VMs.");
    Guarded(HVI_HERE, "Failed to collect all VMs.", [&] {
        const bios_map_t bios = GetBiosUuidByVmIdentifier(wmi);
        auto systems = wmi->ExecQuery(u"SELECT ElementName, Name, EnabledState FROM Msvm_ComputerSystem");
        std::uint32_t i = 0;
        // There is no try around a single machine here, unlike in HviEnumVms: one that cannot be
        // read fails the whole command.
        while (managment_object_ptr system = systems->Next()) {
            // Skipped before the index is used or advanced, so systems that are not virtual
            // machines leave no gap in the numbering.
            if (!CHvWmiUtilMethods::IsVmObj(system)) continue;
            const std::string index = std::to_string(i);
            // WMI compares property names without regard to case, so this spelling reads the same
            // properties as "Name" elsewhere.
            const std::u16string name = system->GetString(u"name");
            out.AddWString("VmId-" + index, name);
            out.AddWString("VmName-" + index, system->GetString(u"elementName"));
            out.AddString("VmState-" + index, std::to_string(system->GetInt32(u"enabledState")));
            auto found = bios.find(name);
            out.AddWString("VmBiosUuid-" + index, found == bios.end() ? std::u16string() : found->second);
            ++i;
        }
        out.AddString("VmCount", std::to_string(i));
    });
}

void CHvWmiVmMethods::HviListVmsFast(const input_t&, output_t& out, context_ptr context) {
    Log("Collecting all VMs.");
    Guarded(HVI_HERE, "Failed to collect all VMs.", [&] {
        const SCommandSources::vm_list_reader_t& reader = context->Sources().vmList;
        // The reader is optional in the sources. Without one the command fails; it does not fall
        // back to WMI or answer with an empty list that would look like a host without machines.
        if (!reader) TARN_THROW("The VM list is not available.");
        // The whole list is taken in one call, so the entries and the count below belong to the
        // same reading. The names written are those of HviListVms, so a caller can parse both
        // answers alike.
        const std::vector<SVmListRecord> records = reader();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string index = std::to_string(i);
            out.AddWString("VmId-" + index, records[i].identifier);
            out.AddWString("VmName-" + index, records[i].name);
            out.AddString("VmState-" + index, std::to_string(records[i].state));
            out.AddWString("VmBiosUuid-" + index, records[i].biosGuid);
        }
        out.AddString("VmCount", std::to_string(records.size()));
    });
}

// The pairs are written as they are read, so an exception halfway leaves the earlier ones in the
// output. Their order is part of the machine report that the lifecycle test checks by position. Of
// the two parsers used, the generation can throw while the version cannot fail the description
// with a standard exception.
void CHvWmiVmMethods::ParseVmObj(const managment_object_ptr& vm, const managment_object_ptr& settings, output_t& out) {
    try {
        out.AddWString("VmId", vm->GetString(u"Name"));
        out.AddWString("VmName", vm->GetString(u"ElementName"));
        out.AddString("VmState", std::to_string(vm->GetInt32(u"EnabledState")));
        out.AddWString("VmBiosUuid", settings->GetString(u"BiosGuid"));
        out.AddString("EHvVmGeneration", std::to_string(ParseVmGeneration(settings)));
        out.AddWString("EHvVmConfigVersion", ParseVmConfigVersion(settings));
        // The counterpart of the "true" that the find commands give for no machine; it is written
        // last, once everything before it has succeeded.
        out.AddString("IsNull", "false");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Takes the number from a text such as "Microsoft:Hyper-V:SubType:2" and accepts 1 and 2 only. A
// property that cannot be read means generation 1, but one that is read and empty does not: its
// parts are empty and it is refused as an unexpected subtype.
int CHvWmiVmMethods::ParseVmGeneration(const managment_object_ptr& settings) {
    try {
        std::u16string subType;
        try {
            subType = settings->GetString(u"VirtualSystemSubType");
        } catch (const std::exception&) {
            return 1;  // a class without sub-types: the first generation
        }
        // Cuts at the first three colons, and the rest goes whole into the fourth part. In
        // "Microsoft:Hyper-V:SubType:2" the colons are at 9, 17 and 25, so the rest starts at 26
        // and is "2". Once the colons run out, from becomes npos and the remaining parts stay
        // empty, which avoids a substr past the end.
        std::u16string parts[4];
        std::size_t from = 0;
        for (int p = 0; p < 3; ++p) {
            const std::size_t colon = from == std::u16string::npos ? std::u16string::npos : subType.find(u':', from);
            // Without another colon the length, npos less from, is larger than what is left, and
            // substr stops at the end of the text.
            parts[p] = from == std::u16string::npos ? std::u16string() : subType.substr(from, colon - from);
            from = colon == std::u16string::npos ? std::u16string::npos : colon + 1;
        }
        parts[3] = from == std::u16string::npos ? std::u16string() : subType.substr(from);
        // The three leading parts are compared in upper case, so the spelling "SubType" or
        // "subtype" makes no difference.
        if (util::ToUpperW(parts[0]) != u"MICROSOFT" || util::ToUpperW(parts[1]) != u"HYPER-V" ||
            util::ToUpperW(parts[2]) != u"SUBTYPE")
            TARN_THROW("Parse VM generation: Unexpected subtype.");
        const std::int32_t generation = util::ParseInt32(U8(parts[3]));
        if (generation != 1 && generation != 2)
            TARN_THROW("Parse VM generation: Virtual system subtype " + std::to_string(generation) +
                       " is not supported.");
        return generation;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string CHvWmiVmMethods::ParseVmConfigVersion(const managment_object_ptr& settings) {
    try {
        // The version is only informative: when it cannot be read, the caller gets an empty text
        // and a warning is logged, and the rest of the description goes on.
        return settings->GetString(u"Version");
    } catch (const std::exception& e) {
        hwp_section().warning(std::string("Failed to parse vm config version: ") + e.what());
        return {};
    }
}

bios_map_t CHvWmiVmMethods::GetBiosUuidByVmIdentifier(const impl::wmi::wmi_invoker_ptr& wmi) {
    try {
        bios_map_t map;
        auto all = wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemSettingData");
        while (managment_object_ptr settings = all->Next()) {
            // One unreadable settings object costs just its own entry; the listing then shows its
            // machine with an empty BIOS id. A failure of the query or of Next is outside this try
            // and reaches the caller.
            try {
                // Snapshots are settings objects of the same class, and emplace keeps the first
                // value for a key, so without this test a snapshot read first could supply the
                // BIOS id in place of the machine's actual settings.
                if (CHvWmiUtilMethods::IsSnapshotSettings(settings)) continue;
                map.emplace(settings->GetString(u"VirtualSystemIdentifier"), settings->GetString(u"BiosGuid"));
            } catch (const std::exception& e) {
                hwp_section().warning(e);
            }
        }
        return map;
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
