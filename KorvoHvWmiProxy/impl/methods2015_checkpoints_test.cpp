// The collection checkpoint commands against a private HostSim, as a command
// processor runs them.
#include <map>

#include "Basekit/logging/memory_receiver.h"
#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/text.h"
#include "KorvoHvWmiProxy/impl/methods2015_test_util.h"

namespace {

using impl_test::kAlphaText;
using impl_test::kBetaPath;
using impl_test::lists_t;
using impl_test::pairs_t;

constexpr char kAlphaPath[] =
    "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char kBetaText[] = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
constexpr char16_t kGammaCheckpoint[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\"";

class CheckpointsTest : public impl_test::Methods2015Test {
protected:
    // A collection of the host with the members; its path.
    std::string Collection(const std::vector<std::string>& members) {
        const std::string path = Out(Call(&M::HviCreateCollection, {{"IsClusterCollection", "false"}}),
                                     "WmiCollectionPath");
        for (const auto& member : members)
            Call(&M::HviAddMemberToCollectionByWmiPath,
                 {{"IsClusterCollection", "false"}, {"WmiCollectionPath", path}, {"MemberPath", member}});
        return path;
    }
    pairs_t Checkpoint(const std::string& collection, const pairs_t& more = {}) {
        pairs_t in = {{"IsClusterCollection", "false"},
                      {"WmiCollectionPath", collection},
                      {"ConsistencyLevel", "2"},
                      {"SnapshotType", "2"}};
        in.insert(in.end(), more.begin(), more.end());
        return Call(&M::HviCreateCollectionRecoverySnapshot, in);
    }
    pairs_t Convert(const std::string& snapshots, const pairs_t& more = {}, const lists_t& lists = {}) {
        pairs_t in = {{"IsClusterCollection", "false"}, {"SnapshotCollectionPath", snapshots}};
        in.insert(in.end(), more.begin(), more.end());
        return Call(&M::HviConvertCollectionRecoverySnapshotToReferencePoints, in, lists);
    }
    // The properties of the settings text of a recorded CreateSnapshot by name ("<null>" when null).
    static std::map<std::u16string, std::u16string> SettingsOf(const hostsim::cim::ObjectPtr& in) {
        hostsim::cim::InstanceText settings;
        std::string error;
        EXPECT_TRUE(hostsim::cim::ReadInstanceText(InText(in, u"Snapshotsettings"), settings, error)) << error;
        std::map<std::u16string, std::u16string> properties;
        for (const auto& p : settings.properties)
            properties[p.name] = p.isNull || p.texts.empty() ? u"<null>" : p.texts.front();
        return properties;
    }
    static std::vector<std::string> Names(const pairs_t& outputs) {
        std::vector<std::string> names;
        for (const auto& [name, value] : outputs) names.push_back(name);
        return names;
    }
};

const std::vector<std::string> kPointNames = {
    "RpInstanceId", "RpVirtualSystemIdentifier", "RpType",           "RpConsistencyLevel", "RpWmiPath",
    "ElementName",  "RpRctIdentifiers",          "RpDiskIdentifiers"};

TEST_F(CheckpointsTest, ACheckpointOfEveryMemberAtOnceAndInAJob) {
    const std::string collection = Collection({kAlphaPath, kBetaPath});
    const auto& calls = Record(u"Msvm_CollectionSnapshotService", u"CreateSnapshot");
    const pairs_t first = Checkpoint(collection);
    ASSERT_EQ(first.size(), 14u);
    EXPECT_EQ(Names(first), (std::vector<std::string>{
                                "SnapshotWmiPath-0", "SnapshotConfigurationId-0", "SnapshotElementName-0",
                                "SnapshotParentPath-0", "SnapshotDateTime-0", "VmId-0", "SnapshotWmiPath-1",
                                "SnapshotConfigurationId-1", "SnapshotElementName-1", "SnapshotParentPath-1",
                                "SnapshotDateTime-1", "VmId-1", "SnapshotCollectionPath", "SnapshotCollectionId"}));
    EXPECT_TRUE(Out(first, "SnapshotWmiPath-0")
                    .starts_with("\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID="));
    EXPECT_TRUE(Out(first, "SnapshotElementName-0").starts_with("Alpha - (")) << Out(first, "SnapshotElementName-0");
    EXPECT_EQ(Out(first, "SnapshotParentPath-0"), "");
    EXPECT_EQ(Out(first, "SnapshotDateTime-0").size(), 25u);
    EXPECT_EQ(Out(first, "VmId-0"), kAlphaText);
    EXPECT_EQ(Out(first, "VmId-1"), kBetaText);
    EXPECT_TRUE(Out(first, "SnapshotCollectionPath")
                    .ends_with(":Msvm_SnapshotCollection.CollectionID=\"" + Out(first, "SnapshotCollectionId") + "\""));

    // In a job the job names the snapshot collection; Alpha's second checkpoint descends from its first.
    ScriptJobs(u"CreateSnapshot");
    const pairs_t second = Checkpoint(collection);
    ASSERT_EQ(second.size(), 14u);
    EXPECT_EQ(Out(second, "SnapshotParentPath-0"), Out(first, "SnapshotWmiPath-0"));
    EXPECT_NE(Out(second, "SnapshotCollectionId"), Out(first, "SnapshotCollectionId"));
    EXPECT_EQ(JobSleeps(), (std::vector<DWORD>{200}));

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(InText(calls[0], u"Collection"), util::Utf8ToWide(collection));
    EXPECT_EQ(InText(calls[0], u"SnapshotType"), u"2");
    EXPECT_EQ(SettingsOf(calls[0]).at(u"ConsistencyLevel"), u"2");
}

TEST_F(CheckpointsTest, TheSettingsAndTypeAsTheyAreSent) {
    const std::string collection = Collection({});
    const auto& calls = Record(u"Msvm_CollectionSnapshotService", u"CreateSnapshot");
    struct Case {
        pairs_t more;
        const char16_t* type;
        const char16_t* guestBackupType;  // "<null>": left unset
        const char16_t* ignoreDisks;
    };
    const Case cases[] = {
        {{}, u"2", u"<null>", u"false"},
        {{{"GuestBackupType", "0"}}, u"2", u"<null>", u"false"},
        {{{"GuestBackupType", "2"}, {"IgnoreNonSnapshottableDisks", "true"}}, u"2", u"2", u"true"},
        {{{"GuestBackupType", "256"}}, u"2", u"<null>", u"false"},
        {{{"SnapshotType", "65537"}}, u"1", u"<null>", u"false"},
    };
    for (const Case& c : cases) {
        pairs_t in = {{"IsClusterCollection", "0"}, {"WmiCollectionPath", collection}, {"ConsistencyLevel", "1"}};
        if (c.more.empty() || c.more[0].first != "SnapshotType") in.emplace_back("SnapshotType", "2");
        in.insert(in.end(), c.more.begin(), c.more.end());
        // Only the snapshot collection of an empty collection.
        EXPECT_EQ(Names(Call(&M::HviCreateCollectionRecoverySnapshot, in)),
                  (std::vector<std::string>{"SnapshotCollectionPath", "SnapshotCollectionId"}));
        const auto settings = SettingsOf(calls.back());
        EXPECT_EQ(InText(calls.back(), u"SnapshotType"), c.type);
        EXPECT_EQ(settings.count(u"GuestBackupType") ? settings.at(u"GuestBackupType") : u"<null>", c.guestBackupType);
        EXPECT_EQ(hostsim::cim::FoldCase(settings.at(u"IgnoreNonSnapshottableDisks")), c.ignoreDisks);
        EXPECT_EQ(settings.at(u"ConsistencyLevel"), u"1");
    }
}

TEST_F(CheckpointsTest, ACreateThatNamesNoSnapshotCollectionFailsBehindItsText) {
    const std::string collection = Collection({kAlphaPath});
    const std::string prefix = "Failed to create recovery checkpoint for host collection (path: '" + collection +
                               "'). ";
    hostsim::FaultRule silent;
    silent.operation = hostsim::Operation::ExecMethod;
    silent.method = u"CreateSnapshot";
    silent.returnValue = 0;
    ASSERT_EQ(Wmi().AddFault(silent), hostsim::wbem::kOk);
    EXPECT_EQ(
        Refused(&M::HviCreateCollectionRecoverySnapshot, {{"IsClusterCollection", "false"},
                                                          {"WmiCollectionPath", collection},
                                                          {"ConsistencyLevel", "2"},
                                                          {"SnapshotType", "2"}})
            .message,
        prefix + "The checkpoint was created, but WMI named neither its job nor the resulting snapshot collection.");

    ScriptJobs(u"CreateSnapshot", 10, 32775, u"The virtual machine is busy");
    EXPECT_EQ(Refused(&M::HviCreateCollectionRecoverySnapshot, {{"IsClusterCollection", "false"},
                                                                {"WmiCollectionPath", collection},
                                                                {"ConsistencyLevel", "2"},
                                                                {"SnapshotType", "2"}})
                  .message,
              prefix + "Job failed ('The virtual machine is busy'). Error code: '32775'.");
    const auto missing = Refused(
        &M::HviCreateCollectionRecoverySnapshot,
        {{"IsClusterCollection", "false"}, {"WmiCollectionPath", collection}, {"ConsistencyLevel", "two"}});
    EXPECT_EQ(missing.message.rfind("Cannot convert string value to signed integer", 0), 0u) << missing.message;
}

TEST_F(CheckpointsTest, ConversionPerMachineInTheGivenOrderAndPerPointOfTheJob) {
    const std::string collection = Collection({kAlphaPath, kBetaPath});
    // Per machine: Beta's point first, as asked.
    const pairs_t perVm = Convert(Out(Checkpoint(collection), "SnapshotCollectionPath"), {},
                                  {{"VmIdsMustBeNull", {kBetaText, kAlphaText}}});
    ASSERT_EQ(perVm.size(), 16u);
    for (std::size_t i = 0; i < perVm.size(); ++i)
        EXPECT_EQ(perVm[i].first, kPointNames[i % 8] + "-" + std::to_string(i / 8));
    EXPECT_EQ(Out(perVm, "RpVirtualSystemIdentifier-0"), kBetaText);
    EXPECT_EQ(Out(perVm, "RpVirtualSystemIdentifier-1"), kAlphaText);
    EXPECT_EQ(Out(perVm, "RpConsistencyLevel-1"), "2");
    EXPECT_EQ(Out(perVm, "RpType-1"), "1");
    EXPECT_EQ(Out(perVm, "RpDiskIdentifiers-1"), "{d422512d-2bf2-4752-809d-7b82b5fcb1b4}");
    EXPECT_TRUE(Out(perVm, "RpRctIdentifiers-1").starts_with("rctX:"));
    EXPECT_TRUE(Out(perVm, "RpWmiPath-1").starts_with("Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:"));
    EXPECT_EQ(Out(perVm, "ElementName-1").rfind("Alpha - (", 0), 0u);
    const pairs_t alpha = Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}});
    EXPECT_EQ(Out(alpha, "RefPointsCount"), "3");
    EXPECT_EQ(Out(alpha, "RpInstanceId-2"), Out(perVm, "RpInstanceId-1"));

    // Per point of the job, counted.
    const std::string snapshots = Out(Checkpoint(collection), "SnapshotCollectionPath");
    ScriptJobs(u"ConvertToReferencePoint");
    const pairs_t all = Convert(snapshots);
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"PointsCount", "2"}));
    EXPECT_EQ(Out(all, "RpVirtualSystemIdentifier-0"), kAlphaText);

    // An empty list converts and writes nothing.
    EXPECT_TRUE(Convert(Out(Checkpoint(collection), "SnapshotCollectionPath"), {}, {{"VmIdsMustBeNull", {}}}).empty());
    EXPECT_EQ(Out(Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}}), "RefPointsCount"), "5");
}

// Both roads of the conversion, in both modes: the host lists the new point afterwards, and a retry
// finds the snapshot collection gone.
TEST_F(CheckpointsTest, AConversionAtOnceOrInAJobAnswersItsPointsAndARetryFindsNoSnapshots) {
    const std::string collection = Collection({kAlphaPath, kBetaPath});
    for (const bool inAJob : {false, true}) {
        for (const bool perVm : {false, true}) {
            SCOPED_TRACE(std::string(inAJob ? "in a job" : "at once") + (perVm ? ", per machine" : ", all"));
            const std::string snapshots = Out(Checkpoint(collection), "SnapshotCollectionPath");
            JobSleeps().clear();
            if (inAJob) ScriptJobs(u"ConvertToReferencePoint");
            const int before = std::stoi(
                Out(Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}}), "RefPointsCount"));
            const lists_t lists = perVm ? lists_t{{"VmIdsMustBeNull", {kAlphaText}}} : lists_t{};
            const pairs_t points = Convert(snapshots, {}, lists);
            ASSERT_EQ(points.size(), perVm ? 8u : 17u);
            if (!perVm) {
                EXPECT_EQ(points.back(), (std::pair<std::string, std::string>{"PointsCount", "2"}));
            }
            std::string alphaPoint;
            for (std::size_t i = 0; i < (perVm ? 1u : 2u); ++i)
                if (Out(points, "RpVirtualSystemIdentifier-" + std::to_string(i)) == kAlphaText)
                    alphaPoint = Out(points, "RpInstanceId-" + std::to_string(i));
            EXPECT_TRUE(alphaPoint.starts_with("Microsoft:")) << alphaPoint;
            // Read back from the host: Alpha has the new point, last.
            const pairs_t alpha = Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}});
            EXPECT_EQ(Out(alpha, "RefPointsCount"), std::to_string(before + 1));
            EXPECT_EQ(Out(alpha, "RpInstanceId-" + std::to_string(before)), alphaPoint);
            EXPECT_EQ(JobSleeps().size(), inAJob ? 1u : 0u);
            EXPECT_EQ(Refused(&M::HviConvertCollectionRecoverySnapshotToReferencePoints,
                              {{"IsClusterCollection", "false"}, {"SnapshotCollectionPath", snapshots}}, lists)
                          .message,
                      "Failed to convert recovery checkpoint host collection (path: '" + snapshots +
                          "') to reference point collection. Failed to call wmi method 'ConvertToReferencePoint'. "
                          "Wmi error: '32773'");
        }
    }
}

TEST_F(CheckpointsTest, AConversionThatNamesNoPointsFailsBehindItsText) {
    const std::string collection = Collection({kAlphaPath});
    const std::string snapshots = Out(Checkpoint(collection), "SnapshotCollectionPath");
    hostsim::FaultRule silent;
    silent.operation = hostsim::Operation::ExecMethod;
    silent.method = u"ConvertToReferencePoint";
    silent.returnValue = 0;
    ASSERT_EQ(Wmi().AddFault(silent), hostsim::wbem::kOk);
    EXPECT_EQ(Refused(&M::HviConvertCollectionRecoverySnapshotToReferencePoints,
                      {{"IsClusterCollection", "false"}, {"SnapshotCollectionPath", snapshots}})
                  .message,
              "Failed to convert recovery checkpoint host collection (path: '" + snapshots +
                  "') to reference point collection. The checkpoint collection was converted, but WMI named neither "
                  "its job nor the resulting reference point collection.");
}

TEST_F(CheckpointsTest, AMachineWithoutANewPointOrWithTwoFailsTheConversionAfterIt) {
    const std::string collection = Collection({kAlphaPath});
    const std::string snapshots = Out(Checkpoint(collection), "SnapshotCollectionPath");
    const std::string failure = "Failed to convert recovery checkpoint host collection (path: '" + snapshots +
                                "') to reference point collection. Failed to find reference point wmi-object after "
                                "converation checkpoint collection";
    EXPECT_EQ(Refused(&M::HviConvertCollectionRecoverySnapshotToReferencePoints,
                      {{"IsClusterCollection", "false"}, {"SnapshotCollectionPath", snapshots}},
                      {{"VmIdsMustBeNull", {kBetaText}}})
                  .message,
              failure);
    EXPECT_EQ(Out(Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}}), "RefPointsCount"), "3");

    // Another point of Alpha appears during the conversion.
    const std::string again = Out(Checkpoint(collection), "SnapshotCollectionPath");
    hostsim::Host& host = Sim().Engine();
    hostsim::cim::ClassDefPtr service = host.WithRepository([](hostsim::cim::Repository& repo) {
        return repo.Find(impl_test::kV2)->FindClass(u"Msvm_CollectionSnapshotService");
    });
    const hostsim::MethodHandler convert = *host.Providers().Find(impl_test::kV2, *service, u"ConvertToReferencePoint");
    host.Providers().Register(
        impl_test::kV2, u"Msvm_CollectionSnapshotService", u"ConvertToReferencePoint",
        [convert](hostsim::MethodContext& c) {
            auto extra = c.ns.ClassObject(u"Msvm_VirtualSystemReferencePoint")->SpawnInstance();
            extra->Put(u"InstanceID", hostsim::cim::Value::Text(u"Microsoft:extra"));
            extra->Put(u"VirtualSystemIdentifier", hostsim::cim::Value::Text(u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"));
            for (const char16_t* number : {u"ReferencePointType", u"ConsistencyLevel"})
                extra->Put(number, hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 1));
            c.ns.PutInstance(*extra, hostsim::cim::PutMode::CreateOnly);
            return convert(c);
        });
    EXPECT_EQ(Refused(&M::HviConvertCollectionRecoverySnapshotToReferencePoints,
                      {{"IsClusterCollection", "false"}, {"SnapshotCollectionPath", again}},
                      {{"VmIdsMustBeNull", {kAlphaText}}})
                  .message,
              "Failed to convert recovery checkpoint host collection (path: '" + again +
                  "') to reference point collection. Failed to find reference point wmi-object after converation "
                  "checkpoint collection");
    EXPECT_EQ(Out(Call(&M::HviEnumVmReferencePoints, {{"VmId", kAlphaText}}), "RefPointsCount"), "5");
}

TEST_F(CheckpointsTest, TheNewPointIsTheOnlyPathThatWasNotThereBefore) {
    using list_t = std::vector<std::u16string>;
    struct Case {
        list_t before, after;
        const char16_t* found;  // null: the failure
    };
    const Case cases[] = {
        {{}, {u"a"}, u"a"},
        {{u"a", u"b"}, {u"b", u"c", u"a"}, u"c"},
        {{u"A"}, {u"A", u"a"}, u"a"},
        {{u"a"}, {u"a"}, nullptr},
        {{u"a"}, {u"b", u"c"}, nullptr},
        {{u"a", u"b"}, {u"a", u"a", u"b"}, nullptr},
        {{}, {u"N/A"}, nullptr},
    };
    for (const Case& c : cases) {
        if (c.found) {
            EXPECT_EQ(M::GetNewRefencePointPath(c.before, c.after), c.found);
        } else {
            EXPECT_EQ(impl_test::Catch([&] { M::GetNewRefencePointPath(c.before, c.after); }).message,
                      "Failed to find reference point wmi-object after converation checkpoint collection");
        }
    }
}

// A reference to the instance of the class by its InstanceID, as CIM-XML writes it.
std::string Reference(const std::string& cls, const std::string& instanceId) {
    return "<VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"" + cls + "\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>" +
           instanceId + "</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE>";
}

std::vector<DWORD>& DelaySleeps() {
    static std::vector<DWORD> sleeps;
    return sleeps;
}

TEST_F(CheckpointsTest, TheDelayAfterAConversionIsWholeSecondsCappedAndOnlyWhenPositive) {
    wmiproxy::methods::SetConversionDelaySleep([](DWORD ms) { DelaySleeps().push_back(ms); });
    const std::string collection = Collection({});
    struct Case {
        const char* delay;  // null: absent
        bool logged;
        std::vector<DWORD> sleeps;
    };
    const Case cases[] = {
        {nullptr, false, {}}, {"0", false, {}}, {"5", true, {5000}}, {"-3", true, {}}, {"3000000", true, {2147483647}},
    };
    for (const Case& c : cases) {
        DelaySleeps().clear();
        logging::scoped_log_capture_t capture;
        const std::string snapshots = Out(Checkpoint(collection), "SnapshotCollectionPath");
        pairs_t more;
        if (c.delay) more.emplace_back("DelayAfterRPConversion", c.delay);
        EXPECT_TRUE(Convert(snapshots, more, {{"VmIdsMustBeNull", {}}}).empty());
        const std::string line = "Delay after reference point conversion: " + std::string(c.delay ? c.delay : "") +
                                 " second(s)...";
        EXPECT_EQ(capture.text().find(c.logged ? line : "Delay after") != std::string::npos, c.logged)
            << (c.delay ? c.delay : "absent");
        EXPECT_EQ(DelaySleeps(), c.sleeps) << (c.delay ? c.delay : "absent");
    }
}

TEST_F(CheckpointsTest, TheSnapshotIdOfTheFirstVirtualHardDiskAtThePath) {
    const std::string checkpoint = util::WideToUtf8(kGammaCheckpoint);
    auto allocation = [&](const char* id, int type, const char* resource, const char* snapshotId) {
        const std::string instance = std::string("Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\\") + id;
        return "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_StorageAllocationSettingData\"><PROPERTY NAME=\"InstanceID\" "
               "TYPE=\"string\"><VALUE>" +
               instance + "</VALUE></PROPERTY><PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>" +
               std::to_string(type) +
               "</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY>" +
               (*resource ? "<VALUE>" + std::string(resource) + "</VALUE>" : std::string()) +
               "</VALUE.ARRAY></PROPERTY.ARRAY><PROPERTY NAME=\"SnapshotId\" TYPE=\"string\"><VALUE>" + snapshotId +
               "</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT><VALUE.OBJECT><INSTANCE "
               "CLASSNAME=\"Msvm_VirtualSystemSettingDataComponent\"><PROPERTY.REFERENCE NAME=\"GroupComponent\" "
               "REFERENCECLASS=\"CIM_ManagedElement\">" +
               Reference("Msvm_VirtualSystemSettingData", "Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211") +
               "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"PartComponent\" "
               "REFERENCECLASS=\"CIM_ManagedElement\">" +
               Reference("Msvm_StorageAllocationSettingData", instance) +
               "</PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>";
    };
    Load("<CIM><DECLARATION><DECLGROUP>" + allocation("dvd", 16, "C:\\VHDS\\shared.vhds", "dvd") +
         allocation("none", 31, "", "none") + allocation("first", 31, "c:\\vhds\\SHARED.vhds", "{first}") +
         allocation("second", 31, "C:\\VHDS\\shared.vhds", "{second}") + "</DECLGROUP></DECLARATION></CIM>");
    EXPECT_EQ(
        Call(&M::HviGetSnapshotDiskIdForVhds, {{"CheckpointPath", checkpoint}, {"DiskPath", "C:\\VHDS\\shared.vhds"}}),
        (pairs_t{{"Guid", "{first}"}}));
    EXPECT_EQ(
        Refused(&M::HviGetSnapshotDiskIdForVhds, {{"CheckpointPath", checkpoint}, {"DiskPath", "C:\\nowhere.vhds"}})
            .message,
        "Failed to get checkpoint (path: '" + checkpoint +
            "') VHDS disk (path: 'C:\\nowhere.vhds') snapshot ID. VHDS disk not found in collection.");

    // A checkpoint the command made: its disk by the machine's image path, the snapshot id it was given.
    const pairs_t made = Checkpoint(Collection({kAlphaPath}));
    const pairs_t disk = Call(&M::HviGetSnapshotDiskIdForVhds,
                              {{"CheckpointPath", Out(made, "SnapshotWmiPath-0")},
                               {"DiskPath", "C:\\VMs\\Alpha\\Virtual Hard Disks\\alpha.VHDX"}});
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].second.size(), 36u) << disk[0].second;
}

}  // namespace
