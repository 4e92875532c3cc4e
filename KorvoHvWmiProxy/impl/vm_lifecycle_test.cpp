// Switch ports of machines, their lifecycle and power, configuration chunks
// and the machine report, against a private HostSim.
#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::Catch;
using impl_test::pairs_t;
using wmiproxy::methods::CHvWmiUtilMethods;
using M = wmiproxy::methods::CHvWmiVmMethods;

// Narrow text, because command arguments go in as pairs of narrow strings. The utility methods
// take UTF-16, which is why the same id is spelled out again as a wide literal wherever they are
// called.
constexpr char kAlphaId[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char16_t kGammaId[] = u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";

class LifecycleTest : public impl_test::CommandTest {
protected:
    // Reads the names anew from the host on each call, in the order the query returns them. The
    // tests compare whole vectors, so that order counts as soon as more than one port is left.
    std::vector<std::u16string> SwitchPortNames() {
        std::vector<std::u16string> names;
        auto all = Invoker()->ExecQuery(u"SELECT * FROM Msvm_EthernetSwitchPort");
        while (auto port = all->Next()) names.push_back(port->GetString(u"Name"));
        return names;
    }
    // Rests on FindVmObject answering an unknown id with null; an exception from it would end the
    // test instead of giving false.
    bool Exists(const std::u16string& vmId) { return CHvWmiUtilMethods::FindVmObject(Invoker(), vmId) != nullptr; }
};

TEST_F(LifecycleTest, SwitchPortsOfConnectedAdapters) {
    // The capture has to exist before the ports are collected, because the last check on gamma
    // looks for a message logged during that call.
    logging::scoped_log_capture_t capture;
    auto gamma = CHvWmiUtilMethods::CollectVmSwitchPorts(Invoker(),
                                                         CHvWmiUtilMethods::GetActualVmSettings(Invoker(), kGammaId));
    // The synthetic adapter first, then the emulated one; the two that are not connected are left out.
    ASSERT_EQ(gamma.size(), 2u);
    // The result is indexed by position from here on, so the size above is an ASSERT: with fewer
    // than two ports the test stops before reading past the end.
    EXPECT_EQ(gamma[0]->EthernetPortClassName, u"Msvm_SyntheticEthernetPortSettingData");
    EXPECT_EQ(gamma[0]->NicName, u"00000002-AB12-4C34-8D56-EF7890ABCDEF");
    EXPECT_EQ(gamma[0]->SwitchName, u"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8");
    EXPECT_EQ(gamma[1]->EthernetPortClassName, u"Msvm_EmulatedEthernetPortSettingData");
    // The port name is "Microsoft:", the machine id, the adapter id and a last part, joined by
    // single backslashes (doubled here only by C++ escaping). The later lookup by PortName has to
    // cope with these backslashes.
    EXPECT_EQ(gamma[1]->PortName,
              u"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\E0000003-AB12-4C34-8D56-EF7890ABCDEF\\C");
    // Whatever the port's offload settings and ClusterMonitored say.
    EXPECT_EQ(gamma[1]->VMQWeight, 100);
    EXPECT_FALSE(gamma[1]->ProtectedNetwork);
    EXPECT_TRUE(gamma[1]->ChannelInstanceId.empty());
    // A port without VLAN settings is still returned in full; the lack shows only in the log.
    EXPECT_NE(capture.text().find("VLan settings for switch port isn't set"), std::string::npos);

    auto alpha = CHvWmiUtilMethods::CollectVmSwitchPorts(
        Invoker(), CHvWmiUtilMethods::GetActualVmSettings(Invoker(), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));
    ASSERT_EQ(alpha.size(), 1u);
    // The three VLAN ids differ on purpose of the check: 10, 7 and 12 would expose two fields
    // filled from each other's property.
    EXPECT_EQ(alpha[0]->AccessVLanId, 10);
    EXPECT_EQ(alpha[0]->NativeVLanId, 7);
    EXPECT_EQ(alpha[0]->DefaultVLanId, 12);
    EXPECT_TRUE(alpha[0]->AllowMacSpoofing);
    EXPECT_EQ(alpha[0]->VMQWeight, 80);
    EXPECT_TRUE(alpha[0]->ProtectedNetwork);
    EXPECT_EQ(alpha[0]->ChannelInstanceId, u"{00000001-ab12-4c34-8d56-ef7890abcdef}");
    // A port allocation id with backslashes is found.
    EXPECT_TRUE(CHvWmiUtilMethods::FindSwitchPortSettings(Invoker(), alpha[0]->PortName));
    // The quote belongs to the id searched for and must not end the query's string early. The
    // expected answer is "not found", whereas a broken query would raise an exception and fail the
    // test.
    EXPECT_FALSE(CHvWmiUtilMethods::FindSwitchPortSettings(Invoker(), alpha[0]->PortName + u"'"));
    // Find reports a missing port as an empty result; Get turns the same case into an exception
    // that names the id with its backslash unchanged.
    EXPECT_EQ(Catch([&] { CHvWmiUtilMethods::GetSwitchPortSettings(Invoker(), u"x\\y"); }).message,
              "Failed to find switch port (ID: x\\y)");
}

TEST_F(LifecycleTest, NicNamesAndFeatureClasses) {
    struct Case {
        const char16_t* id;
        const char16_t* nic;
    };
    // The name is what follows the first backslash, so "Microsoft:VM\NIC\C" keeps its second one
    // and gives "NIC\C". Without a backslash the text up to the first blank is taken: "NoSlash
    // Tail" gives "NoSlash". A blank ahead of the backslash, an empty id and a backslash at the
    // very end each give an empty name, not an error.
    for (const Case& c :
         {Case{u"Microsoft:VM\\NIC-1", u"NIC-1"}, Case{u"Microsoft:VM\\NIC\\C", u"NIC\\C"},
          Case{u"NoSlash Tail", u"NoSlash"}, Case{u"Blank first\\then", u""}, Case{u"", u""}, Case{u"a\\", u""}})
        EXPECT_EQ(CHvWmiUtilMethods::GetNicNameByInstanceId(c.id), c.nic);
    using wmiproxy::methods::SwitchPortFeatureType;
    EXPECT_EQ(CHvWmiUtilMethods::GetPortFeatureClassName(wmiproxy::methods::VLan),
              u"Msvm_EthernetSwitchPortVlanSettingData");
    EXPECT_EQ(CHvWmiUtilMethods::GetPortFeatureClassName(wmiproxy::methods::Acl),
              u"Msvm_EthernetSwitchPortAclSettingData");
    // The casts produce values without a feature class. Zero is among them, so a zero-initialised
    // kind is refused and not taken for some default feature.
    for (int kind : {4, 0, 7})
        EXPECT_EQ(Catch([&] {
                      CHvWmiUtilMethods::GetPortFeatureClassName(static_cast<SwitchPortFeatureType>(kind));
                  }).message,
                  "Unknown feature type");
}

TEST_F(LifecycleTest, CreatedMachinesAndTheirReport) {
    // Without "InputArgs.Version" a name alone is enough, and the answer is a single pair whose
    // value is the new machine's id.
    const pairs_t created = Run(&M::HviCreateVm, {{"VmName", "Epsilon"}});
    ASSERT_EQ(created.size(), 1u);
    const std::string id = created[0].second;
    auto settings = CHvWmiUtilMethods::GetActualVmSettings(Invoker(), util::Utf8ToWide(id));
    EXPECT_EQ(settings->GetString(u"ElementName"), u"Epsilon");

    // Version 2 of the arguments also carries the BIOS id, the root path and the generation. The
    // three checks below read them back from the stored settings, not from the command's answer.
    const pairs_t second = Run(&M::HviCreateVm, {{"InputArgs.Version", "2"},
                                                 {"VmName", "Zeta"},
                                                 {"VmBiosUuid", "{0a0b0c0d-0000-4000-8000-000000000001}"},
                                                 {"VmRootPath", "D:\\VMs\\Zeta"},
                                                 {"VmGeneration", "2"}});
    auto zeta = CHvWmiUtilMethods::GetActualVmSettings(Invoker(), util::Utf8ToWide(second[0].second));
    // Generation "2" is stored as the fourth part of this text. ParseVmGeneration splits it at the
    // colons again, which is how the report below arrives at EHvVmGeneration "2".
    EXPECT_EQ(zeta->GetString(u"VirtualSystemSubType"), u"Microsoft:Hyper-V:SubType:2");
    EXPECT_EQ(zeta->GetString(u"SnapshotDataRoot"), u"D:\\VMs\\Zeta");
    EXPECT_EQ(zeta->GetString(u"BIOSGUID"), u"{0a0b0c0d-0000-4000-8000-000000000001}");

    const pairs_t report = Run(&M::HviGetVmInfo, {{"VmId", second[0].second}});
    // Guards the fixed positions below as well as names.begin() + 8, which would be out of range
    // for a shorter report.
    ASSERT_GE(report.size(), 8u);
    // The disk count leads the report. With zero disks no disk entries follow it, so the machine's
    // own pairs start at position 1; the fixed positions below hold only for such a machine.
    EXPECT_EQ(report[0], (std::pair<std::string, std::string>{"DiskInfoCount", "0"})) << "a machine without disks";
    EXPECT_EQ(report[1], (std::pair<std::string, std::string>{"VmId", second[0].second}));
    EXPECT_EQ(report[2], (std::pair<std::string, std::string>{"VmName", "Zeta"}));
    EXPECT_EQ(report[5], (std::pair<std::string, std::string>{"EHvVmGeneration", "2"}));
    std::vector<std::string> names;
    for (const auto& [name, value] : report) names.push_back(name);
    // Position 8 is one disk count plus the seven pairs that ParseVmObj writes, from VmId to
    // IsNull. The vectors are compared in order, so moving, adding or dropping a name in the
    // report fails here.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 8, names.end()),
              (std::vector<std::string>{"VmStorePath",
                                        "VmSnapshotsFolder",
                                        "UserSnapshotType",
                                        "VmSwapFilesFolder",
                                        "VmProcessorLimit",
                                        "VmProcessorCount",
                                        "DynamicMemoryEnabled",
                                        "DynamicMemoryLimitMb",
                                        "DynamicMemoryReservationMb",
                                        "StaticMemoryMb",
                                        "TargetMemoryBuffer",
                                        "Weight",
                                        "NoResult",
                                        "SwitchPortsCount",
                                        "SecureBootEnabled",
                                        "SecureBootTemplateId",
                                        "DataProtectionRequested",
                                        "ShieldingRequested",
                                        "TpmEnabled",
                                        "KeyStorageDriveEnabled",
                                        "StgSettingCount",
                                        "StgPmControllerCount"}));

    // A Windows Server 2012 host knows no sub-types.
    wmiproxy::methods::SetOsVersionCode([]() -> std::uint32_t { return 0x60201; });
    // The arguments have the same form as Zeta's, generation 2 included. The request is still
    // accepted, and only the stored sub-type differs: it stays empty.
    const pairs_t old = Run(&M::HviCreateVm, {{"InputArgs.Version", "2"},
                                              {"VmName", "Eta"},
                                              {"VmBiosUuid", "{0a0b0c0d-0000-4000-8000-000000000002}"},
                                              {"VmRootPath", "D:\\VMs\\Eta"},
                                              {"VmGeneration", "2"}});
    // The version source was replaced through a free function and not in the fixture, so it is
    // taken away again here; otherwise later commands would go on seeing the older host.
    wmiproxy::methods::SetOsVersionCode(nullptr);
    EXPECT_EQ(CHvWmiUtilMethods::GetActualVmSettings(Invoker(), util::Utf8ToWide(old[0].second))
                  ->GetString(u"VirtualSystemSubType"),
              u"");

    // The version is refused although the arguments that version 2 needs are absent as well, so
    // the message is about the version and not about a missing argument.
    EXPECT_EQ(Fail(&M::HviCreateVm, {{"InputArgs.Version", "3"}, {"VmName", "x"}}).message,
              "Incorrect input arguments version: 3");
    // The BIOS id and path are mere placeholders; the error reported is the one about the
    // generation.
    EXPECT_EQ(Fail(&M::HviCreateVm, {{"InputArgs.Version", "2"},
                                     {"VmName", "x"},
                                     {"VmBiosUuid", "b"},
                                     {"VmRootPath", "r"},
                                     {"VmGeneration", "3"}})
                  .message,
              "Unexpected VM generation value '3'");
    // The message is the command's own sentence followed by the cause. An unknown machine is an
    // error here, unlike in the HviFindVm commands, which answer "IsNull" = "true".
    EXPECT_EQ(Fail(&M::HviGetVmInfo, {{"VmId", "gone"}}).message,
              "Failed to collect VM (ID: gone) information. [WMI] Empty result.");
}

TEST_F(LifecycleTest, UnregisteredMachinesTakeTheirSwitchPorts) {
    const auto before = SwitchPortNames();
    Run(&M::HviUnregVm, {{"VmId", "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F"}});
    EXPECT_FALSE(Exists(kGammaId));
    const auto after = SwitchPortNames();
    // The one port left is alpha's adapter, so gamma's ports went with the machine. The earlier
    // number of ports is printed only when the comparison fails.
    EXPECT_EQ(after, (std::vector<std::u16string>{u"00000001-AB12-4C34-8D56-EF7890ABCDEF"})) << before.size();

    // Destroying leaves the ports; a port that fails to go only warns.
    hostsim::FaultRule fault;
    // The rule makes calls of this one method fail while the rest of WMI goes on working, so the
    // machine itself can still be removed.
    fault.operation = hostsim::Operation::ExecMethod;
    fault.method = u"RemoveResourceSettings";
    fault.result = WBEM_E_FAILED;
    // An ASSERT, because without the fault in place the port would be removed normally and the
    // checks below would be testing something else.
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    logging::scoped_log_capture_t capture;
    Run(&M::HviUnregVm, {{"VmId", kAlphaId}});
    EXPECT_FALSE(Exists(u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));
    // Alpha is gone but its port is still listed, which shows that the machine's removal does not
    // depend on the removal of its ports.
    EXPECT_EQ(SwitchPortNames(), after);
    EXPECT_NE(capture.text().find("was not removed"), std::string::npos);

    EXPECT_EQ(Fail(&M::HviDestroyVm, {{"VmId", "gone"}}).message,
              "Failed to delete VM (ID: gone). [WMI] Empty result.");
    Run(&M::HviDestroyVm, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}});
    EXPECT_FALSE(Exists(u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"));
}

TEST_F(LifecycleTest, PowerShutdownUpgradeAndHostActions) {
    // Switched off and on again, so that the shutdown below starts from a machine known to be
    // running.
    Run(&M::HviPowerVmOn, {{"VmId", kAlphaId}, {"VmPowerOn", "false"}});
    EXPECT_FALSE(CHvWmiUtilMethods::IsVmPoweredOn(Invoker(), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));
    Run(&M::HviPowerVmOn, {{"VmId", kAlphaId}, {"VmPowerOn", "true"}});
    EXPECT_EQ(Run(&M::HviInitiateVmShutdown, {{"VmId", kAlphaId}}), (pairs_t{{"Success", "true"}}));
    EXPECT_FALSE(CHvWmiUtilMethods::IsVmPoweredOn(Invoker(), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));

    logging::scoped_log_capture_t capture;
    // A shutdown that cannot be carried out does not fail the command: the answer is "Success" =
    // "false", and the reason goes to the log alone. Callers therefore have to look at the answer
    // and not just wait for an exception.
    EXPECT_EQ(Run(&M::HviInitiateVmShutdown, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}}),
              (pairs_t{{"Success", "false"}}));
    const std::string log = capture.text();
    EXPECT_NE(log.find("Failed to shutdown VM (ID: B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E)."), std::string::npos);
    EXPECT_NE(log.find("Shutdown Component not found. VM may be is powered off."), std::string::npos);

    Run(&M::HviUpgradeVmConfigVersion, {{"VmId", kAlphaId}});
    auto settings = CHvWmiUtilMethods::GetActualVmSettings(Invoker(), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    EXPECT_EQ(settings->GetString(u"Version"), u"12.0");
    Run(&M::HviDisableVmAutoStartAndTurnOffOnHostShutDown, {{"VmId", kAlphaId}});
    // The settings are fetched again after the command, so that the values compared are those it
    // left behind and not those of the object read before it.
    settings = CHvWmiUtilMethods::GetActualVmSettings(Invoker(), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    for (const char16_t* action : {u"AutomaticRecoveryAction", u"AutomaticShutdownAction", u"AutomaticStartupAction"})
        EXPECT_EQ(settings->GetUInt16(action), 2);
}

TEST_F(LifecycleTest, ClusterMarksLeaveTheNotes) {
    struct Case {
        const char16_t* note;
        const char16_t* cleaned;
    };
    // A mark runs from "#cluster-invariant#", in whatever letter case, to the next closing brace,
    // and whatever stands between them, such as the colon in the first text, goes too. One call
    // removes several marks: the second text loses both and keeps "x". Without a brace everything
    // from the mark to the end is dropped, while the blank before it stays.
    const Case cases[] = {
        {u"before #CLUSTER-INVARIANT#:{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}after", u"before after"},
        {u"#cluster-invariant#{a}x#Cluster-Invariant#{b}", u"x"},
        {u"plain text", u"plain text"},
        {u"keep #cluster-invariant# without its brace", u"keep "},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(M::RemoveClusterInvariant(c.note), c.cleaned);
    // Only the ASCII letters change: A and C become small, but U+00C4 stays a capital.
    EXPECT_EQ(M::GetLowerInvariant(u"AbC\u00c4Z"), u"abc\u00c4z");
    EXPECT_EQ(Catch([] { M::RemoveClusterInvariant(nullptr); }).message,
              "Fatal logic error: <ref_notes> argument is nullptr");

    constexpr char16_t kAlphaSettings[] =
        u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
    // Only the first of the two texts has a mark, so the check below also shows that a text
    // without one is kept, along with its place in the array.
    Set(kAlphaSettings, u"Notes",
        Value::Array(CimType::String, {std::u16string(u"Note #Cluster-Invariant#{1}one"), std::u16string(u"two")}));
    Run(&M::HviDeleteClusterInvariantForVm, {{"VmId", kAlphaId}});
    EXPECT_EQ(Invoker()->GetObject(kAlphaSettings)->GetStringArray(u"Notes"),
              (std::vector<std::u16string>{u"Note one", u"two"}));
    wrap::CInvokeInputArgs in;
    in.AddWString("VmId", u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    // An argument that is a list does not fit the plain pairs Run takes, so the input is built by
    // hand. The empty list given as "Notes" leaves the stored array empty, although it still held
    // two texts after the previous command.
    in.SetWStringList("Notes", {});
    wrap::CInvokeOutputArgsBuilder out;
    M::HviDeleteClusterInvariantForVm(in, out, context_);
    EXPECT_TRUE(Invoker()->GetObject(kAlphaSettings)->GetStringArray(u"Notes").empty());
}

// A builder double: the text of the requested size (in UTF-16 units, every
// unit 'x') or, for "emoji", a text whose pair straddles the first cut.
std::set<std::u16string>& Exclusions() {
    // The double is handed over as a plain function and cannot capture anything, so what it was
    // given is kept in a static. It outlives the test and holds the set of the latest call only.
    static std::set<std::u16string> seen;
    return seen;
}
std::string Double(const impl::wmi::wmi_invoker_ptr&, const std::u16string& vmId,
                   const std::set<std::u16string>& exclusions) {
    Exclusions() = exclusions;
    // The emoji is four bytes in UTF-8 and two units in UTF-16. After 32767 units its halves would
    // be units 32768 and 32769, one on each side of a cut at 32768.
    if (vmId == u"emoji") return std::string(32767, 'x') + "\xF0\x9F\x98\x80" + "yz";
    // 0xFF cannot occur in UTF-8, and 0xC3 announces a second byte that the following "z" is not:
    // two separate errors between two good characters.
    if (vmId == u"ill-formed") return "a\xFF\xC3z";
    // The first three bytes begin a four-byte sequence, which 0xFF breaks off. The first error
    // thus falls on unit 32768, the last of the first chunk.
    if (vmId == u"ill-formed-cut") return std::string(32767, 'x') + "\xF0\x9F\x98\xFFz";
    // For other ids the machine id is itself the requested length, so "32769" gives that many
    // letters; text that is no number makes stoul throw.
    return std::string(std::stoul(util::WideToUtf8(vmId)), 'x');
}

TEST_F(LifecycleTest, ConfigurationChunks) {
    EXPECT_TRUE(Fail(&M::HviWmiConfigBuildConfig, {{"VmId", "1"}, {"ExcludeWmiClass", ""}}).thrown);
    // The sources are filled in first and then given to a new context, which replaces the
    // fixture's. Both readers use the same double, so the normal and the fast command can be
    // compared on equal text.
    const auto sources = std::make_shared<wmiproxy::SCommandSources>();
    sources->liveConfig = &Double;
    sources->cachedConfig = &Double;
    context_ = std::make_shared<wmiproxy::CWmiProxyServerContext>(sources);
    struct Case {
        const char* units;
        std::vector<std::size_t> chunks;
    };
    // The sizes lie around the limit of 32768 units. An empty text has no chunk at all, 32769
    // leaves a last chunk of one unit, and 65536 gives exactly two without an empty third.
    for (const Case& c :
         {Case{"0", {}}, Case{"32768", {32768}}, Case{"32769", {32768, 1}}, Case{"65536", {32768, 32768}}}) {
        wrap::CInvokeInputArgs in;
        in.AddWString("VmId", util::Utf8ToWide(c.units));
        // One name is given twice, and the letter case is mixed, for the check of the exclusions
        // after the loop.
        in.SetWStringList("ExcludeWmiClass",
                          {u"msvm_memorysettingdata", u"Msvm_KeyboardDevice", u"msvm_memorysettingdata"});
        wrap::CInvokeOutputArgsBuilder out;
        M::HviWmiConfigBuildConfig(in, out, context_);
        EXPECT_EQ(out.GetWString("WmiConfig__ARRAY_SIZE"), util::Utf8ToWide(std::to_string(c.chunks.size())));
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(out.GetWString("WmiConfig__ARRAY_" + std::to_string(i)).size(), c.chunks[i]) << c.units;
        // The argument just past the last chunk must not exist, so a reader that ignores the size
        // finds no stray chunk.
        EXPECT_TRUE(Catch([&] { out.GetArgument("WmiConfig__ARRAY_" + std::to_string(c.chunks.size())); }).thrown);
    }
    // Three names arrive as two: the repeated one is folded by the set, and the spelling of each
    // reaches the reader unchanged.
    EXPECT_EQ(Exclusions(), (std::set<std::u16string>{u"Msvm_KeyboardDevice", u"msvm_memorysettingdata"}));

    wrap::CInvokeInputArgs in;
    in.AddWString("VmId", u"emoji");
    in.SetWStringList("ExcludeWmiClass", {});
    wrap::CInvokeOutputArgsBuilder out;
    M::HviWmiConfigBuildConfigFast(in, out, context_);
    const std::u16string first = out.GetWString("WmiConfig__ARRAY_0");
    const std::u16string second = out.GetWString("WmiConfig__ARRAY_1");
    // The first chunk stops one unit short of the limit, because the pair moves whole into the
    // second. That one then holds four units: two for the emoji, then "y" and "z".
    EXPECT_EQ(first.size(), 32767u);
    EXPECT_EQ(second, u"\U0001F600yz");
    // An ill-formed sequence is answered as U+FFFD, as the conversion of the whole text gave it.
    wrap::CInvokeInputArgs bad;
    bad.AddWString("VmId", u"ill-formed");
    bad.SetWStringList("ExcludeWmiClass", {});
    wrap::CInvokeOutputArgsBuilder replaced;
    M::HviWmiConfigBuildConfigFast(bad, replaced, context_);
    EXPECT_EQ(replaced.GetWString("WmiConfig__ARRAY_SIZE"), u"1");
    // Compared with the conversion of the whole text and also with fixed text, so that a change in
    // the converter itself is noticed too.
    EXPECT_EQ(replaced.GetWString("WmiConfig__ARRAY_0"), util::Utf8ToWide("a\xFF\xC3z"));
    EXPECT_EQ(replaced.GetWString("WmiConfig__ARRAY_0"), u"a\uFFFD\uFFFDz");
    // A sequence cut short at the end of a chunk is one U+FFFD of that chunk.
    bad.SetWString("VmId", u"ill-formed-cut");
    wrap::CInvokeOutputArgsBuilder cut;
    M::HviWmiConfigBuildConfigFast(bad, cut, context_);
    EXPECT_EQ(cut.GetWString("WmiConfig__ARRAY_SIZE"), u"2");
    // The three bytes broken off give one replacement character, which fills the chunk to exactly
    // 32768 units. The 0xFF gives a second one, which opens the next chunk before "z".
    EXPECT_EQ(cut.GetWString("WmiConfig__ARRAY_0"), std::u16string(32767, u'x') + u"\uFFFD");
    EXPECT_EQ(cut.GetWString("WmiConfig__ARRAY_1"), u"\uFFFDz");
    context_ = std::make_shared<wmiproxy::CWmiProxyServerContext>();
    // A list that is absent is refused by name, whereas an empty list was accepted above.
    EXPECT_TRUE(Fail(&M::HviWmiConfigBuildConfig, {{"VmId", "1"}})
                    .message.starts_with("Value of the argument 'ExcludeWmiClass' is not defined."));
}

}  // namespace
