// Planned machines of the simulated host: a configuration file imported,
// checked against the host's images, realised, destroyed and its saved state
// discarded.
#include <filesystem>
#include <fstream>
#include <string>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/text.h"
#include "HostSim/host/sample_host_test.h"
#include "Pal/hostroot/hostroot.h"

namespace hostsim {
namespace {

namespace fs = std::filesystem;
using cim::CimType;

// A configuration file is imported as a planned machine, and the tests follow it through
// validation, realisation, a state change and destruction. The fixture gives each test a host
// whose D: drive is a real temporary folder, so files written there are the ones the host finds
// under paths such as kConfig. Import yields the machine's id, PlannedPath turns that id into an
// object path, and Related walks from there to settings and resources. Most steps go through Job,
// which returns the state of the job a method started. kFileId is the id written in the file, used
// when an import asks for no new one.
constexpr char16_t kFileId[] = u"5A7E0C1D-2B3F-4A60-9C8D-7E6F5A4B3C2D";
// The host's name for the file that SetUp copies to Restore/omega.xml below Drive().
constexpr char16_t kConfig[] = u"D:\\Restore\\omega.xml";

class PlannedSystemTest : public SampleHostTest {
protected:
    // This replaces the base SetUp without calling it, because the host needs a root folder of its
    // own. The folder and the configuration are in place before the host is built. The Disks
    // folder is created empty, which is why validation fails until a test writes the disk.
    void SetUp() override {
        // root_ is set first because Drive() builds its path from it. The test's name in the
        // folder's name keeps the tests apart, and leftovers under the same name are deleted
        // before use.
        root_ = fs::temp_directory_path() /
                ("planned-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(Drive() + "/Restore/Omega/Disks");
        fs::copy_file(SampleHostFixtureDir() + "/../variants/planned-vm-config.xml", Drive() + "/Restore/omega.xml");
        HostOptions options;
        // The host receives a pointer to the fixture's clock, so the clock must live at least as
        // long as the host.
        options.clock = &clock_;
        options.root = root_.string();
        host_ = std::make_unique<Host>(options);
        std::string error;
        ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
        std::vector<ObjectPtr> services = Query(kV2, u"SELECT * FROM Msvm_VirtualSystemManagementService");
        // Stops here when the fixture offers no service, since the next line indexes the result.
        ASSERT_FALSE(services.empty());
        service_ = services[0]->Path();
    }
    // The host goes first, so that it no longer exists when the folder it works on is deleted.
    void TearDown() override {
        host_.reset();
        fs::remove_all(root_);
    }
    std::string Drive() const { return pal::hostroot::Drive('D', root_.string()); }

    // Runs a method of the management service; the job's state ("7" done).
    std::u16string Job(const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args, ObjectPtr& out,
                       std::u16string* description = nullptr) {
        EXPECT_EQ(Call(service_.c_str(), method, std::move(args), out), wbem::kOk);
        if (!out) return u"<no call>";
        // A method that starts no job returns here with its code in angle brackets, and
        // description is left as the caller passed it.
        if (ReturnValue(out) != method_result::kJobStarted) {
            const std::string code = std::to_string(ReturnValue(out));
            return u"<" + std::u16string(code.begin(), code.end()) + u">";
        }
        ObjectPtr job;
        EXPECT_EQ(host_->GetObject(kV2, Text(out, u"Job"), job), wbem::kOk);
        // Text and code are joined by a space, so one comparison covers both, as in "The
        // configuration file was not found. 32768".
        if (description) *description = Text(job, u"ErrorDescription") + u" " + Text(job, u"ErrorCode");
        return Text(job, u"JobState");
    }
    // Returns the planned machine's id on success and a bracketed text otherwise. A job that ends
    // in state 10 gives "<10>", and a method that refuses outright gives double brackets, since
    // Job has already added one pair. With renew false the machine keeps the file's id.
    std::u16string Import(bool renew, std::u16string* failure = nullptr) {
        ObjectPtr out;
        const std::u16string state = Job(u"ImportSystemDefinition",
                                         {{u"SystemDefinitionFile", Value::Text(kConfig)},
                                          {u"SnapshotFolder", Value::Text(u"D:\\Restore\\Snapshots")},
                                          {u"GenerateNewSystemIdentifier", Value::Boolean(renew)}},
                                         out, failure);
        if (state != u"7") return u"<" + state + u">";
        ObjectPtr planned;
        EXPECT_EQ(host_->GetObject(kV2, Text(out, u"ImportedSystem"), planned), wbem::kOk);
        // The id is read from the object the host made, not from the file, so it also serves when
        // a new one was generated.
        return planned ? Text(planned, u"Name") : u"";
    }
    std::vector<ObjectPtr> Related(const std::u16string& path, const char16_t* cls) {
        return Query(kV2, u"ASSOCIATORS OF {" + path + u"} WHERE ResultClass = " + cls);
    }
    // An empty string means that no planned machine has this id. Tests use it both to find a
    // machine and to prove that it is gone.
    std::u16string PlannedPath(const std::u16string& id) {
        auto found = Query(kV2, u"SELECT * FROM Msvm_PlannedComputerSystem WHERE Name = \"" + id + u"\"");
        return found.empty() ? u"" : found[0]->Path();
    }

    // Shared by Drive() and the host's options, which is what makes both see the same files.
    fs::path root_;
    std::u16string service_;
};

TEST_F(PlannedSystemTest, ImportMakesThePlannedMachineWithItsSettingsResourcesAndSnapshots) {
    const std::u16string id = Import(true);
    ASSERT_NE(id, kFileId);
    ASSERT_FALSE(id.empty());
    // A failed import would also pass the two checks above, as "<10>" is neither empty nor the
    // file's id, but no machine is found under that name and the test stops at the next assertion.
    const std::u16string planned = PlannedPath(id);
    ASSERT_FALSE(planned.empty());
    EXPECT_EQ(Prop(planned.c_str(), u"EnabledState"), u"3");
    EXPECT_EQ(Prop(planned.c_str(), u"ElementName"), u"Omega");
    // The checks below rely on the order: index 0 is the current settings and 1 to 3 are the
    // snapshots.
    const auto settings = Related(planned, u"Msvm_VirtualSystemSettingData");
    ASSERT_EQ(settings.size(), 4u);  // the current ones and three snapshots
    EXPECT_EQ(Text(settings[0], u"InstanceID"), u"Microsoft:" + id);
    EXPECT_EQ(Text(settings[0], u"VirtualSystemType"), u"Microsoft:Hyper-V:System:Planned");
    // Snapshots point to the machine by its new id, but each has an InstanceID of its own,
    // generated by the host.
    for (std::size_t i = 1; i < settings.size(); ++i) {
        EXPECT_EQ(Text(settings[i], u"VirtualSystemIdentifier"), id) << i;
        EXPECT_TRUE(cim::StartsWithNoCase(Text(settings[i], u"InstanceID"), u"Microsoft:7E57AB1E-")) << i;
    }
    // The current settings have 4096 and the first snapshot 2048, so the two values show which set
    // of resources was reached.
    const auto memory = Related(settings[0]->Path(), u"Msvm_MemorySettingData");
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(Text(memory[0], u"VirtualQuantity"), u"4096");
    EXPECT_TRUE(cim::StartsWithNoCase(Text(memory[0], u"InstanceID"), u"Microsoft:" + id + u"\\"));
    // A snapshot keeps its own resources; a drive's parent follows the new id.
    EXPECT_EQ(Text(Related(settings[1]->Path(), u"Msvm_MemorySettingData").at(0), u"VirtualQuantity"), u"2048");
    const auto disks = Query(kV2,
                             u"SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID LIKE "
                             u"\"Microsoft:" +
                                 id + u"%\"");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_TRUE(cim::ContainsNoCase(Text(disks[0], u"Parent"), id)) << Narrow(Text(disks[0], u"Parent"));

    // The second snapshot's parent is the first under its new id.
    EXPECT_EQ(Text(settings[2], u"Parent"),
              u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"" +
                  Text(settings[1], u"InstanceID") + u"\"");
    // Once more, under new ids again; under the file's ids it goes once only.
    const std::u16string second = Import(true);
    EXPECT_NE(second, id);
    // The two imports before this one used generated ids, so the file's own id is still free here.
    // The next attempt finds it taken and fails in its job, not in the return value.
    EXPECT_EQ(Import(false), kFileId);
    std::u16string failure;
    EXPECT_EQ(Import(false, &failure), u"<10>");
    EXPECT_EQ(failure, u"A virtual machine with the identifier of the configuration exists already. 32768");
}

TEST_F(PlannedSystemTest, AFileThatIsNoConfigurationFailsTheJob) {
    // The three texts fail at different depths: the first is no XML at all, the second is well
    // formed but empty, and the third holds a proper instance of the wrong class. All of them must
    // end in the same message.
    const struct {
        const char* name;
        std::string text;
    } kFiles[] = {
        {"not CIM-XML", "no document"},
        {"no current settings", "<CIM><DECLARATION><DECLGROUP></DECLGROUP></DECLARATION></CIM>"},
        {"a class of another kind",
         "<CIM><DECLARATION><DECLGROUP><VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">"
         "<PROPERTY NAME=\"CreationClassName\" TYPE=\"string\"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>"
         "<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>x</VALUE></PROPERTY>"
         "</INSTANCE></VALUE.OBJECT></DECLGROUP></DECLARATION></CIM>"},
    };
    for (const auto& file : kFiles) {
        // Truncating replaces the valid configuration from SetUp, and the stream closes with the
        // statement, so the import reads the complete new text.
        std::ofstream(Drive() + "/Restore/omega.xml", std::ios::trunc) << file.text;
        std::u16string failure;
        EXPECT_EQ(Import(true, &failure), u"<10>") << file.name;
        EXPECT_EQ(failure, u"The configuration file is not a valid virtual machine configuration. 32768") << file.name;
    }
    // A missing file is told apart from a bad one by its message, though the job's state and error
    // code are the same.
    fs::remove(Drive() + "/Restore/omega.xml");
    std::u16string failure;
    EXPECT_EQ(Import(true, &failure), u"<10>");
    EXPECT_EQ(failure, u"The configuration file was not found. 32768");
    // After four failed imports no half-made machine may remain.
    EXPECT_TRUE(Query(kV2, u"SELECT * FROM Msvm_PlannedComputerSystem").empty());
}

TEST_F(PlannedSystemTest, ValidationWantsEveryDiskImageAndRealisationMakesTheMachine) {
    const std::u16string id = Import(false);
    const std::u16string planned = PlannedPath(id);
    ObjectPtr out;
    std::u16string failure;
    // Job is called directly here, so the failed state reads "10" without the brackets that Import
    // would add.
    EXPECT_EQ(
        Job(u"ValidatePlannedSystem", {{u"PlannedSystem", Value::Text(planned, CimType::Reference)}}, out, &failure),
        u"10");
    EXPECT_EQ(failure, u"The virtual hard disk 'D:\\Restore\\Omega\\Disks\\omega.vhdx' was not found. 32768");
    // Only the missing file is supplied and the machine stays as it is, so the change from "10" to
    // "7" comes from the disk image alone.
    std::ofstream(Drive() + "/Restore/Omega/Disks/omega.vhdx") << "fixed 1024\n";
    EXPECT_EQ(Job(u"ValidatePlannedSystem", {{u"PlannedSystem", Value::Text(planned, CimType::Reference)}}, out), u"7");

    // The planned machine's id is a machine's now, with the same settings and snapshots.
    EXPECT_EQ(Job(u"RealizePlannedSystem", {{u"PlannedSystem", Value::Text(planned, CimType::Reference)}}, out), u"7");
    // Read before the next call reuses out. The id is unchanged but the object is a new one: the
    // planned machine no longer answers under it.
    const std::u16string vm = Text(out, u"ResultingSystem");
    EXPECT_EQ(Prop(vm.c_str(), u"Name"), id);
    EXPECT_TRUE(PlannedPath(id).empty());
    const auto settings = Related(vm, u"Msvm_VirtualSystemSettingData");
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(Text(settings[0], u"VirtualSystemType"), u"Microsoft:Hyper-V:System:Realized");
    // Not planned any more: neither realised nor validated again.
    EXPECT_EQ(Job(u"RealizePlannedSystem", {{u"PlannedSystem", Value::Text(vm, CimType::Reference)}}, out), u"<32773>");
}

TEST_F(PlannedSystemTest, ASavedStateIsDiscardedAndDestroyTakesEverything) {
    const std::u16string id = Import(false);
    const std::u16string planned = PlannedPath(id);
    // The state is written straight into the object, which puts the machine in the starting
    // position without any method having to save it.
    ASSERT_EQ(host_->SetProperty(kV2, planned, u"EnabledState", Value::Unsigned(CimType::UInt16, 6)), wbem::kOk);
    ObjectPtr out;
    // RequestStateChange belongs to the machine and not to the service, so Job does not fit and
    // the return value is checked by hand. State 2 is refused, and state 3 below is accepted.
    ASSERT_EQ(
        Call(planned.c_str(), u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 2)}}, out),
        wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kInvalidParameter) << "a planned machine does not start";
    ASSERT_EQ(
        Call(planned.c_str(), u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 3)}}, out),
        wbem::kOk);
    EXPECT_EQ(ReturnValue(out), method_result::kJobStarted);
    // Read right after the call, so the job must have taken effect by then. The settings have to
    // agree with the machine, which is why IsSaved is checked too.
    EXPECT_EQ(Prop(planned.c_str(), u"EnabledState"), u"3");
    EXPECT_EQ(Text(Related(planned, u"Msvm_VirtualSystemSettingData").at(0), u"IsSaved"), u"FALSE");

    EXPECT_EQ(Job(u"DestroySystem", {{u"AffectedSystem", Value::Text(planned, CimType::Reference)}}, out), u"7");
    EXPECT_TRUE(PlannedPath(id).empty());
    // Snapshots carry the machine's id in VirtualSystemIdentifier as well, so this one query
    // covers the current settings and the snapshots.
    EXPECT_TRUE(
        Query(kV2, u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemIdentifier = \"" + id + u"\"")
            .empty());
    // The prefix is not the machine's own id, which starts with 5A7E0C1D, so this looks for memory
    // settings kept under another id.
    EXPECT_TRUE(
        Query(kV2, u"SELECT * FROM Msvm_MemorySettingData WHERE InstanceID LIKE \"Microsoft:0A1B2C3D-%\"").empty());
    // An import under the file's ids fails while a machine with that id exists, so its success
    // shows that the id was released.
    EXPECT_EQ(Import(false), kFileId) << "the same file imports again";
}

// The connections of a planned machine's adapters, imported with it or added
// to its settings, are found from their adapters; an added one builds its
// switch port as a machine's does, and goes with it.
TEST_F(PlannedSystemTest, AConnectionLeadsToItsAdapterImportedOrAdded) {
    // This test needs a configuration with network adapters, so it adds a second file and calls
    // the import method directly, as Import is tied to kConfig.
    fs::copy_file(SampleHostFixtureDir() + "/../variants/planned-vm-devices.xml", Drive() + "/Restore/sigma.xml");
    ObjectPtr out;
    ASSERT_EQ(Job(u"ImportSystemDefinition",
                  {{u"SystemDefinitionFile", Value::Text(u"D:\\Restore\\sigma.xml")},
                   {u"SnapshotFolder", Value::Text(u"")},
                   {u"GenerateNewSystemIdentifier", Value::Boolean(false)}},
                  out),
              u"7");
    const std::u16string id = u"6C1B2A3D-4E5F-4A70-8B9C-0D1E2F3A4B5C";
    // Compares the whole InstanceID, machine id, one backslash and tail, and gives a null pointer
    // when no adapter matches.
    auto adapter = [&](const std::u16string& tail) {
        for (const auto& a : Query(kV2, u"SELECT * FROM Msvm_SyntheticEthernetPortSettingData"))
            if (Text(a, u"InstanceID") == u"Microsoft:" + id + u"\\" + tail) return a;
        return ObjectPtr();
    };
    const ObjectPtr front = adapter(u"A1000001-0000-4000-8000-0000000000A1");
    const ObjectPtr spare = adapter(u"A1000002-0000-4000-8000-0000000000A2");
    ASSERT_TRUE(front && spare);
    const auto imported = Related(front->Path(), u"Msvm_EthernetPortAllocationSettingData");
    ASSERT_EQ(imported.size(), 1u);
    // A connection's InstanceID is its adapter's with "\C" at the end.
    EXPECT_EQ(Text(imported[0], u"InstanceID"), Text(front, u"InstanceID") + u"\\C");
    // The spare adapter must start without a connection, so that the one found on it later can
    // only be the added one.
    EXPECT_TRUE(Related(spare->Path(), u"Msvm_EthernetPortAllocationSettingData").empty());

    const auto settings = Related(PlannedPath(id), u"Msvm_VirtualSystemSettingData");
    ASSERT_EQ(settings.size(), 1u);
    // Working on a clone leaves the imported object alone. Only Parent changes, so the text still
    // names the InstanceID of the first adapter's connection, which is in use.
    auto connection = imported[0]->Clone();
    connection->Put(u"Parent", Value::Text(spare->Path()));
    ASSERT_EQ(Job(u"AddResourceSettings",
                  {{u"AffectedConfiguration", Value::Text(settings[0]->Path(), CimType::Reference)},
                   {u"ResourceSettings", Value::Array(CimType::String, {cim::ToCimXml(*connection, {true, true})})}},
                  out),
              u"7");
    const auto added = Related(spare->Path(), u"Msvm_EthernetPortAllocationSettingData");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(cim::StartsWithNoCase(Text(added[0], u"InstanceID"), u"Microsoft:" + id + u"\\"));
    // The switch port's Name is the last part of the spare adapter's InstanceID, which links the
    // port to the adapter.
    const auto port = Query(kV2,
                            u"SELECT * FROM Msvm_EthernetSwitchPort WHERE Name = "
                            u"'A1000002-0000-4000-8000-0000000000A2'");
    ASSERT_EQ(port.size(), 1u);
    EXPECT_EQ(Text(port[0], u"SystemName"), u"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8");

    ASSERT_EQ(Job(u"RemoveResourceSettings",
                  {{u"ResourceSettings", Value::Array(CimType::Reference, {added[0]->Path()})}}, out),
              u"7");
    EXPECT_TRUE(Related(spare->Path(), u"Msvm_EthernetPortAllocationSettingData").empty());
    EXPECT_TRUE(Query(kV2,
                      u"SELECT * FROM Msvm_EthernetSwitchPort WHERE Name = "
                      u"'A1000002-0000-4000-8000-0000000000A2'")
                    .empty());
    // The first adapter's connection is still there, so the removal took only the object it was
    // given.
    EXPECT_EQ(Related(front->Path(), u"Msvm_EthernetPortAllocationSettingData").size(), 1u);
}

}  // namespace
}  // namespace hostsim
