// The machine commands run in this process against a private HostSim, as a
// command processor runs them: lookups and lists, state queries, and the
// debug hooks that stay in the process.
#include <fstream>
#include <sstream>
#include <utility>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"
#include "Pal/wmi/wmi_faults.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::Catch;
using impl_test::kAlpha;
using impl_test::kAlphaId;
using impl_test::kBetaId;
using wmiproxy::methods::CHvWmiVmMethods;
using M = CHvWmiVmMethods;

using impl_test::pairs_t;
using impl_test::ReadFile;

// Delta is absent from the host until a test calls LoadDelta, so the counts in the other tests do
// not include it.
constexpr char16_t kDeltaId[] = u"D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80";
// Holds double quotes and a backslash, both of which need escaping in a WMI query. A lookup by
// this name succeeds only if the command escapes it properly.
constexpr char16_t kDeltaName[] = u"Delta \"test\" \\ lab";

class VmCommandsTest : public impl_test::CommandTest {
protected:
    // The variants directory lies beside the sample host's fixture directory, hence the step up.
    void LoadDelta() { Load(ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml")); }
};

// The full answer for one machine, in output order. Results are compared as a whole, so an added,
// missing or moved pair breaks the tests that use it.
const pairs_t kAlphaDescription = {
    {"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
    {"VmName", "Alpha"},
    {"VmState", "2"},
    {"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"},
    {"EHvVmGeneration", "2"},
    {"EHvVmConfigVersion", "10.0"},
    {"IsNull", "false"},
};

TEST_F(VmCommandsTest, MachinesAreFoundByIdNameAndBios) {
    // The id goes in with lower-case letters and comes back in upper case: the lookup ignores
    // case, and the answer carries the host's own spelling.
    EXPECT_EQ(Run(&M::HviFindVm, {{"VmId", "6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d"}}), kAlphaDescription);
    EXPECT_EQ(Run(&M::HviFindVmByName, {{"VmName", "Alpha"}}), kAlphaDescription);
    EXPECT_EQ(Run(&M::HviFindVmByBiosUuid, {{"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"}}),
              kAlphaDescription);
    EXPECT_EQ(Run(&M::HviIsVmExists, {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}}),
              (pairs_t{{"IsVmExists", "true"}}));

    LoadDelta();
    const auto delta = Run(&M::HviFindVmByName, {{"VmName", util::WideToUtf8(kDeltaName)}});
    // Seven pairs, as many as in kAlphaDescription; the size is asserted first because the lines
    // below index into the list.
    ASSERT_EQ(delta.size(), 7u);
    EXPECT_EQ(delta[0].second, "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80");
    EXPECT_EQ(delta[1].second, util::WideToUtf8(kDeltaName));
    // Index 4 is the generation. Delta gives 1 where Alpha gives 2, so both values are covered.
    EXPECT_EQ(delta[4], (std::pair<std::string, std::string>{"EHvVmGeneration", "1"}));
}

// A machine that is not there is an answer, not an error: the find commands return the single pair
// IsNull=true, and HviIsVmExists returns false.
TEST_F(VmCommandsTest, AbsentMachinesAreNoFailure) {
    const pairs_t isNull = {{"IsNull", "true"}};
    EXPECT_EQ(Run(&M::HviFindVm, {{"VmId", "0DDBA11-0000-0000-0000-000000000000"}}), isNull);
    // A quote in the argument must stay part of the compared text. If it ended the string in the
    // query, the rest would become a condition that other machines meet, and the answer would not
    // be IsNull. The next line does the same with double quotes for the name.
    EXPECT_EQ(Run(&M::HviFindVm, {{"VmId", "x' OR Name <> 'y"}}), isNull);
    EXPECT_EQ(Run(&M::HviFindVmByName, {{"VmName", "Alpha\" OR ElementName <> \"y"}}), isNull);
    EXPECT_EQ(Run(&M::HviFindVmByBiosUuid, {{"VmBiosUuid", "{00000000-0000-0000-0000-000000000000}"}}), isNull);
    EXPECT_EQ(Run(&M::HviIsVmExists, {{"VmId", "nobody"}}), (pairs_t{{"IsVmExists", "false"}}));
    // A BIOS element whose machine is gone.
    ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, kAlpha), hostsim::wbem::kOk);
    // The same BIOS id found Alpha in the test above. With just the machine removed, the lookup
    // still has to end in IsNull.
    EXPECT_EQ(Run(&M::HviFindVmByBiosUuid, {{"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"}}), isNull);
}

// Counterpart of the test above: a query that fails must not be mistaken for a machine that is
// absent.
TEST_F(VmCommandsTest, BiosLookupFailsWhenWmiFails) {
    hostsim::FaultRule timeout;
    // The rule matches on both the operation and the query text, so queries that do not mention
    // this class still work.
    timeout.operation = hostsim::Operation::ExecQuery;
    timeout.textContains = u"Msvm_BIOSElement";
    timeout.result = static_cast<HRESULT>(0x80041032);  // the call was cancelled
    ASSERT_EQ(Wmi().AddFault(timeout), hostsim::wbem::kOk);
    const auto failure = Fail(&M::HviFindVmByBiosUuid, {{"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"}});
    EXPECT_TRUE(failure.tarn);
    // The command's own text comes first, with the id in it; the trailing space shows that the
    // cause follows.
    EXPECT_TRUE(failure.message.starts_with("Failed to find VM (BIOS ID: {6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}). "))
        << failure.message;
}

// HviEnumVms counts the host as entry 0, with an empty BIOS id, and so reports 4. HviListVms
// leaves the host out and reports 3.
TEST_F(VmCommandsTest, HostAndMachinesAreListed) {
    const pairs_t all = Run(&M::HviEnumVms);
    const pairs_t expected = {
        {"VmId-0", "HV-HOST01"},
        {"Name-0", "HV-HOST01"},
        {"BiosUuid-0", ""},
        {"EnabledState-0", "2"},
        {"VmId-1", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
        {"Name-1", "Alpha"},
        {"BiosUuid-1", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"},
        {"EnabledState-1", "2"},
        {"VmId-2", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"},
        {"Name-2", "Beta"},
        {"BiosUuid-2", "{b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e}"},
        {"EnabledState-2", "3"},
        {"VmId-3", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"},
        {"Name-3", "Gamma"},
        {"BiosUuid-3", "{c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f}"},
        {"EnabledState-3", "3"},
        {"VMsCount", "4"},
    };
    EXPECT_EQ(all, expected);

    const pairs_t vms = Run(&M::HviListVms);
    // Three machines with four pairs each, plus the closing count: 3 * 4 + 1 = 13.
    ASSERT_EQ(vms.size(), 13u);
    EXPECT_EQ(vms[0], (std::pair<std::string, std::string>{"VmId-0", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}));
    EXPECT_EQ(vms[1], (std::pair<std::string, std::string>{"VmName-0", "Alpha"}));
    EXPECT_EQ(vms[2], (std::pair<std::string, std::string>{"VmState-0", "2"}));
    EXPECT_EQ(vms[3], (std::pair<std::string, std::string>{"VmBiosUuid-0", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"}));
    EXPECT_EQ(vms.back(), (std::pair<std::string, std::string>{"VmCount", "3"}));
}

// Two kinds of trouble in one list. A machine whose name cannot be read is dropped whole, while
// one with a null state keeps its entry and loses just that pair.
TEST_F(VmCommandsTest, AMachineThatFailsLeavesNoEntryAndTheNextKeepsTheIndex) {
    // Beta's name cannot be read; Gamma has no state.
    pal::wmi::InjectGetFault(u"ElementName", u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E", WBEM_E_FAILED);
    Set(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"",
        u"EnabledState", Value::Null(CimType::UInt16));
    const pairs_t all = Run(&M::HviEnumVms);
    // Cleared straight after the run, so the injected fault cannot reach later reads.
    pal::wmi::ClearGetFaults();
    std::vector<std::string> tail;
    // Skips the host and Alpha, two entries of four pairs each. What remains starts with index 2,
    // now held by Gamma because Beta used up no number, and ends with a count of 3: host, Alpha
    // and Gamma.
    for (std::size_t i = 8; i < all.size(); ++i) tail.push_back(all[i].first + "=" + all[i].second);
    EXPECT_EQ(tail, (std::vector<std::string>{"VmId-2=C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F", "Name-2=Gamma",
                                              "BiosUuid-2={c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f}", "VMsCount=3"}));
}

// The sample host's schema with the state and health of every element as text.
constexpr char kTextStates[] = R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><CLASS NAME="CIM_EnabledLogicalElement" SUPERCLASS="CIM_LogicalElement">
 <PROPERTY NAME="EnabledState" TYPE="string"/><PROPERTY NAME="OtherEnabledState" TYPE="string"/>
 <PROPERTY NAME="RequestedState" TYPE="uint16"/><PROPERTY NAME="EnabledDefault" TYPE="uint16"/>
 <PROPERTY NAME="TimeOfLastStateChange" TYPE="datetime"/><PROPERTY.ARRAY NAME="AvailableRequestedStates" TYPE="uint16"/>
 <PROPERTY NAME="TransitioningToState" TYPE="uint16"/></CLASS></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

// The two lists treat a state of the wrong type differently: HviListVms fails as a whole, while
// HviEnumVms omits the value and keeps the machine.
TEST_F(VmCommandsTest, ListFailsOnAStateThatIsNoInteger) {
    // Has to come before the Set below, since it redeclares EnabledState as a string and so makes
    // the text value possible.
    Load(kTextStates);
    Set(kAlpha, u"EnabledState", Value::Text(u"Running"));
    const auto failure = Fail(&M::HviListVms);
    EXPECT_TRUE(failure.message.starts_with("Failed to collect all VMs. ")) << failure.message;
    EXPECT_NE(failure.message.find("Expected: 'VT_I4'"), std::string::npos) << failure.message;
    // The host's list leaves that state out and goes on.
    const pairs_t all = Run(&M::HviEnumVms);
    // Looks for a pair by name alone, which lets the test assert that one is absent.
    auto has = [&](const std::string& name) {
        return std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.first == name; });
    };
    // Index 1 is Alpha. Its state is missing, yet index 2 follows and the count is still 4, so the
    // entry itself was kept.
    EXPECT_FALSE(has("EnabledState-1"));
    EXPECT_TRUE(has("VmId-2"));
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"VMsCount", "4"}));
}

constexpr char16_t kAlphaSettingsPath[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
// The four backslashes in the source are two in the path, which stand for a single one in the
// DeviceID, because a backslash inside a quoted key of a WMI path is itself escaped.
constexpr char16_t kAlphaHeartbeat[] =
    u"Msvm_HeartbeatComponent.CreationClassName=\"Msvm_HeartbeatComponent\",DeviceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-"
    u"9C8D-7E6F5A4B3C2D\\\\84EAAE65-2F2E-45F5-9BB5-0E857DC8EB47\",SystemCreationClassName=\"Msvm_ComputerSystem\","
    u"SystemName=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// The generation is the number after "SubType:" in VirtualSystemSubType, matched without regard to
// case. Just 1 and 2 are accepted: a 3 gets a message of its own, and text of another shape is
// reported as an unexpected subtype.
TEST_F(VmCommandsTest, GenerationsFromTheSubType) {
    struct Case {
        const char16_t* subType;  // null: a null value
        int generation;           // 0: the failure
        const char* failure;
    };
    const Case cases[] = {
        {u"Microsoft:Hyper-V:SubType:2", 2, nullptr},
        {u"microsoft:hyper-v:subtype:2", 2, nullptr},
        {u"Microsoft:Hyper-V:SubType:1", 1, nullptr},
        {u"Microsoft:Hyper-V:SubType:3", 0, "Parse VM generation: Virtual system subtype 3 is not supported."},
        {u"Microsoft:Hyper-V:Type:2", 0, "Parse VM generation: Unexpected subtype."},
        {u"Microsoft:Hyper-V", 0, "Parse VM generation: Unexpected subtype."},
        {nullptr, 0, "Parse VM generation: Unexpected subtype."},
    };
    for (const Case& c : cases) {
        // A null pointer in the table writes a typed null to the property, which is not the same
        // as the property being absent.
        Set(kAlphaSettingsPath, u"VirtualSystemSubType",
            c.subType ? Value::Text(c.subType) : Value::Null(CimType::String));
        // Loaded again in each round so that the object carries the value just set.
        auto settings = Invoker()->GetObject(kAlphaSettingsPath);
        if (c.generation) {
            EXPECT_EQ(M::ParseVmGeneration(settings), c.generation);
        } else {
            // Compared in full, so the two kinds of failure cannot be confused.
            EXPECT_EQ(Catch([&] { M::ParseVmGeneration(settings); }).message, c.failure);
        }
    }
    // A settings class without sub-types is of the first generation.
    pal::wmi::InjectGetFault(u"VirtualSystemSubType", u"", WBEM_E_NOT_FOUND);
    // An absent property gives generation 1, whereas the null value in the table above is a
    // failure.
    EXPECT_EQ(M::ParseVmGeneration(Invoker()->GetObject(kAlphaSettingsPath)), 1);
    pal::wmi::ClearGetFaults();
}

TEST_F(VmCommandsTest, MachinesAreToldFromTheHostAndBiosIdsKeepTheFirst) {
    EXPECT_TRUE(wmiproxy::methods::CHvWmiUtilMethods::IsVmObj(Invoker()->GetObject(kAlpha)));
    // The host is an instance of the same class as the machines, so the class name cannot tell
    // them apart.
    EXPECT_FALSE(wmiproxy::methods::CHvWmiUtilMethods::IsVmObj(
        Invoker()->GetObject(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"HV-HOST01\"")));

    // Gives Alpha a second settings object of the Realized type with a different BIOS id, so that
    // two values compete for one key in the map.
    Load(
        R"(<INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:second</VALUE></PROPERTY>
<PROPERTY NAME="VirtualSystemIdentifier" TYPE="string"><VALUE>6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D</VALUE></PROPERTY>
<PROPERTY NAME="VirtualSystemType" TYPE="string"><VALUE>Microsoft:Hyper-V:System:Realized</VALUE></PROPERTY>
<PROPERTY NAME="BIOSGUID" TYPE="string"><VALUE>{second}</VALUE></PROPERTY></INSTANCE>)");
    const auto map = M::GetBiosUuidByVmIdentifier(Invoker());
    // The id from the sample host wins over "{second}": a later entry does not overwrite the one
    // already stored.
    EXPECT_EQ(map.at(kAlphaId), u"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}");
    EXPECT_EQ(map.at(kBetaId), u"{b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e}");
    // The checkpoint of Gamma is no machine's current BIOS.
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(VmCommandsTest, StateQueriesAndTheirLogLines) {
    logging::scoped_log_capture_t capture;
    const pairs_t alpha = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}};
    // Two values at once: the first, 11, is the main status and the second, 32776, the additional
    // one. The checks below expect each at its own command, and the machine counts as busy.
    Set(kAlpha, u"OperationalStatus", UInt16s({11, 32776}));
    EXPECT_EQ(Run(&M::HviIsVmPoweredOn, alpha), (pairs_t{{"VmIsPoweredOn", "true"}}));
    EXPECT_EQ(Run(&M::HviIsVmBusy, alpha), (pairs_t{{"IsVmBusy", "true"}}));
    EXPECT_EQ(Run(&M::HviGetMainOpeartionalStatus, alpha), (pairs_t{{"MainOperationStatus", "11"}}));
    EXPECT_EQ(Run(&M::HviGetAdditionOperationalStatus, alpha), (pairs_t{{"AdditionalOperationStatus", "32776"}}));
    EXPECT_EQ(Run(&M::HviGetVmHealthState, alpha), (pairs_t{{"VmHealthState", "5"}}));
    EXPECT_EQ(
        Run(&M::HviGetVmConfigPath, alpha),
        (pairs_t{{"VmConfigFolder", "C:\\VMs\\Alpha"},
                 {"VmConfigFile", "C:\\VMs\\Alpha\\Virtual Machines\\6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D.vmcx"}}));
    EXPECT_EQ(Run(&M::HviGetVmStorePath, alpha), (pairs_t{{"VmStorePath", "C:\\VMs\\Alpha"}}));
    EXPECT_EQ(Run(&M::HviGetVmSnapshotsFolder, alpha), (pairs_t{{"VmSnapshotsFolder", "C:\\VMs\\Alpha"}}));
    const std::string log = capture.text();
    // Each line is searched for separately, so the test pins the wording but not the order.
    for (const char* line :
         {"Checking that VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) is powered on.", "  VM is powered on: true",
          "Checking VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) is in busy state.", "  VM is in busy state: true",
          "Getting VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) health state.",
          "Getting VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) snapshots store path."})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // For the state queries an unknown id is a failure, unlike for the find commands. The message
    // is the command's text followed by the cause.
    EXPECT_EQ(Fail(&M::HviGetVmHealthState, {{"VmId", "gone"}}).message,
              "Failed to get VM (ID: gone) health state. [WMI] Empty result.");
    EXPECT_EQ(Fail(&M::HviGetVmConfigPath, {{"VmId", "gone"}}).message,
              "Failed to get VM (ID: gone) config path. [WMI] Empty result.");
    // A missing argument is reported without a "Failed to" text in front; rfind with position 0
    // tests for a prefix.
    EXPECT_EQ(Fail(&M::HviIsVmPoweredOn).message.rfind("Value of the argument 'VmId' is not defined.", 0), 0u);
}

TEST_F(VmCommandsTest, IntegrationComponents) {
    const pairs_t alpha = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}};
    const pairs_t beta = {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}};
    EXPECT_EQ(Run(&M::HviRequestHeartbeat, alpha),
              (pairs_t{{"HeartbeatStatus", "2"}, {"OperationStatus", "2"}, {"Result", "true"}}));
    // Beta answers with zeros and Result=false instead of an error.
    EXPECT_EQ(Run(&M::HviRequestHeartbeat, beta),
              (pairs_t{{"HeartbeatStatus", "0"}, {"OperationStatus", "0"}, {"Result", "false"}}));
    EXPECT_EQ(Run(&M::HviRequestVmVssComponentStatus, alpha), (pairs_t{{"OperationalStatus", "2"}}));
    EXPECT_EQ(Run(&M::HviRequestVmVssComponentStatus, beta), (pairs_t{{"OperationalStatus", "0"}}));
    // A single status fills HeartbeatStatus with 12 and leaves OperationStatus at 0, so a missing
    // second value reads as 0.
    Set(kAlphaHeartbeat, u"OperationalStatus", UInt16s({12}));
    EXPECT_EQ(Run(&M::HviRequestHeartbeat, alpha),
              (pairs_t{{"HeartbeatStatus", "12"}, {"OperationStatus", "0"}, {"Result", "true"}}));
    // With an empty array both numbers are 0, as for Beta, yet Result stays true. Callers have to
    // look at Result to tell the two cases apart.
    Set(kAlphaHeartbeat, u"OperationalStatus", UInt16s({}));
    EXPECT_EQ(Run(&M::HviRequestHeartbeat, alpha),
              (pairs_t{{"HeartbeatStatus", "0"}, {"OperationStatus", "0"}, {"Result", "true"}}));
    EXPECT_EQ(Fail(&M::HviRequestHeartbeat, {{"VmId", "gone"}}).message,
              "Failed to get VM (ID: gone) heartbeat. [WMI] Empty result.");
}

// A poll returns at once with the current arrays as text joined by commas: the statuses 2 and
// 32775 become "2,32775".
TEST_F(VmCommandsTest, OnePollOfAnAsynchronousOperation) {
    const pairs_t alpha = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"}};
    Set(kAlpha, u"OperationalStatus", UInt16s({2, 32775}));
    EXPECT_EQ(Run(&M::HviWaitVmAsyncOperationIteration, alpha),
              (pairs_t{{"OperationalStatus__ARRAY", "2,32775"}, {"StatusDescriptions__ARRAY", "Operating normally"}}));
    // A class without descriptions.
    pal::wmi::InjectGetFault(u"StatusDescriptions", u"", WBEM_E_NOT_FOUND);
    // An absent description property drops its pair and the poll still succeeds.
    EXPECT_EQ(Run(&M::HviWaitVmAsyncOperationIteration, alpha), (pairs_t{{"OperationalStatus__ARRAY", "2,32775"}}));
    pal::wmi::ClearGetFaults();
    // A null status is treated more strictly than absent descriptions: without an array there is
    // nothing to report, and the command fails on the type.
    Set(kAlpha, u"OperationalStatus", Value::Null(CimType::UInt16, true));
    EXPECT_NE(Fail(&M::HviWaitVmAsyncOperationIteration, alpha).message.find("Expected: 'VT_ARRAY"), std::string::npos);
}

// The sleep hook below is a lambda without captures, so it cannot reach a local variable of the
// test. The recorded times live in this static list instead.
std::vector<DWORD>& DebugSleeps() {
    static std::vector<DWORD> sleeps;
    return sleeps;
}

TEST_F(VmCommandsTest, DebugPointsOfTheProcessor) {
    logging::scoped_log_capture_t capture;
    // Points without an action return an empty result and, as the check after the loop shows,
    // write no Debug line.
    for (const char* point : {"0", "7", "5", "-1"})
        EXPECT_TRUE(Run(&M::HviDebugProduceException, {{"Point", point}}).empty());
    EXPECT_EQ(capture.text().find("Debug"), std::string::npos);

    // Caught by hand because the test also looks at the trace of the exception, not just at its
    // message.
    try {
        Run(&M::HviDebugProduceException, {{"Point", "6"}});
        ADD_FAILURE() << "point 6 succeeded";
    } catch (const tarn::exception& e) {
        EXPECT_EQ(e.Message(), "Trace test message. Debug.Exception: Exception generated at <point: 6>");
        EXPECT_EQ(e.Trace().size(), 2u);
    }
    const auto missing = Fail(&M::HviDebugProduceException);
    EXPECT_TRUE(missing.message.starts_with("Value of the argument 'Point' is not defined.")) << missing.message;
    // The argument is read before the part that adds this text, so the text must not appear here.
    EXPECT_EQ(missing.message.find("Trace test message."), std::string::npos);

    // The list outlives a single run of the test, so entries from an earlier run have to go first.
    DebugSleeps().clear();
    // Replaces the real wait with one that records the time; without it the test would block for a
    // day at point 666.
    wmiproxy::methods::SetDebugSleep([](DWORD ms) { DebugSleeps().push_back(ms); });
    EXPECT_TRUE(Run(&M::HviDebugProduceException, {{"Point", "666"}}).empty());
    // Takes the hook out again before the checks, so that later code does not run with it.
    wmiproxy::methods::SetDebugSleep(nullptr);
    // One sleep of a full day in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
    EXPECT_EQ(DebugSleeps(), (std::vector<DWORD>{86'400'000}));
    EXPECT_NE(capture.text().find("Debug: Deadlock simulation started. Thread sleeped for 1 day."), std::string::npos);
}

}  // namespace
