// Storage quality of service of a machine's disks (the IOPS reservation and
// limit of an image) and the writers of its storage settings and persistent
// memory controllers for the machine report.
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/common/resource_subtypes.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

using object_t = CHvWmiDiskMethods::object_t;
using wmi_t = CHvWmiDiskMethods::wmi_t;

// Handles one entry of the command and gives its failure a text of its own, naming the port and
// the machine, beneath the general text of HviChangeDiskQualitySettings.
void InternalChangeDiskQualitySettings(const wmi_t& wmi, const object_t& vm, const object_t& settings,
                                       const std::u16string& vmId, std::uint64_t minimum, std::uint64_t maximum,
                                       bool isIde, const std::u16string& channelInstanceId, std::int32_t ideBusNumber,
                                       std::int32_t port) {
    try {
        // The port name serves the messages. The search for the disk uses the separate arguments
        // and not this text.
        const std::string portName = CHvVmPortInfo::CreatePortNameV1(isIde, ideBusNumber, U8(channelInstanceId), port);
        Log("Changing VHD disk (port: " + portName + ") quality service setting for VM (ID: " + U8(vmId) + ").");
        Guarded(
            HVI_HERE,
            "Failed to change VHD disk (port: " + portName + ") quality service setting for VM (ID: " + U8(vmId) + ").",
            [&] {
                CHvWmiDiskMethods::ChangeDiskQualitySettings(wmi, vm, settings, port, minimum, maximum, isIde,
                                                             ideBusNumber, channelInstanceId);
            });
    } catch (...) {
        TARN_RETHROW();
    }
}

// A small count of the storage settings. The provider declares
// ThreadCountPerChannel as uint8, which WMI hands out as VT_UI1; the 16-bit
// reader would refuse it and fail the whole machine report.
std::uint16_t SmallCount(const object_t& setting, const std::u16string& name) {
    // The variant's own type decides: VT_UI1 is widened from bVal, so 0 to 255 come through
    // unchanged, and other types are left to GetUInt16 with its own checks.
    const ATL::CComVariant value = setting->GetValue(name);
    if (value.vt == VT_UI1) return value.bVal;
    return setting->GetUInt16(name);
}

}  // namespace

// The machine and its settings are looked up once and shared by the entries, which are then read
// and applied one by one in index order. A failure ends the loop, and entries applied before it
// stay applied.
void CHvWmiDiskMethods::HviChangeDiskQualitySettings(const input_t& in, output_t&, context_ptr context) {
    auto wmi = context->GetWmiVirtualizationV2();
    const std::u16string vmId = in.GetWString("VmId");
    Guarded(HVI_HERE, "Failed to change VHD disks quality setting.", [&] {
        object_t vm = CHvWmiUtilMethods::GetVmObject(wmi, vmId);
        object_t settings = CHvWmiUtilMethods::GetActualVmSettings(wmi, vm);
        // A count of 2 reads the keys that begin with "Settings-0-" and "Settings-1-". Zero or a
        // negative count changes nothing.
        const std::int32_t count = in.GetInt("Settings-Count");
        for (std::int32_t i = 0; i < count; ++i) {
            // Read just before it is applied, so a bad entry 1 shows up after entry 0 has already
            // been written.
            const SDiskQualitySetting q = ReadDiskQualitySetting(in, i);
            InternalChangeDiskQualitySettings(wmi, vm, settings, vmId, q.minimum, q.maximum, q.isIde,
                                              q.channelInstanceId, q.ideBusNumber, q.port);
        }
    });
}

// Turns the keys of one index into a setting. Which controller key is required depends on
// IsIdeController, so that flag has to be read before the other two.
CHvWmiDiskMethods::SDiskQualitySetting CHvWmiDiskMethods::ReadDiskQualitySetting(const input_t& in,
                                                                                 std::int32_t index) {
    const std::string stem = "Settings-" + std::to_string(index) + "-";
    SDiskQualitySetting setting;
    setting.minimum = in.GetUInt64(stem + "Minimum");
    setting.maximum = in.GetUInt64(stem + "Maximum");
    setting.isIde = in.GetBool(stem + "IsIdeController");
    // The key of the other kind is not asked for and may be missing from the input; its field
    // keeps the value the struct starts with.
    if (setting.isIde)
        setting.ideBusNumber = in.GetInt(stem + "IdeBusNumber");
    else
        setting.channelInstanceId = in.GetWString(stem + "ChannelInstanceId");
    setting.port = in.GetInt(stem + "Port");
    return setting;
}

// Follows the chain from controller to drive to image to storage setting, each step using the path
// of the one before. If controller, drive or image is not found, the method returns quietly
// without an error, so a caller cannot tell from the outcome that nothing was written.
void CHvWmiDiskMethods::ChangeDiskQualitySettings(const wmi_t& wmi, const object_t&, const object_t& settings,
                                                  std::int32_t port, std::uint64_t minimum, std::uint64_t maximum,
                                                  bool isIde, std::int32_t ideBusNumber,
                                                  const std::u16string& channelInstanceId) {
    try {
        Log("Change quality service settings. Min:" + std::to_string(minimum) + " Max:." + std::to_string(maximum));
        // Each call of the lambda runs the query again, because an enumeration is used up as it is
        // read and every search has to start from the first resource.
        auto resources = [&] { return wmi->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData"); };
        object_t controller = FilterDriveController(wmi, resources(), isIde, ideBusNumber, channelInstanceId);
        if (!controller) return;
        // The controller's path and the port together pick the drive, as port numbers repeat from
        // one controller to the next.
        object_t drive = FindDiskDriveByController(resources(), controller->GetPath(), port);
        if (!drive) return;
        // A fresh enumeration: the image may be listed before its drive.
        object_t image = FindVHDBySyntheticDiskDrive(resources(), drive->GetPath());
        if (!image) return;
        // Two zeros mean no change. A single zero is written like any other value: minimum 0 with
        // maximum 500 sets both properties.
        if (minimum == 0 && maximum == 0) return;
        // Next is used here and not NextOrThrow, since an image without an associated storage
        // setting is a valid case that is dealt with below.
        object_t storage = wmi->GetAssociatorsByClass(image, u"Msvm_StorageAllocationSettingData")->Next();
        // An image that is itself a storage allocation takes the values.
        if (!storage) {
            // An image of another class cannot take the two values, so it fails with the text of
            // an empty query result.
            if (image->GetString(u"__CLASS") != u"Msvm_StorageAllocationSettingData") TARN_THROW("[WMI] Empty result.");
            storage = image;
        }
        // Both values are set in the local object first and reach the provider together in the one
        // call that follows.
        storage->SetUInt64(u"iopsreservation", minimum);
        storage->SetUInt64(u"iopslimit", maximum);
        CHvWmiUtilMethods::ModifyVirtualSystemResources(wmi, storage);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Writes one group of keys per setting, numbered from 0, and the number of groups at the end. Two
// settings give "StgSetting0-" and "StgSetting1-" keys and a StgSettingCount of 2. The enumeration
// is consumed on the way.
void CHvWmiDiskMethods::SerializeStorageSettings(output_t& out, const enum_t& settings) {
    try {
        std::size_t count = 0;
        while (object_t setting = settings->Next()) {
            const std::string stem = "StgSetting" + std::to_string(count) + "-";
            out.AddWString(stem + "InstanceId", setting->GetString(u"InstanceID"));
            // The flag goes out as the word "true" or "false", and the counts below as decimal
            // text.
            out.AddWString(stem + "DisableInterruptBatching",
                           setting->GetBool(u"DisableInterruptBatching") ? u"true" : u"false");
            out.AddString(stem + "ThreadCountPerChannel",
                          std::to_string(SmallCount(setting, u"ThreadCountPerChannel")));
            out.AddString(stem + "VirtualProcessorsPerChannel",
                          std::to_string(SmallCount(setting, u"VirtualProcessorsPerChannel")));
            ++count;
        }
        // Written after the loop, when the number is known, and also when there was no setting at
        // all.
        out.AddString("StgSettingCount", std::to_string(count));
    } catch (...) {
        TARN_RETHROW();
    }
}

// For a report without an enumeration to read: it writes the same count key as
// SerializeStorageSettings, so a reader finds 0 and not a missing key.
void CHvWmiDiskMethods::SerializeEmptyStorageSettings(output_t& out) {
    try {
        out.AddString("StgSettingCount", "0");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The enumeration may hold other resources too; those of another subtype are left out before
// anything is written for them.
void CHvWmiDiskMethods::SerializePmStorageControllers(output_t& out, const enum_t& controllers) {
    try {
        std::size_t count = 0;
        while (object_t controller = controllers->Next()) {
            // The comparison is exact, case included.
            if (controller->GetString(u"ResourceSubType") != ResourceSubTypeNames::kPersistentMemoryController)
                continue;
            out.AddWString("StgPmController" + std::to_string(count) + "-InstanceId",
                           controller->GetString(u"InstanceID"));
            // Raised for kept controllers alone, so the numbers have no gaps: if the first and
            // third of three resources match, they become StgPmController0 and StgPmController1
            // and the count is 2.
            ++count;
        }
        out.AddString("StgPmControllerCount", std::to_string(count));
    } catch (...) {
        TARN_RETHROW();
    }
}

// The counterpart of SerializeEmptyStorageSettings for these controllers: the count key is written
// as 0 with no entries.
void CHvWmiDiskMethods::SerializeEmptyPmStorageControllers(output_t& out) {
    try {
        out.AddString("StgPmControllerCount", "0");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
