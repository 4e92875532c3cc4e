// The Hyper-V helpers against a private HostSim with the sample host: machine
// state and power, status waits, settings and snapshots, resources through the
// management service, default devices and the CIM-XML text of objects.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "HostSim/cim/cimxml.h"
#include "KorvoHvWmiProxy/hyperv/hyperv_test_util.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "Pal/wmi/wmi_faults.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::Catch;
using impl_test::kAlpha;
using impl_test::kAlphaId;
using impl_test::kBetaId;
using impl_test::kGammaId;
using wmiproxy::methods::CHvWmiUtilMethods;
using Util = CHvWmiUtilMethods;

// The bare checkpoint id, as GetSnapshotSettingsObj takes it. The settings object in WMI has the
// same id behind the prefix "Microsoft:".
constexpr char16_t kGammaCheckpoint[] = u"0F1E2D3C-4B5A-4697-8877-665544332211";
constexpr char16_t kEthernet[] = u"Microsoft:Hyper-V:Synthetic Ethernet Port";
// The GUID in this path also stands in the InstanceID of the default adapter settings expected in
// DefaultDeviceAddedChangedAndRemoved. If the sample host changes, both have to follow.
constexpr char16_t kEthernetPrimordialPool[] =
    u"Msvm_ResourcePool.InstanceID=\"Microsoft:PrimordialPool:6A2F1B3C-8E40-4F71-AB2C-3D4E5F607182\"";

// Adds nothing to its base. The invoker, the loading of extra data and the recorded pauses that
// the tests use are inherited.
class UtilMethodsTest : public impl_test::ProxyWmiTest {};

// The state is rewritten between calls on the same invoker, so the test also needs IsVmPoweredOn
// to read the machine afresh instead of remembering an earlier answer.
TEST_F(UtilMethodsTest, EveryStateButOffCountsAsPoweredOn) {
    struct Case {
        std::uint16_t state;
        bool on;
    };
    for (const Case& c : {Case{2, true}, Case{3, false}, Case{6, true}, Case{9, true}, Case{32768, true}}) {
        Set(kAlpha, u"EnabledState", Value::Unsigned(CimType::UInt16, c.state));
        EXPECT_EQ(Util::IsVmPoweredOn(Invoker(), kAlphaId), c.on) << c.state;
    }
    // An unknown machine is a failure and not "off", so a caller cannot mistake a wrong id for a
    // stopped machine.
    EXPECT_EQ(Catch([&] { Util::IsVmPoweredOn(Invoker(), u"no-such-vm"); }).message, "[WMI] Empty result.");
}

TEST_F(UtilMethodsTest, PowerRequestsTheStateAndWaitsForItsJob) {
    // The script gives RequestStateChange a job that takes a step to finish. PowerVmOn then has
    // something to wait for, which the recorded job pauses prove.
    hostsim::JobScriptRule rule;
    rule.method = u"RequestStateChange";
    rule.script.steps = {{4, 30, 2, 0}};
    ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
    Util::PowerVmOn(Invoker(), kAlphaId, false);
    EXPECT_FALSE(JobSleeps().empty());
    // Read straight after PowerVmOn returns, with no polling here: the new state must already be
    // visible by then.
    EXPECT_FALSE(Util::IsVmPoweredOn(Invoker(), kAlphaId));
    Util::PowerVmOn(Invoker(), kAlphaId, true);
    EXPECT_TRUE(Util::IsVmPoweredOn(Invoker(), kAlphaId));

    // A machine that is already off cannot be turned off: the method's refusal.
    const auto refused = Catch([&] { Util::PowerVmOn(Invoker(), kBetaId, false); });
    EXPECT_TRUE(refused.tarn);
    // The text has to name the refused method, since that tells the reader which operation on the
    // machine failed.
    EXPECT_NE(refused.message.find("RequestStateChange"), std::string::npos) << refused.message;
}

TEST_F(UtilMethodsTest, OperationalStatusReaders) {
    struct Case {
        std::vector<std::uint16_t> statuses;
        bool busy;
        std::uint16_t main;
        std::uint16_t addition;
    };
    // The last case fixes the order of the values: with {2, 11} the machine is not busy, because
    // an 11 in second place is just the additional status. An empty list is no failure and reads
    // as 0 and 0.
    for (const Case& c : {Case{{11, 32776}, true, 11, 32776}, Case{{2}, false, 2, 0}, Case{{}, false, 0, 0},
                          Case{{2, 11}, false, 2, 11}}) {
        Set(kAlpha, u"OperationalStatus", UInt16s(c.statuses));
        EXPECT_EQ(Util::IsVmBusy(Invoker(), kAlphaId), c.busy);
        EXPECT_EQ(Util::GetMainOperationalStatus(Invoker(), kAlphaId), c.main);
        EXPECT_EQ(Util::GetAdditionOperationalStatus(Invoker(), kAlphaId), c.addition);
    }
}

TEST_F(UtilMethodsTest, WaitAsyncOperationPollsUntilThePlainOkState) {
    Set(kAlpha, u"OperationalStatus", UInt16s({2, 32775}));
    auto connection = WmiShared();
    // The hook stands in for time passing. The pause is recorded before the hook runs, so size 3
    // means the third pause. Polls 1 to 3 see {2, 32775}, the third pause sets {2}, and poll 4
    // ends the wait after 3 pauses of 5000 ms.
    OnStatusSleep() = [connection] {
        if (StatusSleeps().size() == 3)
            connection->SetProperty(impl_test::kV2, kAlpha, u"OperationalStatus", UInt16s({2}));
    };
    Util::WaitAsyncOperation(Invoker(), kAlphaId);
    EXPECT_EQ(StatusSleeps(), (std::vector<DWORD>{5000, 5000, 5000}));
}

TEST_F(UtilMethodsTest, WaitAsyncOperationEndsAtTheDeadlineOfAHeldStatus) {
    // The first value is 2, yet the wait must go on: a second value means that an operation is
    // still under way, and the list has to be exactly {2}.
    Set(kAlpha, u"OperationalStatus", UInt16s({2, 32776}));
    // Must be set before the wait starts, as the limit comes from the connection and not from an
    // argument.
    Invoker()->SetTimeOut(12000);
    const auto failure = Catch([&] { Util::WaitAsyncOperation(Invoker(), kAlphaId); });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "The wait for the operational status of VM '" + util::WideToUtf8(kAlphaId) +
                                   "' to become OK did not end within 12000 ms.");
    // The last pause is cut to what is left of the limit: 12000 - 5000 - 5000 = 2000. A full third
    // pause would end at 15000 ms, past the deadline.
    EXPECT_EQ(StatusSleeps(), (std::vector<DWORD>{5000, 5000, 2000}));
}

TEST_F(UtilMethodsTest, WaitAsyncOperationFailsOnDegradedStates) {
    struct Case {
        std::vector<std::uint16_t> statuses;
        bool descriptions;
        const char* message;
    };
    // The prefix needs exactly two statuses: {3, 32771} gives "(32771) ", while {5} and {5, 2, 7}
    // give none. The descriptions are joined with ". " and the blanks at the end are dropped, so
    // "Disk lost" and "Check the host  " become "Disk lost. Check the host".
    const Case cases[] = {
        {{3, 32771}, false, "(32771) VM operational status is 'Degraded'."},
        {{5}, false, "VM operational status is 'PredictiveFailure'."},
        {{3, 32771}, true, "(32771) Disk lost. Check the host"},
        {{5, 2, 7}, true, "Disk lost. Check the host"},
    };
    for (const Case& c : cases) {
        Set(kAlpha, u"OperationalStatus", UInt16s(c.statuses));
        // Written on each pass, because the machine keeps the value of the pass before. A null
        // list leads to the text made from the status itself.
        Set(kAlpha, u"StatusDescriptions",
            c.descriptions
                ? Value::Array(CimType::String, {std::u16string(u"Disk lost"), std::u16string(u"Check the host  ")})
                : Value::Null(CimType::String, true));
        const auto failure = Catch([&] { Util::WaitAsyncOperation(Invoker(), kAlphaId); });
        EXPECT_TRUE(failure.tarn);
        EXPECT_EQ(failure.message, c.message);
    }
    // Checked once after the loop, for all cases together: a bad status must end the wait at the
    // first poll, without a pause.
    EXPECT_TRUE(StatusSleeps().empty());

    // No status list at all: the type of what came is named.
    Set(kAlpha, u"OperationalStatus", Value::Null(CimType::UInt16, true));
    // A null list is treated differently from a status that is merely not OK yet: it fails as a
    // wrong type instead of being polled until the deadline.
    EXPECT_NE(Catch([&] { Util::WaitAsyncOperation(Invoker(), kAlphaId); }).message.find("VT_ARRAY"),
              std::string::npos);
}

// Gamma is used because it has a checkpoint, so there are snapshot settings that could be taken by
// mistake.
TEST_F(UtilMethodsTest, ActualSettingsSkipSnapshots) {
    auto settings = Util::GetActualVmSettings(Invoker(), kGammaId);
    // The current settings carry the machine's own id after "Microsoft:", whereas a checkpoint's
    // settings carry an id of their own.
    EXPECT_EQ(settings->GetString(u"InstanceID"), u"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F");
    EXPECT_EQ(Util::GetActualVmSettings(Invoker(), Util::GetVmObject(Invoker(), kGammaId))->GetString(u"InstanceID"),
              settings->GetString(u"InstanceID"));
    // The message tells the two failures apart. Here the machine itself is not found, so the
    // search through its settings, with its own message, is never reached.
    EXPECT_EQ(Catch([&] { Util::GetActualVmSettings(Invoker(), u"no-such-vm"); }).message, "[WMI] Empty result.");

    // Only snapshots: none is the current one.
    auto onlySnapshots = Invoker()->ExecQuery(
        u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE InstanceID = "
        u"'Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211'");
    // The enumeration holds one object, Gamma's checkpoint. Running out of candidates must be
    // reported and must not return the snapshot as a last resort.
    EXPECT_EQ(Catch([&] { Util::GetActualVmSettings(onlySnapshots); }).message, "Failed to find actual VM settings.");
}

// A machine whose id holds both quotes and a backslash, with its settings.
constexpr char kOddMachine[] = R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem">
 <PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>odd"'\id</VALUE></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"><VALUE>3</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:odd</VALUE></PROPERTY>
 <PROPERTY NAME="VirtualSystemType" TYPE="string"><VALUE>Microsoft:Hyper-V:System:Realized</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SettingsDefineState">
 <PROPERTY.REFERENCE NAME="ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>odd"'\id</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:odd</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

// Whichever quote encloses a WQL string, this id contains it, so changing the delimiter cannot
// replace escaping. The backslash needs escaping too, or it would be read together with the
// character after it.
TEST_F(UtilMethodsTest, MachineIdsWithQuotesAndBackslashesStayOneLiteral) {
    Load(kOddMachine);
    const std::u16string id = u"odd\"'\\id";
    EXPECT_EQ(Util::GetVmObject(Invoker(), id)->GetString(u"Name"), id);
    EXPECT_FALSE(Util::IsVmPoweredOn(Invoker(), id));
    // This goes past the lookup by name: the settings hang on the machine through an association
    // whose reference contains the same odd id.
    EXPECT_EQ(Util::GetActualVmSettings(Invoker(), id)->GetString(u"InstanceID"), u"Microsoft:odd");
    // A literal cut off at the first quote would search for just "odd". The short id must
    // therefore find nothing, and the comparison must cover the whole name.
    EXPECT_FALSE(Util::FindVmObject(Invoker(), u"odd"));
    // There is no planned machine with this id, so null is the right answer. A badly quoted query
    // would fail here instead.
    EXPECT_FALSE(Util::FindPlannedVmObject(Invoker(), id));
}

// A second checkpoint of Gamma whose id begins with "C", and a class of
// settings that carries SettingType.
constexpr char kSnapshots[] = R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><CLASS NAME="Test_TypedSettingData" SUPERCLASS="CIM_SettingData">
 <PROPERTY NAME="SettingType" TYPE="uint16"></PROPERTY><PROPERTY NAME="VirtualSystemType" TYPE="string"></PROPERTY></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Test_TypedSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>typed-5</VALUE></PROPERTY>
 <PROPERTY NAME="SettingType" TYPE="uint16"><VALUE>5</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Test_TypedSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>typed-3</VALUE></PROPERTY>
 <PROPERTY NAME="SettingType" TYPE="uint16"><VALUE>3</VALUE></PROPERTY>
 <PROPERTY NAME="VirtualSystemType" TYPE="string"><VALUE>Microsoft:Hyper-V:Snapshot:Realized</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData">
 <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:CB7A9D10-2E3F-4A5B-8C6D-7E8F9A0B1C2D</VALUE></PROPERTY>
 <PROPERTY NAME="VirtualSystemType" TYPE="string"><VALUE>Microsoft:Hyper-V:Snapshot:Realized</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SnapshotOfVirtualSystem">
 <PROPERTY.REFERENCE NAME="Antecedent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="Dependent"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:CB7A9D10-2E3F-4A5B-8C6D-7E8F9A0B1C2D</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

TEST_F(UtilMethodsTest, SnapshotSettingsAreFoundByIdInAnyCase) {
    Load(kSnapshots);
    // The ids starting with "C" check that the prefix "Microsoft:" is removed as a whole. That
    // letter also occurs in the prefix, so stripping its characters one by one without regard to
    // case would eat into the id.
    for (const char16_t* id : {kGammaCheckpoint, u"0f1e2d3c-4b5a-4697-8877-665544332211",
                               u"cb7a9d10-2e3f-4a5b-8c6d-7e8f9a0b1c2d", u"CB7A9D10-2E3F-4A5B-8C6D-7E8F9A0B1C2D"}) {
        auto settings = Util::GetSnapshotSettingsObj(Invoker(), kGammaId, id);
        // Both sides are put in upper case, because the object returns its id as stored, whatever
        // letters the caller used.
        EXPECT_EQ(util::ToUpperW(settings->GetString(u"InstanceID")),
                  util::ToUpperW(u"Microsoft:" + std::u16string(id)));
    }
    // The current settings carry the machine's own id: no snapshot of that id.
    EXPECT_EQ(Catch([&] { Util::GetSnapshotSettingsObj(Invoker(), kGammaId, kGammaId); }).message,
              "Failed to get snapshot settings with id 'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F': VM "
              "'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F' doesn't have snapshot configurations.");
}

TEST_F(UtilMethodsTest, SnapshotSettingsAreToldBySettingTypeOrSystemType) {
    Load(kSnapshots);
    struct Case {
        const char16_t* path;
        bool snapshot;
    };
    // "typed-5" has no VirtualSystemType value, so SettingType alone must be enough. The last two
    // paths are of a class judged by its system type: first a checkpoint, then the current
    // settings of Alpha.
    const Case cases[] = {
        {u"Test_TypedSettingData.InstanceID=\"typed-5\"", true},
        {u"Test_TypedSettingData.InstanceID=\"typed-3\"", false},  // SettingType wins over the system type
        {u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\"", true},
        {u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::IsSnapshotSettings(Invoker()->GetObject(c.path)), c.snapshot) << util::WideToUtf8(c.path);
}

// The devices of a machine's settings, by instance id.
std::vector<std::u16string> Devices(const impl::wmi::wmi_invoker_ptr& wmi,
                                    const impl::wmi::managment_object_ptr& vssd) {
    // The ids stay in the order of the enumeration. The test below compares two such lists as they
    // are, so it relies on that order being the same for an unchanged machine.
    std::vector<std::u16string> ids;
    // Naming the CIM base class brings in the devices of its derived classes as well, such as
    // network adapters.
    auto all = wmi->GetAssociatorsByClass(vssd, u"CIM_ResourceAllocationSettingData");
    while (auto o = all->Next()) ids.push_back(o->GetString(u"InstanceID"));
    return ids;
}

TEST_F(UtilMethodsTest, DefaultDeviceAddedChangedAndRemoved) {
    auto nic = Util::GetDefaultDevice(Invoker(), kEthernet);
    // The primordial pool's settings, not those of the pool that is not.
    EXPECT_EQ(nic->GetString(u"InstanceID"), u"Microsoft:Definition\\6A2F1B3C-8E40-4F71-AB2C-3D4E5F607182\\Default");

    auto alpha = Util::GetActualVmSettings(Invoker(), kAlphaId);
    // Kept to compare with the list after the removal, which shows that adding and removing leaves
    // no trace.
    const auto before = Devices(Invoker(), alpha);
    const std::u16string path = Util::AddVirtualSystemResources(Invoker(), nic, alpha);
    auto added = Invoker()->GetObject(path);
    const std::u16string id = added->GetString(u"InstanceID");
    // The template's id began with "Microsoft:Definition\". The new one begins with the id of
    // Alpha's settings, so the service has given the device an id of its own and the default is
    // not reused.
    EXPECT_TRUE(id.starts_with(u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\")) << util::WideToUtf8(id);
    EXPECT_EQ(added->GetString(u"ResourceSubType"), kEthernet);
    // The settings object from before the addition is still good for this, since the devices are
    // queried again on each call.
    auto after = Devices(Invoker(), alpha);
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_NE(std::find(after.begin(), after.end(), id), after.end());

    // This changes the local object alone. The host learns of it through
    // ModifyVirtualSystemResources, so the check fetches the object again by path; "added" would
    // show the new name in either case.
    added->SetString(u"ElementName", u"Backup Adapter");
    Util::ModifyVirtualSystemResources(Invoker(), added);
    EXPECT_EQ(Invoker()->GetObject(path)->GetString(u"ElementName"), u"Backup Adapter");

    Util::RemoveVirtualSystemResources(Invoker(), added);
    EXPECT_EQ(Devices(Invoker(), alpha), before);
    // The path returned by the addition must stop resolving. An unchanged device list alone would
    // not show that the object itself is gone.
    EXPECT_TRUE(Catch([&] { Invoker()->GetObject(path); }).thrown);
}

TEST_F(UtilMethodsTest, SystemSettingsChangeRoundTrips) {
    auto alpha = Util::GetActualVmSettings(Invoker(), kAlphaId);
    // Settings travel to the service as CIM-XML. Quotes and angle brackets in the name would break
    // that text, or come back altered, if they were not escaped.
    alpha->SetString(u"ElementName", u"Alpha \"renamed\" <1>");
    Util::ModifySystemSettings(Invoker(), alpha);
    EXPECT_EQ(Util::GetActualVmSettings(Invoker(), kAlphaId)->GetString(u"ElementName"), u"Alpha \"renamed\" <1>");
}

TEST_F(UtilMethodsTest, AddWithoutResultingSettingsFailsClearly) {
    hostsim::FaultRule rule;
    rule.operation = hostsim::Operation::ExecMethod;
    rule.method = u"AddResourceSettings";
    // The method reports success, 0, but names no created resource. Judging by the return value
    // alone would hand the caller an empty path as if it were the new device.
    rule.returnValue = 0;
    ASSERT_EQ(Wmi().AddFault(rule), hostsim::wbem::kOk);
    auto nic = Util::GetDefaultDevice(Invoker(), kEthernet);
    const auto failure = Catch(
        [&] { Util::AddVirtualSystemResources(Invoker(), nic, Util::GetActualVmSettings(Invoker(), kAlphaId)); });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Failed to add resource: the management service named no resulting resource settings.");
}

TEST_F(UtilMethodsTest, DefaultDevicesComeOnlyFromPrimordialPools) {
    for (const char16_t* subType : {u"Microsoft:Hyper-V:Synthetic Disk Drive", u"Microsoft:Hyper-V:Virtual Hard Disk",
                                    u"Microsoft:Hyper-V:Synthetic SCSI Controller"}) {
        auto device = Util::GetDefaultDevice(Invoker(), subType);
        EXPECT_EQ(device->GetString(u"ResourceSubType"), subType);
        EXPECT_TRUE(device->GetString(u"InstanceID").ends_with(u"\\Default"));
    }
    // The quotes in the sub-type must not break the query. The expected answer is the ordinary "no
    // default device" and not a WMI syntax error.
    EXPECT_EQ(Catch([&] { Util::GetDefaultDevice(Invoker(), u"Microsoft:Hyper-V:Synthetic \"Nothing\""); }).message,
              "There is no default device");
    // With its flag cleared, this pool no longer counts. The other ethernet pool is not primordial
    // either, so there must be no falling back to its settings.
    Set(kEthernetPrimordialPool, u"Primordial", Value::Boolean(false));
    EXPECT_EQ(Catch([&] { Util::GetDefaultDevice(Invoker(), kEthernet); }).message, "There is no default device");
}

TEST_F(UtilMethodsTest, CapabilitiesWithoutPoolAreRefused) {
    auto caps = Invoker()
                    ->ExecQuery(
                        u"SELECT * FROM Msvm_AllocationCapabilities WHERE ResourceSubType = "
                        u"'Microsoft:Hyper-V:Synthetic Disk Drive'")
                    ->NextOrThrow();
    // Called once while the pool exists, to show that the later failure comes from its removal.
    // The same object is used again afterwards, so the pool must be looked up on each call.
    EXPECT_TRUE(Util::IsPrimoridalAllocCaps(Invoker(), caps));
    ASSERT_EQ(Wmi().RemoveInstance(
                  impl_test::kV2,
                  u"Msvm_ResourcePool.InstanceID=\"Microsoft:PrimordialPool:7B3A2C4D-9F51-4082-BC3D-4E5F60718293\""),
              hostsim::wbem::kOk);
    // A missing pool is an error and not "false"; otherwise broken host data would pass for an
    // ordinary pool that is not primordial.
    EXPECT_EQ(Catch([&] { Util::IsPrimoridalAllocCaps(Invoker(), caps); }).message,
              "No corresponding resource pool was found.");
}

TEST_F(UtilMethodsTest, SubtypeListsCompareExactly) {
    auto nic = Util::GetDefaultDevice(Invoker(), kEthernet);
    EXPECT_TRUE(Util::IsDevSubtypeInList(nic, {u"x", kEthernet}));
    // The name differs in letter case alone and still must not match, unlike snapshot ids, which
    // are compared in any case.
    EXPECT_FALSE(Util::IsDevSubtypeInList(nic, {u"microsoft:hyper-v:synthetic ethernet port"}));
    // An empty list reads nothing: an object that fails every read is not asked.
    wmi_test::ScriptedObject unreadable;
    // Makes reads of this object fail, so any attempt to fetch ResourceSubType shows up as an
    // exception.
    unreadable.getResult = WBEM_E_FAILED;
    // The wrapper holds a counted pointer to an object on the stack. The object is declared first
    // and so destroyed last, which keeps it alive until the wrapper has released it.
    auto object = impl::wmi::CManagmentObject::Create(ATL::CComPtr<IWbemClassObject>(&unreadable),
                                                      wmiproxy::hwp_section());
    EXPECT_FALSE(Util::IsDevSubtypeInList(object, {}));
    // The counterpart to the line above: with one name in the list the same object is read and
    // fails, so the empty list passed because nothing was read.
    EXPECT_TRUE(Catch([&] { Util::IsDevSubtypeInList(object, {kEthernet}); }).tarn);
}

TEST_F(UtilMethodsTest, NewInstancesAreUnsaved) {
    auto instance = Util::CreateInstance(Invoker(), u"Msvm_SyntheticEthernetPortSettingData");
    EXPECT_EQ(instance->GetString(u"__CLASS"), u"Msvm_SyntheticEthernetPortSettingData");
    // The key is still empty: an id is assigned when the service creates the resource, not when
    // the instance is made.
    EXPECT_EQ(instance->GetString(u"InstanceID"), u"");
    EXPECT_TRUE(Catch([&] { Util::CreateInstance(Invoker(), u"Msvm_NoSuchClass"); }).tarn);
}

TEST_F(UtilMethodsTest, GlobalSettingsOfTheLegacyNamespace) {
    // Two machines, of which L1 alone is tied to global settings by an association. The classes
    // are declared here too, with their keys, since paths and references are built from them.
    constexpr char kLegacy[] = R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><CLASS NAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY><PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Msvm_VirtualSystemGlobalSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY><PROPERTY NAME="ExternalDataRoot" TYPE="string"/></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Msvm_ElementSettingData"><QUALIFIER NAME="Association" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER><PROPERTY.REFERENCE NAME="ManagedElement" REFERENCECLASS="Msvm_ComputerSystem"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME="SettingData" REFERENCECLASS="Msvm_VirtualSystemGlobalSettingData"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY><PROPERTY NAME="Name" TYPE="string"><VALUE>L1</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY><PROPERTY NAME="Name" TYPE="string"><VALUE>L2</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemGlobalSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:L1</VALUE></PROPERTY><PROPERTY NAME="ExternalDataRoot" TYPE="string"><VALUE>D:\Legacy</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ElementSettingData">
 <PROPERTY.REFERENCE NAME="ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>L1</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemGlobalSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:L1</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";
    Load(kLegacy, u"root\\virtualization");
    // A connection of its own is needed, because the fixture's invoker works in the v2 namespace
    // and an invoker serves the namespace it was connected to.
    auto legacy = impl::wmi::CWmiInvoker::Connect(u"root\\virtualization", wmiproxy::hwp_section());
    EXPECT_EQ(Util::GetGlobalVmSettings(legacy, Util::GetVmObject(legacy, u"L1"))->GetString(u"ExternalDataRoot"),
              u"D:\\Legacy");
    // L2 is in the data, so finding the machine succeeds and the empty result comes from the
    // search for its settings.
    EXPECT_EQ(Catch([&] { Util::GetGlobalVmSettings(legacy, Util::GetVmObject(legacy, u"L2")); }).message,
              "[WMI] Empty result.");
}

// Runs the command through the shell, so the caller has to quote file names. The tool's error
// output is merged into what is read, which puts its complaint into the failure text.
std::string RunTool(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // Closed after the output has been read to its end; closing earlier could stop a tool that is
    // still writing. The result is 0 if the tool exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0) << command << ": " << output;
    return output;
}

TEST_F(UtilMethodsTest, TextIsWellFormedCimXmlThatReadsBackToTheObject) {
    auto alpha = Util::GetActualVmSettings(Invoker(), kAlphaId);
    // Changed locally and never sent to the host. The text must come from the object in hand, and
    // the stored one keeps its old name.
    alpha->SetString(u"ElementName", u"<Alpha & \"friends\">");
    const std::u16string text = Util::HviGetText(alpha);
    const std::string file = RootPath() + "/settings.xml";
    // The stream is a temporary that is closed at the end of this statement, so the complete file
    // is on disk before xmllint opens it.
    std::ofstream(file) << util::WideToUtf8(text);
    RunTool("xmllint --noout '" + file + "'");
    EXPECT_NE(text.find(u"CLASSORIGIN="), std::u16string::npos);

    hostsim::cim::InstanceText parsed;
    std::string error;
    ASSERT_TRUE(hostsim::cim::ReadInstanceText(text, parsed, error)) << error;
    hostsim::cim::ObjectPtr stored;
    ASSERT_EQ(Sim().Engine().GetObject(impl_test::kV2, alpha->GetPath(), stored), hostsim::wbem::kOk);
    hostsim::cim::MutableObjectPtr read;
    // The text names its class without defining it, so building the instance needs the class from
    // the repository. The lookup runs inside the callback, and the result leaves through "read".
    Sim().Engine().WithRepository([&](hostsim::cim::Repository& repo) {
        auto* ns = repo.Find(impl_test::kV2);
        return hostsim::cim::BuildInstance(
            parsed, [ns](std::u16string_view n) { return ns->FindClass(n); }, read);
    });
    ASSERT_TRUE(read);
    // A copy takes the new name, so that the stored object stays as it is. Text and copy then have
    // to agree in full, not just in the changed property.
    auto expected = stored->Clone();
    expected->Put(u"ElementName", Value::Text(u"<Alpha & \"friends\">"));
    EXPECT_TRUE(read->Equals(*expected));
}

TEST_F(UtilMethodsTest, TextSourceThatCannotBeMadeFailsClearly) {
    auto alpha = Util::GetActualVmSettings(Invoker(), kAlphaId);
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::TextSource, E_OUTOFMEMORY, 1);
    auto failure = Catch([&] { Util::HviGetText(alpha); });
    EXPECT_TRUE(failure.tarn);
    // The code in the text is E_OUTOFMEMORY in hexadecimal, so the cause of the failed creation
    // must survive into the message.
    EXPECT_TRUE(failure.message.starts_with("Failed to create WbemObjectTextSrc object. (win: 8007000e)"))
        << failure.message;
    pal::wmi::InjectCreateFault(pal::wmi::HelperClass::Context, E_FAIL, 1);
    EXPECT_TRUE(Catch([&] { Util::HviGetText(alpha); }).message.starts_with("Failed to create WbemContext object."));
    pal::wmi::ClearCreateFaults();
    // Once the faults are cleared the same call works again: a failed creation must not be
    // remembered.
    EXPECT_FALSE(Util::HviGetText(alpha).empty());
}

}  // namespace

namespace {

// The management service's answers to settings it cannot take.
TEST_F(UtilMethodsTest, ResourceMethodsRefuseBadInput) {
    auto service = Invoker()->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
    // The in-parameters of a method are described by the class, not by an instance, so both are
    // fetched: the class to build the input and the instance to run the method on.
    auto serviceClass = Invoker()->GetObject(u"Msvm_VirtualSystemManagementService");
    const std::u16string alphaSettings = Util::GetActualVmSettings(Invoker(), kAlphaId)->GetPath();
    const std::u16string nic = Util::HviGetText(Util::GetDefaultDevice(Invoker(), kEthernet));
    const std::u16string notXml = u"<INSTANCE";
    // A well-formed instance text of the wrong kind: settings of a machine where settings of a
    // device are expected.
    const std::u16string vssd = Util::HviGetText(Util::GetActualVmSettings(Invoker(), kAlphaId));
    struct Case {
        const char16_t* method;
        // Points to the strings declared around the table, which must outlive it. Adding takes an
        // instance as CIM-XML text, removing takes the path of an existing one.
        const std::u16string* item;  // the one element of ResourceSettings
        bool withTarget;
    };
    const std::u16string noSuchDevice = u"Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:none\"";
    const Case cases[] = {
        {u"AddResourceSettings", &notXml, true},
        {u"AddResourceSettings", &vssd, true},  // no device settings
        {u"AddResourceSettings", &nic, false},  // no configuration to add to
        {u"RemoveResourceSettings", &noSuchDevice, false},
        {u"RemoveResourceSettings", &alphaSettings, false},  // no device
    };
    for (const Case& c : cases) {
        auto in = serviceClass->GetMethodInParameters(c.method);
        in->SetStringArray(u"ResourceSettings", c.item, 1);
        // Without a target the parameter stays unset, which is what the third case is about: its
        // adapter text is valid and the missing configuration alone causes the refusal.
        if (c.withTarget) in->SetString(u"AffectedConfiguration", alphaSettings);
        auto out = Invoker()->ExecMethod(service, c.method, in);
        // The refusal arrives as the method's return value while the WMI call itself succeeds. A
        // caller that watches for exceptions alone would miss it.
        EXPECT_EQ(out->GetUInt32(u"ReturnValue"), 32773u) << util::WideToUtf8(c.method);
    }
}

}  // namespace
