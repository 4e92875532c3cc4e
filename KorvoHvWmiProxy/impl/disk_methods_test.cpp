// Controllers and drive places against a private HostSim: the controller
// filters, the controller records, removing a disk and its IOPS when the
// image is listed before its drive, and the default disk drive settings.
#include <string>
#include <vector>

#include "Basekit/win/osver/os_version.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"

namespace {

using impl_test::Catch;
using wmiproxy::methods::CHvWmiDiskMethods;
using D = CHvWmiDiskMethods;

// The bare InstanceID of Delta's settings. The device ids below start with it and go on with
// single backslashes, while object path texts built from it double them.
constexpr char kDeltaVssd[] = "Microsoft:D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80";
constexpr char16_t kIde[] = u"Microsoft:Hyper-V:Emulated IDE Controller";
constexpr char16_t kScsi[] = u"Microsoft:Hyper-V:Synthetic SCSI Controller";

// Each quote becomes a six-character entity, and the search resumes behind it: in a"b the quote at
// 1 is replaced and the next search starts at 7, on the b.
std::string Escape(std::string text) {
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 6) text.replace(at, 1, "&quot;");
    return text;
}

// Tests load instances as XML into the simulated host and read them back through the invoker, so
// the methods under test see them as they would any host object.
class DiskMethodsTest : public impl_test::ProxyWmiTest {
protected:
    // A controller of a test group (its Caption) that belongs to no machine.
    void Controller(const std::string& group, const std::string& id, const std::u16string& subType,
                    const std::string& address, const std::vector<std::string>& identifiers = {}) {
        // With no identifiers the array element is still written, only empty. The test of a
        // controller without ids depends on that.
        std::string ids;
        for (const auto& i : identifiers) ids += "<VALUE>" + i + "</VALUE>";
        // The type is 5 for IDE and SCSI alike, so only the sub-type tells the two apart. Values
        // go into the XML as given and must not contain markup characters.
        Load(
            "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">"
            "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>" +
            id +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Caption\" TYPE=\"string\"><VALUE>" +
            group +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>5</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ResourceSubType\" TYPE=\"string\"><VALUE>" +
            util::WideToUtf8(subType) +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Address\" TYPE=\"string\"><VALUE>" +
            address +
            "</VALUE></PROPERTY>"
            "<PROPERTY.ARRAY NAME=\"VirtualSystemIdentifiers\" TYPE=\"string\"><VALUE.ARRAY>" +
            ids + "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>");
    }
    // Runs the query anew on each call. The filters read an enumeration to its end, so one
    // enumerator could not serve two lookups; ask for the group again instead.
    impl::wmi::enumerator_object_ptr Group(const std::string& group) {
        return Invoker()->ExecQuery(u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE Caption = '" +
                                    util::Utf8ToWide(group) + u"'");
    }
    // A null object becomes a text of its own, so a lookup that finds nothing can be compared in
    // the same expectation as one that does, without being dereferenced.
    static std::string Id(const impl::wmi::managment_object_ptr& o) {
        return o ? util::WideToUtf8(o->GetString(u"InstanceID")) : "<none>";
    }

    // A device of Delta: its instance, then its tie to Delta's settings.
    void DeltaDevice(const std::string& className, const std::string& id, const std::string& properties) {
        // The properties are inserted as ready-made XML, after the InstanceID that the tie below
        // refers to.
        Load("<INSTANCE CLASSNAME=\"" + className + "\"><PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>" + id +
             "</VALUE></PROPERTY>" + properties + "</INSTANCE>");
        // Builds a reference by key value, not by object path, so the InstanceID stands here as
        // stored, with single backslashes.
        auto ref = [](const std::string& cls, const std::string& key) {
            return "<VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"" + cls +
                   "\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" + key +
                   "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE>";
        };
        // This association puts the device among those of Delta's settings. Without it the
        // instance would exist but not be found by walking from the settings.
        Load(
            "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingDataComponent\">"
            "<PROPERTY.REFERENCE NAME=\"GroupComponent\" REFERENCECLASS=\"CIM_ManagedElement\">" +
            ref("Msvm_VirtualSystemSettingData", kDeltaVssd) +
            "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"PartComponent\" REFERENCECLASS=\"CIM_ManagedElement\">" +
            ref(className, id) + "</PROPERTY.REFERENCE></INSTANCE>");
    }
    void LoadDelta() {
        for (const char* variant : {"vm-delta.xml", "vm-storage.xml"})
            Load(impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/" + variant));
    }
    // Asks for the common base class, so drives and images come back in one list, in the order the
    // host gives them. The list is a snapshot: call again after a change.
    std::vector<std::string> DeltaDeviceIds() {
        std::vector<std::string> ids;
        auto all = Invoker()->GetAssociatorsByClass(
            Invoker()->GetObject(u"Msvm_VirtualSystemSettingData.InstanceID=\"" + util::Utf8ToWide(Escape(kDeltaVssd)) +
                                 u"\""),
            u"CIM_ResourceAllocationSettingData");
        while (auto o = all->Next()) ids.push_back(Id(o));
        return ids;
    }
};

TEST_F(DiskMethodsTest, IdeControllersAreFoundByTheLeadingNumberOfTheirAddress) {
    struct Case {
        const char* address;
        int channel;
        bool found;
    };
    // The number is read as a whole, not digit by digit: "1x" and " 1" both give 1, but "10" gives
    // 10 and so does not match channel 1.
    const Case cases[] = {{"1x", 1, true}, {"1", 1, true}, {" 1", 1, true}, {"0", 1, false}, {"10", 1, false}};
    int n = 0;
    for (const auto& c : cases) {
        // A group per case keeps each query to a single controller. The names are used again
        // below: ide0 holds "1x" and ide1 holds "1".
        const std::string group = "ide" + std::to_string(n++);
        Controller(group, "Microsoft:T\\" + group, kIde, c.address);
        EXPECT_EQ(D::FilterIdeControllerResAllocation(Group(group), c.channel, kIde) != nullptr, c.found) << c.address;
    }
    // The record needs the whole text to be a number.
    const auto failed = Catch([&] { D::ParseIdeControllerInfo(Group("ide0")->Next()); });
    // The same "1x" that the filter accepted for channel 1 fails here, so a controller that can be
    // found need not have a readable record.
    EXPECT_EQ(failed.message,
              "Failed to parse IDE controller (ID: Microsoft:T\\ide0) properties. bad lexical cast: source type value "
              "could not be interpreted as target");
    const auto record = D::ParseIdeControllerInfo(Group("ide1")->Next());
    EXPECT_EQ(record->BusType(), 1);
    EXPECT_EQ(record->Channel(), 1);

    // Of two controllers on one channel the first is taken.
    Controller("twoide", "Microsoft:T\\first", kIde, "0");
    // Both share address "0" and differ only in id, so the id returned shows which one was picked.
    Controller("twoide", "Microsoft:T\\second", kIde, "0");
    EXPECT_EQ(Id(D::FilterIdeControllerResAllocation(Group("twoide"), 0, kIde)), "Microsoft:T\\first");
    // Another sub-type never matches.
    EXPECT_EQ(D::FilterIdeControllerResAllocation(Group("twoide"), 0, kScsi), nullptr);
}

TEST_F(DiskMethodsTest, ScsiControllersAreFoundByTheirStrippedIdentifier) {
    Controller("scsi", "Microsoft:T\\upper", kScsi, "", {"{ABCDEF01-2345-4678-9ABC-DEF012345678}"});
    struct Case {
        const char16_t* asked;
        const char* found;
    };
    // The first two rows differ only in letter case and both match. The last is merely the
    // beginning of the stored id, which is not enough.
    const Case cases[] = {
        {u"abcdef01-2345-4678-9abc-def012345678", "Microsoft:T\\upper"},
        {u"ABCDEF01-2345-4678-9ABC-DEF012345678", "Microsoft:T\\upper"},
        {u"{abcdef01-2345-4678-9abc-def012345678}", "<none>"},  // only the stored entries are stripped
        {u"abcdef01", "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Id(D::FilterScsiControllerResAllocation(Group("scsi"), c.asked, kScsi)), c.found)
            << util::WideToUtf8(c.asked);

    // Of two controllers with one id the later is taken.
    Controller("twoscsi", "Microsoft:T\\earlier", kScsi, "", {"{0000000a-0000-4000-8000-000000000001}"});
    // The matching id is the second entry, behind "x", so the filter must look past the first one.
    // Its capital A also differs from the small one asked for.
    Controller("twoscsi", "Microsoft:T\\later", kScsi, "", {"x", "{0000000A-0000-4000-8000-000000000001}"});
    EXPECT_EQ(
        Id(D::FilterScsiControllerResAllocation(Group("twoscsi"), u"0000000a-0000-4000-8000-000000000001", kScsi)),
        "Microsoft:T\\later");

    // The record keeps the first entry as stored, braces and all.
    const auto record = D::ParseScsiControllerInfo(Group("scsi")->Next(), 2);
    EXPECT_EQ(record->ChannelInstanceId(), u"{ABCDEF01-2345-4678-9ABC-DEF012345678}");
    // The channel is the 2 passed in by the caller; this controller's Address is empty and could
    // not supply it.
    EXPECT_EQ(record->Channel(), 2);
    // The default empty identifier list leaves nothing to take a channel instance id from, so the
    // record fails instead of being made with an empty one.
    Controller("noids", "Microsoft:T\\noids", kScsi, "");
    EXPECT_EQ(Catch([&] { D::ParseScsiControllerInfo(Group("noids")->Next(), 0); }).message,
              "Failed to parse SCSI controller (ID: Microsoft:T\\noids) properties. There are no ChannelInstanceId "
              "specified.");
}

TEST_F(DiskMethodsTest, AnImageListedBeforeItsDriveIsStillFound) {
    LoadDelta();
    // In an object path the backslashes of a key are doubled, and the C++ literal doubles them
    // once more, hence four in the source for each one in the InstanceID.
    const std::string controller =
        "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData.InstanceID=\"" +
        Escape("Microsoft:D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80\\\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\\\0") + "\"";
    // The same key as in the path below, but with single backslashes, as the InstanceID property
    // stores it. The two must name the same drive or the image's Parent leads nowhere.
    const std::string driveId = std::string(kDeltaVssd) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\0\\D";
    const std::string drivePath =
        "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData.InstanceID=\"" +
        Escape(std::string(kDeltaVssd) + "\\\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\\\0\\\\0\\\\D") + "\"";
    const std::string imageId = std::string(kDeltaVssd) + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\0\\L";
    // Loaded before its drive on purpose. A single pass that looks for images of drives already
    // met would pass over this one.
    DeltaDevice("Msvm_StorageAllocationSettingData", imageId,
                "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>31</VALUE></PROPERTY>"
                "<PROPERTY NAME=\"Parent\" TYPE=\"string\"><VALUE>" +
                    drivePath + "</VALUE></PROPERTY>");
    // Parent and AddressOnParent put the drive at port 0 of the controller, the place that both
    // calls below ask for.
    DeltaDevice("Msvm_ResourceAllocationSettingData", driveId,
                "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>17</VALUE></PROPERTY>"
                "<PROPERTY NAME=\"Parent\" TYPE=\"string\"><VALUE>" +
                    controller +
                    "</VALUE></PROPERTY>"
                    "<PROPERTY NAME=\"AddressOnParent\" TYPE=\"string\"><VALUE>0</VALUE></PROPERTY>");
    // Checks the premise before the methods run: if the host listed the drive first, the rest
    // would pass without testing the order. Both must be found before their positions mean
    // anything.
    auto ids = DeltaDeviceIds();
    const auto image = std::find(ids.begin(), ids.end(), imageId), drive = std::find(ids.begin(), ids.end(), driveId);
    ASSERT_TRUE(image != ids.end() && drive != ids.end());
    ASSERT_LT(image, drive) << "the host lists the image first";

    auto vm = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(Invoker(), u"D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80");
    auto settings = wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(Invoker(), vm);
    // The image, a storage allocation with none tied to it, takes the values.
    D::ChangeDiskQualitySettings(Invoker(), vm, settings, 0, 30, 40, true, 0, u"");
    // Read again by path, so the values come from the host and not from an object held here. A
    // place without an image is skipped without error, so only the stored numbers show that the
    // image was found.
    auto stored = Invoker()->GetObject(
        u"Msvm_StorageAllocationSettingData.InstanceID=\"" +
        util::Utf8ToWide(Escape(std::string(kDeltaVssd) + "\\\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\\\0\\\\0\\\\L")) +
        u"\"");
    // The minimum of 30 lands in the reservation and the maximum of 40 in the limit; different
    // numbers would reveal a swap.
    EXPECT_EQ(stored->GetUInt64(u"IOPSReservation"), 30u);
    EXPECT_EQ(stored->GetUInt64(u"IOPSLimit"), 40u);

    // An IDE place is given by channel 0 and port 0, with the channel instance id left empty.
    // Finding nothing is no error here either, so the device list has to be read again to see the
    // effect.
    D::RemoveDisk(Invoker(), vm, settings, true, u"", 0, 0);
    ids = DeltaDeviceIds();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), imageId), ids.end()) << "the image is not orphaned";
    EXPECT_EQ(std::find(ids.begin(), ids.end(), driveId), ids.end());
}

TEST_F(DiskMethodsTest, TheDefaultDiskDriveIsThatOfThePoolMetLast) {
    // The expected id carries the same GUID as the LabPool removed further down, which shows which
    // of the two pools supplied the default.
    EXPECT_EQ(Id(D::GetDefaultResourceAllocationSettingData(Invoker(), 17, u"Microsoft:Hyper-V:Synthetic Disk Drive")),
              "Microsoft:Definition\\D1908203-F5B7-46E8-9293-A4B5C6D7E8F9\\Default");
    // The sub-type alone is not enough: with type 16 in place of 17 the same text finds nothing.
    EXPECT_EQ(D::GetDefaultResourceAllocationSettingData(Invoker(), 16, u"Microsoft:Hyper-V:Synthetic Disk Drive"),
              nullptr);

    // Without any: nothing is added, and the failure names the kind.
    for (const char16_t* pool :
         {u"Msvm_ResourcePool.InstanceID=\"Microsoft:PrimordialPool:7B3A2C4D-9F51-4082-BC3D-4E5F60718293\"",
          u"Msvm_ResourcePool.InstanceID=\"Microsoft:LabPool:D1908203-F5B7-46E8-9293-A4B5C6D7E8F9\""})
        ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, pool), hostsim::wbem::kOk);
    auto vm = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(Invoker(), impl_test::kAlphaId);
    // The controller is a real one of Alpha, so the failure below can only come from the lacking
    // default drive settings.
    auto controller = D::FilterScsiControllerResAllocation(
        Invoker()->GetAssociatorsByClass(wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(Invoker(), vm),
                                         u"Msvm_ResourceAllocationSettingData"),
        u"d422512d-2bf2-4752-809d-7b82b5fcb1b4", kScsi);
    ASSERT_TRUE(controller);
    // Cleared after the set-up, so that the empty list checked at the end speaks for CreateDisk
    // alone.
    Sim().Engine().ClearMethodCalls();
    const auto failed = Catch([&] { D::CreateDisk(Invoker(), vm, controller, 5, u"C:\\x.vhdx", false); });
    EXPECT_EQ(failed.message,
              "There is no default resource allocation setting data of resource type 17 "
              "(Microsoft:Hyper-V:Synthetic Disk Drive).");
    // The defaults are looked up before the host is asked to change anything, so this failure
    // leaves no half-added drive behind.
    EXPECT_TRUE(Sim().Engine().MethodCalls().empty());
}

class StorageReportTest : public impl_test::CommandTest {
protected:
    // The caches are dropped before the base class tears down, so a version read under this test's
    // registry does not carry over into the next test.
    void TearDown() override {
        Forget();
        impl_test::CommandTest::TearDown();
    }
    // The host facts and the version code are cached separately, so both are dropped together; a
    // registry change alone might not be noticed.
    static void Forget() {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }
};

// A host before Windows Server 1709 reports no storage settings, whatever the
// machine holds; a later one reports them.
TEST_F(StorageReportTest, OlderHostsReportEmptyStorageGroups) {
    std::string xml = impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/vm-storage.xml");
    const std::string delta = "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80", alpha = util::WideToUtf8(impl_test::kAlphaId);
    // The fixture is written for Delta, so its id is replaced wherever it occurs, which hands the
    // storage to Alpha. Each search starts from the front and ends once no Delta id is left.
    for (std::size_t at; (at = xml.find(delta)) != std::string::npos;) xml.replace(at, delta.size(), alpha);
    Load(xml);
    // Runs the whole command each time and keeps the pairs whose names start with "Stg"; searching
    // backwards from position 0 can match only at the very start.
    const auto storage = [&] {
        impl_test::pairs_t groups;
        for (const auto& pair : Run(&wmiproxy::methods::CHvWmiVmMethods::HviGetVmInfo, {{"VmId", alpha}}))
            if (pair.first.rfind("Stg", 0) == 0) groups.push_back(pair);
        return groups;
    };
    // Shows first that the machine does have storage to report. Without this, the empty answer at
    // the end could simply mean that the fixture was not loaded.
    ASSERT_EQ(storage().size(), 7u);
    // Build 14393 is Windows Server 2016, which comes before 1709 (build 16299).
    ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                                           "\"CurrentMajorVersionNumber\"=dword:0000000a\r\n"
                                           "\"CurrentMinorVersionNumber\"=dword:00000000\r\n"
                                           "\"CurrentBuildNumber\"=\"14393\"\r\n",
                                           nullptr),
              0);
    // The run above may already have cached the version, so it is forgotten after the import and
    // before the next read.
    Forget();
    // Stops the test if the imported version did not take effect, since the comparison below would
    // then say nothing about older hosts.
    ASSERT_LT(win::GetOsVersionCode(), 0xA0401u);
    // The whole list is compared: both counts are still written, as 0, and no entry of either
    // group may appear beside them.
    EXPECT_EQ(storage(), (impl_test::pairs_t{{"StgSettingCount", "0"}, {"StgPmControllerCount", "0"}}));
}

}  // namespace
