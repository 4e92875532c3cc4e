// The support functions of the object cache and the tests on events that
// decide what reaches it: against the simulated host where WMI answers, with
// scripted objects where the events' instances are built by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_test_util.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_test_util.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_events_queue.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/hyperv/hyperv_test_util.h"

namespace {

using impl_test::kAlphaId;
using impl_test::kBetaId;
using impl_test::kGammaId;
using wmi_test::ScriptedObject;
using wmiproxy::EventType;
using wmiproxy::SHvWmiCacheHelper;
using wmiproxy::SWmiEventData;

impl::wmi::managment_object_ptr Wrap(ScriptedObject& object) {
    return impl::wmi::CManagmentObject::Create(ATL::CComPtr<IWbemClassObject>(&object), wmiproxy::hwp_section());
}

ScriptedObject::Property Text(const char16_t* name, const char16_t* value) {
    return {name, CIM_STRING, ATL::CComVariant(value)};
}

ScriptedObject::Property Null(const char16_t* name) {
    ATL::CComVariant null;
    null.vt = VT_NULL;
    return {name, CIM_STRING, null};
}

TEST(CacheHelperClasses, TheLookedUpNameIsLoweredTheSetIsTakenAsGiven) {
    const wmiproxy::class_set_t set{u"msvm_memorysettingdata", u"Msvm_ProcessorSettingData"};
    struct Case {
        const char16_t* className;
        bool in;
    };
    const Case cases[] = {
        {u"Msvm_MemorySettingData", true},
        {u"MSVM_MEMORYSETTINGDATA", true},
        {u"Msvm_Memory", false},
        {u"Msvm_ProcessorSettingData", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SHvWmiCacheHelper::IsIncludedClass(c.className, set), c.in) << util::WideToUtf8(c.className);
        EXPECT_EQ(SHvWmiCacheHelper::IsExcludedClass(c.className, set), c.in) << util::WideToUtf8(c.className);
    }
    EXPECT_EQ(SHvWmiCacheHelper::NormalizeObjectPathLower(
                  u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_MemorySettingData.InstanceID=\"Microsoft:A\\\\B\""),
              u"msvm_memorysettingdata.instanceid=\"microsoft:a\\\\b\"");
}

TEST(CacheHelperClasses, ObjectsByTheirClass) {
    struct Case {
        std::vector<ScriptedObject::Property> properties;
        bool snapshot;
        bool computerSystem;
    };
    const Case cases[] = {
        {{Text(u"__CLASS", u"Msvm_VirtualSystemSettingData"), {u"SettingType", CIM_UINT32, ATL::CComVariant(5)}},
         true,
         false},
        {{Text(u"__CLASS", u"Msvm_VirtualSystemSettingData"), {u"SettingType", CIM_UINT32, ATL::CComVariant(3)}},
         false,
         false},
        {{Text(u"__CLASS", u"msvm_virtualsystemsettingdata"),
          Text(u"VirtualSystemType", u"Microsoft:Hyper-V:Snapshot:Realized")},
         true,
         false},
        {{Text(u"__CLASS", u"Msvm_VirtualSystemSettingData"),
          Text(u"VirtualSystemType", u"Microsoft:Hyper-V:System:Realized")},
         false,
         false},
        // Whatever the settings say, only the system settings class is a checkpoint's.
        {{Text(u"__CLASS", u"Msvm_MemorySettingData"),
          {u"SettingType", CIM_UINT32, ATL::CComVariant(5)},
          Text(u"VirtualSystemType", u"Microsoft:Hyper-V:Snapshot:Realized")},
         false,
         false},
        {{Text(u"__CLASS", u"Msvm_ComputerSystem")}, false, true},
        {{Text(u"__CLASS", u"msvm_computersystem")}, false, false},
        {{Text(u"__CLASS", u"Msvm_PlannedComputerSystem")}, false, false},
    };
    for (const Case& c : cases) {
        ScriptedObject object;
        object.properties = c.properties;
        EXPECT_EQ(SHvWmiCacheHelper::IsSnapshotSettingData(Wrap(object)), c.snapshot)
            << util::WideToUtf8(c.properties[0].value.bstrVal);
        EXPECT_EQ(SHvWmiCacheHelper::IsMsvmComputerSystem(Wrap(object)), c.computerSystem)
            << util::WideToUtf8(c.properties[0].value.bstrVal);
    }
}

TEST(CacheHelperMachines, AMachineIsNamedByAGuidWithOrWithoutBraces) {
    struct Case {
        std::vector<ScriptedObject::Property> properties;
        bool vm;
    };
    const Case cases[] = {
        {{Text(u"name", u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D")}, true},
        {{Text(u"name", u"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}")}, true},
        {{Text(u"name", u"HV-HOST01")}, false},
        {{Text(u"name", u"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}x")}, false},
        {{{u"name", CIM_UINT32, ATL::CComVariant(7)}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        ScriptedObject object;
        object.properties = c.properties;
        EXPECT_EQ(wmiproxy::methods::CHvWmiUtilMethods::IsVmObj(Wrap(object)), c.vm) << c.properties.size();
    }
}

class CacheHelperTest : public impl_test::ProxyWmiTest {};

TEST_F(CacheHelperTest, TheHostsMachinesAndTheirLookUp) {
    EXPECT_EQ(SHvWmiCacheHelper::GetVmIdList(Invoker()), (std::vector<std::u16string>{kAlphaId, kBetaId, kGammaId}));
    const auto gamma = SHvWmiCacheHelper::FindVmObject(kGammaId, Invoker());
    ASSERT_TRUE(gamma);
    EXPECT_EQ(gamma->GetString(u"ElementName"), u"Gamma");
    EXPECT_FALSE(SHvWmiCacheHelper::FindVmObject(u"00000000-0000-0000-0000-00000000dead", Invoker()));
    EXPECT_FALSE(SHvWmiCacheHelper::FindVmObject(u"it's no id", Invoker())) << "a query that fails finds nothing";

    hostsim::FaultRule failing;
    failing.operation = hostsim::Operation::ExecQuery;
    failing.className = u"Msvm_ComputerSystem";
    failing.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(failing), hostsim::wbem::kOk);
    EXPECT_TRUE(impl_test::Catch([&] { SHvWmiCacheHelper::GetVmIdList(Invoker()); }).tarn);
}

TEST_F(CacheHelperTest, PropertiesAsTheCacheKeepsThem) {
    Load(R"(<CLASS NAME="Msvm_CacheTest"><PROPERTY NAME="Id" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean">)"
         R"(<VALUE>true</VALUE></QUALIFIER></PROPERTY><PROPERTY NAME="Nothing" TYPE="string"/>)"
         R"(<PROPERTY.ARRAY NAME="NoTags" TYPE="string"/><PROPERTY.ARRAY NAME="Tags" TYPE="string"/>)"
         R"(<PROPERTY NAME="Settings" TYPE="string"/><PROPERTY NAME="Elsewhere" TYPE="string"/>)"
         R"(<PROPERTY NAME="Count" TYPE="uint32"/></CLASS>)");
    Load(R"(<INSTANCE CLASSNAME="Msvm_CacheTest"><PROPERTY NAME="Id" TYPE="string"><VALUE>1</VALUE></PROPERTY>)"
         R"(<PROPERTY.ARRAY NAME="Tags" TYPE="string"><VALUE.ARRAY><VALUE>b</VALUE><VALUE>A</VALUE><VALUE></VALUE>)"
         R"(</VALUE.ARRAY></PROPERTY.ARRAY><PROPERTY NAME="Settings" TYPE="string"><VALUE>\\HV-HOST01\ROOT\)"
         R"(Virtualization\v2:Msvm_VirtualSystemSettingData.InstanceID="Microsoft:X"</VALUE></PROPERTY>)"
         R"(<PROPERTY NAME="Elsewhere" TYPE="string"><VALUE>\\HV-HOST01\root\cimv2:Win32_X.Id="1"</VALUE></PROPERTY>)"
         R"(<PROPERTY NAME="Count" TYPE="uint32"><VALUE>7</VALUE></PROPERTY></INSTANCE>)");
    const auto object = Invoker()->GetObject(u"Msvm_CacheTest.Id=\"1\"");
    struct Expected {
        const char16_t* name;
        std::list<std::u16string> values;
        bool array;
        bool null;
    };
    const Expected expected[] = {
        {u"count", {u"7"}, false, false},
        {u"elsewhere", {u"\\\\HV-HOST01\\root\\cimv2:Win32_X.Id=\"1\""}, false, false},
        {u"id", {u"1"}, false, false},
        {u"notags", {}, true, true},
        {u"nothing", {}, false, true},
        {u"settings", {u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:X\""}, false, false},
        {u"tags", {u"b", u"A", u""}, true, false},
    };
    const auto properties = SHvWmiCacheHelper::CollectProperties(object);
    ASSERT_EQ(properties.size(), std::size(expected));
    auto it = properties.begin();
    for (const Expected& e : expected) {
        EXPECT_EQ(it->first, e.name);
        EXPECT_EQ(it->second->Name(), e.name);
        EXPECT_EQ(it->second->Values(), e.values) << util::WideToUtf8(e.name);
        EXPECT_EQ(it->second->IsArray(), e.array) << util::WideToUtf8(e.name);
        EXPECT_EQ(it->second->IsNull(), e.null) << util::WideToUtf8(e.name);
        ++it;
    }
}

// An event whose instance is `target` after it and `previous` before.
struct ScriptedEvent {
    ScriptedObject target;
    ScriptedObject previous;
    ScriptedObject event;  // gone first: it holds the other two

    ScriptedEvent(std::vector<ScriptedObject::Property> after, std::vector<ScriptedObject::Property> before) {
        target.properties = std::move(after);
        previous.properties = std::move(before);
        event.properties = {{u"TargetInstance", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&target))},
                            {u"PreviousInstance", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&previous))}};
    }
    SWmiEventData Data(EventType type) { return SWmiEventData(type, Wrap(event)); }
};

TEST(CacheEventFilters, AModificationIsUsefulWhenItsStatusTurnedOk) {
    struct Case {
        std::vector<ScriptedObject::Property> after;
        std::vector<ScriptedObject::Property> before;
        bool useful;
        const char* what;
    };
    const Case cases[] = {
        {{Text(u"Status", u"OK")}, {Text(u"Status", u"Stopping")}, true, "Stopping to OK"},
        {{Text(u"Status", u"OK"), Text(u"ElementName", u"b")},
         {Text(u"Status", u"Stopping"), Text(u"ElementName", u"a")},
         true,
         "with another change"},
        {{Text(u"Status", u"Degraded")}, {Text(u"Status", u"OK")}, false, "OK to Degraded"},
        {{Text(u"Status", u"OK"), Text(u"ElementName", u"b")},
         {Text(u"Status", u"OK"), Text(u"ElementName", u"a")},
         false,
         "another property"},
        {{Text(u"Status", u"OK")}, {Null(u"Status")}, false, "null before"},
        {{Null(u"Status")}, {Text(u"Status", u"Stopping")}, false, "null after"},
        {{Text(u"Status", u"OK")}, {}, false, "absent before"},
        {{Text(u"Status", u"ok")}, {Text(u"Status", u"Stopping")}, false, "ok in lower case"},
        {{Text(u"status", u"OK")}, {Text(u"status", u"Stopping")}, false, "status in lower case"},
    };
    for (const Case& c : cases) {
        ScriptedEvent e(c.after, c.before);
        EXPECT_EQ(wmiproxy::IsUsefulModifyEvent(Wrap(e.target), Wrap(e.previous)), c.useful) << c.what;
        EXPECT_EQ(wmiproxy::IsUselessEvent(e.Data(EventType::InstanceModification)), !c.useful) << c.what;
        for (EventType other : {EventType::InstanceCreation, EventType::InstanceDeletion, EventType::Unknown})
            EXPECT_FALSE(wmiproxy::IsUselessEvent(e.Data(other))) << c.what;
    }
}

TEST(CacheEventFilters, EventsAreOfOneInstanceByItsExactRelativePath) {
    ScriptedEvent a({Text(u"__RELPATH", u"Msvm_ComputerSystem.Name=\"A\"")}, {});
    ScriptedEvent same({Text(u"__RELPATH", u"Msvm_ComputerSystem.Name=\"A\"")}, {});
    ScriptedEvent lower({Text(u"__RELPATH", u"msvm_computersystem.name=\"a\"")}, {});
    const SWmiEventData modified = a.Data(EventType::InstanceModification);
    EXPECT_TRUE(wmiproxy::IsEventsEqual(modified, same.Data(EventType::InstanceModification)));
    EXPECT_FALSE(wmiproxy::IsEventsEqual(modified, same.Data(EventType::InstanceCreation)));
    EXPECT_TRUE(wmiproxy::IsEventsPathEqual(modified, same.Data(EventType::InstanceCreation)));
    EXPECT_FALSE(wmiproxy::IsEventsEqual(modified, lower.Data(EventType::InstanceModification)));
    EXPECT_FALSE(wmiproxy::IsEventsPathEqual(modified, lower.Data(EventType::InstanceModification)));

    for (EventType known : {EventType::InstanceCreation, EventType::InstanceDeletion, EventType::InstanceModification})
        EXPECT_TRUE(a.Data(known).IsKnownType());
    EXPECT_FALSE(a.Data(EventType::Unknown).IsKnownType());
    ScriptedObject noInstance;
    EXPECT_TRUE(impl_test::Catch([&] {
                    wmiproxy::IsEventsPathEqual(modified,
                                                SWmiEventData(EventType::InstanceModification, Wrap(noInstance)));
                }).tarn);
}

}  // namespace
