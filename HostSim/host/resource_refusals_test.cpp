// What the host refuses of device settings added to a machine or changed: a
// port the controller does not have, a place another drive takes, a second
// medium in a drive, an image file that is not there and an IOPS reservation
// above its limit, each with the method result a host answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;

constexpr char16_t kService[] =
    u"Msvm_VirtualSystemManagementService.CreationClassName=\"Msvm_VirtualSystemManagementService\",Name=\"vmms\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
// The path's key is the InstanceID of Delta's own settings. The prefix `Microsoft:D4E5F6A7` starts
// the ids of Delta's devices too, so the queries below pick them out with LIKE on it.
constexpr char16_t kDeltaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80\"";
// Four backslashes in the source are two in the path, and the path's quoting makes those one in
// the key. The InstanceID thus reads machine id, backslash, controller id, backslash, 0.
constexpr char16_t kDeltaIde0[] =
    u"Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80\\\\83F8638B-"
    u"8DCA-4152-9EDA-2CA8B33039B4\\\\0\"";
constexpr char16_t kAlphaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kAlphaScsi[] =
    u"Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\D422512D-"
    u"2BF2-4752-809D-7B82B5FCB1B4\"";
// The acceptance at the end of the first test needs this file on the sample host's C drive, since
// a medium whose image is not there is refused.
constexpr char16_t kAlphaImage[] = u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx";

class ResourceRefusalTest : public SampleHostTest {
protected:
    void SetUp() override {
        // The base class makes `host_` and loads the sample host into it. It has to run first,
        // because the loop below loads more objects into that same host.
        SampleHostTest::SetUp();
        // Delta, with IDE controllers 0 and 1.
        for (const char* variant : {"vm-delta.xml", "vm-storage.xml"}) {
            // The variants lie in a directory beside the fixture directory, so the path goes up
            // one level from it.
            std::ifstream in(SampleHostFixtureDir() + "/../variants/" + variant);
            const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string error;
            // A failed load ends SetUp here, and GoogleTest then does not run the test's body, so
            // no test works on a host without Delta.
            ASSERT_TRUE(host_->LoadCimXml(xml, kV2, error)) << variant << ": " << error;
        }
    }
    // Spawns an instance from the host's own class definition, so the properties put on it are
    // those the host declares. The instance is not on the host until Add sends it. `cls` has to be
    // a class the host has, as the class object is used right after the check.
    cim::MutableObjectPtr Settings(const char16_t* cls, std::uint16_t type, const char16_t* subType) {
        ObjectPtr classObject;
        EXPECT_EQ(host_->GetObject(kV2, cls, classObject), wbem::kOk);
        auto settings = classObject->SpawnInstance();
        settings->Put(u"ResourceType", Value::Unsigned(CimType::UInt16, type));
        settings->Put(u"ResourceSubType", Value::Text(subType));
        return settings;
    }
    // The port is text, like the AddressOnParent property it fills, which lets a case pass `-1` or
    // `one` as easily as `0`. `controller` is the object path of the controller's settings, not
    // its InstanceID.
    cim::MutableObjectPtr Drive(const char16_t* controller, const char16_t* port) {
        auto drive = Settings(u"Msvm_ResourceAllocationSettingData", 17, u"Microsoft:Hyper-V:Synthetic Disk Drive");
        drive->Put(u"Parent", Value::Text(controller));
        drive->Put(u"AddressOnParent", Value::Text(port));
        return drive;
    }
    // `drive` is the path of a drive that is already on the host, as Add returns in `made` or a
    // query gives with Path(). HostResource is an array, here with the image as its one element.
    cim::MutableObjectPtr Medium(const std::u16string& drive, const std::u16string& image) {
        auto medium = Settings(u"Msvm_StorageAllocationSettingData", 31, u"Microsoft:Hyper-V:Virtual Hard Disk");
        medium->Put(u"Parent", Value::Text(drive));
        medium->Put(u"HostResource", Value::Array(CimType::String, {image}));
        return medium;
    }
    // AddResourceSettings' return value; the paths it made in `made`.
    std::uint32_t Add(const char16_t* configuration, const std::vector<cim::MutableObjectPtr>& settings,
                      std::vector<std::u16string>* made = nullptr) {
        std::vector<cim::Scalar> texts;
        // The method takes its settings as texts, so each object goes in as the CIM-XML of a whole
        // instance, one array element for each device.
        for (const auto& s : settings) texts.emplace_back(cim::ToCimXml(*s, {true, true}));
        ObjectPtr out;
        // kOk says that the call itself went through. A refusal does not show here: it comes as
        // the ReturnValue of the out-parameters, so this check holds for the refused cases too.
        EXPECT_EQ(Call(kService, u"AddResourceSettings",
                       {{u"AffectedConfiguration", Value::Text(configuration, CimType::Reference)},
                        {u"ResourceSettings", Value::Array(CimType::String, texts)}},
                       out),
                  wbem::kOk);
        // Without an answer the result is 0, a value that no caller expects, so the caller's own
        // check fails as well.
        if (!out) return 0;
        // With 4096 the answer names the new settings beside the job it started. The paths are
        // read in that case alone, so `made` stays as it was after a refusal.
        if (made && ReturnValue(out) == 4096)
            for (const auto& e : out->Find(u"ResultingResourceSettings")->Elements())
                made->push_back(std::get<std::u16string>(e));
        return ReturnValue(out);
    }
    // Sends the whole changed object rather than the difference. The InstanceID it carries tells
    // the host which stored settings are meant, so `changed` has to come from an object of the
    // host.
    std::uint32_t Modify(const cim::Object& changed) {
        ObjectPtr out;
        EXPECT_EQ(
            Call(kService, u"ModifyResourceSettings",
                 {{u"ResourceSettings", Value::Array(CimType::String, {cim::ToCimXml(changed, {true, true})})}}, out),
            wbem::kOk);
        return out ? ReturnValue(out) : 0;
    }
    std::size_t Count(std::u16string_view wql) { return Query(kV2, wql).size(); }
};

TEST_F(ResourceRefusalTest, AddedDevicesThatTheHostRefuses) {
    std::vector<std::u16string> made;
    // This drive has to be there before the cases run: it takes the place that the first case asks
    // for, and it is the drive that the missing image is put into.
    ASSERT_EQ(Add(kDeltaSettings, {Drive(kDeltaIde0, u"0")}, &made), 4096u) << "IDE 0:0 is free";
    ASSERT_EQ(made.size(), 1u);
    const std::u16string ideDrive = made[0];
    // The sample host gives Alpha a disk drive with a medium in it. The InstanceID prefix keeps
    // the drives of other machines out, and at(0) throws if there is none.
    const std::u16string alphaDrive = Query(kV2,
                                            u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE "
                                            u"ResourceType = 17 AND InstanceID LIKE 'Microsoft:6A1F4F0C%'")
                                          .at(0)
                                          ->Path();
    // The results fall into three kinds: 32773 for a port the controller lacks, 32774 for a place
    // that is taken, 32779 for a missing image file. In the case of two drives in one call, SCSI
    // port 5 is free on the host, so the conflict lies between the two elements of the array.
    const struct {
        const char* what;
        const char16_t* configuration;
        std::vector<cim::MutableObjectPtr> settings;
        std::uint32_t result;
    } cases[] = {
        {"a second drive at IDE 0:0", kDeltaSettings, {Drive(kDeltaIde0, u"0")}, 32774},
        {"IDE port -1", kDeltaSettings, {Drive(kDeltaIde0, u"-1")}, 32773},
        {"IDE port 99", kDeltaSettings, {Drive(kDeltaIde0, u"99")}, 32773},
        {"IDE port 2", kDeltaSettings, {Drive(kDeltaIde0, u"2")}, 32773},
        {"a port that is no number", kDeltaSettings, {Drive(kDeltaIde0, u"one")}, 32773},
        {"SCSI port 64", kAlphaSettings, {Drive(kAlphaScsi, u"64")}, 32773},
        {"the SCSI place of Alpha's disk", kAlphaSettings, {Drive(kAlphaScsi, u"0")}, 32774},
        {"two drives at one place in one call",
         kAlphaSettings,
         {Drive(kAlphaScsi, u"5"), Drive(kAlphaScsi, u"5")},
         32774},
        {"an image file that is not there", kDeltaSettings, {Medium(ideDrive, u"C:\\VMs\\none.vhdx")}, 32779},
        {"a second medium in Alpha's drive", kAlphaSettings, {Medium(alphaDrive, kAlphaImage)}, 32774},
    };
    // Counted after the IDE drive was added, so that one is in both counts. The CIM class is the
    // base of the drive and the medium classes, so a leftover of either kind would show.
    const std::size_t before = Count(u"SELECT * FROM CIM_ResourceAllocationSettingData");
    for (const auto& c : cases) EXPECT_EQ(Add(c.configuration, c.settings), c.result) << c.what;
    // This also covers the call with two drives at port 5: the first of them is not kept when the
    // second is refused.
    EXPECT_EQ(Count(u"SELECT * FROM CIM_ResourceAllocationSettingData"), before) << "nothing was added";

    // What a host takes: IDE 0:1, SCSI 63, an image that is there.
    EXPECT_EQ(Add(kDeltaSettings, {Drive(kDeltaIde0, u"1")}), 4096u);
    // The last port of the controller. With 63 taken and 64 refused above, the two cases mark the
    // limit from both sides, as ports 1 and 2 do for IDE.
    EXPECT_EQ(Add(kAlphaSettings, {Drive(kAlphaScsi, u"63")}), 4096u);
    // The same drive refused a medium above, and just the image differs, so that refusal was for
    // the file. That Alpha's disk names this image already does not matter here.
    EXPECT_EQ(Add(kDeltaSettings, {Medium(ideDrive, kAlphaImage)}), 4096u);
}

TEST_F(ResourceRefusalTest, ChangedSettingsThatTheHostRefuses) {
    // The disk and the drive are read once, before any change. Their paths stay good through the
    // test, since no case changes the InstanceID.
    const ObjectPtr disk = Query(kV2,
                                 u"SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID LIKE "
                                 u"'Microsoft:6A1F4F0C%'")
                               .at(0);
    const ObjectPtr drive = Query(kV2,
                                  u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE ResourceType = 17 "
                                  u"AND InstanceID LIKE 'Microsoft:6A1F4F0C%'")
                                .at(0);
    // Each case lists the properties to overwrite on a stored object. The order matters for the
    // disk: the values of the last accepted case are the ones checked at the end.
    const struct {
        const char* what;
        ObjectPtr stored;
        std::vector<std::pair<const char16_t*, Value>> values;
        std::uint32_t result;
    } cases[] = {
        {"an IOPS minimum above the maximum",
         disk,
         {{u"IOPSReservation", Value::Unsigned(CimType::UInt64, 10)},
          {u"IOPSLimit", Value::Unsigned(CimType::UInt64, 5)}},
         32773},
        {"an image file that is not there",
         disk,
         {{u"HostResource", Value::Array(CimType::String, {std::u16string(u"C:\\VMs\\none.vhdx")})}},
         32779},
        {"the drive on a port the controller does not have", drive, {{u"AddressOnParent", Value::Text(u"64")}}, 32773},
        {"the drive where it is", drive, {{u"AddressOnParent", Value::Text(u"0")}}, 4096},
        {"an IOPS minimum below the maximum",
         disk,
         {{u"IOPSReservation", Value::Unsigned(CimType::UInt64, 5)},
          {u"IOPSLimit", Value::Unsigned(CimType::UInt64, 10)}},
         4096},
        {"a minimum without a maximum",
         disk,
         {{u"IOPSReservation", Value::Unsigned(CimType::UInt64, 10)},
          {u"IOPSLimit", Value::Unsigned(CimType::UInt64, 0)}},
         4096},
    };
    for (const auto& c : cases) {
        // The values go onto a clone, so a refused pair such as 10 and 5 is not carried into the
        // next case.
        auto changed = c.stored->Clone();
        for (const auto& [name, value] : c.values) changed->Put(name, value);
        EXPECT_EQ(Modify(*changed), c.result) << c.what;
    }
    // Reads the disk from the host again. The pairs of reservation and limit ran 10/5 refused,
    // 5/10 taken, then 10/0 taken, so 10 and 0 must be left. A limit of 0 does not bound the
    // reservation.
    EXPECT_EQ(Prop(disk->Path().c_str(), u"IOPSReservation"), u"10") << "the last change that was taken";
    EXPECT_EQ(Prop(disk->Path().c_str(), u"IOPSLimit"), u"0");
}

// A job that runs while another call takes its place fails with the host's result.
TEST_F(ResourceRefusalTest, APlaceTakenWhileTheJobRanFailsTheJob) {
    JobScriptRule rule;
    rule.method = u"AddResourceSettings";
    // The step keeps the job running for a while after the method has answered. Without it the
    // first drive could be in place before the second call, which would then be refused with 32774
    // at once.
    rule.script.steps = {{job_state::kRunning, 50, 1, 0}};
    host_->SetJobScript(rule);
    ObjectPtr first, second;
    // Both calls ask for IDE 0:0 before either job's outcome is read, so the check made when the
    // method is called finds the place free twice.
    for (ObjectPtr* out : {&first, &second}) {
        ASSERT_EQ(Call(kService, u"AddResourceSettings",
                       {{u"AffectedConfiguration", Value::Text(kDeltaSettings, CimType::Reference)},
                        {u"ResourceSettings",
                         Value::Array(CimType::String, {cim::ToCimXml(*Drive(kDeltaIde0, u"0"), {true, true})})}},
                       *out),
                  wbem::kOk);
        ASSERT_EQ(ReturnValue(*out), 4096u) << "the place is free when asked";
    }
    // The job that applies first takes the place; the other fails.
    std::vector<std::u16string> outcomes;
    for (const ObjectPtr& out : {first, second}) {
        const std::u16string job = Text(out, u"Job");
        std::u16string state;
        // Asks for the state at most ten times and stops at the first one that is not 4, running.
        // Nothing here sleeps or moves the test clock.
        for (int i = 0; i < 10 && (state.empty() || state == u"4"); ++i) state = Prop(job.c_str(), u"JobState");
        outcomes.push_back(state + u" " + Prop(job.c_str(), u"ErrorCode") + u" " +
                           Prop(job.c_str(), u"ErrorDescription"));
    }
    // Either job may win, so the outcomes are put in a fixed order. They compare as text, where
    // `10 ...` comes before `7 ...`, which puts the failed job first.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes[0], u"10 32774 The place is taken by another device.");
    EXPECT_TRUE(outcomes[1].starts_with(u"7 ")) << Narrow(outcomes[1]);
    // The losing job must leave no second drive behind: Delta has one, the winner's.
    EXPECT_EQ(Count(u"SELECT * FROM Msvm_ResourceAllocationSettingData WHERE ResourceType = 17 AND InstanceID LIKE "
                    u"'Microsoft:D4E5F6A7%'"),
              1u);
}

}  // namespace
}  // namespace hostsim
