// The legacy management helpers and the legacy snapshot record, on the legacy
// machines of a private host.
#include "Basekit/win/wmi/wmi_com.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"

#include "HostSim/host/host.h"

namespace {

using wmiproxy::methods::CHvWmiV1Methods;

constexpr char16_t kLegacy[] = u"root\\virtualization";
constexpr char16_t kLima[] = u"1E6A0B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B";

class V1MethodsTest : public impl_test::ProxyWmiTest {
protected:
    void SetUp() override {
        ProxyWmiTest::SetUp();
        Load(impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/legacy-vms.xml"), kLegacy);
        legacy_ = impl::wmi::CWmiInvoker::Connect(kLegacy, wmiproxy::hwp_section());
        vm_ = wmiproxy::methods::CHvWmiUtilMethods::GetVmObject(legacy_, kLima);
    }
    void TearDown() override {
        vm_.reset();
        legacy_.reset();
        ProxyWmiTest::TearDown();
    }
    std::vector<std::u16string> Resources() {
        std::vector<std::u16string> ids;
        auto settings = wmiproxy::methods::CHvWmiUtilMethods::GetActualVmSettings(legacy_, vm_);
        auto all = legacy_->GetAssociatorsByClass(settings, u"CIM_ResourceAllocationSettingData");
        while (auto resource = all->Next()) ids.push_back(resource->GetString(u"InstanceID"));
        return ids;
    }
    // The methods the host ran since the last clear, by name.
    std::vector<std::string> Calls() {
        std::vector<std::string> names;
        for (const auto& call : Sim().Engine().MethodCalls()) names.push_back(util::WideToUtf8(call.method));
        return names;
    }

    impl::wmi::wmi_invoker_ptr legacy_;
    impl::wmi::managment_object_ptr vm_;
};

TEST_F(V1MethodsTest, AResourceIsAddedToTheMachineAndRemovedAgain) {
    auto cls = legacy_->GetObject(u"Msvm_ResourceAllocationSettingData");
    auto drive = impl::wmi::CManagmentObject::Create(impl::wmi::WbemSpawnInstance(cls->Object(), u"test"),
                                                     wmiproxy::hwp_section());
    drive->SetUInt64(u"ResourceType", 16);
    drive->SetString(u"ResourceSubType", u"Microsoft Synthetic DVD Drive");
    drive->SetString(u"Address", u"1");
    Sim().Engine().ClearMethodCalls();
    const std::u16string path = CHvWmiV1Methods::AddVirtualSystemResourcesV1(legacy_, drive, vm_);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"AddVirtualSystemResources"}));
    const auto calls = Sim().Engine().MethodCalls();
    EXPECT_EQ(calls[0].InText(u"TargetSystem"), vm_->GetString(u"__RELPATH"));
    auto added = legacy_->GetObject(path);
    EXPECT_EQ(added->GetString(u"Address"), u"1");
    EXPECT_EQ(Resources().size(), 3u);  // the two adapters and the drive

    Sim().Engine().ClearMethodCalls();
    CHvWmiV1Methods::RemoveVirtualSystemResourcesV1(legacy_, vm_, added);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"RemoveVirtualSystemResources"}));
    EXPECT_EQ(Resources().size(), 2u);
}

TEST_F(V1MethodsTest, AnAddThatNamesNoResourceFails) {
    hostsim::FaultRule answer;
    answer.operation = hostsim::Operation::ExecMethod;
    answer.method = u"AddVirtualSystemResources";
    answer.returnValue = 0;  // done, without its out-parameters
    ASSERT_EQ(Wmi().AddFault(answer), hostsim::wbem::kOk);
    auto cls = legacy_->GetObject(u"Msvm_ResourceAllocationSettingData");
    auto drive = impl::wmi::CManagmentObject::Create(impl::wmi::WbemSpawnInstance(cls->Object(), u"test"),
                                                     wmiproxy::hwp_section());
    drive->SetUInt64(u"ResourceType", 16);
    const auto failure = impl_test::Catch([&] { CHvWmiV1Methods::AddVirtualSystemResourcesV1(legacy_, drive, vm_); });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Failed to add resource: the management service named no new resources.");
}

TEST_F(V1MethodsTest, TheSnapshotRecordTakesTheIdAfterTheFirstColon) {
    const struct {
        const char16_t* instanceId;
        const char16_t* configId;
    } kIds[] = {
        {u"Microsoft:6C000001-0000-4000-8000-000000000001", u"6C000001-0000-4000-8000-000000000001"},
        {u"Microsoft:6C000002-0000-4000-8000-000000000002:rev:2", u"6C000002-0000-4000-8000-000000000002:rev:2"},
        {u"6C000003-0000-4000-8000-000000000003", u"6C000003-0000-4000-8000-000000000003"},
    };
    for (const auto& row : kIds) {
        auto settings = legacy_->GetObject(u"Msvm_VirtualSystemSettingData.InstanceID=\"" +
                                           std::u16string(row.instanceId) + u"\"");
        const auto record = CHvWmiV1Methods::ParseSnapshot(settings);
        EXPECT_EQ(record->GetConfigId(), row.configId) << util::WideToUtf8(row.instanceId);
        EXPECT_EQ(record->GetSnapshotPath(), settings->GetString(u"__PATH"));
    }
}

}  // namespace
