// The image file commands against a private HostSim: what they pass to the
// image management service, the chain walk and its guard, and the images of
// every machine.
#include <filesystem>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"

namespace {

using impl_test::kV2;
using impl_test::pairs_t;
using D = wmiproxy::methods::CHvWmiDiskMethods;

// The tests run the disk commands against a simulated host and look at both ends: the outputs or
// failure a command gives back, and the settings text recorded by the simulator's engine when the
// service was called. Drive C: of that host is a directory under RootPath(), so image files can be
// prepared, removed and looked for with the filesystem library. The fixture builds images through
// the commands themselves, each parent before its child. The parent path reader is also called
// directly with small texts, and the test of attached images adds instances of its own to the
// sample host.
constexpr char kBase[] = "C:\\VMs\\Chain\\base.vhdx";
constexpr char kMiddle[] = "C:\\VMs\\Chain\\middle.avhdx";
constexpr char kTop[] = "C:\\VMs\\Chain\\top.avhdx";

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

// Holds the steps that several tests share and has no data members of its own. The state the tests
// work on is in the simulated host behind Sim(), Wmi() and RootPath().
class DiskImagesTest : public impl_test::CommandTest {
protected:
    // The base fixture is set up before RootPath() is used. The directory made here is
    // C:\VMs\Chain as the simulated host sees it, and the images below are created in it.
    void SetUp() override {
        CommandTest::SetUp();
        std::filesystem::create_directories(RootPath() + "/C/VMs/Chain");
    }
    // A differencing image over the parent.
    void Differencing(const std::string& path, const std::string& parent) {
        // Type 4 is what makes the command pass the parent on. The 2 megabyte blocks become a
        // BlockSize of 2097152.
        Run(&D::HviCreateVirtualHardDisk, {{"BlockSIzeMb", "2"},
                                           {"DiskSize", "0"},
                                           {"DiskType", "4"},
                                           {"DiskFormat", "3"},
                                           {"DiskPath", path},
                                           {"ParenPath", parent}});
    }
    // Makes base, middle and top in that order, so each parent exists when its child is created.
    // The base comes from the other creation command, with sector sizes given by the caller, which
    // gives the settings test both kinds of call to look at.
    void Chain() {
        Run(&D::HviCreateDisk, {{"PhysicalSectorSize", "4096"},
                                {"LogicalSectorSize", "4096"},
                                {"DiskSize", "1073741824"},
                                {"DiskType", "3"},
                                {"DiskPath", kBase},
                                {"Format", "3"}});
        Differencing(kMiddle, kBase);
        Differencing(kTop, kMiddle);
    }
    // A property of the settings text the last CreateVirtualHardDisk was given.
    std::string Given(const std::string& property) {
        // Each matching call overwrites the text, so the last one wins. With no such call it stays
        // empty and the result is "<absent>".
        std::u16string text;
        for (const auto& call : Sim().Engine().MethodCalls())
            if (call.method == u"CreateVirtualHardDisk") text = call.InText(u"VirtualDiskSettingData");
        TiXmlDocument document;
        document.Parse(U8(text).c_str());
        // Text without a root element skips the loop instead of dereferencing a null pointer.
        for (TiXmlElement* p = document.RootElement() ? document.RootElement()->FirstChildElement("PROPERTY") : nullptr;
             p; p = p->NextSiblingElement("PROPERTY")) {
            if (p->Attribute("NAME") != property) continue;
            const TiXmlElement* value = p->FirstChildElement("VALUE");
            // Tells a property that is listed without a value, "<null>", from one that is not
            // listed at all, "<absent>". An empty VALUE also counts as "<null>".
            return value && value->GetText() ? value->GetText() : "<null>";
        }
        return "<absent>";
    }
    // Keeps the output name next to its value, so a comparison covers the number in the name as
    // well as the path and the order.
    static std::vector<std::string> Paths(const pairs_t& outputs) {
        std::vector<std::string> paths;
        // Outputs are scanned in the order the command added them, and other names are passed
        // over.
        for (const auto& [name, value] : outputs)
            if (name.rfind("_VhdRootPath-", 0) == 0) paths.push_back(name + "=" + value);
        return paths;
    }
};

// Asks for the chain from its top and from its base, then compares the single-image command with
// the chain's entry for the same image.
TEST_F(DiskImagesTest, AChainRunsFromTheImageAskedAboutToItsBase) {
    Chain();
    const pairs_t chain = Run(&D::HviGetVhdChain, {{"DiskPath", kTop}});
    EXPECT_EQ(Paths(chain),
              (std::vector<std::string>{std::string("_VhdRootPath-0=") + kTop, std::string("_VhdRootPath-1=") + kMiddle,
                                        std::string("_VhdRootPath-2=") + kBase}));
    // The length is the last output, after those of the images.
    EXPECT_EQ(chain.back(), (std::pair<std::string, std::string>{"VhdChainLength", "3"}));
    EXPECT_EQ(chain[0].first, "_XmlSettings-0");
    // Feeds the returned settings text back to the reader: the top image's text has to name the
    // middle one, which is the step the walk itself took.
    EXPECT_EQ(U8(D::VhdParentPath(util::Utf8ToWide(chain[0].second))), kMiddle);
    EXPECT_EQ(chain[1].first, "_XmlStates-0");
    EXPECT_NE(chain[1].second.find("Msvm_VirtualHardDiskState"), std::string::npos);

    const pairs_t base = Run(&D::HviGetVhdChain, {{"DiskPath", kBase}});
    // One image gives settings, state and path; the length makes the fourth output.
    EXPECT_EQ(base.size(), 4u);
    EXPECT_EQ(base.back(), (std::pair<std::string, std::string>{"VhdChainLength", "1"}));

    const pairs_t info = Run(&D::HviGetVhdInfo, {{"DiskPath", kBase}});
    ASSERT_EQ(info.size(), 2u);
    // Both commands read through GetVhdInfo, so the settings text of the base must be identical in
    // the two answers.
    EXPECT_EQ(info[0], (std::pair<std::string, std::string>{"SettingData", base[0].second}));
    EXPECT_EQ(info[1].first, "State");
}

// Builds a loop of two images, middle over base and base over middle, and expects the walk to fail
// rather than run on.
TEST_F(DiskImagesTest, AParentAlreadyInTheChainEndsTheWalk) {
    Run(&D::HviCreateDisk, {{"PhysicalSectorSize", "512"},
                            {"LogicalSectorSize", "512"},
                            {"DiskSize", "1048576"},
                            {"DiskType", "3"},
                            {"DiskPath", kBase},
                            {"Format", "3"}});
    Differencing(kMiddle, kBase);
    // The base made again over the image that descends from it.
    std::filesystem::remove(RootPath() + "/C/VMs/Chain/base.vhdx");
    // The old file had to be removed first, because creating an image over an existing file fails
    // with a job error.
    Differencing(kBase, kMiddle);
    // The walk reads middle, then base, whose parent is middle again. The message therefore names
    // base as the current image and middle as the repeated one, behind the prefix that the
    // command's guard adds.
    const auto failure = Fail(&D::HviGetVhdChain, {{"DiskPath", kMiddle}});
    EXPECT_EQ(failure.message, std::string("Failed to get VHD disk (path: '") + kMiddle + "') chain. The parent '" +
                                   kMiddle + "' of virtual disk '" + kBase + "' is already in its chain.");
}

// Runs the reader on small texts to fix which ones mean "no parent" and which ones are errors.
TEST_F(DiskImagesTest, TheParentPathReader) {
    struct Case {
        std::u16string text;
        // An expectation starting with "failure" means the reader must throw; text after "failure:
        // " must also occur in the message.
        std::string parent;  // or the failure
    };
    // The first entries return a parent, the second of them taking "a" although "b" follows. Then
    // come texts with no value, a name in another case or no properties, which give an empty
    // parent. The rest must throw: another root, plain text, empty text and a DOCTYPE.
    const Case cases[] = {
        {u"<INSTANCE><PROPERTY NAME=\"ParentPath\"><VALUE>C:\\p.vhdx</VALUE></PROPERTY></INSTANCE>", "C:\\p.vhdx"},
        {u"<?xml version=\"1.0\"?><INSTANCE><PROPERTY NAME=\"Path\"><VALUE>x</VALUE></PROPERTY>"
         u"<PROPERTY NAME=\"ParentPath\"><VALUE>a</VALUE></PROPERTY><PROPERTY NAME=\"ParentPath\"><VALUE>b</VALUE>"
         u"</PROPERTY></INSTANCE>",
         "a"},
        {u"<INSTANCE><PROPERTY NAME=\"ParentPath\"/></INSTANCE>", ""},
        {u"<INSTANCE><PROPERTY NAME=\"parentpath\"><VALUE>a</VALUE></PROPERTY></INSTANCE>", ""},
        {u"<INSTANCE/>", ""},
        {u"<CLASS NAME=\"Msvm_VirtualHardDiskSettingData\"/>", "failure: No such node (INSTANCE)"},
        {u"not xml", "failure"},
        {u"", "failure"},
        {u"<INSTANCE><!DOCTYPE x></INSTANCE>", "failure"},
    };
    for (const auto& c : cases) {
        std::string parent;
        const auto failure = impl_test::Catch([&] { parent = U8(D::VhdParentPath(c.text)); });
        if (c.parent.rfind("failure", 0) == 0) {
            EXPECT_TRUE(failure.thrown) << U8(c.text);
            // "failure: " has 9 characters, so a longer expectation carries message text from
            // position 9 on, such as "No such node (INSTANCE)". A bare "failure" has 7 and only
            // requires the throw.
            if (c.parent.size() > 9) {
                EXPECT_NE(failure.message.find(c.parent.substr(9)), std::string::npos) << failure.message;
            }
        } else {
            EXPECT_FALSE(failure.thrown) << U8(c.text) << ": " << failure.message;
            EXPECT_EQ(parent, c.parent) << U8(c.text);
        }
    }
}

// Compares what the two creation commands write into the settings text, then covers a missing
// input, a failing job and the floppy image.
TEST_F(DiskImagesTest, TheTwoCreationsFillTheirSettings) {
    Chain();
    // The caller's sectors for the explicit creation ...
    bool sawBase = false;
    // The search for base.vhdx matches the middle image's call too, since its text names the base
    // as parent. Both texts hold 4096: the base's from the caller, the middle's from the fixed
    // physical sector size.
    for (const auto& call : Sim().Engine().MethodCalls())
        if (call.method == u"CreateVirtualHardDisk" &&
            call.InText(u"VirtualDiskSettingData").find(u"base.vhdx") != std::u16string::npos) {
            sawBase = true;
            EXPECT_NE(call.InText(u"VirtualDiskSettingData").find(u"<VALUE>4096</VALUE>"), std::u16string::npos);
        }
    // Without this the loop could pass by matching no call at all.
    EXPECT_TRUE(sawBase);
    // ... fixed ones for the other, the block size in 32 bits, the parent only for a differencing image.
    struct Case {
        const char* blockMb;
        const char* type;
        const char* blockSize;
        // The expected ParentPath in the form Given returns it, so "<null>" means the property is
        // there without a value.
        const char* parent;
    };
    // 1 megabyte gives 1048576; 4096 times 1048576 is 2 to the power 32, which leaves 0 in 32
    // bits. The last case has type 4 and is the one that keeps the parent, although all of them
    // pass it.
    const Case cases[] = {{"1", "3", "1048576", "<null>"}, {"4096", "3", "0", "<null>"}, {"0", "4", "0", kBase}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a fresh name, since an image that exists already makes the creation
        // fail.
        const std::string path = "C:\\VMs\\Chain\\made" + std::to_string(n++) + ".vhdx";
        Run(&D::HviCreateVirtualHardDisk, {{"BlockSIzeMb", c.blockMb},
                                           {"DiskSize", "1073741824"},
                                           {"DiskType", c.type},
                                           {"DiskFormat", "3"},
                                           {"DiskPath", path},
                                           {"ParenPath", kBase}});
        // Given looks at the last creation recorded, so these checks must follow their own Run
        // before another image is made.
        EXPECT_EQ(Given("BlockSize"), c.blockSize) << c.blockMb;
        EXPECT_EQ(Given("ParentPath"), c.parent) << c.type;
        EXPECT_EQ(Given("LogicalSectorSize"), "512");
        EXPECT_EQ(Given("PhysicalSectorSize"), "4096");
        EXPECT_EQ(Given("Path"), path);
    }
    // "ParenPath" is required even where it is not used.
    EXPECT_TRUE(Fail(&D::HviCreateVirtualHardDisk, {{"BlockSIzeMb", "1"},
                                                    {"DiskSize", "1"},
                                                    {"DiskType", "3"},
                                                    {"DiskFormat", "3"},
                                                    {"DiskPath", "C:\\VMs\\Chain\\x.vhdx"}})
                    .thrown);
    // A job that fails: the image exists.
    EXPECT_EQ(Fail(&D::HviCreateVirtualHardDisk, {{"BlockSIzeMb", "1"},
                                                  {"DiskSize", "1"},
                                                  {"DiskType", "3"},
                                                  {"DiskFormat", "3"},
                                                  {"DiskPath", kBase},
                                                  {"ParenPath", ""}})
                  .message,
              std::string("Failed to create virtual disk '") + kBase +
                  "'. Job failed ('The file exists.'). Error code: '32768'.");

    Run(&D::HviCreateVirtualFloppyDisk, {{"FloppyDiskPath", "C:\\VMs\\Chain\\boot.vfd"}});
    // Looks for the file itself, because the floppy command returns no outputs to check.
    EXPECT_TRUE(std::filesystem::exists(RootPath() + "/C/VMs/Chain/boot.vfd"));
}

// Covers grouping by machine, the order of the ids, the skipping of an allocation without a usable
// id, and a host with no allocations.
TEST_F(DiskImagesTest, EveryMachinesAttachedImagesByMachineId) {
    // A second image of Beta (an ISO medium counts too) and an allocation whose id names no machine.
    Load(R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_StorageAllocationSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\ISO\0\1\L</VALUE></PROPERTY>
 <PROPERTY NAME="ResourceType" TYPE="uint16"><VALUE>31</VALUE></PROPERTY>
 <PROPERTY NAME="ResourceSubType" TYPE="string"><VALUE>Microsoft:Hyper-V:Virtual CD/DVD Disk</VALUE></PROPERTY>
 <PROPERTY.ARRAY NAME="HostResource" TYPE="string"><VALUE.ARRAY><VALUE>C:\ISO\setup.iso</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>
</INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_StorageAllocationSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:NoMachineHere</VALUE></PROPERTY>
 <PROPERTY NAME="ResourceType" TYPE="uint16"><VALUE>31</VALUE></PROPERTY>
 <PROPERTY.ARRAY NAME="HostResource" TYPE="string"><VALUE.ARRAY><VALUE>C:\lost.vhdx</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>
</INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)");
    // Starts before the command runs, so that both warnings about the unusable id are in the
    // captured text.
    logging::scoped_log_capture_t capture;
    // The ids are in code unit order, 0F, 6A, B2, C3, which decides the Extents numbers. Beta's
    // two images share one list, and C:\lost.vhdx is absent because its allocation was skipped.
    const pairs_t extents = Run(&D::HviPopulateVmUpperVhdExtentsSafe);
    // The sample host's checkpoint of Gamma names itself as its machine.
    EXPECT_EQ(extents, (pairs_t{{"Extents_0", "C:\\VMs\\Gamma\\Virtual Hard Disks\\Gamma.vhdx"},
                                {"Extents_1", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"},
                                {"Extents_2", "C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx,C:\\ISO\\setup.iso"},
                                {"Extents_3",
                                 "C:\\VMs\\Gamma\\Virtual Hard Disks\\Gamma_0F1E2D3C-4B5A-4697-8877-"
                                 "665544332211.avhdx"},
                                {"VmIds",
                                 "0F1E2D3C-4B5A-4697-8877-665544332211,6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D,"
                                 "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E,C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"}}));
    const std::string log = capture.text();
    const auto first = log.find("Invalid instanceId: Microsoft:NoMachineHere");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from the first warning onward also checks the order: the malformed instance id is
    // reported before the id that fails as a GUID.
    EXPECT_NE(log.find("Invalid ID {0}: Microsoft VmID: Microsoft:NoMachineHere", first), std::string::npos);

    // A host without storage allocations.
    std::shared_ptr<hostsim::client::Enumerator> all;
    ASSERT_EQ(Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_StorageAllocationSettingData", all), hostsim::wbem::kOk);
    std::vector<hostsim::cim::ObjectPtr> found;
    // Fetches up to 1000 allocations in one call, so the removal below works from a finished list
    // and not from a running enumeration.
    all->Next(1000, hostsim::client::kInfinite, found);
    for (const auto& allocation : found) ASSERT_EQ(Wmi().RemoveInstance(kV2, allocation->Path()), hostsim::wbem::kOk);
    // With nothing to group there is no Extents output, but VmIds is still given, as an empty
    // list.
    EXPECT_EQ(Run(&D::HviPopulateVmUpperVhdExtentsSafe), (pairs_t{{"VmIds", ""}}));
}

}  // namespace
