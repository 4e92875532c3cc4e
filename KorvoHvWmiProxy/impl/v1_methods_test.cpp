// The legacy management helpers and the legacy snapshot record, on the legacy
// machines of a private host.
#include "Basekit/win/wmi/wmi_com.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"

#include "HostSim/host/host.h"

namespace {

using wmiproxy::methods::CHvWmiV1Methods;

// Checks the static helpers of CHvWmiV1Methods at two levels. The V1MethodsTest cases run against
// a simulated host whose legacy namespace is filled from a fixture, while the V1ReadersTest cases
// feed text tables to the pure parsing helpers and need no host. Cases that add or remove
// resources work on Lima, which the fixture looks up for them; Mike's resources are only read.
// Service calls are judged by the engine's record of methods run, so a case clears that record
// just before the step it measures.
constexpr char16_t kLegacy[] = u"root\\virtualization";
constexpr char16_t kLima[] = u"1E6A0B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B";
constexpr char16_t kMike[] = u"3A8C2D4E-5F60-4172-8C8D-9E0F1A2B3C4D";

// A resource of Mike's current settings by the rest of its InstanceID.
std::u16string MikeResource(const std::u16string& rest) {
    // In a WMI object path a backslash inside a quoted key is an escape character, so each one is
    // written twice: the rest SCSI0\0\D goes into the path as SCSI0\\0\\D. With single backslashes
    // the key would no longer match the InstanceID. Quotes are not escaped, so the rest must hold
    // none.
    std::u16string doubled;
    for (const char16_t c : u"Microsoft:" + std::u16string(kMike) + u"\\" + rest) {
        doubled += c;
        if (c == u'\\') doubled += c;
    }
    return u"Msvm_ResourceAllocationSettingData.InstanceID=\"" + doubled + u"\"";
}

class V1MethodsTest : public impl_test::ProxyWmiTest {
protected:
    // The order matters: the base class sets up the host first, the legacy machines are loaded
    // next, and only then can the lookup through the new connection find Lima.
    void SetUp() override {
        ProxyWmiTest::SetUp();
        Load(impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/legacy-vms.xml"), kLegacy);
        legacy_ = impl::wmi::CWmiInvoker::Connect(kLegacy, wmiproxy::hwp_section());
        vm_ = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(legacy_, kLima);
    }
    // Runs SetUp backwards: the machine object goes before the connection it was fetched through,
    // and both are gone before the base class takes its part down.
    void TearDown() override {
        vm_.reset();
        legacy_.reset();
        ProxyWmiTest::TearDown();
    }
    // Asks the host again on each call, from the current settings down, so a case sees the effect
    // of an add or a removal and not the state at SetUp.
    std::vector<std::u16string> Resources() {
        std::vector<std::u16string> ids;
        auto settings = wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(legacy_, vm_);
        auto all = legacy_->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
        while (auto resource = all->Next()) ids.push_back(resource->GetString(u"InstanceID"));
        return ids;
    }
    // The methods the host ran since the last clear, by name.
    std::vector<std::string> Calls() {
        // Names come in the order of the engine's record. Comparing the whole list after a clear
        // also proves that no further method ran.
        std::vector<std::string> names;
        for (const auto& call : Sim().Engine().MethodCalls()) names.push_back(util::WideToUtf8(call.method));
        return names;
    }

    impl::wmi::wmi_invoker_ptr legacy_;
    impl::wmi::managment_object_ptr vm_;
};

TEST_F(V1MethodsTest, AResourceIsAddedToTheMachineAndRemovedAgain) {
    // The class object serves as the template for an empty instance. The spawned drive exists only
    // on the caller's side until the service adds it.
    auto cls = legacy_->GetObject(u"Msvm_ResourceAllocationSettingData");
    auto drive = impl::wmi::CManagmentObject::Create(impl::wmi::WbemSpawnInstance(cls->Object(), u"test"),
                                                     wmiproxy::hwp_section());
    drive->SetUInt64(u"ResourceType", 16);
    drive->SetString(u"ResourceSubType", u"Microsoft Synthetic DVD Drive");
    drive->SetString(u"Address", u"1");
    Sim().Engine().ClearMethodCalls();
    const std::u16string path = CHvWmiV1Methods::AddVirtualSystemResourcesV1(legacy_, drive, vm_);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"AddVirtualSystemResources"}));
    const auto calls = Sim().Engine().MethodCalls();
    // The target machine is passed by its relative path, not by the full __PATH.
    EXPECT_EQ(calls[0].InText(u"TargetSystem"), vm_->GetString(u"__RELPATH"));
    // Fetching by the returned path proves that it names a real object on the host; the address
    // shows that the properties set above arrived with it.
    auto added = legacy_->GetObject(path);
    EXPECT_EQ(added->GetString(u"Address"), u"1");
    EXPECT_EQ(Resources().size(), 3u);  // the two adapters and the drive

    Sim().Engine().ClearMethodCalls();
    // Takes the object read back from the host, not the spawned one, which never received the
    // InstanceID the host gave the new resource.
    CHvWmiV1Methods::RemoveVirtualSystemResourcesV1(legacy_, vm_, added);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"RemoveVirtualSystemResources"}));
    EXPECT_EQ(Resources().size(), 2u);
}

TEST_F(V1MethodsTest, AnAddThatNamesNoResourceFails) {
    // The rule lets the add report success but name no resource. A check of the return value alone
    // would pass, so the failure has to come from the helper's own look at the list of new
    // resources.
    hostsim::FaultRule answer;
    answer.operation = hostsim::Operation::ExecMethod;
    answer.method = u"AddVirtualSystemResources";
    answer.returnValue = 0;  // done, without its out-parameters
    // Without the rule in place the add would succeed and the checks below would mislead, so the
    // case stops here.
    ASSERT_EQ(Wmi().AddFault(answer), hostsim::wbem::kOk);
    auto cls = legacy_->GetObject(u"Msvm_ResourceAllocationSettingData");
    auto drive = impl::wmi::CManagmentObject::Create(impl::wmi::WbemSpawnInstance(cls->Object(), u"test"),
                                                     wmiproxy::hwp_section());
    drive->SetUInt64(u"ResourceType", 16);
    const auto failure = impl_test::Catch([&] { CHvWmiV1Methods::AddVirtualSystemResourcesV1(legacy_, drive, vm_); });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Failed to add resource: the management service named no new resources.");
}

TEST_F(V1MethodsTest, TheSnapshotRecordTakesTheIdAfterTheFirstColon) {
    // Only the first colon cuts. The second id keeps its ":rev:2" tail, and the third, which has
    // no colon, is taken whole.
    const struct {
        const char16_t* instanceId;
        const char16_t* configId;
    } kIds[] = {
        {u"Microsoft:6C000001-0000-4000-8000-000000000001", u"6C000001-0000-4000-8000-000000000001"},
        {u"Microsoft:6C000002-0000-4000-8000-000000000002:rev:2", u"6C000002-0000-4000-8000-000000000002:rev:2"},
        {u"6C000003-0000-4000-8000-000000000003", u"6C000003-0000-4000-8000-000000000003"},
    };
    for (const auto& row : kIds) {
        // These ids hold no backslash, so they can stand in the path without the doubling
        // MikeResource does.
        auto settings = legacy_->GetObject(u"Msvm_VirtualSystemSettingData.InstanceID=\"" +
                                           std::u16string(row.instanceId) + u"\"");
        const auto record = CHvWmiV1Methods::ParseSnapshot(settings);
        EXPECT_EQ(record->GetConfigId(), row.configId) << util::WideToUtf8(row.instanceId);
        EXPECT_EQ(record->GetSnapshotPath(), settings->GetString(u"__PATH"));
    }
}

TEST(V1ReadersTest, NumbersAreReadAsAStreamReadsThem) {
    // Reading stops at the first character that cannot belong to the number, so "1st" gives 1.
    // Text that begins with no number, such as "none" or a lone "-", gives 0, the same as a real
    // "0".
    const struct {
        const char16_t* text;
        std::uint32_t number;
    } kAddresses[] = {
        {u"0", 0}, {u"7", 7}, {u"1st", 1}, {u"  12", 12}, {u"none", 0}, {u"", 0}, {u"-", 0}, {u"+3", 3},
    };
    for (const auto& row : kAddresses)
        EXPECT_EQ(CHvWmiV1Methods::StreamNumber(row.text), row.number) << util::WideToUtf8(row.text);
}

TEST(V1ReadersTest, TheHostDriveNumberFollowsTheFirstBackslashOfTheDeviceId) {
    // The first row has two numbers after backslashes, 3 and 7, and the first one counts. The
    // second row shows that the binding's name matches in any case.
    const struct {
        const char16_t* hostResource;
        bool found;
        std::int32_t number;
    } kEntries[] = {
        {u"Msvm_DiskDrive.CreationClassName=\"Msvm_DiskDrive\",DeviceID=\"Microsoft:5C0A\\3\\7\",SystemName=\"H\"",
         true, 3},
        {u"Msvm_DiskDrive.deviceid=\"Microsoft:5C0A\\12\"", true, 12},
        // A tail without a number reads as 0, not as a failure.
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:5C0A\\disk\"", true, 0},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:5C0A\\-2\"", true, -2},
        {u"Msvm_DiskDrive.DeviceID=\"Microsoft:5C0A\"", false, -1},
        {u"Msvm_DiskDrive.Name=\"Microsoft:5C0A\\3\"", false, -1},
        // The binding ends at the next ','.
        {u"DeviceID=\"X\",Other=\"Y\\4\"", false, -1},
    };
    for (const auto& row : kEntries) {
        // Starts at -1, which is also the number expected in the rows that find nothing, so those
        // rows prove that a failed read leaves the caller's value alone.
        std::int32_t number = -1;
        EXPECT_EQ(CHvWmiV1Methods::HostDriveNumberOf(row.hostResource, number), row.found)
            << util::WideToUtf8(row.hostResource);
        EXPECT_EQ(number, row.number) << util::WideToUtf8(row.hostResource);
    }
}

TEST(V1ReadersTest, TheMachineIdOfAnImageLiesBetweenTheFirstColonAndTheNextBackslash) {
    // The id may contain colons itself: "Microsoft:6C02:rev:2\IDE1\0\L" gives "6C02:rev:2". In the
    // last row the only backslash stands before the colon and so does not end an id.
    const struct {
        const char16_t* instanceId;
        const char16_t* vmId;
        bool wellFormed;
    } kIds[] = {
        {u"Microsoft:3A8C2D4E-5F60-4172-8C8D-9E0F1A2B3C4D\\IDE0\\1\\L", u"3A8C2D4E-5F60-4172-8C8D-9E0F1A2B3C4D", true},
        {u"Microsoft:6C02:rev:2\\IDE1\\0\\L", u"6C02:rev:2", true},
        {u"NoColon\\IDE0\\0\\L", u"", false},
        {u"Microsoft:NoSlash", u"", false},
        {u"\\A:B", u"", false},
    };
    for (const auto& row : kIds) {
        // Starts as the opposite of the expected flag, so a reader that forgot to set it would
        // fail in each row, whether true or false is expected.
        bool wellFormed = !row.wellFormed;
        EXPECT_EQ(CHvWmiV1Methods::VmIdOfImage(row.instanceId, wellFormed), row.vmId)
            << util::WideToUtf8(row.instanceId);
        EXPECT_EQ(wellFormed, row.wellFormed) << util::WideToUtf8(row.instanceId);
    }
}

TEST_F(V1MethodsTest, TheLegacyDrivesAreReadFromAddressAndTheFirstBackslash) {
    const auto passThrough = CHvWmiV1Methods::ParseDiskInfo(legacy_->GetObject(MikeResource(u"SCSI0\\0\\D")));
    EXPECT_EQ(passThrough->AddressOnParent(), 0) << "\"none\" reads as 0";
    EXPECT_EQ(passThrough->HostDriveNumber(), 3) << "after the first '\\' of Microsoft:5C0A\\3\\7";
    EXPECT_EQ(passThrough->ParentId(), u"Microsoft:" + std::u16string(kMike) + u"\\SCSI0");
    // This drive's address is the text "1st", read as 1. Its host drive number stays -1, which
    // keeps it apart from a pass-through drive on host disk 0.
    const auto disk = CHvWmiV1Methods::ParseDiskInfo(legacy_->GetObject(MikeResource(u"SCSI0\\1\\D")));
    EXPECT_EQ(disk->AddressOnParent(), 1);
    EXPECT_EQ(disk->HostDriveNumber(), -1) << "no pass-through disk";

    // The image's parent is the drive it lies in, whose id ends in \D where the image's own ends
    // in \L. The list of files is compared with its order.
    const auto image = CHvWmiV1Methods::ParseStorageExtentInfo(legacy_,
                                                               legacy_->GetObject(MikeResource(u"IDE0\\1\\L")));
    EXPECT_EQ(image->ParentId(), u"Microsoft:" + std::u16string(kMike) + u"\\IDE0\\1\\D");
    EXPECT_EQ(image->VhdPaths(),
              (std::vector<std::u16string>{u"D:\\Legacy\\Mike\\boot.vhd", u"D:\\Legacy\\Mike\\boot-diff.avhd"}));
    EXPECT_FALSE(image->PersistentReservationsSupported());
}

TEST_F(V1MethodsTest, TheLegacyCollectionSkipsTheListedSubTypesAndNumbersScsiControllers) {
    auto mike = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(legacy_, kMike);
    const auto devices = CHvWmiV1Methods::CollectVmDiskDevices(
        legacy_, wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(legacy_, mike));
    // Stops the case on a wrong count, because the next lines index the third controller.
    ASSERT_EQ(devices->Controllers().size(), 3u);
    EXPECT_EQ(devices->Controllers()[2]->BusType(), 2);
    // SCSI controllers have a numbering of their own: this one is third in the list, yet its
    // channel is 0 because it is the first SCSI controller met.
    EXPECT_EQ(devices->Controllers()[2]->Channel(), 0);
    // Four drives against two images: a drive stays in the collection even when no image lies in
    // it.
    EXPECT_EQ(devices->Disks().size(), 4u);
    // The floppy image of a listed sub-type is not among the images.
    ASSERT_EQ(devices->Extents().size(), 2u);
    for (const auto& extent : devices->Extents())
        EXPECT_EQ(extent->InstanceId().find(u"FLOPPY"), std::u16string::npos) << util::WideToUtf8(extent->InstanceId());
    EXPECT_EQ(devices->BuildExtentsList().size(), 2u);

    // Nor is a legacy ISO image, whose drive is no disk drive.
    auto november = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(legacy_, u"4B9D3E5F-6071-4283-9D9E-0F1A2B3C4D5E");
    const auto media = CHvWmiV1Methods::CollectVmDiskDevices(
        legacy_, wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(legacy_, november));
    EXPECT_TRUE(media->Extents().empty());
    // The one controller shows that the machine's resources were read, so the empty image list
    // above comes from the skipping and not from a lookup that found nothing.
    EXPECT_EQ(media->Controllers().size(), 1u);

    // A drive's "Address" read as a stream: "1st" is position 1.
    auto settings = wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(legacy_, mike);
    auto scsi = legacy_->GetObject(MikeResource(u"SCSI0"));
    // The search moves the enumeration forward from where it stands, so each search here gets a
    // fresh one. The controller is given by its full path, which is what a drive's "Parent" is
    // compared with.
    auto found = CHvWmiV1Methods::FindDiskDriveByController(
        legacy_->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData"), scsi->GetString(u"__PATH"), 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetString(u"Address"), u"1st");
    // An empty controller path matches no drive, even though position 1 exists on this machine.
    EXPECT_FALSE(CHvWmiV1Methods::FindDiskDriveByController(
        legacy_->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData"), u"", 1));
}

TEST_F(V1MethodsTest, TheLegacyDefaultDeviceIsTheDefaultOfTheFirstCapabilities) {
    auto controller = CHvWmiV1Methods::GetDefaultDevice(legacy_, u"Microsoft Synthetic SCSI Controller");
    EXPECT_TRUE(controller->GetString(u"InstanceID").ends_with(u"Default"));
    EXPECT_EQ(controller->GetString(u"ResourceSubType"), u"Microsoft Synthetic SCSI Controller");
    const auto none = impl_test::Catch([&] { CHvWmiV1Methods::GetDefaultDevice(legacy_, u"Microsoft Nothing"); });
    EXPECT_TRUE(none.tarn);
    // For an unknown sub-type the query for its capabilities already comes back empty, so this
    // text appears and not the one for capabilities that lack a default.
    EXPECT_EQ(none.message, "[WMI] Empty result.");
}

}  // namespace
