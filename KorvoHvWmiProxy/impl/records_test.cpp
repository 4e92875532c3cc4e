// The device collection, reference points and collected objects.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/methods_helper.h"
#include "KorvoHvWmiProxy/impl/reference_point.h"
#include "KorvoHvWmiProxy/hyperv/vm_devs_collection.h"

namespace {

using impl_test::Catch;
using wmiproxy::CHvWmiControllerInfo;
using namespace wmiproxy::methods;

// Ties a drive to its controller by the controller's device id. The default subtype is a synthetic
// drive, which the pass-through test relies on: Machine() must hold no pass-through disk at the
// start.
disk_info_ptr Disk(const std::u16string& id, int port, const std::u16string& controller,
                   const std::u16string& subType = u"Microsoft:Hyper-V:Synthetic Disk Drive") {
    return boost::make_shared<CHvWmiDiskInfo>(id, port, controller, subType, 0);
}

// Ties an image to a drive by the drive's id. The file path is made from the extent's id, so
// "first" has the image C:\first.vhdx and two extents on one drive still have different files.
disk_extent_ptr Extent(const std::u16string& id, const std::u16string& drive) {
    return boost::make_shared<CHvWmiDiskExtentInfo>(id, drive, std::vector<std::u16string>{u"C:\\" + id + u".vhdx"},
                                                    false);
}

// An IDE controller with two drives and a SCSI controller with one.
CHvWmiVmDevsCollection Machine() {
    // The tests below depend on these exact places: Drive0 and Drive1 at ports 0 and 1 of the IDE
    // controller (bus type 1), Drive2 at port 3 of the SCSI controller (bus type 2).
    CHvWmiVmDevsCollection devices;
    devices.AddController(CHvWmiControllerInfo::Create(u"", 1, 0, u"Microsoft:IDE0"));
    devices.AddController(CHvWmiControllerInfo::Create(u"{Scsi-Channel}", 2, 0, u"Microsoft:SCSI0"));
    // The controller's id is in another case here than where it was added. The extent tests reach
    // the IDE controller through this drive, so they also need the controller lookup to ignore
    // case.
    devices.AddDisk(Disk(u"Microsoft:Drive0", 0, u"microsoft:ide0"));
    devices.AddDisk(Disk(u"Microsoft:Drive1", 1, u"Microsoft:IDE0"));
    devices.AddDisk(Disk(u"Microsoft:Drive2", 3, u"Microsoft:SCSI0"));
    return devices;
}

// A hit returns the stored record with its id in the stored case, whatever case was asked for; a
// miss throws and quotes the id as it was asked for.
TEST(DeviceCollection, LookupsIgnoreCaseAndNameWhatIsMissing) {
    const auto devices = Machine();
    EXPECT_EQ(devices.GetDisk(u"MICROSOFT:drive1")->Id(), u"Microsoft:Drive1");
    EXPECT_EQ(devices.GetController(u"microsoft:scsi0")->ChannelInstanceId(), u"{Scsi-Channel}");
    EXPECT_EQ(Catch([&] { devices.GetDisk(u"Microsoft:Drive9"); }).message,
              "Disk with <deviceId: 'Microsoft:Drive9'> is not associated with the virtual machine.");
    EXPECT_EQ(Catch([&] { devices.GetController(u"Microsoft:IDE1"); }).message,
              "Controller with <deviceId: 'Microsoft:IDE1'> is not associated with the virtual machine.");
}

// The extents are added as scsi, first, second, ide1. "first" and "second" sit on Drive0 and so
// share IDE port 0; only the earlier one stays, which leaves three entries in the order they were
// added, not sorted by bus or port.
TEST(DeviceCollection, ExtentsByLocationKeepTheFirstOfADriveInTheOrderMet) {
    auto devices = Machine();
    devices.AddExtent(Extent(u"scsi", u"Microsoft:Drive2"));
    devices.AddExtent(Extent(u"first", u"Microsoft:Drive0"));
    devices.AddExtent(Extent(u"second", u"Microsoft:Drive0"));
    devices.AddExtent(Extent(u"ide1", u"Microsoft:Drive1"));
    const extents_map_t map = devices.BuildExtentsList();
    // An ASSERT, since the checks below index entries 0 to 2 and must not run on a shorter list.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].second->InstanceId(), u"scsi");
    EXPECT_EQ(map[0].first->ChannelInstanceId(), u"{Scsi-Channel}");
    EXPECT_EQ(map[0].first->Port(), 3);
    EXPECT_EQ(map[1].second->InstanceId(), u"first") << "the later image at the same place is left out";
    EXPECT_EQ(map[1].first->BusType(), 1);
    EXPECT_EQ(map[1].first->Port(), 0);
    EXPECT_EQ(map[2].second->InstanceId(), u"ide1");
    EXPECT_EQ(map[2].first->Port(), 1);
}

// The extent "ok" resolves, yet one extent with an unknown drive makes the call throw, so the
// caller gets no partial map.
TEST(DeviceCollection, AMissingDriveOrControllerFailsTheWholeMap) {
    auto devices = Machine();
    devices.AddExtent(Extent(u"ok", u"Microsoft:Drive0"));
    devices.AddExtent(Extent(u"lost", u"Microsoft:Gone"));
    EXPECT_EQ(Catch([&] { devices.BuildExtentsList(); }).message,
              "Disk with <deviceId: 'Microsoft:Gone'> is not associated with the virtual machine.");

    // Here both the drive and the controller are found. The failure comes later, when a place is
    // to be made for bus type 7.
    CHvWmiVmDevsCollection strayBus;
    strayBus.AddController(CHvWmiControllerInfo::Create(u"", 7, 0, u"c"));
    strayBus.AddDisk(Disk(u"d", 0, u"c"));
    strayBus.AddExtent(Extent(u"e", u"d"));
    EXPECT_EQ(Catch([&] { strayBus.BuildExtentsList(); }).message, "Cannot make port info for '7' bus type");
}

// The two added drives write the subtype differently, one with the "Microsoft:Hyper-V:" prefix and
// one bare and in lower case. Both must be found, in the order they were added.
TEST(DeviceCollection, PassThroughDisksBySubType) {
    auto devices = Machine();
    EXPECT_TRUE(devices.GetPassThroughDisks().empty());
    devices.AddDisk(Disk(u"p1", 0, u"Microsoft:SCSI0", u"Microsoft:Hyper-V:Physical Disk Drive"));
    devices.AddDisk(Disk(u"p2", 1, u"Microsoft:SCSI0", u"physical disk drive"));
    const auto found = devices.GetPassThroughDisks();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->Id(), u"p1");
    EXPECT_EQ(found[1]->Id(), u"p2");
}

TEST(CollectedObjects, IdsFromPaths) {
    struct Case {
        const char16_t* path;
        const char16_t* id;
    };
    // The expected ids fix the odd cases too: with several "=" the value after the last one
    // counts, quotes and backslashes are dropped, braces stay, a text without "=" loses its first
    // character, and an empty path gives an empty id.
    const Case cases[] = {
        {u"\\\\HV\\root\\virtualization\\v2:Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
         u"Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"",
         u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
        {u"Msvm_CollectedVirtualSystems.Name=\"{1A-2B}\"", u"{1A-2B}"},
        {u"X.Id=\"a\\\\b\"", u"ab"},
        {u"no equals sign", u"o equals sign"},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHvWmiMethodsHelper::GetIdFromCollectedObject(c.path), c.id) << util::WideToUtf8(c.path);
    // A text that begins with "=" is refused with an error, unlike the empty text above, which
    // gives an empty id.
    const auto failure = Catch([] { CHvWmiMethodsHelper::GetIdFromCollectedObject(u"=x"); });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Unknown collected object string");
}

TEST(CollectedObjects, GroupsAndMembersInTheOutput) {
    wrap::CInvokeOutputArgsBuilder out;
    // The groups are given as g2, g1 but expected as g1, g2, so the output follows the order of
    // the group ids and not the order written here.
    CHvWmiMethodsHelper::AttachCollectedInfoToOutputArgs(out, "Collections",
                                                         {{u"g2", {}}, {u"g1", {u"m1", u"m\u00e9"}}});
    TiXmlElement* root = out.GetArgument("Collections").element();
    ASSERT_TRUE(root);
    // Flattens the two levels into "element:Id" texts, so that one comparison checks element
    // names, ids, nesting and order.
    std::vector<std::string> seen;
    for (TiXmlElement* g = root->FirstChildElement(); g; g = g->NextSiblingElement()) {
        seen.push_back(std::string(g->Value()) + ":" + g->Attribute("Id"));
        for (TiXmlElement* m = g->FirstChildElement(); m; m = m->NextSiblingElement())
            seen.push_back(std::string(m->Value()) + ":" + m->Attribute("Id"));
    }
    // The member with U+00E9 must come out as the UTF-8 bytes C3 A9, and g2 must have its element
    // although it has no members. Element names are compared letter by letter.
    EXPECT_EQ(seen, (std::vector<std::string>{"GrouInfo:g1", "ChildInfo:m1", "ChildInfo:m\xc3\xa9", "GrouInfo:g2"}));
}

class ReferencePoints : public impl_test::ProxyWmiTest {};

// Relies on the sample host returning its points in a fixed order, the full one first and the one
// without disks second.
TEST_F(ReferencePoints, RecordsOfTheSampleHostsPoints) {
    auto all = Invoker()->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemReferencePoint");
    auto first = CHvVmRefencePoint::FromWmiObject(all->NextOrThrow());
    auto second = CHvVmRefencePoint::FromWmiObject(all->NextOrThrow());
    EXPECT_EQ(first->InstanceId(), u"Microsoft:4E3D2C1B-0A9F-4876-9543-210FEDCBA987");
    EXPECT_EQ(first->VirtualSystemIdentifier(), impl_test::kAlphaId);
    EXPECT_EQ(first->RctIds(), (std::vector<std::u16string>{u"rctX:1a2b3c4d-0000-4000-8000-000000000001:0",
                                                            u"rctX:1a2b3c4d-0000-4000-8000-000000000002:7"}));
    EXPECT_EQ(first->DiskIds().size(), 2u);
    EXPECT_EQ(first->ReferencePointType(), 1);
    EXPECT_EQ(first->ConsistencyLevel(), 2);
    EXPECT_EQ(first->ElementName(), u"Alpha - reference point 1");
    EXPECT_EQ(first->WmiPath(),
              u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemReferencePoint."
              u"InstanceID=\"Microsoft:4E3D2C1B-0A9F-4876-9543-210FEDCBA987\"");
    // A point without disks gives empty lists and no error.
    EXPECT_TRUE(second->RctIds().empty());
    EXPECT_TRUE(second->DiskIds().empty());
    EXPECT_EQ(second->ReferencePointType(), 0);

    // A type that is no VT_I4 fails as the proxy's error.
    wmi_test::ScriptedObject scripted;
    // The list ends at ReferencePointType because FromWmiObject reads the properties in this order
    // and stops at the first failure; the ones it reads later are never asked for.
    scripted.properties = {{u"InstanceId", CIM_STRING, ATL::CComVariant(u"i")},
                           {u"VirtualSystemIdentifier", CIM_STRING, ATL::CComVariant(u"v")},
                           {u"ResilientChangeTrackingIdentifiers", CIM_STRING | CIM_FLAG_ARRAY, ATL::CComVariant()},
                           {u"VirtualDiskIdentifiers", CIM_STRING | CIM_FLAG_ARRAY, ATL::CComVariant()},
                           {u"ReferencePointType", CIM_STRING, ATL::CComVariant(u"1")}};
    // Entries 2 and 3 are the two arrays. As nulls they read as empty lists, so the text in
    // ReferencePointType is the first thing to fail. The indexes must follow if the list above is
    // reordered.
    scripted.properties[2].value.vt = VT_NULL;
    scripted.properties[3].value.vt = VT_NULL;
    // The scripted object lives on the stack and the wrapper only points to it, so it has to be
    // declared before the wrapper and thus outlive it.
    auto object = impl::wmi::CManagmentObject::Create(ATL::CComPtr<IWbemClassObject>(&scripted),
                                                      wmiproxy::hwp_section());
    const auto failure = Catch([&] { CHvVmRefencePoint::FromWmiObject(object); });
    EXPECT_TRUE(failure.tarn);
    // The error has to name the property that could not be read.
    EXPECT_NE(failure.message.find("ReferencePointType"), std::string::npos) << failure.message;
}

}  // namespace
