// The disk commands end to end: the proxy program in standard-I/O mode against
// a private HostSim; what the commands change is read back from the host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using hostsim::cim::ObjectPtr;
using pairs_t = std::vector<std::pair<std::string, std::string>>;

// Wide text because the host calls take UTF-16, while the machine ids below stay narrow for the
// command inputs and are widened where a query needs them.
constexpr char16_t kV2[] = u"root\\virtualization\\v2";
// Written without braces, as the commands take it. Alpha is on the host without loading a variant,
// so tests that use it alone skip LoadDelta.
constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
// As a machine, Delta is there after LoadDelta has run. The storage report test uses the id just
// as text to search for in a variant file.
constexpr char kDelta[] = "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80";
// The controller that holds Alpha.vhdx at port 0, which the quality settings tests address.
constexpr char kAlphaScsi[] = "d422512d-2bf2-4752-809d-7b82b5fcb1b4";
// Names no controller of Alpha at the start, so an attach to it has to create one. A test that
// reused an existing id would pass without reaching that path.
constexpr char kNewScsi[] = "0b1c2d3e-0000-4000-8000-00000000abcd";

// The value goes in unescaped, so it must not hold quotes, ampersands or angle brackets.
// Backslashes are fine, which lets Windows paths pass as they are.
std::string Arg(const std::string& name, const std::string& value) { return "<" + name + " value=\"" + value + "\"/>"; }

// The tests share one pattern: run a command, check the state of its reply, then read the
// machine's devices again through Devices and follow them from controller to drive to image. The
// links are the Parent properties, which hold the full path of the object above, so With on Parent
// and PathOf of the upper object gives the next level down. Lists are snapshots: after a command
// that changes the machine, Devices has to be called again.
class DiskCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // Delta with IDE controllers 0 and 1, a floppy drive, a persistent memory
    // controller and storage settings, but neither SCSI controller nor DVD drive.
    void LoadDelta() {
        // A failed assertion here leaves this helper but not the test that called it, so the test
        // goes on without Delta and later failures may just follow from this one.
        for (const char* variant : {"vm-delta.xml", "vm-storage.xml"}) {
            // A file that does not open raises no error and gives an empty text. The variant's
            // name in the assertion message is what points back to it.
            std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + variant);
            const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string error;
            ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << variant << ": " << error;
        }
    }

    // The machine's current devices, in the host's order.
    std::vector<ObjectPtr> Devices(const std::string& vmId) {
        std::shared_ptr<hostsim::client::Enumerator> e;
        // The settings object's key is "Microsoft:" followed by the machine id. The result class
        // also brings in instances of derived classes, so controllers, drives and images arrive in
        // one list and the tests sort them out by property.
        const std::u16string query = u"associators of {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" +
                                     util::Utf8ToWide(vmId) +
                                     u"\"} where resultClass = CIM_ResourceAllocationSettingData";
        std::vector<ObjectPtr> found;
        // Not an ASSERT, since those need a function that returns void. After a failed query the
        // caller gets an empty list, and its own size checks fail as well.
        EXPECT_EQ(Wmi().ExecQuery(kV2, query, e), hostsim::wbem::kOk);
        // A single fetch with no loop behind it: objects beyond its bound of 1000 would be missing
        // from the list.
        if (e) e->Next(1000, hostsim::client::kInfinite, found);
        return found;
    }
    // Turns a property into text so that numbers, flags and string arrays can be compared with
    // plain literals. A missing property, a null one and an empty string all read as "", so a
    // comparison with "" cannot tell them apart.
    static std::string Prop(const ObjectPtr& o, const char16_t* name) {
        const auto* v = o->Find(name);
        if (!v || v->IsNull()) return {};
        if (!v->IsArray()) {
            using hostsim::cim::CimType;
            // Unsigned numbers become decimal text, so a uint16 of 16 matches "16". Types not
            // listed, signed integers among them, fall to the text reading.
            switch (v->Type()) {
                case CimType::Boolean: return v->AsBool() ? "true" : "false";
                case CimType::UInt8:
                case CimType::UInt16:
                case CimType::UInt32:
                case CimType::UInt64: return std::to_string(v->AsUnsigned());
                default: return util::WideToUtf8(v->AsText());
            }
        }
        // An array of one string reads as that string, which is why HostResource can be compared
        // with a bare path. Two strings "a" and "b" read as "a,b", and elements that are not
        // strings are passed over.
        std::string joined;
        for (const auto& e : v->Elements())
            if (const auto* t = std::get_if<std::u16string>(&e))
                joined += (joined.empty() ? "" : ",") + util::WideToUtf8(*t);
        return joined;
    }
    // The devices whose property holds the text (in any case).
    std::vector<ObjectPtr> With(const std::vector<ObjectPtr>& devices, const char16_t* name, const std::string& text) {
        // The match is on the whole value, not a part of it: "1" does not find "16". A device
        // without the property reads as "", so it would match an empty text. The devices keep
        // their order.
        std::vector<ObjectPtr> matched;
        for (const auto& d : devices) {
            // Both sides are lowered as copies, so the device and the caller's text stay as they
            // were. Ids and paths may differ in case between the command's input and the host.
            std::string value = Prop(d, name), wanted = text;
            // The step through unsigned char is needed because tolower is undefined for negative
            // values, which bytes of non-ASCII UTF-8 can be where char is signed.
            for (auto* s : {&value, &wanted})
                for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (value == wanted) matched.push_back(d);
        }
        return matched;
    }
    // The form in which a child's Parent property names this object, so it serves as the search
    // text for With.
    static std::string PathOf(const ObjectPtr& o) { return util::WideToUtf8(o->Path()); }

    // The error text of a failed reply.
    std::string Failure(const std::string& document) {
        // A wrong state is reported with the full reply but does not stop the test. The text is
        // still returned, so the caller's comparison shows what came instead.
        EXPECT_EQ(State(document), "ProcessingFailed") << document;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(document)).GetValueText("Hvi_Exception"));
    }
    // A value of the reply read by xmllint.
    std::string XPathValue(const std::string& document, const std::string& element) {
        // Reads the reply with a parser outside the program under test. The root element's name is
        // left open by the asterisk. An absent element gives "", the same as an empty value, so
        // compare with a non-empty text.
        const std::string file = RootPath() + "/golden.xml";
        // The stream is a temporary, closed at the end of this statement. The file is therefore
        // complete before xmllint opens it; a named stream would have to be closed first.
        std::ofstream(file) << document;
        const std::string command = "xmllint --xpath 'string(/*/" + element + "/@value)' '" + file + "'";
        std::string text;
        // If the shell cannot be started or xmllint fails, the text stays empty and the caller's
        // comparison fails. The exit status is not looked at.
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
            // xmllint ends its answer with a line feed, which is cut off below so that the value
            // compares equal to a plain literal.
            pclose(p);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Only trailing line feeds are gone; spaces inside or around the value are kept.
        return text;
    }
};

TEST_F(DiskCommandsEndToEnd, AnImageOnAMissingScsiControllerAddsItAndRemovingTakesDriveAndImage) {
    const std::string path = ImageFile("C:\\VMs\\Alpha\\data.vhdx");
    // With IsIdeController false, IdeChannelInstanceId carries the SCSI controller's id despite
    // its name. The controller does not exist yet, so one command has to add three things:
    // controller, drive and image.
    const std::string attached = Command(
        "HviAttachVhd", Arg("VmId", kAlpha) + Arg("IsIdeController", "false") + Arg("IdeChannelNumber", "0") +
                            Arg("IdeChannelInstanceId", kNewScsi) + Arg("Port", "0") + Arg("VhdPath", path) +
                            Arg("PersistentReservationsSupported", "true"));
    ASSERT_EQ(State(attached), "Succeeded") << attached;
    auto devices = Devices(kAlpha);
    // The host keeps the identifier in braces while the command was given it bare, so the braces
    // are added for the search.
    const auto controllers = With(devices, u"VirtualSystemIdentifiers", std::string("{") + kNewScsi + "}");
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_EQ(Prop(controllers[0], u"ResourceSubType"), "Microsoft:Hyper-V:Synthetic SCSI Controller");
    const auto drives = With(devices, u"Parent", PathOf(controllers[0]));
    ASSERT_EQ(drives.size(), 1u) << "the drive's Parent is the controller's full path";
    // The command's Port becomes the drive's address on its controller.
    EXPECT_EQ(Prop(drives[0], u"AddressOnParent"), "0");
    const auto images = With(devices, u"Parent", PathOf(drives[0]));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(Prop(images[0], u"HostResource"), path);
    EXPECT_EQ(Prop(images[0], u"PersistentReservationsSupported"), "true");

    // An empty port: nothing to remove, and no failure.
    const std::string empty = Command("HviRemoveDisk", Arg("VmId", kAlpha) + Arg("IsIdeController", "false") +
                                                           Arg("ChannelInstanceId", kNewScsi) + Arg("Port", "3"));
    EXPECT_EQ(State(empty), "Succeeded") << empty;
    // The counts are compared against the list read before the command, so a device removed by
    // mistake at the empty port would show here.
    EXPECT_EQ(Devices(kAlpha).size(), devices.size());

    // Same controller as above, now at port 0, where the drive and its image sit.
    const std::string removed = Command("HviRemoveDisk", Arg("VmId", kAlpha) + Arg("IsIdeController", "false") +
                                                             Arg("ChannelInstanceId", kNewScsi) + Arg("Port", "0"));
    ASSERT_EQ(State(removed), "Succeeded") << removed;
    devices = Devices(kAlpha);
    // The controller object was read before the removal, but its path is still the right key,
    // since the controller itself is meant to remain.
    EXPECT_TRUE(With(devices, u"Parent", PathOf(controllers[0])).empty());
    // Checked apart from the drive: an image left behind without its drive would not show up in a
    // search by the controller's path.
    EXPECT_TRUE(With(devices, u"HostResource", path).empty());
    EXPECT_EQ(With(devices, u"VirtualSystemIdentifiers", std::string("{") + kNewScsi + "}").size(), 1u)
        << "the controller stays";
    EXPECT_NE(ProxyLog().find("Removing VHD (port: SCSI-[" + std::string(kNewScsi) +
                              ":0]) disk from VM (ID: " + kAlpha + ")."),
              std::string::npos);
}

TEST_F(DiskCommandsEndToEnd, AFailingImageAddLeavesTheNewControllerAndDrive) {
    // The fault is set on the host, not in the proxy, so the command runs its real course up to
    // the failing call. Adding a device goes through AddResourceSettings, once each for
    // controller, drive and image.
    hostsim::FaultRule third;
    third.operation = hostsim::Operation::ExecMethod;
    third.method = u"AddResourceSettings";
    third.result = static_cast<HRESULT>(0x80041001);
    // With two calls let through, the third is the one that fails. A change in how many calls the
    // attach makes would move the fault to another device and needs a new number here.
    third.skip = 2;  // the controller and the drive go through
    ASSERT_EQ(Wmi().AddFault(third), hostsim::wbem::kOk);
    const std::string path = "C:\\VMs\\Alpha\\lost.vhdx";
    const std::string failed = Failure(
        Command("HviAttachVhd", Arg("VmId", kAlpha) + Arg("IsIdeController", "false") + Arg("IdeChannelNumber", "0") +
                                    Arg("IdeChannelInstanceId", kNewScsi) + Arg("Port", "2") + Arg("VhdPath", path)));
    // The reply joins the command's message with that of the failing step, so both parts are
    // matched as one text.
    EXPECT_NE(failed.find("Failed to attach virtual disk '" + path + "' to VM (ID: " + kAlpha +
                          "). Failed to attach VHD disk (path: '" + path + "') to VM."),
              std::string::npos)
        << failed;
    // Nothing is rolled back: the controller and the drive from the first two calls are on the
    // host, and the drive has no image under it.
    const auto devices = Devices(kAlpha);
    const auto controllers = With(devices, u"VirtualSystemIdentifiers", std::string("{") + kNewScsi + "}");
    ASSERT_EQ(controllers.size(), 1u);
    const auto drives = With(devices, u"Parent", PathOf(controllers[0]));
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_TRUE(With(devices, u"Parent", PathOf(drives[0])).empty());
}

TEST_F(DiskCommandsEndToEnd, IsoImagesGoIntoADvdDriveAtIdeOneOne) {
    LoadDelta();
    const std::string first = ImageFile("D:\\iso\\first.iso"), second = ImageFile("D:\\iso\\second.iso");
    // The inputs name no controller or slot. The command chooses the place, and the checks below
    // find it: the controller with address 1, slot 1.
    ASSERT_EQ(State(Command("HviAttachISODiskToVm", Arg("VmId", kDelta) + Arg("IsoDiskPath", first))), "Succeeded");
    auto devices = Devices(kDelta);
    // Found by Address alone, so the assertion on the size also guards against another device of
    // Delta carrying address 1.
    const auto ide1 = With(devices, u"Address", "1");
    ASSERT_EQ(ide1.size(), 1u);
    const auto dvd = With(devices, u"ResourceType", "16");
    ASSERT_EQ(dvd.size(), 1u);
    EXPECT_EQ(Prop(dvd[0], u"Parent"), PathOf(ide1[0]));
    EXPECT_EQ(Prop(dvd[0], u"AddressOnParent"), "1");
    EXPECT_EQ(Prop(dvd[0], u"ResourceSubType"), "Microsoft:Hyper-V:Synthetic DVD Drive");
    // The image is a device of its own below the drive, so the chain is controller, drive, disk,
    // tied by two Parent paths.
    auto media = With(devices, u"ResourceSubType", "Microsoft:Hyper-V:Virtual CD/DVD Disk");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(Prop(media[0], u"HostResource"), first);
    EXPECT_EQ(Prop(media[0], u"Parent"), PathOf(dvd[0]));

    // A second attach to the occupied drive replaces the disk. One drive and one disk remain, and
    // the disk names the second image.
    ASSERT_EQ(State(Command("HviAttachISODiskToVm", Arg("VmId", kDelta) + Arg("IsoDiskPath", second))), "Succeeded");
    devices = Devices(kDelta);
    EXPECT_EQ(With(devices, u"ResourceType", "16").size(), 1u) << "the drive is kept";
    media = With(devices, u"ResourceSubType", "Microsoft:Hyper-V:Virtual CD/DVD Disk");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(Prop(media[0], u"HostResource"), second);

    // Alpha has no IDE controller with channel 1 to put a drive on.
    const std::string noIde = Failure(Command("HviAttachISODiskToVm", Arg("VmId", kAlpha) + Arg("IsoDiskPath", first)));
    // Alpha's failure comes from the missing controller and not from the image, which Delta
    // accepted above.
    EXPECT_NE(noIde.find("Failed to attach ISO disk '" + first + "' to VM (ID: " + kAlpha +
                         "). There is no IDE bus adapter."),
              std::string::npos)
        << noIde;

    // Detaching takes the disk out and leaves the drive in place for a later attach.
    ASSERT_EQ(State(Command("HviDetachISODiskFromVm", Arg("VmId", kDelta))), "Succeeded");
    devices = Devices(kDelta);
    EXPECT_TRUE(With(devices, u"ResourceSubType", "Microsoft:Hyper-V:Virtual CD/DVD Disk").empty());
    EXPECT_EQ(With(devices, u"ResourceType", "16").size(), 1u);
}

TEST_F(DiskCommandsEndToEnd, FloppyImagesNeedAFloppyDrive) {
    LoadDelta();
    const std::string image = ImageFile("D:\\floppy\\boot.vfd");
    // Unlike the ISO attach, this one does not create a drive: Alpha has none, so the command
    // fails.
    const std::string none = Failure(
        Command("HviAttachFloppyDiskToVm", Arg("VmId", kAlpha) + Arg("FloppyDiskPath", image)));
    EXPECT_NE(none.find("Failed to attach floppy disk '" + image + "' to VM (ID: " + kAlpha +
                        "). Cannot find VM floppy drive"),
              std::string::npos)
        << none;
    ASSERT_EQ(State(Command("HviAttachFloppyDiskToVm", Arg("VmId", kDelta) + Arg("FloppyDiskPath", image))),
              "Succeeded");
    const auto devices = Devices(kDelta);
    const auto media = With(devices, u"ResourceSubType", "Microsoft:Hyper-V:Virtual Floppy Disk");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(Prop(media[0], u"HostResource"), image);
    // If no floppy drive were found, at would throw and the test would fail with a message, where
    // plain indexing would be undefined.
    EXPECT_EQ(Prop(media[0], u"Parent"), PathOf(With(devices, u"ResourceType", "14").at(0)));
    // Detaching is more lenient than attaching: without a drive there is nothing to take out, so
    // the command succeeds and leaves a note in the log.
    EXPECT_EQ(State(Command("HviDetachFloppyDiskFromVm", Arg("VmId", kAlpha))), "Succeeded");
    EXPECT_NE(ProxyLog().find("Skipping floppy disk detaching for VM (ID: " + std::string(kAlpha) +
                              "): Floppy disk drive not found."),
              std::string::npos);
}

TEST_F(DiskCommandsEndToEnd, DvdDrivesOnBusTypesOtherThanIdeGoOnScsi) {
    for (const char* bus : {"0", "3"}) {
        // The bus value is the last digit of the id, ending in b0 and then b3, so the second round
        // cannot find the controller made by the first.
        const std::string id = std::string("0b1c2d3e-0000-4000-8000-0000000000b") + bus;
        const std::string reply = Command("HviAddDvdDiskDrive", Arg("VmId", kAlpha) + Arg("BusType", bus) +
                                                                    Arg("ChannelInstanceId", id) + Arg("Channel", "1") +
                                                                    Arg("Port", "4"));
        ASSERT_EQ(State(reply), "Succeeded") << bus << reply;
        const auto devices = Devices(kAlpha);
        const auto controllers = With(devices, u"VirtualSystemIdentifiers", "{" + id + "}");
        ASSERT_EQ(controllers.size(), 1u) << bus;
        const auto drives = With(devices, u"Parent", PathOf(controllers[0]));
        ASSERT_EQ(drives.size(), 1u) << bus;
        EXPECT_EQ(Prop(drives[0], u"ResourceSubType"), "Microsoft:Hyper-V:Synthetic DVD Drive");
        // The slot comes from Port, 4. Channel was given as 1 and does not show up as the drive's
        // address.
        EXPECT_EQ(Prop(drives[0], u"AddressOnParent"), "4");
    }
}

TEST_F(DiskCommandsEndToEnd, ScsiControllerCheckAnswersByXmllint) {
    LoadDelta();
    const std::string delta = Command("HviIsAnyScsiController", Arg("VmId", kDelta));
    // Comparing the whole list also proves that the reply has no other output.
    EXPECT_EQ(Outputs(delta), (pairs_t{{"IsAnyScsiController", "false"}}));
    EXPECT_EQ(XPathValue(delta, "IsAnyScsiController"), "false") << "IDE and persistent memory only";
    const std::string alpha = Command("HviIsAnyScsiController", Arg("VmId", kAlpha));
    EXPECT_EQ(XPathValue(alpha, "IsAnyScsiController"), "true");
}

TEST_F(DiskCommandsEndToEnd, QualitySettingsReachTheImageOneAfterTheOther) {
    LoadDelta();
    // The index goes into the names of the two limits only. The place arrives as finished XML with
    // its own index, so the caller must build it with the same number.
    const auto entry = [](int i, const std::string& min, const std::string& max, const std::string& place) {
        const std::string s = "Settings-" + std::to_string(i) + "-";
        return Arg(s + "Minimum", min) + Arg(s + "Maximum", max) + place;
    };
    const std::string scsi = Arg("Settings-0-IsIdeController", "false") +
                             Arg("Settings-0-ChannelInstanceId", kAlphaScsi) + Arg("Settings-0-Port", "0");
    const std::string done = Command("HviChangeDiskQualitySettings",
                                     Arg("VmId", kAlpha) + Arg("Settings-Count", "1") + entry(0, "0", "500", scsi));
    ASSERT_EQ(State(done), "Succeeded") << done;
    // The image carries the limits, so it is looked up by its file and not through the controller
    // and port the command was given.
    auto images = With(Devices(kAlpha), u"HostResource", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(Prop(images[0], u"IOPSReservation"), "0");
    EXPECT_EQ(Prop(images[0], u"IOPSLimit"), "500");
    EXPECT_NE(ProxyLog().find("Change quality service settings. Min:0 Max:.500"), std::string::npos);

    // An IDE entry names its bus and never a channel instance id.
    const std::string ide = Command("HviChangeDiskQualitySettings",
                                    Arg("VmId", kDelta) + Arg("Settings-Count", "1") +
                                        entry(0, "10", "20",
                                              Arg("Settings-0-IsIdeController", "true") +
                                                  Arg("Settings-0-IdeBusNumber", "0") + Arg("Settings-0-Port", "0")));
    EXPECT_EQ(State(ide), "Succeeded") << ide;

    // Entry 1 fails at its modification: entry 0 stays applied.
    hostsim::FaultRule second;
    second.operation = hostsim::Operation::ExecMethod;
    second.method = u"ModifyResourceSettings";
    second.result = static_cast<HRESULT>(0x80041001);
    // The rule is added after the two changes above, so it does not count them: the next
    // modification, entry 0, passes and entry 1 fails. Added at the start of the test, it would
    // have hit the IDE change.
    second.skip = 1;
    ASSERT_EQ(Wmi().AddFault(second), hostsim::wbem::kOk);
    // Entry 1 points at the same disk as entry 0, with the names renumbered from Settings-0- to
    // Settings-1-. As both aim at one image, the limits found at the end tell which entry was
    // applied last.
    std::string one = scsi;
    for (const char* name : {"IsIdeController", "ChannelInstanceId", "Port"}) {
        const std::string from = std::string("Settings-0-") + name, to = std::string("Settings-1-") + name;
        // A name that is not in the text would make replace throw, so a misspelled one cannot pass
        // unnoticed.
        one.replace(one.find(from), from.size(), to);
    }
    const std::string failed = Failure(Command(
        "HviChangeDiskQualitySettings",
        Arg("VmId", kAlpha) + Arg("Settings-Count", "2") + entry(0, "100", "700", scsi) + entry(1, "5", "900", one)));
    EXPECT_NE(failed.find("Failed to change VHD disks quality setting. Failed to change VHD disk (port: SCSI-[" +
                          std::string(kAlphaScsi) + ":0]) quality service setting for VM (ID: " + kAlpha + ")."),
              std::string::npos)
        << failed;
    images = With(Devices(kAlpha), u"HostResource", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    ASSERT_EQ(images.size(), 1u);
    // The values of entry 0 from the failed command, neither the earlier 0 and 500 nor the 5 and
    // 900 of entry 1.
    EXPECT_EQ(Prop(images[0], u"IOPSReservation"), "100");
    EXPECT_EQ(Prop(images[0], u"IOPSLimit"), "700");
}

TEST_F(DiskCommandsEndToEnd, AMinimumAboveTheMaximumIsTheHostsToRefuse) {
    const std::string entry = Arg("Settings-0-Minimum", "10") + Arg("Settings-0-Maximum", "5") +
                              Arg("Settings-0-IsIdeController", "false") +
                              Arg("Settings-0-ChannelInstanceId", kAlphaScsi) + Arg("Settings-0-Port", "0");
    const std::string failed = Failure(
        Command("HviChangeDiskQualitySettings", Arg("VmId", kAlpha) + Arg("Settings-Count", "1") + entry));
    EXPECT_NE(failed.find("Failed to change VHD disks quality setting."), std::string::npos) << failed;
    // The code comes back inside the error text, which shows that the pair 10 and 5 reached the
    // host and was not turned down by the proxy.
    EXPECT_NE(failed.find("'32773'"), std::string::npos) << "the host's refusal: " << failed;
    const auto images = With(Devices(kAlpha), u"HostResource", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx");
    ASSERT_EQ(images.size(), 1u);
    // Neither 10 nor 5 was stored, so a refused change leaves no half-applied limits.
    EXPECT_EQ(Prop(images[0], u"IOPSReservation"), "0");
    EXPECT_EQ(Prop(images[0], u"IOPSLimit"), "0");
}

TEST_F(DiskCommandsEndToEnd, TheMachineReportCarriesItsStorageGroups) {
    // Delta's storage settings and persistent memory controller, given to Alpha
    // (Delta has no processor settings for the rest of the report).
    std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/vm-storage.xml");
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search restarts at the beginning after each replacement. It ends because Alpha's id does
    // not contain Delta's. The match is case-sensitive.
    for (std::size_t at; (at = xml.find(kDelta)) != std::string::npos;)
        xml.replace(at, std::string(kDelta).size(), kAlpha);
    std::string error;
    ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;

    const std::string reply = Command("HviGetVmInfo", Arg("VmId", kAlpha));
    ASSERT_EQ(State(reply), "Succeeded") << reply;
    const auto report = Outputs(reply);
    // Returns the first output of that name. The marker keeps an absent output apart from one with
    // an empty value. It is built as a std::string because both returns must have the same type.
    const auto at = [&](const std::string& name) {
        for (const auto& [n, v] : report)
            if (n == name) return v;
        return std::string("<missing>");
    };
    EXPECT_EQ(at("StgSettingCount"), "1");
    // Alpha's id inside the instance id shows that the renamed settings object is the one
    // reported.
    EXPECT_EQ(at("StgSetting0-InstanceId"),
              "Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\F3CEE3F7-2D76-4C9E-AB7D-6B1EB03E8C23");
    EXPECT_EQ(at("StgSetting0-DisableInterruptBatching"), "true");
    EXPECT_EQ(at("StgSetting0-ThreadCountPerChannel"), "4") << "a uint8 property";
    EXPECT_EQ(at("StgSetting0-VirtualProcessorsPerChannel"), "8");
    EXPECT_EQ(at("StgPmControllerCount"), "1") << "IDE controllers and drives are not counted";
    EXPECT_EQ(at("StgPmController0-InstanceId"),
              "Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\E2BDD2E6-1C65-4B8D-9A6C-5A0DAF2D7B12");
}

}  // namespace
