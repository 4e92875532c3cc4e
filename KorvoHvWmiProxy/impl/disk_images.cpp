// Virtual hard disk image files through the image management service:
// creating images and floppy images, reading an image's setting data and
// state, walking an image's parent chain, and the images attached to every
// machine of the host.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/xml/xml_text.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "Pal/xmlscan/xmlscan.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// Each command here reads its named inputs, logs what it is about to do and runs the WMI work
// inside Guarded, whose failure text repeats the logged subject. Methods of the image service go
// through CallImageService, which prepares the parameters, executes the method and checks its
// result. The chain command builds on the single-image one: GetVhdChain calls GetVhdInfo for an
// image, finds the next with VhdParentPath, and repeats until no parent is named. The attached
// images take another path, a query over allocation settings that AddExtentsByMachine groups by
// machine id. No state is kept between calls; the WMI connection is passed down from the command's
// context.
constexpr char16_t kImageService[] = u"Msvm_ImageManagementService";
// The only disk type for which HviCreateVirtualHardDisk writes ParentPath; with other types the
// parent input is read and then dropped.
constexpr std::uint16_t kDifferencing = 4;
// Unsigned 32 bits on purpose for readers of the block size: its product with another 32-bit
// number stays in 32 bits and wraps.
constexpr std::uint32_t kMegabyte = 1048576;

// Queried again for each service call, so no instance is held from one call to the next.
managment_object_ptr ImageService(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_ImageManagementService")->NextOrThrow();
}

// Runs a method of the service with the in-parameters that fill sets, and checks its result.
template <class Fill>
managment_object_ptr CallImageService(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill) {
    // Two objects are needed: the class describes the method's in-parameters, while the instance
    // is what the method is executed on.
    managment_object_ptr serviceClass = wmi->GetObject(kImageService);
    managment_object_ptr service = ImageService(wmi);
    managment_object_ptr args = serviceClass->GetMethodInParameters(method);
    // The callback may make WMI calls of its own, as the two disk creations do to build their
    // settings. If it throws, the method is not executed.
    fill(*args);
    managment_object_ptr result = wmi->ExecMethod(service, method, args);
    // The check stands before the return so that no caller reads out-parameters from a call that
    // failed.
    impl::wmi::CheckReturnValue(wmi, result, method);
    return result;
}

// A text out-parameter, empty when null.
std::u16string OutText(const managment_object_ptr& result, const std::u16string& name) {
    return result->GetString(name);
}

// The tree reader is recursive: the text is checked for depth first, by the
// scanner that checks every document from outside, and markup the two would
// count differently is refused.
void CheckReadable(std::string_view text) {
    // Only the two refusals throw here. Other outcomes pass through, so text that is not XML at
    // all is left for the tree reader to reject.
    switch (pal::xmlscan::CheckReadable(text, xml::kMaxNesting, false, true)) {
        case pal::xmlscan::Unreadable::OtherMarkup:
            TARN_THROW("The virtual disk setting data holds markup other than elements, comments and CDATA sections.");
        case pal::xmlscan::Unreadable::TooDeep:
            TARN_THROW("The virtual disk setting data nests elements deeper than " + std::to_string(xml::kMaxNesting) +
                       ".");
        default: break;
    }
}

}  // namespace

// Returns the VALUE of the first ParentPath property directly under the root INSTANCE. An empty
// result means the image names no parent, which GetVhdChain takes as the end of the chain; text
// that cannot be read, or that has another root, throws instead, so the two are not confused.
std::u16string CHvWmiDiskMethods::VhdParentPath(const std::u16string& settings) {
    try {
        std::string utf8 = util::WideToUtf8(settings);
        // A declaration up front says nothing the reader uses.
        if (utf8.starts_with("<?xml")) {
            // For <?xml version="1.0"?> the bracket is at index 20, so 21 characters are erased.
            // The prefix already matched, so a bracket found is at index 5 or later and end - 1
            // cannot underflow. Without a question mark just before the bracket the text is left
            // as it is.
            const std::size_t end = utf8.find('>');
            if (end != std::string::npos && utf8[end - 1] == '?') utf8.erase(0, end + 1);
        }
        CheckReadable(utf8);
        namespace pt = boost::property_tree;
        std::istringstream stream(utf8);
        pt::ptree document;
        pt::read_xml(stream, document);
        // get_child throws when the root is not INSTANCE, while an empty INSTANCE simply gives no
        // rounds. The instance's own attributes also appear as a child, which the name test skips.
        for (const auto& [name, property] : document.get_child("INSTANCE")) {
            // The empty default makes a PROPERTY without a NAME be passed over rather than throw.
            // The comparison is case sensitive, so "parentpath" does not match.
            if (name != "PROPERTY" || property.get<std::string>("<xmlattr>.NAME", "") != "ParentPath") continue;
            const auto value = property.get_child_optional("VALUE");
            // Returns at the first match, so a later ParentPath is not looked at. A property
            // without a VALUE gives the same empty text as a missing property.
            return value ? util::Utf8ToWide(value->data()) : std::u16string();
        }
        return {};
    } catch (...) {
        TARN_RETHROW();
    }
}

// Cuts out what stands between the first colon and the next backslash:
// "Microsoft:B2C3...\ISO\0\1\L" gives "B2C3...". "Microsoft:NoMachineHere" has no backslash, so
// the flag is false and the result empty. Whether the piece is a GUID is not tested here;
// AddExtentsByMachine does that.
std::u16string CHvWmiDiskMethods::StorageVmId(const std::u16string& instanceId, bool& wellFormed) {
    const std::size_t colon = instanceId.find(u':');
    // A missing colon is carried over as a missing slash, so the single test below covers both,
    // and colon + 1 is not computed from npos.
    const std::size_t slash = colon == std::u16string::npos ? colon : instanceId.find(u'\\', colon + 1);
    wellFormed = slash != std::u16string::npos;
    return wellFormed ? instanceId.substr(colon + 1, slash - colon - 1) : std::u16string();
}

std::u16string CHvWmiDiskMethods::GetVirtualHardDiskSettingData(const wmi_t& wmi, const std::u16string& path) {
    try {
        const std::string text = "virtual disk (path: '" + U8(path) + "') setting data.";
        Log("Getting " + text);
        // Declared outside the lambda because the guarded body only fills it; it is returned once
        // the call has succeeded.
        std::u16string settings;
        Guarded(HVI_HERE, "Failed to get " + text, [&] {
            settings = OutText(CallImageService(wmi, u"GetVirtualHardDiskSettingData",
                                                [&](impl::wmi::CManagmentObject& in) { in.SetString(u"Path", path); }),
                               u"SettingData");
        });
        return settings;
    } catch (...) {
        TARN_RETHROW();
    }
}

// The information is the State out-parameter of GetVirtualHardDiskState, an XML text separate from
// the setting data.
std::u16string CHvWmiDiskMethods::GetVirtualHardDiskInfo(const wmi_t& wmi, const std::u16string& path) {
    try {
        const std::string text = "virtual disk (path: '" + U8(path) + "') information.";
        Log("Getting " + text);
        std::u16string state;
        Guarded(HVI_HERE, "Failed to get " + text, [&] {
            state = OutText(CallImageService(wmi, u"GetVirtualHardDiskState",
                                             [&](impl::wmi::CManagmentObject& in) { in.SetString(u"Path", path); }),
                            u"State");
        });
        return state;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Reads the setting data first and the state second, with one service call each. Both pointers are
// tested before the first call, so a null one costs no WMI work. If the second call fails,
// settings has already been overwritten.
void CHvWmiDiskMethods::GetVhdInfo(const wmi_t& wmi, const object_t&, const std::u16string& path,
                                   std::u16string* settings, std::u16string* state) {
    try {
        if (!settings) TARN_THROW("Input variable 'out_xmlSettings' can't be NULL");
        if (!state) TARN_THROW("Input variable 'out_xmlState' can't be NULL");
        *settings = GetVirtualHardDiskSettingData(wmi, path);
        *state = GetVirtualHardDiskInfo(wmi, path);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Appends to three vectors in step, so one index describes one image in all of them, starting with
// the image asked about and ending with its base. The vectors are not cleared first, and after a
// throw they keep what was gathered up to then.
void CHvWmiDiskMethods::GetVhdChain(const wmi_t& wmi, const std::u16string& path, std::vector<std::u16string>& settings,
                                    std::vector<std::u16string>& states, std::vector<std::u16string>& paths) {
    try {
        managment_object_ptr serviceClass = wmi->GetObject(kImageService);
        std::vector<std::u16string> seen;
        // An empty path means no rounds at all and therefore an empty chain, not an error.
        for (std::u16string current = path; !current.empty();) {
            std::u16string setting, state;
            GetVhdInfo(wmi, serviceClass, current, &setting, &state);
            paths.push_back(current);
            settings.push_back(setting);
            states.push_back(state);
            // Upper case makes paths that differ only in case count as one image. The current
            // image is recorded before its parent is compared, so an image naming itself as parent
            // is caught in the same round.
            seen.push_back(util::ToUpperW(current));
            const std::u16string parent = VhdParentPath(setting);
            // A parent already in the chain would make the walk go round for ever.
            for (const auto& earlier : seen)
                if (!parent.empty() && earlier == util::ToUpperW(parent))
                    TARN_THROW("The parent '" + U8(parent) + "' of virtual disk '" + U8(current) +
                               "' is already in its chain.");
            // An empty parent ends the loop here.
            current = parent;
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Creates an image with the caller's sector sizes and leaves the block size unset. No parent is
// read or written.
void CHvWmiDiskMethods::HviCreateDisk(const input_t& in, output_t&, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::uint32_t physicalSector = in.GetUInt("PhysicalSectorSize");
    const std::uint32_t logicalSector = in.GetUInt("LogicalSectorSize");
    const std::uint64_t size = in.GetUInt64("DiskSize");
    const auto type = static_cast<std::uint16_t>(in.GetUInt("DiskType"));
    const std::u16string path = in.GetWString("DiskPath");
    const auto format = static_cast<std::uint16_t>(in.GetUInt("Format"));
    Log("Creating virtual disk '" + U8(path) + "'.");
    Guarded(HVI_HERE, "Failed to create virtual disk '" + U8(path) + "'.", [&] {
        CallImageService(wmi, u"CreateVirtualHardDisk", [&](impl::wmi::CManagmentObject& args) {
            managment_object_ptr settings = CHvWmiUtilMethods::CreateInstance(wmi, u"Msvm_VirtualHardDiskSettingData");
            settings->SetString(u"Path", path);
            settings->SetUInt64(u"MaxInternalSize", size);
            settings->SetUInt64(u"Type", type);
            settings->SetUInt64(u"Format", format);
            settings->SetUInt64(u"LogicalSectorSize", logicalSector);
            settings->SetUInt64(u"PhysicalSectorSize", physicalSector);
            // The service receives the settings as text, so this has to follow the last setter; a
            // property set afterwards would not be in it.
            args.SetString(u"VirtualDiskSettingData", CHvWmiUtilMethods::HviGetText(settings));
        });
    });
}

// Creates an image from a block size in megabytes and, for a differencing image, a parent. The
// inputs are read before Guarded, so a missing one fails without the creation's failure text. The
// names "BlockSIzeMb" and "ParenPath" are matched by callers as spelled here.
void CHvWmiDiskMethods::HviCreateVirtualHardDisk(const input_t& in, output_t&, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::uint32_t blockMb = in.GetUInt("BlockSIzeMb");
    const std::uint64_t size = in.GetUInt64("DiskSize");
    const auto type = static_cast<std::uint16_t>(in.GetUInt("DiskType"));
    const auto format = static_cast<std::uint16_t>(in.GetUInt("DiskFormat"));
    const std::u16string path = in.GetWString("DiskPath");
    const std::u16string parent = in.GetWString("ParenPath");
    Log("Creating virtual disk '" + U8(path) + "'.");
    Guarded(HVI_HERE, "Failed to create virtual disk '" + U8(path) + "'.", [&] {
        CallImageService(wmi, u"CreateVirtualHardDisk", [&](impl::wmi::CManagmentObject& args) {
            // A new settings object: another image's would carry its values along.
            managment_object_ptr settings = CHvWmiUtilMethods::CreateInstance(wmi, u"Msvm_VirtualHardDiskSettingData");
            // The product is taken in 32 bits before it is stored as a 64-bit property: 2 gives
            // 2097152, while 4096 gives 4294967296, which wraps to 0.
            settings->SetUInt64(u"BlockSize", static_cast<std::uint32_t>(blockMb * kMegabyte));
            settings->SetUInt64(u"Format", format);
            // Sector sizes are not inputs of this command: logical 512 and physical 4096 are
            // written whatever the type.
            settings->SetUInt64(u"LogicalSectorSize", 512);
            settings->SetUInt64(u"MaxInternalSize", size);
            settings->SetUInt64(u"Type", type);
            settings->SetString(u"Path", path);
            settings->SetUInt64(u"PhysicalSectorSize", 4096);
            // For other types the property stays null in the settings text, even if the caller
            // passed a parent.
            if (type == kDifferencing) settings->SetString(u"ParentPath", parent);
            args.SetString(u"VirtualDiskSettingData", CHvWmiUtilMethods::HviGetText(settings));
        });
    });
}

void CHvWmiDiskMethods::HviCreateVirtualFloppyDisk(const input_t& in, output_t&, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("FloppyDiskPath");
    const std::string text = "virtual floppy disk (path: '" + U8(path) + "').";
    Log("Creating " + text);
    Guarded(HVI_HERE, "Failed to create " + text, [&] {
        CallImageService(wmi, u"CreateVirtualFloppyDisk",
                         [&](impl::wmi::CManagmentObject& args) { args.SetString(u"Path", path); });
    });
}

void CHvWmiDiskMethods::HviGetVhdInfo(const input_t& in, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("DiskPath");
    const std::string text = "VHD disk (path: '" + U8(path) + "' ) info.";
    Log("Getting " + text);
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        std::u16string settings, state;
        // Both texts are fetched into locals before any output is added, so a failed read does not
        // leave half an answer.
        GetVhdInfo(wmi, wmi->GetObject(kImageService), path, &settings, &state);
        out.AddWString("SettingData", settings);
        out.AddWString("State", state);
    });
}

void CHvWmiDiskMethods::HviGetVhdChain(const input_t& in, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("DiskPath");
    const std::string text = "VHD disk (path: '" + U8(path) + "') chain.";
    Log("Getting " + text);
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        std::vector<std::u16string> settings, states, paths;
        GetVhdChain(wmi, path, settings, states, paths);
        // The index links the three outputs of an image. A chain of three gives suffixes 0 to 2
        // and, with the length, ten outputs.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string n = std::to_string(i);
            out.AddWString("_XmlSettings-" + n, settings[i]);
            out.AddWString("_XmlStates-" + n, states[i]);
            out.AddWString("_VhdRootPath-" + n, paths[i]);
        }
        out.AddString("VhdChainLength", std::to_string(paths.size()));
    });
}

// The query, the id reader and the property name come from the caller; grouping and output naming
// are done here. Extents_n holds the images of the machine at position n of VmIds, so both lists
// must come from the same walk over the map.
void CHvWmiDiskMethods::AddExtentsByMachine(const wmi_t& wmi, const std::u16string& query,
                                            std::u16string (*vmIdOf)(const std::u16string&, bool&),
                                            const char16_t* pathProperty, output_t& out) {
    try {
        // Ordered by the code units of the ids.
        std::map<std::u16string, std::vector<std::u16string>> extents;
        auto settings = wmi->ExecQuery(query);
        while (managment_object_ptr setting = settings->Next()) {
            const std::u16string instanceId = setting->GetString(u"InstanceID");
            bool wellFormed = false;
            const std::u16string vmId = vmIdOf(instanceId, wellFormed);
            // Only a warning: the empty id then fails the GUID test below, which logs a second one
            // and skips the setting.
            if (!wellFormed) hwp_section().warning("Invalid instanceId: " + U8(instanceId));
            try {
                GUID guid;
                // The parsed value is not used; the call serves as a test that throws. The map key
                // remains the id as written.
                util::StringToGuid(vmId, guid);
            } catch (const std::exception&) {
                const std::size_t colon = instanceId.find(u':');
                hwp_section().warning(
                    "Invalid ID {0}: " +
                    U8(colon == std::u16string::npos ? std::u16string() : instanceId.substr(0, colon)) +
                    " VmID: " + U8(instanceId));
                continue;
            }
            // The entry is made before its images are read, so a machine whose setting lists none
            // still appears, with an empty list.
            auto& paths = extents[vmId];
            for (auto& image : setting->GetStringArray(pathProperty)) paths.push_back(std::move(image));
        }
        std::vector<std::u16string> vmIds;
        for (const auto& [vmId, paths] : extents) {
            // The size before the push is the machine's index, so the first gets Extents_0.
            // Pushing first would shift the numbers against VmIds.
            out.AddWStringList("Extents_" + std::to_string(vmIds.size()), paths);
            vmIds.push_back(vmId);
        }
        // Added even when no machine was found, so callers can rely on the output being there.
        out.AddWStringList("VmIds", vmIds);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::HviPopulateVmUpperVhdExtentsSafe(const input_t&, output_t& out, context_ptr context) {
    const wmi_t wmi = context->GetWmiVirtualizationV2();
    const std::string text = "all upper VHD disk extents.";
    Log("Collecting " + text);
    Guarded(HVI_HERE, "Failed to collect " + text, [&] {
        // The query is not limited to one machine or to hard disks: ISO images and the settings of
        // checkpoints come back too, the latter under their own ids.
        AddExtentsByMachine(wmi, u"select * from msvm_storageallocationsettingdata where ResourceType=31", StorageVmId,
                            u"HostResource", out);
    });
}

}  // namespace wmiproxy::methods
