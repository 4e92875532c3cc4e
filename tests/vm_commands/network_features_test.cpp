// Switch-port features, protected-network flags and the guests' IP settings
// on a switch, end to end through the proxy program in standard-I/O mode;
// what the commands changed is read back from the simulated host.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using props_t = std::map<std::string, std::string>;

// The namespace for all direct access to the host in these tests: loading variants, queries and
// removals.
constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char kSwitch[] = "E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";
// Alpha's port carries every feature; Gamma's synthetic adapter's port none.
constexpr char kAlphaPort[] = "Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\00000001-AB12-4C34-8D56-EF7890ABCDEF\\C";
// These are instance ids as the host stores them, with single backslashes once C++ has read the
// literal. A query needs them doubled, which Features does.
constexpr char kGammaPort[] = "Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\00000002-AB12-4C34-8D56-EF7890ABCDEF\\C";
constexpr char16_t kVlanClass[] = u"Msvm_EthernetSwitchPortVlanSettingData";
// Searched for in the log letter by letter, so it has to stay equal to the text the proxy writes.
constexpr char kTrunkFailure[] =
    "Failed to update physical Ethernet port TrunkedVLanList property (may be normal for Win2k12)";

std::u16string Wide(const std::string& s) { return util::Utf8ToWide(s); }

// A test sends a command through the proxy with Succeeds or Failure, then queries the host with
// Features, UplinkVlan or Objects and turns the properties into texts with Read. The checks
// therefore rest on the host's state and not on the reply alone. Objects are fetched anew after
// each command, as one fetched earlier need not show the change.
class NetworkFeaturesEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // Values are not escaped for XML, so they must be free of quotes, ampersands and angle
    // brackets. Backslashes, as in the port names, need nothing.
    static std::string Arg(const std::string& name, const std::string& value) {
        return "<" + name + " value=\"" + value + "\"/>";
    }
    static std::string Flag(bool value) { return value ? "true" : "false"; }
    std::string Failure(const std::string& reply) {
        // Recorded without ending the test, since a function with a result can't use a gtest
        // ASSERT; the caller's comparison of the text still runs.
        EXPECT_EQ(State(reply), "ProcessingFailed") << reply;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    }
    // For commands that answer nothing but their state: an output that turns up is an error too.
    // The command's name goes into the message because many commands share this helper.
    void Succeeds(const std::string& name, const std::string& inputs) {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << "\n" << reply;
        EXPECT_TRUE(Outputs(reply).empty()) << reply;
    }
    void LoadVariant(const char* name) {
        std::ifstream in(hostsim::SampleHostFixtureDir() + "/../variants/" + name);
        const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        // An ASSERT in a helper returns from the helper only. The test carries on after a failed
        // load, with the failure recorded.
        ASSERT_EQ(Wmi().LoadCimXml(kV2, xml, &error), hostsim::wbem::kOk) << error;
    }
    std::vector<hostsim::cim::ObjectPtr> Objects(const std::u16string& wql) {
        std::shared_ptr<hostsim::client::Enumerator> cursor;
        std::vector<hostsim::cim::ObjectPtr> all;
        // A failed query gives an empty list, the same as a query without matches. The tests
        // therefore set a check for one object beside most checks for none, so that a broken query
        // doesn't pass for a missing setting.
        if (Wmi().ExecQuery(kV2, wql, cursor) != hostsim::wbem::kOk) return all;
        std::vector<hostsim::cim::ObjectPtr> batch;
        while (cursor->Next(100, hostsim::client::kInfinite, batch) == hostsim::wbem::kOk && !batch.empty())
            all.insert(all.end(), batch.begin(), batch.end());
        // The last, partly filled batch comes with a status other than kOk and so ends the loop
        // before it is added. With 150 objects the loop adds 100, the second call returns 50 and
        // leaves the loop, and this line adds them. When the loop ended on an empty batch, nothing
        // is added.
        all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    // The properties asked for of an object, as texts ("TRUE", "5", "[5,6]"),
    // "<none>" for one the object does not have.
    static props_t Read(const hostsim::cim::ObjectPtr& o, const std::vector<const char16_t*>& names) {
        // Keyed by property name, so the expected values can be written in any order.
        props_t read;
        for (const char16_t* name : names) {
            const Value* v = o->Find(name);
            std::string text = "<none>";
            if (v && v->IsNull()) {
                text = "<null>";
            } else if (v && v->IsArray()) {
                text = "[";
                // The opening bracket alone has size 1, so the first element gets no comma: "["
                // becomes "[5", then "[5,6", and the bracket is closed after the loop.
                for (const auto& e : v->Elements())
                    text += (text.size() > 1 ? "," : "") + util::WideToUtf8(hostsim::cim::ScalarText(e, v->Type()));
                text += "]";
            } else if (v) {
                // Text is taken as it is; numbers and booleans go through ScalarText, which is
                // where the upper-case "TRUE" and "FALSE" of the expected values come from.
                text = util::WideToUtf8(
                    hostsim::cim::IsTextType(v->Type()) ? v->AsText() : hostsim::cim::ScalarText(v->Get(), v->Type()));
            }
            read[util::WideToUtf8(name)] = text;
        }
        return read;
    }
    // The feature settings of a class tied to a port allocation.
    std::vector<hostsim::cim::ObjectPtr> Features(const std::string& port, const char16_t* cls) {
        std::u16string escaped;
        // Inside the quotes of an object path a backslash is an escape sign, so each one in the id
        // is doubled: A\B becomes A\\B. Without this the path would name another key and the query
        // would find no port.
        for (char16_t c : Wide(port)) escaped += c == u'\\' ? std::u16string(u"\\\\") : std::u16string(1, c);
        return Objects(u"ASSOCIATORS OF {Msvm_EthernetPortAllocationSettingData.InstanceID=\"" + escaped +
                       u"\"} WHERE ResultClass = " + cls);
    }
    // The VLAN settings of a physical port of the uplinks variant.
    std::vector<hostsim::cim::ObjectPtr> UplinkVlan(int n) {
        // The path names all four keys of the port. The number follows three fixed zeros, so n
        // must be a single digit: 1 gives UPLINK-PORT-0001.
        return Objects(
            u"ASSOCIATORS OF {Msvm_EthernetSwitchPort.CreationClassName=\"Msvm_EthernetSwitchPort\","
            u"DeviceID=\"Microsoft:UPLINK-PORT-000" +
            Wide(std::to_string(n)) + u"\",SystemCreationClassName=\"Msvm_VirtualEthernetSwitch\",SystemName=\"" +
            Wide(kSwitch) + u"\"} WHERE ResultClass = Msvm_EthernetSwitchPortVlanSettingData");
    }
    // The primary id travels as DefaultVLanId and is read back from the host as PrimaryVlanId.
    // With have false the command leaves the other inputs unused.
    std::string VLan(const std::string& port, int access, int native, int primary, const std::string& switchName,
                     bool have) {
        return Arg("SwitchPortName", port) + Arg("AccessVLanId", std::to_string(access)) +
               Arg("NativeVLanId", std::to_string(native)) + Arg("DefaultVLanId", std::to_string(primary)) +
               Arg("SwitchName", switchName) + Arg("HaveVLanId", Flag(have));
    }
    std::size_t Occurrences(const std::string& text) {
        const std::string log = ProxyLog();
        std::size_t count = 0;
        // The log grows through the whole test, so a count covers all commands so far. Tests check
        // for 0 before the command and 1 after it, or for a count that stays the same.
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
};

TEST_F(NetworkFeaturesEndToEnd, ARestoreAddsTheFeatureFromTheDefaultAndTheNextChangesIt) {
    // One row for each restore command. The word in what goes into the expected failure text, and
    // names are the properties read back, which are not always called like the inputs: VMQWeight
    // lands in VMQOffloadWeight, SRIOVWeight in IOVOffloadWeight and MaxNumberOffloadedSA in
    // IPSecOffloadLimit. The bandwidth maximum 18446744073709551615 is 2^64 - 1, the largest
    // unsigned 64-bit number, and must come through without loss.
    struct Case {
        const char* command;
        const char* what;
        const char16_t* cls;
        std::string first, second;
        std::vector<const char16_t*> names;
        props_t afterFirst, afterSecond;
    } cases[] = {
        {"HviRestoreNicBandwidthSettings",
         "bandwidth",
         u"Msvm_EthernetSwitchPortBandwidthSettingData",
         Arg("BandwidthMinimum", "100000000") + Arg("BandwidthMaximum", "18446744073709551615"),
         Arg("BandwidthMinimum", "5") + Arg("BandwidthMaximum", "6"),
         {u"Reservation", u"Limit"},
         {{"Reservation", "100000000"}, {"Limit", "18446744073709551615"}},
         {{"Reservation", "5"}, {"Limit", "6"}}},
        {"HviRestoreNicOffloadSettings",
         "offload",
         u"Msvm_EthernetSwitchPortOffloadSettingData",
         Arg("VMQWeight", "50") + Arg("SRIOVWeight", "10") + Arg("MaxNumberOffloadedSA", "256"),
         Arg("VMQWeight", "0") + Arg("SRIOVWeight", "100") + Arg("MaxNumberOffloadedSA", "4096"),
         {u"VMQOffloadWeight", u"IOVOffloadWeight", u"IPSecOffloadLimit"},
         {{"VMQOffloadWeight", "50"}, {"IOVOffloadWeight", "10"}, {"IPSecOffloadLimit", "256"}},
         {{"VMQOffloadWeight", "0"}, {"IOVOffloadWeight", "100"}, {"IPSecOffloadLimit", "4096"}}},
        {"HviRestoreNicSecuritySettings",
         "security",
         u"Msvm_EthernetSwitchPortSecuritySettingData",
         Arg("AllowMacSpoofing", "true") + Arg("AllowTeaming", "false") + Arg("EnableDhcpGuard", "true") +
             Arg("EnableRouterGuard", "false") + Arg("MonitorMode", "2"),
         Arg("AllowMacSpoofing", "false") + Arg("AllowTeaming", "true") + Arg("EnableDhcpGuard", "false") +
             Arg("EnableRouterGuard", "true") + Arg("MonitorMode", "1"),
         {u"AllowMacSpoofing", u"AllowTeaming", u"EnableDhcpGuard", u"EnableRouterGuard", u"MonitorMode"},
         {{"AllowMacSpoofing", "TRUE"},
          {"AllowTeaming", "FALSE"},
          {"EnableDhcpGuard", "TRUE"},
          {"EnableRouterGuard", "FALSE"},
          {"MonitorMode", "2"}},
         {{"AllowMacSpoofing", "FALSE"},
          {"AllowTeaming", "TRUE"},
          {"EnableDhcpGuard", "FALSE"},
          {"EnableRouterGuard", "TRUE"},
          {"MonitorMode", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The port must start without the feature, or the first restore would change a setting
        // instead of adding one.
        ASSERT_TRUE(Features(kGammaPort, c.cls).empty());
        Succeeds(c.command, Arg("SwitchPortName", kGammaPort) + c.first);
        auto added = Features(kGammaPort, c.cls);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(Read(added[0], c.names), c.afterFirst);
        // Kept to show that the second restore works on this very setting. A new setting's id is
        // the port's id, a backslash and a part of its own.
        const std::string id = util::WideToUtf8(added[0]->Find(u"InstanceID")->AsText());
        EXPECT_EQ(id.rfind(std::string(kGammaPort) + "\\", 0), 0u) << id;

        Succeeds(c.command, Arg("SwitchPortName", kGammaPort) + c.second);
        auto changed = Features(kGammaPort, c.cls);
        // Still one: a second setting beside the first would mean that the restore added again
        // where it had to change.
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(util::WideToUtf8(changed[0]->Find(u"InstanceID")->AsText()), id);
        EXPECT_EQ(Read(changed[0], c.names), c.afterSecond);

        // The inputs are the valid ones of the first restore, so the unknown port is the only
        // cause of failure.
        EXPECT_EQ(Failure(Command(c.command, Arg("SwitchPortName", "nope") + c.first)),
                  "Failed to restore switch port (name: 'nope') " + std::string(c.what) +
                      " settings. Switch port settings not found.");
    }

    // A negative monitor mode goes widened with its sign, which the port's
    // byte does not take: the restore fails and the setting stays.
    const std::string negative = Failure(
        Command("HviRestoreNicSecuritySettings", Arg("SwitchPortName", kGammaPort) + Arg("AllowMacSpoofing", "true") +
                                                     Arg("AllowTeaming", "true") + Arg("EnableDhcpGuard", "true") +
                                                     Arg("EnableRouterGuard", "true") + Arg("MonitorMode", "-1")));
    EXPECT_EQ(
        negative.rfind("Failed to restore switch port (name: '" + std::string(kGammaPort) + "') security settings.", 0),
        0u);
    // The -1 widened to 64 bits has every bit set, and read as unsigned that is 2^64 - 1 =
    // 18446744073709551615, the number in the message.
    EXPECT_NE(negative.find("Failed to set 'MonitorMode' property to a new value. Value: '18446744073709551615'."),
              std::string::npos)
        << negative;
    // These are the values the second security restore left. AllowMacSpoofing was asked to become
    // true in the failed command and is still FALSE, so no part of the new setting reached the
    // host.
    EXPECT_EQ(Read(Features(kGammaPort, u"Msvm_EthernetSwitchPortSecuritySettingData").at(0),
                   {u"AllowMacSpoofing", u"MonitorMode"}),
              (props_t{{"AllowMacSpoofing", "FALSE"}, {"MonitorMode", "1"}}));
}

TEST_F(NetworkFeaturesEndToEnd, AFeatureIsRemovedWhereThePortHasIt) {
    // Returns the raw reply, since the test needs successes as well as failures from it.
    const auto remove = [&](const std::string& port, int type) {
        return Command("HviRemoveSwitchPortFeature",
                       Arg("SwitchPortName", port) + Arg("FeatureType", std::to_string(type)));
    };
    const char16_t* acl = u"Msvm_EthernetSwitchPortAclSettingData";
    // Without a setting to begin with, the check for none after the removal would prove nothing.
    ASSERT_EQ(Features(kAlphaPort, acl).size(), 1u);
    EXPECT_TRUE(Outputs(remove(kAlphaPort, 1)).empty());
    EXPECT_TRUE(Features(kAlphaPort, acl).empty());
    EXPECT_EQ(Features(kAlphaPort, kVlanClass).size(), 1u) << "the other features stay";
    // Removing twice is allowed: the second call finds nothing to remove and still succeeds.
    EXPECT_EQ(State(remove(kAlphaPort, 1)), "Succeeded") << "a feature the port has not";

    const std::string alpha = "Removing switch port (name: '" + std::string(kAlphaPort) + "') ";
    // A number without a name is written as <unknown:9>. Type 4 below has a name, profile, but is
    // refused with the same cause, so having a name doesn't make a type removable.
    EXPECT_EQ(Failure(remove(kAlphaPort, 9)), alpha + "<unknown:9> feature. Unknown feature type");
    EXPECT_NE(ProxyLog().find(alpha + "<unknown:9> feature."), std::string::npos);
    EXPECT_EQ(Failure(remove(kAlphaPort, 4)), alpha + "profile feature. Unknown feature type");
    // Type 6 is one the command takes, so here the lookup of the port is what fails.
    EXPECT_EQ(Failure(remove("nope", 6)),
              "Removing switch port (name: 'nope') VLAN feature. Failed to find switch port (ID: nope)");

    // The VLAN setting reset: removed where there is one, logged where not.
    Succeeds("HviResetNicVLanSettings", Arg("SwitchPortName", kAlphaPort));
    EXPECT_TRUE(Features(kAlphaPort, kVlanClass).empty());
    // Alpha had a setting to remove, so its reset must not have logged the message. The count of 0
    // also makes the 1 after Gamma's reset belong to that reset.
    ASSERT_EQ(Occurrences("VLan settings for switch port isn't set"), 0u);
    Succeeds("HviResetNicVLanSettings", Arg("SwitchPortName", kGammaPort));
    EXPECT_EQ(Occurrences("VLan settings for switch port isn't set"), 1u);
    // A port without the setting is only logged, but a port that doesn't exist is a failure.
    EXPECT_EQ(Failure(Command("HviResetNicVLanSettings", Arg("SwitchPortName", "nope"))),
              "Failed to reset switch port (name: 'nope') VLAN settings. Failed to find switch port (ID: nope)");
}

TEST_F(NetworkFeaturesEndToEnd, AVLanRestoreTrunksTheSwitchsPhysicalPortsAndSetsThePort) {
    LoadVariant("switch-uplinks.xml");
    const std::vector<const char16_t*> ids = {u"AccessVlanId", u"NativeVlanId", u"PrimaryVlanId", u"OperationMode"};
    // The trunk list is read along with the mode because the switch to trunk mode has to leave the
    // list as it was.
    const std::vector<const char16_t*> trunk = {u"OperationMode", u"TrunkVlanIdArray"};

    // Without an id nothing is looked at, not even the port.
    Succeeds("HviRestoreNicVLanSettings", VLan("nope", 1, 2, 3, kSwitch, false));
    // The port "nope" would make the command fail if it were looked up, as the later call with an
    // id shows. Success and this one message prove that the command stopped before that.
    EXPECT_EQ(Occurrences("Port doesn't have VLanId."), 1u);

    // An unknown switch fails after the check, before any change.
    EXPECT_EQ(Failure(Command("HviRestoreNicVLanSettings", VLan(kGammaPort, 1, 2, 3, "Nowhere", true))),
              "Failed to restore switch port (name: '" + std::string(kGammaPort) +
                  "') VLAN settings. Virtual switch not found.");
    // Neither the port nor the uplinks may have changed: Gamma still has no setting, the first
    // uplink is still in mode 1 with its list, and the second still has none. These reads are also
    // the starting point for the successful restore below.
    EXPECT_TRUE(Features(kGammaPort, kVlanClass).empty());
    ASSERT_EQ(UplinkVlan(1).size(), 1u);
    EXPECT_EQ(Read(UplinkVlan(1)[0], trunk), (props_t{{"OperationMode", "1"}, {"TrunkVlanIdArray", "[5,6]"}}));
    EXPECT_TRUE(UplinkVlan(2).empty());
    EXPECT_EQ(Failure(Command("HviRestoreNicVLanSettings", VLan("nope", 1, 2, 3, kSwitch, true))),
              "Failed to restore switch port (name: 'nope') VLAN settings. Switch port settings not found.");

    // A port without a VLAN setting: the ids cut to 16 bits, access mode; the
    // physical ports in trunk mode, the one without a setting given one.
    Succeeds("HviRestoreNicVLanSettings", VLan(kGammaPort, 65537, 3, 65540, kSwitch, true));
    // The ids are taken modulo 65536: 65537 - 65536 = 1 for the access id and 65540 - 65536 = 4
    // for the primary id, while the native id 3 fits and stays.
    auto vlan = Features(kGammaPort, kVlanClass);
    ASSERT_EQ(vlan.size(), 1u);
    EXPECT_EQ(Read(vlan[0], ids),
              (props_t{{"AccessVlanId", "1"}, {"NativeVlanId", "3"}, {"PrimaryVlanId", "4"}, {"OperationMode", "1"}}));
    ASSERT_EQ(UplinkVlan(1).size(), 1u);
    // The mode went from 1 to 2 and the list [5,6] was kept, so the existing setting was changed
    // and not replaced by a fresh one.
    EXPECT_EQ(Read(UplinkVlan(1)[0], trunk), (props_t{{"OperationMode", "2"}, {"TrunkVlanIdArray", "[5,6]"}}));
    ASSERT_EQ(UplinkVlan(2).size(), 1u);
    // The setting made for this uplink has trunk mode and zero ids; the ids of the restored port
    // are not copied to it.
    EXPECT_EQ(Read(UplinkVlan(2)[0], ids),
              (props_t{{"AccessVlanId", "0"}, {"NativeVlanId", "0"}, {"PrimaryVlanId", "0"}, {"OperationMode", "2"}}));
}

TEST_F(NetworkFeaturesEndToEnd, AVLanRestoreRunsWhenAnyIdDiffersFromTheSavedOne) {
    const std::vector<const char16_t*> ids = {u"AccessVlanId", u"NativeVlanId", u"PrimaryVlanId", u"OperationMode"};
    const props_t saved{{"AccessVlanId", "10"}, {"NativeVlanId", "7"}, {"PrimaryVlanId", "12"}, {"OperationMode", "1"}};
    // The rows below are built on these values, so the test ends here if the host's data has
    // others.
    ASSERT_EQ(Read(Features(kAlphaPort, kVlanClass).at(0), ids), saved);

    // All three as the port has them (the ids taken as 16 bits): nothing to do.
    Succeeds("HviRestoreNicVLanSettings", VLan(kAlphaPort, 65536 + 10, 7, 12, "Nowhere", true));
    // The access id 65546 counts as 10, which equals the saved one. The switch "Nowhere" doesn't
    // exist, and the command succeeds all the same, so with equal ids the switch is never looked
    // for.
    EXPECT_EQ(Occurrences("Port doesn't need VLAN tag ID restore."), 1u);
    EXPECT_EQ(Read(Features(kAlphaPort, kVlanClass).at(0), ids), saved);

    struct Case {
        const char* what;
        // Each row starts from what the row before it left on the port, so their order matters.
        // From 10, 7, 12 the first row changes only the access id, the second only the native id
        // (7 to 8) and the third only the primary id (12 to 13). In another order a row would
        // change several ids at once and no longer show that one is enough.
        int access, native, primary;
    } cases[] = {{"the access id", 11, 7, 12},
                 {"the native id", 11, 8, 12},
                 {"the primary id", 11, 8, 13},
                 {"every id", 1, 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Succeeds("HviRestoreNicVLanSettings", VLan(kAlphaPort, c.access, c.native, c.primary, kSwitch, true));
        const auto vlan = Features(kAlphaPort, kVlanClass);
        ASSERT_EQ(vlan.size(), 1u);
        EXPECT_EQ(Read(vlan[0], ids), (props_t{{"AccessVlanId", std::to_string(c.access)},
                                               {"NativeVlanId", std::to_string(c.native)},
                                               {"PrimaryVlanId", std::to_string(c.primary)},
                                               {"OperationMode", "1"}}));
    }
    // Still the one message from the restore with equal ids: none of the four rows was skipped.
    EXPECT_EQ(Occurrences("Port doesn't need VLAN tag ID restore."), 1u);
}

TEST_F(NetworkFeaturesEndToEnd, AFailingTrunkUpdateIsWarnedAndThePortStillRestored) {
    LoadVariant("switch-uplinks.xml");
    // Operation, method and text together narrow the rule to the first uplink. Alpha's own setting
    // is changed by the same method, but its text doesn't hold the uplink's name, so that call
    // goes through.
    hostsim::FaultRule uplink;
    uplink.operation = hostsim::Operation::ExecMethod;
    uplink.method = u"ModifyFeatureSettings";
    uplink.textContains = u"UPLINK-PORT-0001";
    // HRESULT is signed and the literal is not, hence the cast. The top bit is set, which marks
    // the result as a failure.
    uplink.result = static_cast<HRESULT>(0x80041001);
    uplink.times = 0;  // every change of that port's setting, and only of that port's
    // Has to be in place before the restore is sent. The ids 20, 21 and 22 all differ from
    // Alpha's, so the restore isn't skipped.
    ASSERT_EQ(Wmi().AddFault(uplink), hostsim::wbem::kOk);
    Succeeds("HviRestoreNicVLanSettings", VLan(kAlphaPort, 20, 21, 22, kSwitch, true));
    const std::string log = ProxyLog();
    const std::size_t warning = log.find(kTrunkFailure);
    ASSERT_NE(warning, std::string::npos) << log;
    // The cause follows as a warning of its own.
    const std::size_t next = log.find('\n', warning) + 1;
    const std::string following = log.substr(next, log.find('\n', next) - next);
    EXPECT_NE(following.find("| WARN|"), std::string::npos) << log.substr(warning, 900);
    // Looks through a stretch of 600 characters and not just the one line, since the text of the
    // cause may run on.
    EXPECT_NE(log.substr(next, 600).find("Failed to execute method 'ModifyFeatureSettings'"), std::string::npos)
        << log.substr(warning, 900);
    ASSERT_EQ(UplinkVlan(1).size(), 1u);
    // Mode 1 is what the variant gave this uplink; the failed change left it there.
    EXPECT_EQ(Read(UplinkVlan(1)[0], {u"OperationMode"}), (props_t{{"OperationMode", "1"}})) << "the failed update";
    EXPECT_TRUE(UplinkVlan(2).empty()) << "the ports after the failure are not reached";
    // The port's own setting is written after the uplinks, and their failure must not keep it from
    // being restored.
    const auto vlan = Features(kAlphaPort, kVlanClass);
    ASSERT_EQ(vlan.size(), 1u);
    EXPECT_EQ(Read(vlan[0], {u"AccessVlanId", u"NativeVlanId", u"PrimaryVlanId"}),
              (props_t{{"AccessVlanId", "20"}, {"NativeVlanId", "21"}, {"PrimaryVlanId", "22"}}));
}

// After the variant is loaded, an adapter of Gamma and one of Beta share the same NIC name. The
// command is given only that name and must change Gamma's and leave Beta's alone.
TEST_F(NetworkFeaturesEndToEnd, ProtectedNetworkFlagsGoOnTheFirstAdapterOfTheNicName) {
    LoadVariant("adapter-nic-name-twice.xml");
    const std::vector<const char16_t*> flags = {u"ClusterMonitored", u"DeviceNamingEnabled"};
    // Queries again on each call, so every check sees the present state. The four backslashes in
    // the source are two in the query, which stand for one in the id.
    auto adapter = [&](const char* vm) {
        return Objects(u"SELECT * FROM Msvm_SyntheticEthernetPortSettingData WHERE InstanceID = 'Microsoft:" +
                       Wide(vm) + u"\\\\00000002-AB12-4C34-8D56-EF7890ABCDEF'");
    };
    const char kGammaVm[] = "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
    const char kBetaVm[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
    ASSERT_EQ(adapter(kGammaVm).size(), 1u);
    // Beta's adapter must exist for the check that it stays unchanged to mean anything, and the
    // reads below index the first result.
    ASSERT_EQ(adapter(kBetaVm).size(), 1u);
    const auto restore = [&](bool enabled, bool naming, const std::string& nic) {
        Succeeds("HviRestoreProtectedNetworkSettings",
                 Arg("Enabled", Flag(enabled)) + Arg("EnabledDeviceNaming", Flag(naming)) + Arg("NicName", nic));
    };
    // Given in lower case while the id has capitals: the name is matched without regard to case.
    restore(false, true, "00000002-ab12-4c34-8d56-ef7890abcdef");
    EXPECT_EQ(Read(adapter(kGammaVm)[0], flags),
              (props_t{{"ClusterMonitored", "FALSE"}, {"DeviceNamingEnabled", "TRUE"}}));
    EXPECT_EQ(Read(adapter(kBetaVm)[0], flags),
              (props_t{{"ClusterMonitored", "FALSE"}, {"DeviceNamingEnabled", "FALSE"}}));
    // Both flags are turned round against the first call. This shows that each can be set and
    // cleared, and that the two inputs don't end up in each other's property.
    restore(true, false, "00000002-AB12-4C34-8D56-EF7890ABCDEF");
    EXPECT_EQ(Read(adapter(kGammaVm)[0], flags),
              (props_t{{"ClusterMonitored", "TRUE"}, {"DeviceNamingEnabled", "FALSE"}}));
    // The name is logged as it was passed in, so this capital form comes from the second call, as
    // do the two values below, which the first call had the other way round.
    EXPECT_NE(ProxyLog().find("Restoring synthetic adapter (name: '00000002-AB12-4C34-8D56-EF7890ABCDEF') protected "
                              "settings."),
              std::string::npos);
    EXPECT_NE(ProxyLog().find("  Enabled: true"), std::string::npos);
    EXPECT_NE(ProxyLog().find("  EnabledDeviceNaming: false"), std::string::npos);

    ASSERT_EQ(Occurrences("Switch port not found. Restore skipped."), 0u);
    // A name that no adapter has is logged and skipped, not failed, and the flags set before stay
    // on Gamma's adapter.
    restore(false, false, "FFFFFFFF-AB12-4C34-8D56-EF7890ABCDEF");
    EXPECT_EQ(Occurrences("Switch port not found. Restore skipped."), 1u);
    EXPECT_EQ(Read(adapter(kGammaVm)[0], flags),
              (props_t{{"ClusterMonitored", "TRUE"}, {"DeviceNamingEnabled", "FALSE"}}));

    // A host whose class has no device-naming flag gets the other one only.
    LoadVariant("synthetic-adapter-without-device-naming.xml");
    restore(false, true, "00000002-AB12-4C34-8D56-EF7890ABCDEF");
    EXPECT_EQ(Read(adapter(kGammaVm)[0], flags),
              (props_t{{"ClusterMonitored", "FALSE"}, {"DeviceNamingEnabled", "<none>"}}));
}

// Compares whole replies as text. Suggest sends the command and Golden reduces its reply to the
// outputs, so a missing, extra or reordered element shows up as a difference.
class IpSuggestionsEndToEnd : public NetworkFeaturesEndToEnd {
protected:
    // The reply's outputs, the proxy's own ("Hvi_...") left out, as xmllint
    // writes them, one element a line.
    std::string Golden(const std::string& reply) {
        EXPECT_EQ(State(reply), "Succeeded") << reply;
        const std::string file = RootPath() + "/golden.xml";
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before xmllint opens it.
        std::ofstream(file) << reply;
        // The file name stands in single quotes for the shell, so the root path must not hold one.
        // The error output is dropped: if xmllint can't be run, the text stays empty and the
        // caller's comparison fails.
        const std::string command = "xmllint --xpath '/OutputArguments/*[not(starts-with(name(), \"Hvi_\"))]' '" +
                                    file + "' 2>/dev/null";
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            // A line longer than the buffer comes in pieces of up to 4095 characters, which are
            // appended one after another without loss.
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
            pclose(p);
        }
        return text;
    }
    void RemoveConfiguration(const char* nic) {
        // The key is written as in an object path, with each backslash of the id doubled once
        // more, and it must match one existing configuration, or the removal fails.
        ASSERT_EQ(Wmi().RemoveInstance(kV2,
                                       u"Msvm_GuestNetworkAdapterConfiguration.InstanceID=\"Microsoft:GuestNetwork\\\\"
                                       u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\" +
                                           Wide(nic) + u"\""),
                  hostsim::wbem::kOk);
    }
    std::string Suggest(const std::string& name) {
        return Command("HviSuggestIpSettingsForSwitch", Arg("SwitchName", name));
    }
};

TEST_F(IpSuggestionsEndToEnd, TheGuestsSettingsOnTheSwitchAreListed) {
    LoadVariant("network-endpoints.xml");
    LoadVariant("guest-adapter-chain.xml");
    // Alpha's guest reports both families; Gamma's, which is off, nothing.
    const std::string both =
        "<Settings-0_IpAddresses><child value=\"10.0.0.5\"/><child value=\"fe80::1\"/></Settings-0_IpAddresses>\n"
        "<Settings-0_Subnets><child value=\"255.255.255.0\"/><child value=\"64\"/></Settings-0_Subnets>\n"
        "<Settings-0_DefaultGetways><child value=\"10.0.0.1\"/></Settings-0_DefaultGetways>\n"
        "<Settings-0_DnsServers><child value=\"10.0.0.2\"/></Settings-0_DnsServers>\n"
        "<Settings-1_IpAddresses/>\n"
        "<Settings-1_Subnets/>\n"
        "<Settings-1_DefaultGetways/>\n"
        "<Settings-1_DnsServers/>\n"
        "<SettingsCount value=\"2\"/>\n";
    // The configurations of adapters that reach no switch are passed over and
    // named in the log; the others still answer.
    EXPECT_EQ(Golden(Suggest(kSwitch)), both);
    for (const char* nic : {"00000004-AB12-4C34-8D56-EF7890ABCDEF", "00000005-AB12-4C34-8D56-EF7890ABCDEF"}) {
        EXPECT_NE(ProxyLog().find("Guest network adapter configuration (ID: 'Microsoft:GuestNetwork\\"
                                  "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\" +
                                  std::string(nic) + "') reaches no switch port. Skipped."),
                  std::string::npos)
            << nic << "\n"
            << ProxyLog();
    }
    // With the two skipped configurations gone the answer must be the same. They therefore added
    // nothing before, not even an empty entry or a step in the numbering.
    RemoveConfiguration("00000004-AB12-4C34-8D56-EF7890ABCDEF");
    RemoveConfiguration("00000005-AB12-4C34-8D56-EF7890ABCDEF");
    // The switch's id is matched without regard to case.
    EXPECT_EQ(Golden(Suggest("e4c1b2a3-5d6e-4f70-8192-a3b4c5d6e7f8")), both);
    // The display name is not an id: it matches no switch, and the command succeeds with a count
    // of 0.
    EXPECT_EQ(Golden(Suggest("External Switch")), "<SettingsCount value=\"0\"/>\n");
}

// The plain sample host, as the run command serves it: the running Alpha's
// adapter reaches its switch through its device and end points, and its
// guest's settings are that switch's answer; the off Gamma's adapters have no
// devices and are passed over, each named in the log. A name that is no
// switch's answers nothing.
TEST_F(IpSuggestionsEndToEnd, ThePlainSampleHostAnswersForEverySwitch) {
    const std::string alpha =
        "<Settings-0_IpAddresses><child value=\"10.0.0.5\"/><child value=\"fe80::1\"/></Settings-0_IpAddresses>\n"
        "<Settings-0_Subnets><child value=\"255.255.255.0\"/><child value=\"64\"/></Settings-0_Subnets>\n"
        "<Settings-0_DefaultGetways><child value=\"10.0.0.1\"/></Settings-0_DefaultGetways>\n"
        "<Settings-0_DnsServers><child value=\"10.0.0.2\"/></Settings-0_DnsServers>\n"
        "<SettingsCount value=\"1\"/>\n";
    // The id in both cases gives the same answer, and the display name gives none.
    const std::pair<const char*, std::string> cases[] = {
        {kSwitch, alpha},
        {"e4c1b2a3-5d6e-4f70-8192-a3b4c5d6e7f8", alpha},
        {"External Switch", "<SettingsCount value=\"0\"/>\n"},
    };
    for (const auto& [name, answer] : cases) EXPECT_EQ(Golden(Suggest(name)), answer) << name;
    // Here 00000002 joins the two adapters that were skipped in the test before, so Gamma has no
    // entry at all and the count is 1 instead of 2.
    for (const char* nic : {"00000002-AB12-4C34-8D56-EF7890ABCDEF", "00000004-AB12-4C34-8D56-EF7890ABCDEF",
                            "00000005-AB12-4C34-8D56-EF7890ABCDEF"})
        EXPECT_NE(ProxyLog().find("Guest network adapter configuration (ID: 'Microsoft:GuestNetwork\\"
                                  "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\" +
                                  std::string(nic) + "') reaches no switch port. Skipped."),
                  std::string::npos)
            << nic;
    // The text stops after the first group of Alpha's id, so it would catch a message about any of
    // that machine's adapters.
    EXPECT_EQ(ProxyLog().find("(ID: 'Microsoft:GuestNetwork\\6A1F4F0C"), std::string::npos) << "Alpha's reaches it";
}

}  // namespace
