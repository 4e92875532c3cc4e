// The planned-machine commands end to end, through the proxy program in
// standard-I/O mode: a machine's configuration on a drive of the host is
// imported as a planned machine, fitted, checked and realised, and what each
// command changed is read back from the simulated host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/vm_commands/planned_vm_fixture.h"

namespace {

using namespace planned_e2e;

// The machine of the configuration file and where the tests put the file and its disk.
constexpr char kFileId[] = "5A7E0C1D-2B3F-4A60-9C8D-7E6F5A4B3C2D";
// The path a command is given. SetUp places the same file through PlaceConfig as Restore/Omega and
// omega.xml, so the folder and file name must be changed in both places together.
constexpr char kConfig[] = "D:\\Restore\\Omega\\omega.xml";
// The image path that the imported configuration names. Validation quotes it when the file is
// missing, and MakeDisk creates the file at the same place below the host root, so the two
// spellings must agree.
constexpr char kDisk[] = "D:\\Restore\\Omega\\Disks\\omega.vhdx";

// Each test starts with the configuration file in place, but with no disk image and nothing
// imported. The tests import for themselves because they differ in whether the machine gets a new
// id.
class PlannedVmCommandsEndToEnd : public PlannedVmEndToEnd {
protected:
    // The disk image is left out here. A test that needs validation to pass calls MakeDisk first,
    // and one that needs it to fail holds that call back.
    void SetUp() override {
        PlannedVmEndToEnd::SetUp();
        PlaceConfig("planned-vm-config.xml", "Restore/Omega", "omega.xml");
    }
    // The stream is a temporary, so it is flushed and closed when the statement ends and the file
    // is complete before the next command runs. The Disks folder must exist already, because a
    // stream does not create folders and would write nothing without an error.
    void MakeDisk() {
        std::ofstream(pal::hostroot::Drive('D', RootPath()) + "/Restore/Omega/Disks/omega.vhdx") << "fixed 1024\n";
    }

    // Imports the configuration file; the planned machine's id.
    std::string Import(const std::string& genNewId) {
        // With "false" the machine keeps the id in the file, kFileId. With "true" it gets another
        // one, so the caller must go on with the returned id.
        return ImportConfig(kConfig, "D:\\Restore\\Omega\\Snapshots", genNewId);
    }
};

// The steps run on one machine and build on each other: import, fitting, one reading of everything
// that changed, checkpoints, validation, realisation. The expected settings are the sum of the
// commands before them, so a change to one input has to be followed down to the readings.
TEST_F(PlannedVmCommandsEndToEnd, TheRestoreRoad) {
    // The image has to exist before the validation near the end, which looks for the file on the
    // drive.
    MakeDisk();
    const std::string id = Import("true");
    // The id goes into every later input and expected text, so the test stops here when the import
    // gave none.
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, kFileId) << "a new id, read from the imported machine";
    EXPECT_EQ(Query(u"SELECT * FROM Msvm_PlannedComputerSystem WHERE Name = \"" + util::Utf8ToWide(id) + u"\"").size(),
              1u);
    EXPECT_NE(ProxyLog().find("Creating planned VM configuration (path: '" + std::string(kConfig) + "')."),
              std::string::npos);
    const std::string vm = Arg("VmId", id);

    // An empty result means the command gave no output values. The effect of the fitting commands
    // is read further down from the settings, not from their replies.
    EXPECT_TRUE(Run("HviSetPlannedVmName", vm + Arg("Name", "Omega restored")).empty());
    // Without its three optional arguments: static memory, buffer 0, weight 5000.
    EXPECT_TRUE(Run("HviChangePlannedVmMemoryLimit", vm + Arg("StaticMemoryMb", "2048") +
                                                         Arg("DynamicMemoryReservationMb", "1024") +
                                                         Arg("DynamicMemoryLimitMb", "8192"))
                    .empty());
    EXPECT_TRUE(Run("HviChangePlannedVmProcessorLimit", vm + Arg("VmCoreCount", "4")).empty());
    // Forgets the methods called by the import and the earlier commands, so that Calls() lists
    // just those of the next command.
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run("HviSetVmFoldersForPlannedVm", vm + Arg("SnapshotFolderPath", "E:\\Snapshots") +
                                                       Arg("SwapFilesFolderPath", "E:\\Swap") +
                                                       Arg("ConfigFilesPath", "E:\\Config"))
                    .empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifySystemSettings"})) << "three properties, one change";
    // 65538 is 65536 + 2. The settings and the log line checked below both show 2, so only the low
    // 16 bits of the given number remain.
    EXPECT_TRUE(Run("HviSetUserSnapshotModeForPlannedVm", vm + Arg("SnapshotType", "65538")).empty());
    // This one command accounts for the three values read below as 2: the recovery, shutdown and
    // startup actions.
    EXPECT_TRUE(Run("HviDisablePlannedVmAutoStartAndTurnOffOnHostShutDown", vm).empty());
    // Without a Notes input the command works on the notes the machine already has. Giving a list
    // replaces them instead, as the notes test shows.
    EXPECT_TRUE(Run("HviDeleteClusterInvariant", vm).empty());

    // Read once after all the fitting commands, so a later command that overwrote an earlier one's
    // property would show here.
    const auto settings = Settings(id);
    EXPECT_EQ(Text(settings, u"ElementName"), "Omega restored");
    EXPECT_EQ(Text(settings, u"SnapshotDataRoot"), "E:\\Snapshots");
    EXPECT_EQ(Text(settings, u"SwapFileDataRoot"), "E:\\Swap");
    EXPECT_EQ(Text(settings, u"ConfigurationDataRoot"), "E:\\Config");
    EXPECT_EQ(Text(settings, u"UserSnapshotType"), "2");
    EXPECT_EQ(Text(settings, u"AutomaticRecoveryAction"), "2");
    EXPECT_EQ(Text(settings, u"AutomaticShutdownAction"), "2");
    EXPECT_EQ(Text(settings, u"AutomaticStartupAction"), "2");
    // Text writes an array as its elements between brackets, split by a bar, so these are two
    // notes. The double space in the second is part of the expected value.
    EXPECT_EQ(Text(settings, u"Notes"), "[Restored web server |Owner: ops  end]");
    // The command was given 2048 as static memory, 1024 as reservation and 8192 as limit. The
    // reservation given is not used while memory is static, but the limit is stored as given.
    const auto memory = Resource(id, u"Msvm_MemorySettingData");
    EXPECT_EQ(Text(memory, u"VirtualQuantity"), "2048");
    EXPECT_EQ(Text(memory, u"Reservation"), "2048") << "the reservation of static memory is the memory";
    EXPECT_EQ(Text(memory, u"Limit"), "8192");
    // Text gives booleans of the host's objects in capitals, while the commands' own replies use
    // small letters, as in IsExists.
    EXPECT_EQ(Text(memory, u"DynamicMemoryEnabled"), "FALSE");
    EXPECT_EQ(Text(memory, u"Weight"), "5000");
    EXPECT_EQ(Text(Resource(id, u"Msvm_ProcessorSettingData"), u"VirtualQuantity"), "4");
    EXPECT_NE(ProxyLog().find("Setting planned VM (ID: " + id + ") snapshots mode ('2')."), std::string::npos);

    // The three checkpoints that came with the configuration, in their order.
    const pairs_t snapshots = Run("HviEnumPlannedVmSnapshots", vm);
    // Three checkpoints of six values and one closing count: 3 * 6 + 1 = 19. It is an ASSERT
    // because the lines below index into the list.
    ASSERT_EQ(snapshots.size(), 19u);
    const char* stems[] = {"SnapshotWmiPath-",    "SnapshotConfigurationId-", "SnapshotElementName-",
                           "SnapshotParentPath-", "SnapshotDateTime-",        "VmId-"};
    // The remainder picks the column and the quotient the checkpoint. For i = 13 that is stems[1]
    // and 2, so the name is SnapshotConfigurationId-2.
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(snapshots[i].first, stems[i % 6] + std::to_string(i / 6)) << i;
    EXPECT_EQ(snapshots[18], (std::pair<std::string, std::string>{"SnapshotsCount", "3"}));
    // The copy's checkpoints have new ids too.
    EXPECT_EQ(snapshots[1].second, "7E57AB1E-0000-4000-A000-000000000001");
    // Indexes 0 to 5 are the first checkpoint in the order of stems, so 2 is its name, 3 its
    // parent, 4 its time and 5 the machine it belongs to.
    EXPECT_EQ(snapshots[2].second, "Omega - (01/03/2024 - 12:00:00)");
    EXPECT_EQ(snapshots[3].second, "") << "the first has no parent";
    // A CIM datetime: 1 March 2024, 12:00:00, no microseconds, and an offset of 0 minutes from
    // UTC.
    EXPECT_EQ(snapshots[4].second, "20240301120000.000000+000");
    EXPECT_EQ(snapshots[5].second, id);
    // The second checkpoint begins at 6, so its parent path is at 6 + 3 = 9. It must equal the
    // path of the first one, at 0, letter for letter.
    EXPECT_EQ(snapshots[9].second, snapshots[0].second) << "the second's parent is the first";
    EXPECT_NE(snapshots[6].second.find("\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData"),
              std::string::npos)
        << snapshots[6].second;

    // Passes because MakeDisk ran; the same command without the image is shown to fail in the
    // notes test.
    EXPECT_TRUE(Run("HviValidatePlannedVm", vm).empty());
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run("HviRealizePlannedVm", vm + Arg("VmStorePath", "E:\\Store")).empty());
    // The store path is written to the settings while the machine is still a planned one, and then
    // the machine is realised. The order of the two calls is part of the check.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifySystemSettings", "RealizePlannedSystem"}));

    // Realising keeps the id and the fitted name, so the ordinary lookup now finds the machine
    // under the same VmId.
    EXPECT_EQ(Run("HviFindVm", vm), (pairs_t{{"VmId", id},
                                             {"VmName", "Omega restored"},
                                             {"VmState", "3"},
                                             {"VmBiosUuid", ""},
                                             {"EHvVmGeneration", "2"},
                                             {"EHvVmConfigVersion", "9.0"},
                                             {"IsNull", "false"}}));
    EXPECT_EQ(Run("HviIsPlannedVmExists", vm), (pairs_t{{"IsExists", "false"}}));
    // The same id now leads to the realised machine's settings. The store path has replaced
    // E:\Config, which the folder command had set.
    EXPECT_EQ(Text(Settings(id), u"ConfigurationDataRoot"), "E:\\Store");
}

// The id in the file can be held by one machine at a time. The test imports it, is refused a
// second import, destroys the first machine and imports again.
TEST_F(PlannedVmCommandsEndToEnd, ImportKeepsTheFileIdOnceAndClearsASavedState) {
    EXPECT_EQ(Import("false"), kFileId);
    const std::string again = Exception(
        "HviCreatePlannedVm", Arg("ConfigFilePath", kConfig) + Arg("SnapshotFolder", "") + Arg("GenNewId", "false"));
    // rfind with position 0 gives 0 just when the text begins with the argument. What follows the
    // error code is left unchecked.
    EXPECT_EQ(again.rfind("Failed to create planned VM configuration (path: '" + std::string(kConfig) +
                              "'). Job failed ('A virtual machine with the identifier of the configuration exists "
                              "already.'). Error code: '32768'.",
                          0),
              0u)
        << again;
    const std::string vm = Arg("VmId", kFileId);
    // The state is written straight into the simulated host, and clearing must bring the machine
    // from 6 back to 3, the state an import leaves.
    ASSERT_EQ(Wmi().SetProperty(kV2, PlannedPath(kFileId), u"EnabledState",
                                hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 6)),
              hostsim::wbem::kOk);
    EXPECT_TRUE(Run("HviClearPlannedVmSavedState", vm).empty());
    EXPECT_EQ(Run("HviGetPlannedVmState", vm), (pairs_t{{"State", "3"}}));
    EXPECT_EQ(Run("HviGetPlannedVmObjectWmiPath", vm), (pairs_t{{"WmiPath", U8(PlannedPath(kFileId))}}));
    // Destroyed with its settings and checkpoints: the same file imports again.
    EXPECT_TRUE(Run("HviDestroyPlannedVm", vm).empty());
    // Checkpoints are objects of this same class, as their WMI paths show, so an empty result
    // covers both the machine's own settings and its checkpoints.
    EXPECT_TRUE(Query(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemIdentifier = \"" +
                      util::Utf8ToWide(kFileId) + u"\"")
                    .empty());
    EXPECT_EQ(Import("false"), kFileId);
}

// The sample host's schema with the state of every element as text.
constexpr char kTextStates[] = R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><CLASS NAME="CIM_EnabledLogicalElement" SUPERCLASS="CIM_LogicalElement">
 <PROPERTY NAME="EnabledState" TYPE="string"/><PROPERTY NAME="OtherEnabledState" TYPE="string"/>
 <PROPERTY NAME="RequestedState" TYPE="uint16"/><PROPERTY NAME="EnabledDefault" TYPE="uint16"/>
 <PROPERTY NAME="TimeOfLastStateChange" TYPE="datetime"/><PROPERTY.ARRAY NAME="AvailableRequestedStates" TYPE="uint16"/>
 <PROPERTY NAME="TransitioningToState" TYPE="uint16"/></CLASS></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

// The values are those of the imported configuration until a step writes others into the simulated
// host. The replaced schema comes last, because after it the state is text and the numeric
// readings before it would fail.
TEST_F(PlannedVmCommandsEndToEnd, ReadingsOfAPlannedVm) {
    const std::string id = Import("true");
    const std::string vm = Arg("VmId", id);
    // With static memory the limit and the reservation read the same as the memory itself, 4096.
    EXPECT_EQ(Run("HviGetPlannedMemoryMb", vm), (pairs_t{{"DynamicMemoryEnabled", "false"},
                                                         {"DynamicMemoryLimitMb", "4096"},
                                                         {"DynamicMemoryReservationMb", "4096"},
                                                         {"StaticMemoryMb", "4096"},
                                                         {"TargetMemoryBuffer", "0"},
                                                         {"Weight", "5000"}}));
    EXPECT_EQ(Run("HviGetPlannedVmProcessorCount", vm), (pairs_t{{"VmProcessorCount", "2"}}));
    EXPECT_EQ(Run("HviGetPlannedVmState", vm), (pairs_t{{"State", "3"}}));

    using hostsim::cim::CimType;
    using hostsim::cim::Scalar;
    using hostsim::cim::Value;
    ASSERT_EQ(Wmi().SetProperty(kV2, PlannedPath(id), u"EnabledState", Value::Unsigned(CimType::UInt16, 2)),
              hostsim::wbem::kOk);
    EXPECT_EQ(Run("HviGetPlannedVmState", vm), (pairs_t{{"State", "2"}}));

    // A status of 11 alone is busy, but 11 after a 2 is not, so finding 11 somewhere in the array
    // is not enough. An empty array is a valid answer and means not busy.
    const struct {
        std::vector<std::uint64_t> status;
        const char* busy;
    } kBusy[] = {{{11}, "true"}, {{2, 11}, "false"}, {{}, "false"}};
    for (const auto& row : kBusy) {
        // Built anew for each row, because the elements are moved into the value that is written.
        std::vector<Scalar> elements;
        for (auto s : row.status) elements.emplace_back(s);
        ASSERT_EQ(Wmi().SetProperty(kV2, PlannedPath(id), u"OperationalStatus",
                                    Value::Array(CimType::UInt16, std::move(elements))),
                  hostsim::wbem::kOk);
        EXPECT_EQ(Run("HviIsPlannedVmBusy", vm), (pairs_t{{"IsVmBusy", row.busy}})) << row.status.size();
    }

    // Loading this declaration turns EnabledState from a number into a string, so the text has to
    // be written after it.
    ASSERT_EQ(Wmi().LoadCimXml(kV2, kTextStates), hostsim::wbem::kOk);
    ASSERT_EQ(Wmi().SetProperty(kV2, PlannedPath(id), u"EnabledState", Value::Text(u"Off")), hostsim::wbem::kOk);
    const std::string failed = Exception("HviGetPlannedVmState", vm);
    EXPECT_EQ(failed.rfind("Failed to get planned VM (ID: " + id + ") state. ", 0), 0u) << failed;
    // WMI hands a uint16 to its callers as VT_I4. A string state therefore fails on its type, and
    // the message names the type that was wanted.
    EXPECT_NE(failed.find("Expected: 'VT_I4'"), std::string::npos) << failed;
}

// The machine is imported without its disk image. The validation failure depends on that, and
// MakeDisk comes just before the final realisation, which has to succeed.
TEST_F(PlannedVmCommandsEndToEnd, NotesAndTheFailuresThatChangeNothing) {
    const std::string id = Import("true");
    const std::string vm = Arg("VmId", id);

    // Given notes replace the machine's own, cleaned; an empty list erases them.
    EXPECT_TRUE(
        Run("HviDeleteClusterInvariant", vm + List("Notes", {"a#Cluster-Invariant#{1}b", "#cluster-invariant#{2"}))
            .empty());
    // The first note loses its mark and the text in braces, so a#Cluster-Invariant#{1}b becomes
    // ab, whatever the case of the letters. The second loses everything and stays as an empty
    // element after the bar.
    EXPECT_EQ(Text(Settings(id), u"Notes"), "[ab|]") << "a mark without its brace runs to the end";
    // The list is present but has no items, which differs from leaving it out: absent, the
    // machine's own notes would be cleaned and kept.
    EXPECT_TRUE(Run("HviDeleteClusterInvariant", vm + "<Notes></Notes>").empty());
    EXPECT_EQ(Text(Settings(id), u"Notes"), "[]");

    // A core count that is missing is read after the machine was found, under the failure text.
    Sim().Engine().ClearMethodCalls();
    const std::string cores = Exception("HviChangePlannedVmProcessorLimit", vm);
    EXPECT_EQ(cores.rfind("Failed to change planned VM (ID: " + id + ") processor limit. ", 0), 0u) << cores;
    // The sum is the length of the whole prefix with the id filled in, so a longer message must
    // carry a reason after it.
    EXPECT_GT(cores.size(), std::string("Failed to change planned VM (ID: ) processor limit. ").size() + id.size());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Text(Resource(id, u"Msvm_ProcessorSettingData"), u"VirtualQuantity"), "2");
    // A negative core count is refused before anything is written.
    EXPECT_EQ(Exception("HviChangePlannedVmProcessorLimit", vm + Arg("VmCoreCount", "-3")),
              "Failed to change planned VM (ID: " + id + ") processor limit. The processor count is negative: -3.");
    // The recorded calls were last cleared before the missing core count, so this covers both
    // refused commands.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Text(Resource(id, u"Msvm_ProcessorSettingData"), u"VirtualQuantity"), "2");
    // A missing memory size fails before the log line, without the failure text.
    const std::string memory = Exception("HviChangePlannedVmMemoryLimit",
                                         vm + Arg("StaticMemoryMb", "1024") + Arg("DynamicMemoryLimitMb", "1024"));
    // DynamicMemoryReservationMb is the input left out; the static memory and the limit are given.
    EXPECT_EQ(memory.find("Failed to change planned VM"), std::string::npos) << memory;
    EXPECT_EQ(ProxyLog().find("Changing planned VM (ID: " + id + ") memory limit."), std::string::npos);

    // A validation that finds no disk image fails with the job's description and code.
    EXPECT_EQ(Exception("HviValidatePlannedVm", vm),
              "Failed to validate planned VM (ID: " + id + "). Job failed ('The virtual hard disk '" +
                  std::string(kDisk) + "' was not found.'). Error code: '32768'.");

    // A settings change that fails stops the realisation before it is asked.
    hostsim::FaultRule modify;
    // Makes the settings change return 32768. The last realisation has an empty store path and
    // does not call this method, so the rule cannot stop it even if it still stands.
    modify.operation = hostsim::Operation::ExecMethod;
    modify.method = u"ModifySystemSettings";
    modify.returnValue = 32768;
    ASSERT_EQ(Wmi().AddFault(modify), hostsim::wbem::kOk);
    Sim().Engine().ClearMethodCalls();
    const std::string realize = Exception("HviRealizePlannedVm", vm + Arg("VmStorePath", "E:\\Store"));
    EXPECT_EQ(realize.rfind("Failed to realize planned VM (ID: " + id + "). ", 0), 0u) << realize;
    EXPECT_EQ(Calls(), (std::vector<std::string>{"ModifySystemSettings"}));
    // The failed realisation leaves the machine planned, so the same id can be used for the next
    // attempt.
    EXPECT_EQ(Run("HviIsPlannedVmExists", vm), (pairs_t{{"IsExists", "true"}}));

    // An empty store path leaves the settings as imported.
    MakeDisk();
    Sim().Engine().ClearMethodCalls();
    EXPECT_TRUE(Run("HviRealizePlannedVm", vm + Arg("VmStorePath", "")).empty());
    // With no store path there is nothing to write, so ModifySystemSettings is not called at all.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"RealizePlannedSystem"}));
    EXPECT_EQ(Text(Settings(id), u"ConfigurationDataRoot"), "D:\\Restore\\Omega");
}

// Destroying and asking for existence accept an id that is not there, while the commands in the
// table fail with their own text followed by the common reason.
TEST_F(PlannedVmCommandsEndToEnd, AnAbsentPlannedVm) {
    // A neighbour whose id the absent ones' quotes and backslashes must not reach.
    const std::string neighbour = Import("false");
    ASSERT_EQ(neighbour, kFileId);
    // The second id holds the neighbour's id, a backslash, a quote and an OR clause; the third is
    // the neighbour's id after a backslash. Both must be compared as plain text, since read as
    // part of the query they could match the neighbour.
    for (const std::string& id : {std::string("00000000-0000-0000-0000-00000000dead"),
                                  std::string(kFileId) + "\\\" OR Name <> \"x", std::string("\\") + kFileId}) {
        const std::string vm = Arg("VmId", id);
        EXPECT_TRUE(Run("HviDestroyPlannedVm", vm).empty()) << id;
        EXPECT_EQ(Run("HviIsPlannedVmExists", vm), (pairs_t{{"IsExists", "false"}})) << id;
        // Built again for each id, because every failure text contains it.
        const struct {
            const char* command;
            std::string inputs;
            std::string failure;
        } kFailing[] = {
            {"HviValidatePlannedVm", "", "Failed to validate planned VM (ID: " + id + ")."},
            {"HviRealizePlannedVm", Arg("VmStorePath", "E:\\Store"), "Failed to realize planned VM (ID: " + id + ")."},
            {"HviIsPlannedVmBusy", "", "Failed to check planned VM (ID: " + id + ") is in busy state."},
            {"HviGetPlannedVmState", "", "Failed to get planned VM (ID: " + id + ") state."},
            {"HviGetPlannedVmObjectWmiPath", "", "Failed to get planned VM (ID: " + id + ") WMI object path."},
            {"HviClearPlannedVmSavedState", "", "Failed to clear planned VM (ID: " + id + ") saved state."},
            {"HviGetPlannedMemoryMb", "", "Failed to get planned VM (ID: " + id + ") memory settings."},
            {"HviEnumPlannedVmSnapshots", "", "Failed to collect planned VM (ID: " + id + ") snapshots."},
            {"HviSetPlannedVmName", Arg("Name", "n"), "Failed to set planned VM (ID: " + id + ") name 'n'."},
            {"HviDeleteClusterInvariant", "", "Failed to remove planned VM (ID: " + id + ") cluster invariant."},
        };
        for (const auto& row : kFailing)
            EXPECT_EQ(Exception(row.command, vm + row.inputs), row.failure + " " + kNotFound) << row.command;
    }
    EXPECT_NE(ProxyLog().find("Planned VM not found."), std::string::npos);
    // The neighbour has outlived three destroy commands, which shows that none of the ids was
    // taken for its own.
    EXPECT_EQ(Run("HviIsPlannedVmExists", Arg("VmId", kFileId)), (pairs_t{{"IsExists", "true"}}));
}

}  // namespace
