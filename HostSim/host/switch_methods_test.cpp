// The virtual switch management service of the sample host: switches made
// from their settings and destroyed with their ports and end points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;

constexpr char16_t kService[] =
    u"Msvm_VirtualEthernetSwitchManagementService.CreationClassName=\"Msvm_VirtualEthernetSwitchManagementService\","
    u"Name=\"nvspwmi\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kSampleSwitch[] = u"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8";

class SwitchServiceTest : public SampleHostTest {
protected:
    // The CIM-XML of new switch settings of the class with the display name.
    std::u16string SettingsText(const char16_t* cls, const char16_t* name) {
        ObjectPtr def;
        EXPECT_EQ(host_->GetObject(kV2, cls, def), wbem::kOk);
        cim::Object settings(def->Def(), cim::Genus::Instance);
        settings.Put(u"ElementName", Value::Text(name));
        return cim::ToCimXml(settings, {true, true});
    }
    // DefineSystem; the path answered, empty when refused.
    std::u16string Define(const char16_t* name, std::uint32_t expected = 4096,
                          const char16_t* cls = u"Msvm_VirtualEthernetSwitchSettingData") {
        ObjectPtr out;
        EXPECT_EQ(Call(kService, u"DefineSystem", {{u"SystemSettings", Value::Text(SettingsText(cls, name))}}, out),
                  wbem::kOk);
        EXPECT_EQ(ReturnValue(out), expected);
        const Value* made = out->Find(u"ResultingSystem");
        return made && !made->IsNull() ? made->AsText() : std::u16string();
    }
    std::size_t Count(const std::u16string& wql) { return Query(kV2, wql).size(); }
};

TEST_F(SwitchServiceTest, DefineSystemMakesASwitchWithANewNameEachTime) {
    const std::u16string first = Define(u"Lab");
    const std::u16string second = Define(u"Lab");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    const auto labs = Query(kV2, u"SELECT * FROM Msvm_VirtualEthernetSwitch WHERE ElementName = 'Lab'");
    ASSERT_EQ(labs.size(), 2u);
    const std::u16string name = Text(labs[0], u"Name");
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(Prop(first.c_str(), u"Name"), name);
    const auto settings = Query(
        kV2, u"ASSOCIATORS OF {" + labs[0]->Path() + u"} WHERE ResultClass = Msvm_VirtualEthernetSwitchSettingData");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(Text(settings[0], u"ElementName"), u"Lab");
    EXPECT_EQ(Text(settings[0], u"InstanceID"), u"Microsoft:" + name);
}

TEST_F(SwitchServiceTest, DefineSystemRefusesOtherSettings) {
    EXPECT_TRUE(Define(u"Not a switch", method_result::kInvalidParameter, u"Msvm_VirtualSystemSettingData").empty());
    ObjectPtr out;
    ASSERT_EQ(Call(kService, u"DefineSystem", {{u"SystemSettings", Value::Text(u"<INSTANCE")}}, out), wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kInvalidParameter);
    EXPECT_EQ(Count(u"SELECT * FROM Msvm_VirtualEthernetSwitch"), 1u);
}

TEST_F(SwitchServiceTest, DestroySystemTakesTheSwitchsPortsAndEndPointsWithIt) {
    const std::u16string sample = std::u16string(u"SELECT * FROM Msvm_EthernetSwitchPort WHERE SystemName = '") +
                                  kSampleSwitch + u"'";
    const std::u16string made = Define(u"Kept");
    const std::size_t ports = Count(sample);
    const std::size_t devices = Count(u"SELECT * FROM Msvm_SystemDevice");
    ASSERT_EQ(ports, 3u);
    const auto switches = Query(
        kV2, std::u16string(u"SELECT * FROM Msvm_VirtualEthernetSwitch WHERE Name = '") + kSampleSwitch + u"'");
    ASSERT_EQ(switches.size(), 1u);
    ObjectPtr out;
    ASSERT_EQ(Call(kService, u"DestroySystem",
                   {{u"AffectedSystem", Value::Text(switches[0]->RelPath(), CimType::Reference)}}, out),
              wbem::kOk);
    ASSERT_EQ(ReturnValue(out), 4096u);
    EXPECT_EQ(Count(std::u16string(u"SELECT * FROM Msvm_VirtualEthernetSwitch WHERE Name = '") + kSampleSwitch + u"'"),
              0u);
    EXPECT_EQ(Count(sample), 0u);
    EXPECT_EQ(Count(std::u16string(u"SELECT * FROM Msvm_LANEndpoint WHERE SystemName = '") + kSampleSwitch + u"'"), 0u);
    EXPECT_EQ(Count(u"SELECT * FROM Msvm_VirtualEthernetSwitchSettingData WHERE ElementName = 'External Switch'"), 0u);
    EXPECT_EQ(Count(u"SELECT * FROM Msvm_SystemDevice"), devices - ports) << "the switch's ties to its ports";
    // The machines' connections stay; the switch made before stays too.
    EXPECT_EQ(
        Count(u"SELECT * FROM Msvm_EthernetPortAllocationSettingData WHERE InstanceID LIKE 'Microsoft:6A1F4F0C%'"), 1u);
    EXPECT_EQ(Prop(made.c_str(), u"ElementName"), u"Kept");

    // A machine is not the service's to destroy.
    const auto vms = Query(kV2, u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Alpha'");
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_EQ(
        Call(kService, u"DestroySystem", {{u"AffectedSystem", Value::Text(vms[0]->Path(), CimType::Reference)}}, out),
        wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kInvalidParameter);
}

}  // namespace
}  // namespace hostsim
