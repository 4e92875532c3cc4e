// The host facts and file share commands end to end, through the proxy
// program in standard-I/O mode against the sample host; and the two roads to
// the host's volumes (the proxy's "EnumLocalVolumes" from the management
// classes, the service's "LocalVolumeManager.Enumerate" from the volume
// functions) giving the same volumes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "KorvoViDuzavivededSvc/volumes/volume_procedures.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

// Drives the proxy with one named command at a time, its inputs given as XML fragments, and turns
// each reply into name and value pairs. Run is for commands that should succeed, Failure for those
// that should not, and Of picks one output from a long reply. The pairs keep the order of the
// reply, so comparing a whole list checks the order of the outputs as well as their values.
class HostCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The outputs of a command that succeeds, a list as its items joined by ",".
    pairs_t Run(const std::string& name, const std::string& inputs = "") {
        const std::string reply = Command(name, inputs);
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a method that returns a
        // value. After a wrong state the reply is still parsed, so the caller's comparison fails
        // too and shows what came back.
        EXPECT_EQ(State(reply), "Succeeded") << name << "\n" << reply;
        wrap::CInvokeOutputArgs parsed(util::Utf8ToWide(reply));
        pairs_t outputs;
        TiXmlElement* root = parsed.document->RootElement();
        // A document without a root gives an empty list instead of a null access.
        for (TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
            const std::string output = e->Value();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The names skipped here carry the proxy's state, and expected lists need to
            // hold only what the command itself answers.
            if (output.rfind("Hvi_", 0) == 0) continue;
            std::string value;
            // The value attribute decides the kind of output: with it, even when empty, the output
            // is a single value; without it, the child elements are the items. Two items of 2900
            // become "2900,2900", and an element with neither gives an empty string.
            if (const char* v = e->Attribute("value")) {
                value = v;
            } else {
                // Each item must carry a value attribute, since a null pointer cannot be appended
                // to a std::string.
                for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
                    value += std::string(value.empty() ? "" : ",") + c->Attribute("value");
            }
            outputs.emplace_back(output, value);
        }
        return outputs;
    }
    // The failure text of a command that fails.
    std::string Failure(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
        // The text sits in one of the outputs that Run skips, so it is read by name. It is
        // converted back to UTF-8 to be compared with narrow literals.
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    }
    static std::string Of(const pairs_t& outputs, const std::string& name) {
        for (const auto& [n, v] : outputs)
            if (n == name) return v;
        return "<none>";
    }
};

TEST_F(HostCommandsEndToEnd, EveryHostCommandAnswers) {
    EXPECT_EQ(Run("GetComputerSystemName"), (pairs_t{{"CSName", "HV-HOST01"}}));
    EXPECT_EQ(Run("GetLogicalProcessorsCount"), (pairs_t{{"count", "32"}}));
    // The figures of the sample host agree with each other: 32 logical processors at 2900 MHz make
    // 92800.
    EXPECT_EQ(Run("GetHostLogicalProcessorsMhz"), (pairs_t{{"processorsMhz", "92800"}}));
    EXPECT_EQ(Run("GetProcessorsFrequencies"), (pairs_t{{"frequencies", "2900,2900"}}));
    // 268435456 KB is 256 GB; the free memory below, 196083712 KB, is 187 GB.
    EXPECT_EQ(Run("GetMemoryCount"), (pairs_t{{"memoryInKb", "268435456"}}));
    EXPECT_EQ(Run("GetFreePhysicalMemory"), (pairs_t{{"memoryInKb", "196083712"}}));
    EXPECT_EQ(Run("GetCoreCountOnProcessors"), (pairs_t{{"coreCountOnProcessors", "8,8"}}));
    EXPECT_EQ(Run("EnumVssProviders"), (pairs_t{{"Count", "0"}}));
    EXPECT_EQ(Run("GetOsFriendlyName"), (pairs_t{{"friendlyName", "Microsoft Windows Server 2022 Datacenter"}}));
    EXPECT_EQ(Run("GetDomainName"), (pairs_t{{"isPartOfDomain", "true"}, {"domainName", "example.local"}}));
    EXPECT_EQ(Run("TryGetOsVersion"),
              (pairs_t{{"osVersion", "Microsoft Windows Server 2022 Datacenter 64-bit (10.0.20348 build:20348)"}}));

    const pairs_t volumes = Run("EnumLocalVolumes");
    EXPECT_EQ(Of(volumes, "Count"), "5");
    // Volumes are numbered from 0, so the suffix 3 means the fourth of the five.
    EXPECT_EQ(Of(volumes, "mountPoint-3"), "E:\\");
    // The ID is sent without its closing backslash and the volume comes back with one, so the
    // lookup has to accept the shorter form.
    const pairs_t found = Run("FindLocalVolume",
                              "<deviceId value=\"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000004}\"/>");
    EXPECT_EQ(Of(found, "devicePath-0"), "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000004}\\");
    EXPECT_EQ(Of(found, "fileSystemType-0"), "ReFS");
    // isFound comes after the fields of the volume, hence back().
    EXPECT_EQ(found.back(), (std::pair<std::string, std::string>{"isFound", "true"}));
    // A drive path is refused as an ID and fails the command, rather than answering that nothing
    // was found. A find result of 0 means that the message starts with this text.
    EXPECT_EQ(Failure("FindLocalVolume", "<deviceId value=\"E:\\\"/>")
                  .find("Failed to find local volume. Invalid volume device ID"),
              0u);

    // One disk is asked for in three ways: by number, by SCSI address and by device ID.
    // DriveNumber must stay first here, because the third check drops it with begin() + 1.
    const pairs_t drive1{
        {"DriveNumber", "1"}, {"SCSIBus", "0"}, {"SCSILogicalUnit", "1"}, {"SCSIPort", "2"}, {"SCSITargetId", "3"}};
    EXPECT_EQ(Run("GetDiskDriveByNumber", "<driveNumber value=\"1\"/>"), drive1);
    EXPECT_EQ(Run("GetDiskDriveByScsiId",
                  "<scsiBus value=\"0\"/><scsiLogicalUnit value=\"1\"/><scsiPort "
                  "value=\"2\"/><scsiTargetId value=\"3\"/>"),
              drive1);
    // After C++ unescaping, the value sent still has each backslash of \\.\PHYSICALDRIVE1 doubled.
    EXPECT_EQ(Run("GetDiskScsiID", "<DiskId value=\"\\\\\\\\.\\\\PHYSICALDRIVE1\"/>"),
              pairs_t(drive1.begin() + 1, drive1.end()));
    // The quotes and conditions must count as part of the ID: they may not turn the lookup into
    // one that finds disk 0. The message repeats the ID with &quot; decoded, which shows that it
    // was taken whole.
    const std::string refused = Failure("GetDiskScsiID", "<DiskId value=\"x&quot; OR Index=0 OR DeviceID=&quot;\"/>");
    EXPECT_EQ(refused.find("Failed to find disk the specified ID. The disk ID 'x\" OR Index=0 OR DeviceID=\"'"), 0u)
        << refused;

    // With enabledOnly false, adapters that are switched off are listed too; the second one is
    // such an adapter.
    const pairs_t adapters = Run("GetVirtualNetworkAdapterConfigurations", "<enabledOnly value=\"false\"/>");
    EXPECT_EQ(Of(adapters, "arrayLength"), "2");
    EXPECT_EQ(Of(adapters, "notFilteredIpAddresses-0"), "192.168.10.21,fe80::1c2d:3e4f:5a6b:7c8d");
    EXPECT_EQ(Of(adapters, "enabled-1"), "false");
    // The same ID is asked for twice, in upper and in lower case. Both get an entry, so case is
    // ignored and repeats are not merged, and the lower-case request is answered with the ID in
    // upper case.
    const pairs_t byIds = Run("GetVirtualNetworkAdapterConfigurationsByDeviceIds",
                              "<deviceIds><value Val=\"{9E8D7C6B-5A4F-4E3D-8C2B-1A0F9E8D7C6B}\"/><value "
                              "Val=\"{9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b}\"/></deviceIds>");
    EXPECT_EQ(Of(byIds, "arrayLength"), "2");
    EXPECT_EQ(Of(byIds, "adapterId-1"), "{9E8D7C6B-5A4F-4E3D-8C2B-1A0F9E8D7C6B}");
}

TEST_F(HostCommandsEndToEnd, EveryShareCommandAnswers) {
    const std::string vms = "<smbPath value=\"\\\\?\\UNC\\srv\\VMs\\folder1\\disk.vhdx\"/>";
    EXPECT_EQ(Run("GetLocalPathFromSmbPath", vms + "<isClusteredSmb value=\"false\"/>"),
              (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\VMs\\folder1\\disk.vhdx"}}));
    EXPECT_EQ(Run("GetLocalPathFromSmbPath",
                  "<smbPath value=\"\\\\srv\\VMs\\folder1\\disk.vhdx\"/><isClusteredSmb value=\"false\"/>"),
              (pairs_t{{"localPathFromSmbPath", "D:\\Shares\\VMs\\folder1\\disk.vhdx"}}));
    // For a clustered share the name includes the server and servername is filled in; the share on
    // the single host below has a bare name and an empty servername. In both, the part of the path
    // after the share is left out of localPath.
    EXPECT_EQ(Run("FindFileShareInfo", "<smbPath value=\"\\\\fs1\\data\\vm\"/><isClusteredSmb value=\"true\"/>"),
              (pairs_t{{"found", "true"},
                       {"name", "\\\\fs1\\data"},
                       {"localPath", "C:\\ClusterStorage\\Volume1\\data"},
                       {"type", "0"},
                       {"servername", "fs1"}}));
    // An apostrophe in the share name must reach the lookup intact and come back unchanged.
    EXPECT_EQ(
        Run("FindFileShareInfo", "<smbPath value=\"\\\\srv\\Bob&apos;s VMs\\x\"/><isClusteredSmb value=\"false\"/>"),
        (pairs_t{{"found", "true"},
                 {"name", "Bob's VMs"},
                 {"localPath", "D:\\Shares\\Bob's VMs"},
                 {"type", "0"},
                 {"servername", ""}}));
    // xmllint reads the answer's values as the proxy meant them.
    const std::string reply = Command("FindFileShareInfo",
                                      "<smbPath value=\"\\\\fs1\\data\\vm\"/><isClusteredSmb value=\"true\"/>");
    const std::string file = RootPath() + "/share.xml";
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // xmllint opens the file.
    std::ofstream(file) << reply;
    EXPECT_EQ(korvo::test::RunTool("xmllint --xpath 'string(/OutputArguments/name/@value)' '" + file + "'"),
              "\\\\fs1\\data\n");
    EXPECT_EQ(korvo::test::RunTool("xmllint --xpath 'string(/OutputArguments/found/@value)' '" + file + "'"), "true\n");
    EXPECT_EQ(Of(Run("GetLocalFileShares"), "arrayLength"), "3");
    EXPECT_EQ(Of(Run("GetClusteredFileShares"), "servername-1"), "sofs");
    const pairs_t all = Run("ShareGetAll");
    // 148 outputs: 21 for each of seven shares, and one besides.
    EXPECT_EQ(all.size(), 1u + 7 * 21);
    EXPECT_EQ(Of(all, "name-4"), "data");
    // An unknown share fails this command, and the message holds the full path as it was given.
    const std::string notFound = Failure("GetLocalPathFromSmbPath",
                                         "<smbPath value=\"\\\\srv\\Gone\\x\"/><isClusteredSmb value=\"false\"/>");
    EXPECT_EQ(notFound.find("Failed to get local path from smb path. Fileshare \\\\srv\\Gone\\x was not found"), 0u)
        << notFound;
}

// The lists of the service's answer, by name.
std::map<std::string, std::vector<std::string>> Lists(const wrap::CInvokeOutputArgsBuilder& out) {
    std::map<std::string, std::vector<std::string>> lists;
    for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // The lookup creates the entry, so a list without items is still present, as an empty
        // vector, and at() finds it.
        auto& items = lists[e->Value()];
        for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            items.push_back(c->Attribute("value"));
    }
    return lists;
}

TEST_F(HostCommandsEndToEnd, BothVolumeRoadsGiveTheSameVolumes) {
    std::string error;
    // The service's procedure is called inside the test process, not through the proxy, so the
    // sample host's registry data is imported here first.
    ASSERT_EQ(pal::registry::ImportRegFolder(hostsim::SampleHostFixtureDir(), &error), 0) << error;
    wrap::CInvokeOutputArgsBuilder service;
    hvprocs::LocalVolumeManager::Enumerate(wrap::CInvokeInputArgs(u"<InputArguments/>"), service);
    const auto lists = Lists(service);
    const pairs_t proxy = Run("EnumLocalVolumes");

    const auto& devices = lists.at("DevicePath__ARRAY");
    // Fatal checks, because the loop below uses these sizes as its bounds. The fixed number 5
    // keeps two equally empty answers from passing.
    ASSERT_EQ(Of(proxy, "Count"), std::to_string(devices.size()));
    ASSERT_EQ(devices.size(), 5u);
    // The service gives parallel lists, where one index means one volume, while the proxy puts the
    // index in the output's name: devicePath-3 is compared with element 3. Both roads must
    // therefore list the volumes in the same order.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(Of(proxy, "devicePath-" + n), devices[i]);
        EXPECT_EQ(Of(proxy, "size-" + n), lists.at("Size__ARRAY")[i]) << devices[i];
        EXPECT_EQ(Of(proxy, "isBootVolume-" + n), lists.at("IsBootVolume__ARRAY")[i]) << devices[i];
    }
    // Agreement alone would also hold if neither road marked a boot volume, so the value itself is
    // checked once.
    EXPECT_EQ(lists.at("IsBootVolume__ARRAY")[0], "true") << "C: is the system partition on both roads";
}

}  // namespace
