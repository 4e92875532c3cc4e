// The feature settings of switch ports on the sample host: the capabilities
// that define each feature's default setting, and settings added to, changed
// on and removed from a machine's port allocation or a switch's port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;

constexpr char16_t kService[] =
    u"Msvm_VirtualSystemManagementService.CreationClassName=\"Msvm_VirtualSystemManagementService\","
    u"Name=\"vmms\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
// The InstanceID holds single backslashes. The object path escapes each as two and the C++ literal
// doubles these again, so four in the source stand for one in the key.
constexpr char16_t kGammaPort[] =
    u"Msvm_EthernetPortAllocationSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\"
    u"00000002-AB12-4C34-8D56-EF7890ABCDEF\\\\C\"";
constexpr char16_t kSwitchPort[] =
    u"Msvm_EthernetSwitchPort.CreationClassName=\"Msvm_EthernetSwitchPort\",DeviceID=\"Microsoft:00000002-5A6B-4C7D-"
    u"8E9F-0A1B2C3D4E5F\",SystemCreationClassName=\"Msvm_VirtualEthernetSwitch\",SystemName=\"E4C1B2A3-5D6E-4F70-"
    u"8192-A3B4C5D6E7F8\"";

// Default finds the template of a feature, Features reads what a port has now, and Run calls the
// management service. The tests copy a default, send it as CIM-XML and read the port again.
class FeatureSettingsTest : public SampleHostTest {
protected:
    // The default setting of the capabilities whose FeatureId is the GUID.
    ObjectPtr Default(const std::u16string& guid) {
        const auto capabilities = Query(
            kV2, u"SELECT * FROM Msvm_EthernetSwitchFeatureCapabilities WHERE FeatureId = '" + guid + u"'");
        // Null stands for "none or more than one", so callers have to test the result before they
        // use it.
        if (capabilities.size() != 1) return nullptr;
        // The default is found by association from the capabilities. The result class is the
        // common base of the features, so one query serves them all.
        const auto settings = Query(kV2, u"ASSOCIATORS OF {" + capabilities[0]->Path() +
                                             u"} WHERE ResultClass = Msvm_EthernetSwitchPortFeatureSettingData");
        return settings.size() == 1 ? settings[0] : nullptr;
    }
    // The settings of one feature class associated with the port, read anew at each call, which is
    // how the tests see the effect of an add, a change or a removal.
    std::vector<ObjectPtr> Features(const char16_t* port, const char16_t* cls) {
        return Query(kV2, u"ASSOCIATORS OF {" + std::u16string(port) + u"} WHERE ResultClass = " + cls);
    }
    // Checks two results: the call must succeed as such, and the method's own ReturnValue goes
    // back to the caller. A refused request is still a successful call. Without an out object the
    // result is 0, which no test here expects.
    std::uint32_t Run(const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args, ObjectPtr& out) {
        EXPECT_EQ(Call(kService, method, std::move(args), out), wbem::kOk);
        return out ? ReturnValue(out) : 0;
    }
    // The element type is named explicitly, so the array is a string array whatever it holds.
    static Value Texts(std::vector<std::u16string> texts) {
        std::vector<cim::Scalar> elements(texts.begin(), texts.end());
        return Value::Array(CimType::String, elements);
    }
};

TEST_F(FeatureSettingsTest, EachFeatureHasItsDefaultSetting) {
    struct Case {
        const char16_t* guid;
        const char16_t* cls;
    } cases[] = {
        {u"998BEF4A-5D55-492A-9C43-8B2F5EAE9F2B", u"Msvm_EthernetSwitchPortAclSettingData"},
        {u"24ad3ce1-69bd-4978-b2ac-daad389d699c", u"Msvm_EthernetSwitchPortBandwidthSettingData"},
        {u"C885BFD1-ABB7-418F-8163-9F379C9F7166", u"Msvm_EthernetSwitchPortOffloadSettingData"},
        {u"9940CD46-8B06-43BB-B9D5-93D50381FD56", u"Msvm_EthernetSwitchPortProfileSettingData"},
        {u"776E0BA7-94A1-41C8-8F28-951F524251B5", u"Msvm_EthernetSwitchPortSecuritySettingData"},
        {u"952C5004-4465-451C-8CB8-FA9AB382B773", u"Msvm_EthernetSwitchPortVlanSettingData"},
    };
    // The GUID leads to the capabilities and these to one setting, whose class must be the one
    // that belongs to the feature. An InstanceID ending in "\Default" marks it as the template
    // rather than a port's own setting.
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.cls));
        ObjectPtr setting = Default(c.guid);
        ASSERT_TRUE(setting);
        EXPECT_EQ(setting->ClassName(), c.cls);
        EXPECT_TRUE(Text(setting, u"InstanceID").ends_with(u"\\Default"));
    }
}

TEST_F(FeatureSettingsTest, SettingsAreAddedChangedAndRemovedOnBothKindsOfPort) {
    ObjectPtr vlan = Default(u"952C5004-4465-451C-8CB8-FA9AB382B773");
    ASSERT_TRUE(vlan);
    // The same steps run for a machine's port allocation and for a port of the switch. Each pass
    // removes what it added.
    for (const char16_t* port : {kGammaPort, kSwitchPort}) {
        SCOPED_TRACE(Narrow(port));
        // A copy, because the default serves as the template of the second pass too.
        auto setting = vlan->Clone();
        setting->Put(u"AccessVlanId", Value::Unsigned(CimType::UInt16, 7));
        ObjectPtr out;
        ASSERT_EQ(Run(u"AddFeatureSettings",
                      {{u"AffectedConfiguration", Value::Text(port, CimType::Reference)},
                       {u"FeatureSettings", Texts({cim::ToCimXml(*setting, {true, true})})}},
                      out),
                  4096u);
        auto added = Features(port, u"Msvm_EthernetSwitchPortVlanSettingData");
        ASSERT_EQ(added.size(), 1u);
        // The new setting's InstanceID ends in the feature's GUID instead of "\Default", so it got
        // an identity of its own.
        EXPECT_TRUE(Text(added[0], u"InstanceID").ends_with(u"\\952C5004-4465-451C-8CB8-FA9AB382B773"));
        EXPECT_EQ(Text(added[0], u"AccessVlanId"), u"7");
        // ResultingFeatureSettings holds references. Reading the property through the first one
        // shows that the path leads to the stored setting.
        EXPECT_EQ(Prop(std::get<std::u16string>(out->Find(u"ResultingFeatureSettings")->Elements()[0]).c_str(),
                       u"AccessVlanId"),
                  u"7");

        // The copy keeps the InstanceID, by which the service finds the setting to change; the
        // next test shows that an unknown one is refused.
        auto changed = added[0]->Clone();
        changed->Put(u"AccessVlanId", Value::Unsigned(CimType::UInt16, 9));
        ASSERT_EQ(
            Run(u"ModifyFeatureSettings", {{u"FeatureSettings", Texts({cim::ToCimXml(*changed, {true, true})})}}, out),
            4096u);
        EXPECT_EQ(Text(Features(port, u"Msvm_EthernetSwitchPortVlanSettingData").at(0), u"AccessVlanId"), u"9");
        // The port's setting went from 7 to 9 while the default kept its 0, so the two don't share
        // an instance.
        EXPECT_EQ(Text(Default(u"952C5004-4465-451C-8CB8-FA9AB382B773"), u"AccessVlanId"), u"0") << "the default";

        // Removal takes references where adding and modifying take embedded instances. The path
        // read before the change still fits, since the change left the key alone.
        ASSERT_EQ(Run(u"RemoveFeatureSettings",
                      {{u"FeatureSettings", Value::Array(CimType::Reference, {added[0]->Path()})}}, out),
                  4096u);
        EXPECT_TRUE(Features(port, u"Msvm_EthernetSwitchPortVlanSettingData").empty());
    }
}

TEST_F(FeatureSettingsTest, WhatIsNoPortOrNoFeatureIsRefused) {
    ObjectPtr vlan = Default(u"952C5004-4465-451C-8CB8-FA9AB382B773");
    ASSERT_TRUE(vlan);
    // A proper feature setting, so that the row with a machine as its port can fail only because
    // of the port.
    const std::u16string text = cim::ToCimXml(*vlan, {true, true});
    auto unknown = vlan->Clone();
    // Everything but the key is a genuine VLAN setting, which leaves the missing instance as the
    // one reason for the refusal.
    unknown->Put(u"InstanceID", Value::Text(u"Microsoft:nothing"));
    const auto machines = Query(kV2, u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Gamma'");
    ASSERT_EQ(machines.size(), 1u);
    // Setting data of a network adapter: a real instance in readable CIM-XML, but of a class that
    // is no port feature.
    ObjectPtr adapterSettings = Query(kV2, u"SELECT * FROM Msvm_SyntheticEthernetPortSettingData").at(0);
    struct Case {
        const char* what;
        const char16_t* method;
        std::vector<std::pair<const char16_t*, Value>> args;
    } cases[] = {
        {"a machine as the port",
         u"AddFeatureSettings",
         {{u"AffectedConfiguration", Value::Text(machines[0]->Path(), CimType::Reference)},
          {u"FeatureSettings", Texts({text})}}},
        {"no feature setting",
         u"AddFeatureSettings",
         {{u"AffectedConfiguration", Value::Text(kGammaPort, CimType::Reference)},
          {u"FeatureSettings", Texts({cim::ToCimXml(*adapterSettings, {true, true})})}}},
        {"a setting that is not there",
         u"ModifyFeatureSettings",
         {{u"FeatureSettings", Texts({cim::ToCimXml(*unknown, {true, true})})}}},
        {"a path of no feature",
         u"RemoveFeatureSettings",
         {{u"FeatureSettings", Value::Array(CimType::Reference, {std::u16string(kGammaPort)})}}},
    };
    // Not const, because the arguments are moved out of the row; a row can be run just once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr out;
        // The refusal comes as a ReturnValue. Run has already checked that the call itself gave
        // kOk.
        EXPECT_EQ(Run(c.method, std::move(c.args), out), method_result::kInvalidParameter);
    }
}

}  // namespace
}  // namespace hostsim
