// The disk image commands end to end: the proxy program in standard-I/O mode
// against a private HostSim; a chain of three images made by the commands and
// walked back, every machine's images, and the changed ranges' failures, the
// answers read by xmllint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"
#include "tests/vm_commands/xpath_reply.h"

namespace {

// The three links of the chain as the host names them, listed from the base up; each one is the
// parent of the next.
constexpr char kBase[] = "C:\\VMs\\Chain\\base.vhdx";
constexpr char kMiddle[] = "C:\\VMs\\Chain\\middle.avhdx";
constexpr char kTop[] = "C:\\VMs\\Chain\\top.avhdx";

// The value is inserted unescaped, so callers must pass text that is valid inside an XML
// attribute. Backslashes need no escaping there.
std::string Arg(const std::string& name, const std::string& value) { return "<" + name + " value=\"" + value + "\"/>"; }

// Has the proxy create, walk and query disk images on the simulated host, and hands each raw reply
// to xmllint through Reply. Succeeded and Failure check the state first and then pass on the reply
// or its failure text. Images made in a test lie under RootPath(), where the folder C stands for
// the C: drive.
class ImageCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        // The base SetUp comes first, and the folder has to exist before a command puts an image
        // in it.
        std::filesystem::create_directories(RootPath() + "/C/VMs/Chain");
    }
    std::string Succeeded(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << ": " << reply;
        return reply;
    }
    // Takes a finished reply, not a command name, so the caller sends the command itself.
    std::string Failure(const std::string& document) {
        EXPECT_EQ(State(document), "ProcessingFailed") << document;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(document)).GetValueText("Hvi_Exception"));
    }
    // Creates an image on top of an existing parent, so a chain has to be built from its base
    // upwards. No size of its own is given: DiskSize is sent as 0.
    void Differencing(const std::string& path, const std::string& parent) {
        Succeeded("HviCreateVirtualHardDisk", Arg("BlockSIzeMb", "2") + Arg("DiskSize", "0") + Arg("DiskType", "4") +
                                                  Arg("DiskFormat", "3") + Arg("DiskPath", path) +
                                                  Arg("ParenPath", parent));
    }
    // Whether xmllint reads the text as a well-formed document.
    bool WellFormed(const std::string& text) {
        const std::string file = RootPath() + "/settings.xml";
        std::ofstream(file) << text;
        // Only the exit status counts; xmllint's messages are discarded. An empty text is not well
        // formed and gives false.
        return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
    }
    proxy_e2e::XPathReply Reply() const { return proxy_e2e::XPathReply(RootPath()); }
};

TEST_F(ImageCommandsEndToEnd, AChainOfThreeImagesIsWalkedFromTheTopToItsBase) {
    Succeeded("HviCreateDisk", Arg("PhysicalSectorSize", "4096") + Arg("LogicalSectorSize", "512") +
                                   Arg("DiskSize", "1073741824") + Arg("DiskType", "3") + Arg("DiskPath", kBase) +
                                   Arg("Format", "3"));
    Differencing(kMiddle, kBase);
    Differencing(kTop, kMiddle);

    const std::string chain = Succeeded("HviGetVhdChain", Arg("DiskPath", kTop));
    // Builds the exact order expected: three outputs for each image, grouped by image, then the
    // length, ten names in all.
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
        for (const char* stem : {"_XmlSettings-", "_XmlStates-", "_VhdRootPath-"})
            names.push_back(stem + std::to_string(i));
    names.push_back("VhdChainLength");
    EXPECT_EQ(Reply().Names(chain), names);
    EXPECT_EQ(Reply().Value(chain, "VhdChainLength"), "3");
    // Index 0 is the image that was asked for, and each higher index is the parent of the one
    // before.
    EXPECT_EQ(Reply().Value(chain, "_VhdRootPath-0"), kTop);
    EXPECT_EQ(Reply().Value(chain, "_VhdRootPath-1"), kMiddle);
    EXPECT_EQ(Reply().Value(chain, "_VhdRootPath-2"), kBase);
    for (int i = 0; i < 3; ++i) {
        // The settings are a complete XML document carried inside an attribute. Once xmllint has
        // decoded the attribute, the text must parse on its own.
        const std::string settings = Reply().Value(chain, "_XmlSettings-" + std::to_string(i));
        EXPECT_TRUE(WellFormed(settings)) << settings;
        EXPECT_TRUE(WellFormed(Reply().Value(chain, "_XmlStates-" + std::to_string(i))));
        // The base has no parent to look for. Image 0 must mention the middle image, and image 1
        // the base.
        if (i < 2) {
            EXPECT_NE(settings.find(i == 0 ? kMiddle : kBase), std::string::npos) << settings;
        }
    }
    // The walk goes only towards parents: asked for the base, it does not report the two images
    // above it.
    const std::string base = Succeeded("HviGetVhdChain", Arg("DiskPath", kBase));
    EXPECT_EQ(Reply().Value(base, "VhdChainLength"), "1");

    // Each layer puts its own sentence in front of the cause, so the path appears twice. Only this
    // beginning is fixed; the host's own error follows it.
    const std::string missing = Failure(Command("HviGetVhdChain", Arg("DiskPath", "C:\\VMs\\Chain\\none.vhdx")));
    EXPECT_EQ(missing.rfind("Failed to get VHD disk (path: 'C:\\VMs\\Chain\\none.vhdx') chain. Failed to get virtual "
                            "disk (path: 'C:\\VMs\\Chain\\none.vhdx') setting data. ",
                            0),
              0u)
        << missing;
}

TEST_F(ImageCommandsEndToEnd, EveryMachinesImagesAndTheChangedRangesOfAnUnknownId) {
    const std::string extents = Succeeded("HviPopulateVmUpperVhdExtentsSafe", "");
    EXPECT_EQ(
        Reply().Items(extents, "VmIds"),
        (std::vector<std::string>{"0F1E2D3C-4B5A-4697-8877-665544332211", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D",
                                  "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"}));
    // Extents_1 belongs to the entry at index 1 of VmIds, counted from 0, which is the ID starting
    // with 6A1F4F0C.
    EXPECT_EQ(Reply().Items(extents, "Extents_1"),
              std::vector<std::string>{"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx"});

    // An image the host tracks, asked with an id it never gave.
    Sim().Engine().DiskChanges().AddId(u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx", u"rctX:known");
    const std::string unknown = Failure(
        Command("HviGetVirtualDiskChanges", Arg("DiskPath", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx") +
                                                Arg("DiskSize", "1024") + Arg("RctId", "rctX:other")));
    EXPECT_NE(unknown.find("Failed to get virtual disk (path: 'C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx') "
                           "changes. Failed to get virtual disk 'C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx' "
                           "changes: Failed to call wmi method 'GetVirtualDiskChanges'. Wmi error: '32773'"),
              std::string::npos)
        << unknown;
    const std::string none = Succeeded("HviGetVirtualDiskChanges",
                                       Arg("DiskPath", "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx") +
                                           Arg("DiskSize", "1024") + Arg("RctId", "rctX:known"));
    // A known ID without changes is a success, and both lists are still present in the reply, with
    // no items in Offsets.
    EXPECT_EQ(Reply().Names(none), (std::vector<std::string>{"Offsets", "Lengths"}));
    EXPECT_TRUE(Reply().Items(none, "Offsets").empty());
}

}  // namespace
