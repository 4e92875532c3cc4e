// The legacy drive, media and disk information commands end to end, through
// the proxy program in standard-I/O mode, on a host that has only the legacy
// namespace (root\virtualization) and root\cimv2: what each command answers,
// the legacy methods it calls and the machine's resources afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;
using strings_t = std::vector<std::string>;
using proxy_e2e::Arg;

constexpr char16_t kLegacy[] = u"root\\virtualization";
// The machines differ in what they have. Kilo has no DVD drive and Mike has neither a DVD nor a
// floppy drive, while November has a DVD drive with an image in it and an empty floppy drive. The
// ids have to match legacy-vms.xml.
constexpr char kKilo[] = "2F7B1C3D-4E5F-4061-9B7C-8D9E0F1A2B3C";
constexpr char kMike[] = "3A8C2D4E-5F60-4172-8C8D-9E0F1A2B3C4D";
constexpr char kNovember[] = "4B9D3E5F-6071-4283-9D9E-0F1A2B3C4D5E";
// The id of a SCSI controller that the fixture's machines do not have. It is written without
// braces, and the controller made for it is expected to carry them.
constexpr char kNewScsi[] = "6d0b0002-3c4d-4e5f-8071-8293a4b5c6d7";
constexpr char kHost[] = "\\\\HV-HOST01\\root\\virtualization:";

std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }
std::u16string U16(const std::string& text) { return util::Utf8ToWide(text); }

// A resource of the fixture as its path names it.
std::string Resource(const std::string& vm, const std::string& rest) {
    // Backslashes inside a quoted key of a WMI path are escaped by doubling. The rest "IDE1\0\L"
    // therefore ends the path as "IDE1\\0\\L", and without this neither the lookups nor the
    // comparisons with the host's paths would match.
    std::string key = "Microsoft:" + vm + "\\" + rest, doubled;
    for (const char c : key) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return kHost + std::string("Msvm_ResourceAllocationSettingData.InstanceID=\"") + doubled + "\"";
}

// Works on a host of its own, so a command that reached for the current namespace would fail. Most
// tests take the machine's resources before a command, run it, and then compare the recorded calls
// and the resources that were added.
class LegacyDiskCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The legacy image service, the legacy machines and root\cimv2: nothing of
    // the current namespace.
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        const std::string sample = hostsim::SampleHostFixtureDir();
        // The machines come in with the host's own fixtures, so SetUp has nothing to load and only
        // clears the recorded calls.
        options.fixtures = {sample + "/42-virtualization-legacy.xml", sample + "/../variants/legacy-vms.xml",
                            sample + "/30-cimv2.xml"};
        return options;
    }
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        Sim().Engine().ClearMethodCalls();
    }

    static std::string Items(const std::string& reply, const std::string& name) {
        wrap::CInvokeOutputArgs parsed(U16(reply));
        TiXmlElement* list = parsed.document->RootElement()->FirstChildElement(name.c_str());
        if (!list) return "<none>";
        std::string items;
        for (TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement())
            items += std::string(items.empty() ? "" : ",") + (e->Attribute("value") ? e->Attribute("value") : "");
        return items;
    }
    hostsim::cim::ObjectPtr Object(const std::string& path) {
        hostsim::cim::ObjectPtr object;
        // A path that names nothing leaves the pointer null, and the tests take that to mean that
        // the resource is gone.
        Wmi().GetObject(kLegacy, U16(path), object);
        return object;
    }
    static std::string Text(const hostsim::cim::ObjectPtr& object, const char16_t* name) {
        // Array values come out in brackets, so a Connection with one file reads
        // "[D:\ISO\new.iso]".
        return proxy_e2e::PropertyText(object, name, ",");
    }
    // The machine's current resources: their paths, in the host's order.
    strings_t Resources(const std::string& vm) {
        // Asks for everything associated with the machine's current settings that is of the base
        // class CIM_ResourceAllocationSettingData, so controllers, drives and images come back in
        // one list. Settings of a snapshot have another InstanceID and are not included.
        std::shared_ptr<hostsim::client::Enumerator> e;
        Wmi().ExecQuery(kLegacy,
                        u"ASSOCIATORS OF {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" + U16(vm) +
                            u"\"} WHERE ResultClass = CIM_ResourceAllocationSettingData",
                        e);
        std::vector<hostsim::cim::ObjectPtr> found;
        // One call takes up to 1000 objects, which is ample for the fixture's machines. If the
        // query gave no enumerator, the list stays empty.
        if (e) e->Next(1000, hostsim::client::kInfinite, found);
        strings_t paths;
        for (const auto& object : found) paths.push_back(U8(object->Path()));
        return paths;
    }
    // The resources added since the machine's fixture: those not in it.
    strings_t Added(const std::string& vm, const strings_t& before) {
        // Keeps the host's order, and the tests rely on it: what was added first has index 0, so a
        // controller comes before its drive and a drive before its image. Resources that were
        // removed do not show up here.
        strings_t added;
        for (const auto& path : Resources(vm))
            if (std::find(before.begin(), before.end(), path) == before.end()) added.push_back(path);
        return added;
    }
    strings_t Calls() {
        strings_t names;
        for (const auto& call : Sim().Engine().MethodCalls()) names.push_back(U8(call.method));
        return names;
    }
    // The first resource path a call's ResourcesettingData names.
    static std::string Named(const hostsim::MethodCall& call) {
        // Only the first element is looked at, which is enough because the removals tested here
        // name one resource per call. The elements are expected to be text, and std::get would
        // throw on another type.
        const hostsim::cim::Value* v = call.In(u"ResourcesettingData");
        if (!v || !v->IsArray() || v->Elements().empty()) return "<none>";
        return U8(std::get<std::u16string>(v->Elements().front()));
    }
    // Searches the log of the whole test so far, so a line written by an earlier command of the
    // same test is found too.
    bool Logged(const std::string& line) { return ProxyLog().find(line) != std::string::npos; }
};

TEST_F(LegacyDiskCommandsEndToEnd, TheHostHasOnlyTheLegacyNamespace) {
    // Guards the setup of all the other tests: if the v2 namespace could be opened, their success
    // would not show that the commands do without it.
    EXPECT_EQ(Wmi().OpenNamespace(u"root\\virtualization\\v2"), hostsim::wbem::kInvalidNamespace);
    EXPECT_EQ(Wmi().OpenNamespace(kLegacy), hostsim::wbem::kOk);
    EXPECT_EQ(Wmi().OpenNamespace(u"root\\cimv2"), hostsim::wbem::kOk);
}

TEST_F(LegacyDiskCommandsEndToEnd, AnIsoGoesIntoADriveMadeOnIdeOneOrReplacesTheOldImage) {
    const strings_t before = Resources(kMike);
    EXPECT_TRUE(
        Run("HviV1AttachISODiskToVm", Arg("VmId", kMike) + Arg("IsoDiskPath", ImageFile("D:\\ISO\\new.iso"))).empty());
    // The drive has to be added before the image, since the image names the drive's path as its
    // Parent.
    EXPECT_EQ(Calls(), (strings_t{"AddVirtualSystemResources", "AddVirtualSystemResources"}));
    const strings_t added = Added(kMike, before);
    ASSERT_EQ(added.size(), 2u);
    const auto drive = Object(added[0]);
    const auto image = Object(added[1]);
    EXPECT_EQ(Text(drive, u"ResourceType"), "16");
    EXPECT_EQ(Text(drive, u"ResourceSubType"), "Microsoft Synthetic DVD Drive");
    // The new drive goes to address 1 of the second IDE controller, although address 0 is free on
    // Mike, as the removal test shows.
    EXPECT_EQ(Text(drive, u"Parent"), Resource(kMike, "IDE1"));
    EXPECT_EQ(Text(drive, u"Address"), "1");
    EXPECT_EQ(Text(image, u"ResourceType"), "21");
    EXPECT_EQ(Text(image, u"ResourceSubType"), "Microsoft Virtual CD/DVD Disk");
    EXPECT_EQ(Text(image, u"Connection"), "[D:\\ISO\\new.iso]");
    EXPECT_EQ(Text(image, u"Parent"), U8(drive->Path()));

    Sim().Engine().ClearMethodCalls();
    const strings_t had = Resources(kNovember);
    // November already has a drive with an image in it. The old image is removed and the new one
    // is put into the same drive, so no drive is added this time.
    EXPECT_TRUE(Run("HviV1AttachISODiskToVm", Arg("VmId", kNovember) + Arg("IsoDiskPath", "D:\\ISO\\new.iso")).empty());
    EXPECT_EQ(Calls(), (strings_t{"RemoveVirtualSystemResources", "AddVirtualSystemResources"}));
    const auto calls = Sim().Engine().MethodCalls();
    // In the fixture's ids an image ends in "\L" and the drive it sits in has the same id ending
    // in "\D". The removal must name the image, and the new image must have the old drive as its
    // Parent.
    EXPECT_EQ(Named(calls[0]), Resource(kNovember, "IDE1\\0\\L"));
    EXPECT_EQ(Object(Resource(kNovember, "IDE1\\0\\L")), nullptr);
    const strings_t replaced = Added(kNovember, had);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(Text(Object(replaced[0]), u"Parent"), Resource(kNovember, "IDE1\\0\\D"));
    EXPECT_TRUE(Logged("Attaching ISO disk (path: 'D:\\ISO\\new.iso') to VM (ID: " + std::string(kNovember) + ")."));
}

TEST_F(LegacyDiskCommandsEndToEnd, MediaAreEjectedOrSkippedWithoutTheirDrive) {
    const struct {
        const char* command;
        const char* vm;
        strings_t calls;
        std::string skipped;  // the line of a missing drive
    } kCases[] = {
        {"HviV1DetachISODiskFromVm",
         kKilo,
         {},
         "Skipping ISO disk detaching for VM (ID: " + std::string(kKilo) + "): CD/DVD drive not found."},
        {"HviV1DetachFloppyDiskFromVm",
         kMike,
         {},
         "Skipping floppy disk detaching for VM (ID: " + std::string(kMike) + "): Floppy disk drive not found."},
        {"HviV1DetachISODiskFromVm", kNovember, {"RemoveVirtualSystemResources"}, ""},
        // The drive is there, its image went with the case before.
        {"HviV1DetachISODiskFromVm", kNovember, {}, ""},
        // A floppy drive without image.
        {"HviV1DetachFloppyDiskFromVm", kNovember, {}, ""},
    };
    // The rows run on one host and depend on their order: the third ejects November's image, and
    // the fourth finds the drive empty. Every row must succeed, whether or not there was anything
    // to eject. Rows with an empty last field are not checked against the log.
    for (const auto& row : kCases) {
        Sim().Engine().ClearMethodCalls();
        EXPECT_TRUE(Run(row.command, Arg("VmId", row.vm)).empty()) << row.command << " " << row.vm;
        EXPECT_EQ(Calls(), row.calls) << row.command << " " << row.vm;
        if (!row.skipped.empty()) {
            EXPECT_TRUE(Logged(row.skipped)) << row.skipped;
        }
    }
    EXPECT_EQ(Object(Resource(kNovember, "IDE1\\0\\L")), nullptr);
    EXPECT_NE(Object(Resource(kNovember, "IDE1\\0\\D")), nullptr) << "the drive stays";
}

TEST_F(LegacyDiskCommandsEndToEnd, AFloppyNeedsAFloppyDrive) {
    const strings_t before = Resources(kMike);
    // Unlike the ISO command, this one makes no drive when the machine lacks one. It fails before
    // any method is called, and the resources stay as they were.
    EXPECT_EQ(Exception("HviV1AttachFloppyDiskToVm", Arg("VmId", kMike) + Arg("FloppyDiskPath", "D:\\boot.vfd")),
              "Failed to attach floppy disk (path: 'D:\\boot.vfd') to VM (ID: " + std::string(kMike) +
                  "). Cannot find VM floppy drive");
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Resources(kMike), before);

    const strings_t had = Resources(kNovember);
    EXPECT_TRUE(
        Run("HviV1AttachFloppyDiskToVm", Arg("VmId", kNovember) + Arg("FloppyDiskPath", ImageFile("D:\\boot.vfd")))
            .empty());
    EXPECT_EQ(Calls(), (strings_t{"AddVirtualSystemResources"}));
    const strings_t added = Added(kNovember, had);
    ASSERT_EQ(added.size(), 1u);
    const auto image = Object(added[0]);
    EXPECT_EQ(Text(image, u"ResourceSubType"), "Microsoft Virtual Floppy Disk");
    EXPECT_EQ(Text(image, u"Connection"), "[D:\\boot.vfd]");
    // The floppy drive's id is just "FDD0", without the address and the "\D" that the IDE drives
    // have.
    EXPECT_EQ(Text(image, u"Parent"), Resource(kNovember, "FDD0"));

    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run("HviV1DetachFloppyDiskFromVm", Arg("VmId", kNovember)).empty());
    EXPECT_EQ(Calls(), (strings_t{"RemoveVirtualSystemResources"}));
    // Attaching and then detaching must bring back the very same list, with the drive still in it.
    // The comparison covers the order too.
    EXPECT_EQ(Resources(kNovember), had);
}

TEST_F(LegacyDiskCommandsEndToEnd, AVhdOnAMissingScsiControllerBringsTheControllerTheLegacyWay) {
    const strings_t before = Resources(kMike);
    // Nothing on Mike has this controller id, so the command has to add the controller, then a
    // drive on it, then the image in the drive: three calls, each needing the path of the resource
    // before it.
    EXPECT_TRUE(Run("HviV1AttachVhd", Arg("VmId", kMike) + Arg("IsIdeController", "false") +
                                          Arg("IdeChannelNumber", "0") + Arg("ChannelInstanceId", kNewScsi) +
                                          Arg("Port", "3") + Arg("VhdPath", ImageFile("D:\\Legacy\\Mike\\new.vhd")))
                    .empty());
    EXPECT_EQ(Calls(),
              (strings_t{"AddVirtualSystemResources", "AddVirtualSystemResources", "AddVirtualSystemResources"}));
    const strings_t added = Added(kMike, before);
    ASSERT_EQ(added.size(), 3u);
    const auto controller = Object(added[0]), drive = Object(added[1]), image = Object(added[2]);
    EXPECT_EQ(Text(controller, u"ResourceType"), "6");
    EXPECT_EQ(Text(controller, u"ResourceSubType"), "Microsoft Synthetic SCSI Controller");
    // The id was given without braces and is stored with them, as the only element of an array:
    // "[{6d0b0002-...}]".
    EXPECT_EQ(Text(controller, u"VirtualSystemIdentifiers"), "[{" + std::string(kNewScsi) + "}]");
    EXPECT_EQ(Text(drive, u"ResourceType"), "22");
    EXPECT_EQ(Text(drive, u"ResourceSubType"), "Microsoft Synthetic Disk Drive");
    // The links are checked from the bottom up by path: the image's Parent is the drive, and the
    // drive's Parent is the controller. The Port argument, 3, becomes the drive's Address.
    EXPECT_EQ(Text(drive, u"Parent"), U8(controller->Path()));
    EXPECT_EQ(Text(drive, u"Address"), "3");
    EXPECT_EQ(Text(image, u"ResourceSubType"), "Microsoft Virtual Hard Disk");
    EXPECT_EQ(Text(image, u"Parent"), U8(drive->Path()));
    EXPECT_EQ(Text(image, u"Connection"), "[D:\\Legacy\\Mike\\new.vhd]");

    // An IDE controller the machine has: drive and image only.
    Sim().Engine().ClearMethodCalls();
    // With IsIdeController set to true the channel number picks the controller, here IDE1.
    // ChannelInstanceId is not used for that, but it still has to be passed, if only as an empty
    // value.
    EXPECT_TRUE(Run("HviV1AttachVhd", Arg("VmId", kMike) + Arg("IsIdeController", "true") +
                                          Arg("IdeChannelNumber", "1") + Arg("ChannelInstanceId", "") +
                                          Arg("Port", "0") + Arg("VhdPath", ImageFile("D:\\Legacy\\Mike\\ide.vhd")))
                    .empty());
    EXPECT_EQ(Calls(), (strings_t{"AddVirtualSystemResources", "AddVirtualSystemResources"}));
    // The list in "before" was taken ahead of the first command. Entries 0 to 2 are therefore the
    // SCSI controller, its drive and its image, and entry 3 is the new IDE drive.
    const auto ideDrive = Object(Added(kMike, before)[3]);
    EXPECT_EQ(Text(ideDrive, u"Parent"), Resource(kMike, "IDE1"));

    // Every argument is read whichever controller is chosen.
    Sim().Engine().ClearMethodCalls();
    const std::string unread = Exception("HviV1AttachVhd", Arg("VmId", kMike) + Arg("IsIdeController", "true") +
                                                               Arg("IdeChannelNumber", "1") + Arg("Port", "1") +
                                                               Arg("VhdPath", "D:\\x.vhd"));
    // An empty ChannelInstanceId was accepted above, but one that is left out is not. The error
    // starts with the argument's name, without the command's own sentence, and no method has been
    // called.
    EXPECT_EQ(unread.rfind("Value of the argument 'ChannelInstanceId' is not defined.", 0), 0u) << unread;
    EXPECT_TRUE(Calls().empty());
}

// A machine the legacy host defines has its IDE controllers and the host's
// folder: disks go on both channels, an image that is not on the drive is
// refused by the host, and every image the machine names is there.
TEST_F(LegacyDiskCommandsEndToEnd, ANewMachineTakesDisksOnItsIdeControllersAndLivesInTheHostsFolder) {
    const pairs_t created = Run("HviV1CreateVm", Arg("VmName", "Papa"));
    ASSERT_EQ(created.size(), 1u);
    const std::string vm = created[0].second;
    // A machine created without a folder reports the host's default folder both for its store and
    // for its snapshots.
    EXPECT_EQ(Run("HviV1GetVmStorePath", Arg("VmId", vm)), (pairs_t{{"VmStorePath", "D:\\Legacy"}}));
    EXPECT_EQ(Run("HviV1GetVmSnapshotsFolder", Arg("VmId", vm)), (pairs_t{{"VmSnapshotsFolder", "D:\\Legacy"}}));

    // Builds the arguments for an IDE attach, so that the calls below differ only in channel, port
    // and path.
    auto attach = [&](const char* channel, const char* port, const std::string& path) {
        return Arg("VmId", vm) + Arg("IsIdeController", "true") + Arg("IdeChannelNumber", channel) +
               Arg("ChannelInstanceId", "") + Arg("Port", port) + Arg("VhdPath", path);
    };
    EXPECT_TRUE(Run("HviV1AttachVhd", attach("0", "0", ImageFile("D:\\Legacy\\Papa\\boot.vhd"))).empty());
    EXPECT_TRUE(Run("HviV1AttachVhd", attach("1", "1", ImageFile("D:\\Legacy\\Papa\\data.vhd"))).empty());
    // This path does not go through ImageFile, so there is no such file. The host refuses to add
    // the image, and the error passes on the name of the method and the value it returned.
    EXPECT_EQ(Exception("HviV1AttachVhd", attach("0", "1", "D:\\Legacy\\Papa\\gone.vhd")),
              "Failed to attach virtual disk (path: 'D:\\Legacy\\Papa\\gone.vhd') to VM (ID: " + vm +
                  "). Failed to call wmi method 'AddVirtualSystemResources'. Wmi error: '32779'");

    // Where each image sits, and that its file is there.
    strings_t placed;
    // Walks from each image up the Parent links to its drive and on to its controller. Resources
    // that are not images, which here means any ResourceType other than 21, are passed over.
    for (const auto& path : Resources(vm)) {
        const auto image = Object(path);
        if (Text(image, u"ResourceType") != "21") continue;
        const auto drive = Object(Text(image, u"Parent"));
        const auto controller = Object(Text(drive, u"Parent"));
        const std::string file = Text(image, u"Connection");
        // The controller's address comes before the colon and the drive's after it, so "1:1" is
        // port 1 on the second IDE channel.
        placed.push_back(Text(controller, u"Address") + ":" + Text(drive, u"Address") + " " + file);
        // Turns "[D:\Legacy\Papa\boot.vhd]" into a path below the host's root folder. Character 1
        // is the drive letter. The rest starts at 4, after "[D:\", and size() - 5 leaves out those
        // four characters and the closing bracket. With the slashes turned, this gives
        // "D/Legacy/Papa/boot.vhd" under RootPath().
        std::string local = RootPath() + "/" + file.substr(1, 1) + "/" + file.substr(4, file.size() - 5);
        for (char& c : local)
            if (c == '\\') c = '/';
        EXPECT_TRUE(std::filesystem::is_regular_file(local)) << local;
    }
    // Only the two accepted images are listed, so the refused one left no image resource behind.
    EXPECT_EQ(placed, (strings_t{"0:0 [D:\\Legacy\\Papa\\boot.vhd]", "1:1 [D:\\Legacy\\Papa\\data.vhd]"}));
}

TEST_F(LegacyDiskCommandsEndToEnd, ADvdDriveOnANewScsiIdAddsTheLegacyController) {
    const strings_t before = Resources(kMike);
    // Bus type 2 takes the controller by ChannelInstanceId. The id is new, so a controller is
    // added first and the drive second. No image is involved, which makes it two calls and not
    // three.
    EXPECT_TRUE(Run("HviV1AddDvdDiskDrive", Arg("VmId", kMike) + Arg("BusType", "2") +
                                                Arg("ChannelInstanceId", kNewScsi) + Arg("Channel", "0") +
                                                Arg("Port", "2"))
                    .empty());
    EXPECT_EQ(Calls(), (strings_t{"AddVirtualSystemResources", "AddVirtualSystemResources"}));
    const strings_t added = Added(kMike, before);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(Text(Object(added[0]), u"ResourceSubType"), "Microsoft Synthetic SCSI Controller");
    EXPECT_EQ(Text(Object(added[1]), u"ResourceSubType"), "Microsoft Synthetic DVD Drive");
    // Paths from Added are the host's own full paths, so they can be compared directly with a
    // Parent value.
    EXPECT_EQ(Text(Object(added[1]), u"Parent"), added[0]);
    EXPECT_EQ(Text(Object(added[1]), u"Address"), "2");
    EXPECT_TRUE(Logged("Adding DVD drive to VM (ID: " + std::string(kMike) + ")."));

    Sim().Engine().ClearMethodCalls();
    // Bus type 1 is the IDE case, where Channel selects the controller. Mike already has that one,
    // so only the drive is added.
    EXPECT_TRUE(Run("HviV1AddDvdDiskDrive", Arg("VmId", kMike) + Arg("BusType", "1") + Arg("ChannelInstanceId", "") +
                                                Arg("Channel", "1") + Arg("Port", "1"))
                    .empty());
    EXPECT_EQ(Calls(), (strings_t{"AddVirtualSystemResources"}));
    // Entries 0 and 1 are still the SCSI controller and its drive from the first command, so the
    // new IDE drive is entry 2.
    EXPECT_EQ(Text(Object(Added(kMike, before)[2]), u"Parent"), Resource(kMike, "IDE1"));
}

TEST_F(LegacyDiskCommandsEndToEnd, RemovingADiskTakesImageThenDriveThroughTheLegacyRemoval) {
    const std::string mike(kMike);
    EXPECT_TRUE(Run("HviV1RemoveDisk",
                    Arg("VmId", kMike) + Arg("IsIdeBus", "true") + Arg("IdeBusNumber", "0") + Arg("Port", "1"))
                    .empty());
    EXPECT_TRUE(Logged("Removing VHD (port: IDE-[0:1]) disk from VM (ID: " + mike + ")."));
    ASSERT_EQ(Calls(), (strings_t{"RemoveVirtualSystemResources", "RemoveVirtualSystemResources"}));
    const auto calls = Sim().Engine().MethodCalls();
    // The image has to go before the drive, because it is the drive's child. Both calls are
    // checked by the path they name, and afterwards neither object may be found.
    EXPECT_EQ(Named(calls[0]), Resource(kMike, "IDE0\\1\\L"));
    EXPECT_EQ(Named(calls[1]), Resource(kMike, "IDE0\\1\\D"));
    EXPECT_EQ(Object(Resource(kMike, "IDE0\\1\\L")), nullptr);
    EXPECT_EQ(Object(Resource(kMike, "IDE0\\1\\D")), nullptr);

    // The bus can be given by IsIdeBus or by BusType, and the rows use both. Finding nothing to
    // remove counts as success, so a caller may repeat a removal without getting an error.
    const struct {
        std::string inputs;
        strings_t calls;
    } kPlaces[] = {
        // A drive without image goes alone.
        {Arg("IsIdeBus", "true") + Arg("IdeBusNumber", "0") + Arg("Port", "0"), {"RemoveVirtualSystemResources"}},
        // Nothing at the place, no such controller: no change.
        {Arg("BusType", "1") + Arg("IdeBusNumber", "1") + Arg("Port", "0"), {}},
        {Arg("IsIdeBus", "false") + Arg("ChannelInstanceId", kNewScsi) + Arg("Port", "0"), {}},
    };
    for (const auto& row : kPlaces) {
        Sim().Engine().ClearMethodCalls();
        EXPECT_TRUE(Run("HviV1RemoveDisk", Arg("VmId", kMike) + row.inputs).empty()) << row.inputs;
        EXPECT_EQ(Calls(), row.calls) << row.inputs;
    }
    EXPECT_EQ(Object(Resource(kMike, "IDE0\\0\\D")), nullptr);

    Sim().Engine().ClearMethodCalls();
    // The refusal comes from the command itself, before any method is called. The log line is
    // already written by then, and a bus that is not IDE appears there in the SCSI form, with
    // ChannelInstanceId and port: "SCSI-[pm:0]".
    EXPECT_EQ(Exception("HviV1RemoveDisk",
                        Arg("VmId", kMike) + Arg("BusType", "3") + Arg("ChannelInstanceId", "pm") + Arg("Port", "0")),
              "Failed to remove VHD (port: SCSI-[pm:0]) disk from VM (ID: " + mike +
                  "). Disk remove operation does not supported for bus type '3'");
    EXPECT_TRUE(Logged("Removing VHD (port: SCSI-[pm:0]) disk from VM (ID: " + mike + ")."));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(LegacyDiskCommandsEndToEnd, TheCurrentNamespacesRemovalIsNoLegacyMethod) {
    // What the disk removal used to call fails on a legacy host: the legacy
    // service class does not declare it.
    hostsim::cim::ObjectPtr out;
    const std::u16string service =
        u"Msvm_VirtualSystemManagementService.CreationClassName=\"Msvm_VirtualSystemManagementService\",Name=\"vmms\","
        u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
    // The call goes straight to the host, without the proxy. Any failure will do, so the exact
    // code is left open.
    EXPECT_NE(Wmi().ExecMethod(kLegacy, service, u"RemoveResourceSettings", nullptr, out), hostsim::wbem::kOk);
}

TEST_F(LegacyDiskCommandsEndToEnd, ImageInformationComesFromTheLegacyImageService) {
    std::filesystem::create_directories(RootPath() + "/D/Legacy/Mike");
    // The host's drive D: is the folder "D" below RootPath(). The file is 4096 bytes of one
    // letter, so its size is the one thing about it that the test can expect back. The stream is a
    // temporary and is closed before the command runs.
    std::ofstream(RootPath() + "/D/Legacy/Mike/boot.vhd") << std::string(4096, 'v');
    const pairs_t info = Run("HviV1GetVhdInfo", Arg("DiskPath", "D:\\Legacy\\Mike\\boot.vhd"));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].first, "VhdInfo");
    // The service's text, an embedded Msvm_VirtualHardDiskInfo.
    const std::string file = RootPath() + "/info.xml";
    std::ofstream(file) << info[0].second;
    // The shell's result is that of grep, the last command in the pipe. The option -x asks for the
    // whole line to match, so a size such as 14096 would not pass. This needs xmllint on the
    // machine that runs the tests.
    EXPECT_EQ(std::system(("xmllint --xpath 'string(/INSTANCE[@CLASSNAME=\"Msvm_VirtualHardDiskInfo\"]/"
                           "PROPERTY[@NAME=\"FileSize\"]/VALUE)' '" +
                           file + "' | grep -qx 4096")
                              .c_str()),
              0)
        << info[0].second;
    const std::string missing = Exception("HviV1GetVhdInfo", Arg("DiskPath", "D:\\none.vhd"));
    // Only the start of the message is fixed; the reason that follows it is left open.
    EXPECT_EQ(missing.rfind("Failed to get virtual disk (path: 'D:\\none.vhd') information. ", 0), 0u) << missing;
}

TEST_F(LegacyDiskCommandsEndToEnd, UpperVhdsAreTheImagesOfTheMachinesDisks) {
    const pairs_t mike = Run("HviV1GetVmUpperVhds", Arg("VmId", kMike));
    // Three paths and the count that closes the answer: 3 + 1 = 4.
    ASSERT_EQ(mike.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(mike[i].first, "VhdPaths-" + std::to_string(i));
    EXPECT_EQ(mike[3], (std::pair<std::string, std::string>{"VhdPathsCount", "3"}));
    // The two files of one image are consecutive; the floppy image of a
    // skipped sub-type is not there. The order of the images means nothing.
    const strings_t paths{mike[0].second, mike[1].second, mike[2].second};
    const strings_t boot{"D:\\Legacy\\Mike\\boot.vhd", "D:\\Legacy\\Mike\\boot-diff.avhd"};
    const strings_t data{"D:\\Legacy\\Mike\\data.vhd"};
    // Two orders are accepted: boot, boot-diff, data or data, boot, boot-diff. A list with
    // data.vhd between the two files of the boot image matches neither, and so fails.
    strings_t bootFirst = boot, dataFirst = data;
    bootFirst.insert(bootFirst.end(), data.begin(), data.end());
    dataFirst.insert(dataFirst.end(), boot.begin(), boot.end());
    EXPECT_TRUE(paths == bootFirst || paths == dataFirst) << paths[0] << " " << paths[1] << " " << paths[2];
    EXPECT_TRUE(Logged("Collecting VM (ID: " + std::string(kMike) + ") upper VHD disks."));

    // A machine without disk images still gets its count, "0", so an empty result differs from a
    // missing one.
    EXPECT_EQ(Run("HviV1GetVmUpperVhds", Arg("VmId", kKilo)), (pairs_t{{"VhdPathsCount", "0"}}));
    // An ISO image in the DVD drive is no disk image, and no failure.
    EXPECT_EQ(Run("HviV1GetVmUpperVhds", Arg("VmId", kNovember)), (pairs_t{{"VhdPathsCount", "0"}}));
    const std::string nobody = Exception("HviV1GetVmUpperVhds", Arg("VmId", "nobody"));
    EXPECT_EQ(nobody.rfind("Failed to collect VM (ID: nobody) upper VHD disks. ", 0), 0u) << nobody;
}

TEST_F(LegacyDiskCommandsEndToEnd, AllUpperExtentsAreGroupedByTheMachineIdText) {
    const std::string reply = Command("HviV1PopulateVmUpperVhdExtentsSafe", "");
    // Command returns the reply as it is, failed or not, so the state has to be checked before the
    // lists are read.
    ASSERT_EQ(State(reply), "Succeeded") << reply;
    // Ordinal order: an id in lower case is an entry of its own, after the
    // upper-case ones.
    EXPECT_EQ(Items(reply, "VmIds"), std::string(kMike) + "," + kNovember + ",4b9d3e5f-6071-4283-9d9e-0f1a2b3c4d5e," +
                                         "6C000001-0000-4000-8000-000000000001");
    // The number in "Extents_0" is the position of the id in "VmIds", here Mike. The floppy image
    // skipped.vfd is in this list although HviV1GetVmUpperVhds leaves it out, so the two commands
    // do not filter alike.
    EXPECT_EQ(Items(reply, "Extents_0"),
              "D:\\Legacy\\Mike\\boot.vhd,D:\\Legacy\\Mike\\boot-diff.avhd,D:\\Legacy\\Mike\\data.vhd,"
              "D:\\Legacy\\Mike\\skipped.vfd");
    // The same difference for November: its ISO image counts as an extent here, while
    // HviV1GetVmUpperVhds reported no disks.
    EXPECT_EQ(Items(reply, "Extents_1"), "D:\\ISO\\old.iso");
    EXPECT_EQ(Items(reply, "Extents_2"), "D:\\Legacy\\November\\lower.vhd");
    // The group's key is the id text inside the resource's InstanceID. Disks of a snapshot
    // therefore stand under the snapshot's id, 6C000001-..., and not under Lima, the machine it
    // belongs to.
    EXPECT_EQ(Items(reply, "Extents_3"),
              "D:\\Legacy\\Lima\\disk0.vhd,D:\\Legacy\\Lima\\disk1.vhd,"
              "D:\\Legacy\\Lima\\disk2.vhd");
    // Four ids take the numbers 0 to 3, so there must be no fifth list. The two rejected ids below
    // leave no empty group behind.
    EXPECT_EQ(Items(reply, "Extents_4"), "<none>");
    // No ':', and an id text that is no GUID: warned about and left out.
    const std::string log = ProxyLog();
    EXPECT_NE(log.find("WARN|Invalid instanceId: NoColon\\IDE0\\0\\L"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN|Invalid ID {0}:  VmID: NoColon\\IDE0\\0\\L"), std::string::npos) << log;
    // Here the prefix is fine, but what follows it, "6C000002-...:rev:2", has more after the GUID
    // and is rejected as a whole. The trailing part is not cut off to save the id.
    EXPECT_NE(log.find("WARN|Invalid ID {0}: Microsoft VmID: Microsoft:6C000002-0000-4000-8000-000000000002:rev:2"
                       "\\IDE1\\0\\L"),
              std::string::npos)
        << log;
}

TEST_F(LegacyDiskCommandsEndToEnd, AHostWithoutImagesHasNoExtents) {
    std::shared_ptr<hostsim::client::Enumerator> e;
    ASSERT_EQ(Wmi().ExecQuery(kLegacy, u"select * from Msvm_ResourceAllocationSettingData where ResourceType=21", e),
              hostsim::wbem::kOk);
    std::vector<hostsim::cim::ObjectPtr> images;
    e->Next(1000, hostsim::client::kInfinite, images);
    // Without this check the test would pass on a fixture that never had images, and the deletions
    // would prove nothing.
    ASSERT_FALSE(images.empty());
    for (const auto& image : images) ASSERT_EQ(Wmi().DeleteInstance(kLegacy, image->Path()), hostsim::wbem::kOk);
    const std::string reply = Command("HviV1PopulateVmUpperVhdExtentsSafe", "");
    ASSERT_EQ(State(reply), "Succeeded") << reply;
    EXPECT_EQ(Items(reply, "VmIds"), "");
    EXPECT_EQ(Outputs(reply).size(), 1u) << reply;
}

}  // namespace
