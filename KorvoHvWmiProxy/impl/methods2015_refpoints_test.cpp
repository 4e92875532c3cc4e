// The reference point commands against a private HostSim, as a command
// processor runs them.
#include <algorithm>

#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/impl/methods2015_test_util.h"

namespace {

using impl_test::kAlphaText;
using impl_test::pairs_t;

class ReferencePointsTest : public impl_test::Methods2015Test {
protected:
    pairs_t Points(const pairs_t& more = {}) {
        pairs_t in = {{"VmId", kAlphaText}};
        in.insert(in.end(), more.begin(), more.end());
        return Call(&M::HviEnumVmReferencePoints, in);
    }
    // A reference point of Beta whose InstanceID ends in the number.
    static std::string BetaPoint(int n) {
        return "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Msvm_VirtualSystemReferencePoint\"><PROPERTY NAME=\"InstanceID\" "
               "TYPE=\"string\"><VALUE>Microsoft:beta-" +
               std::to_string(n) +
               "</VALUE></PROPERTY><PROPERTY NAME=\"VirtualSystemIdentifier\" TYPE=\"string\"><VALUE>"
               "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E</VALUE></PROPERTY><PROPERTY NAME=\"ReferencePointType\" "
               "TYPE=\"uint16\"><VALUE>" +
               std::to_string(n) +
               "</VALUE></PROPERTY><PROPERTY NAME=\"ConsistencyLevel\" TYPE=\"uint16\"><VALUE>1</VALUE></PROPERTY>"
               "</INSTANCE></VALUE.OBJECT>";
    }
};

const pairs_t kAlphaPoints = {
    {"RpInstanceId-0", "Microsoft:4E3D2C1B-0A9F-4876-9543-210FEDCBA987"},
    {"RpVirtualSystemIdentifier-0", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
    {"RpType-0", "1"},
    {"RpConsistencyLevel-0", "2"},
    {"RpWmiPath-0",
     "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:4E3D2C1B-0A9F-"
     "4876-9543-210FEDCBA987\""},
    {"RpRctIdentifiers-0", "rctX:1a2b3c4d-0000-4000-8000-000000000001:0,rctX:1a2b3c4d-0000-4000-8000-000000000002:7"},
    {"RpDiskIdentifiers-0", "{d422512d-2bf2-4752-809d-7b82b5fcb1b4},{d422512d-2bf2-4752-809d-7b82b5fcb1b5}"},
    {"ElementName-0", "Alpha - reference point 1"},
    {"RpInstanceId-1", "Microsoft:5F4E3D2C-1B0A-4987-A654-3210FEDCBA98"},
    {"RpVirtualSystemIdentifier-1", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
    {"RpType-1", "0"},
    {"RpConsistencyLevel-1", "1"},
    {"RpWmiPath-1",
     "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:5F4E3D2C-1B0A-"
     "4987-A654-3210FEDCBA98\""},
    {"RpRctIdentifiers-1", ""},
    {"RpDiskIdentifiers-1", ""},
    {"ElementName-1", "Alpha - reference point 2"},
    {"RefPointsCount", "2"},
};

TEST_F(ReferencePointsTest, AMachinesPointsInWmisOrderAndNoneForAnUnknownOne) {
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Points(), kAlphaPoints);
    EXPECT_NE(capture.text().find("Collecting VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) reference points."),
              std::string::npos);
    const pairs_t none = {{"RefPointsCount", "0"}};
    EXPECT_EQ(Call(&M::HviEnumVmReferencePoints, {{"VmId", "0DDBA11-0000-0000-0000-000000000000"}}), none);
    EXPECT_EQ(Call(&M::HviEnumVmReferencePoints,
                   {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D' OR virtualSystemIdentifier <> 'x"}}),
              none);
    EXPECT_EQ(
        Refused(&M::HviEnumVmReferencePoints, {}).message.rfind("Value of the argument 'VmId' is not defined.", 0), 0u);
}

TEST_F(ReferencePointsTest, TheEleventhPointsKeysEndInTen) {
    std::string points;
    for (int n = 0; n < 11; ++n) points += BetaPoint(n);
    Load("<CIM><DECLARATION><DECLGROUP>" + points + "</DECLGROUP></DECLARATION></CIM>");
    const pairs_t all = Call(&M::HviEnumVmReferencePoints, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}});
    std::vector<std::string> types;
    for (const auto& [name, value] : all)
        if (name.starts_with("RpType-")) types.push_back(name + "=" + value);
    ASSERT_EQ(types.size(), 11u);
    EXPECT_EQ(types[9], "RpType-9=9");
    EXPECT_EQ(types[10], "RpType-10=10");
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"RefPointsCount", "11"}));
}

TEST_F(ReferencePointsTest, OnlyAFlagThatReadsTrueChoosesTheCluster) {
    struct Case {
        const char* flag;  // null: absent
        const char* count;
        const char* first;
    };
    const Case cases[] = {
        {nullptr, "2", "Alpha - reference point 1"},
        {"0", "2", "Alpha - reference point 1"},
        {"FALSE", "2", "Alpha - reference point 1"},
        {"yes", "1", "Alpha - cluster reference point"},
    };
    for (const Case& c : cases) {
        const pairs_t all = c.flag ? Points({{"IsClusterVm", c.flag}}) : Points();
        EXPECT_EQ(Out(all, "RefPointsCount"), c.count) << (c.flag ? c.flag : "absent");
        EXPECT_EQ(Out(all, "ElementName-0"), c.first) << (c.flag ? c.flag : "absent");
    }
    EXPECT_TRUE(Out(Points({{"IsClusterVm", "yes"}}), "RpWmiPath-0").find("root\\hypervcluster\\v2:") !=
                std::string::npos);
}

TEST_F(ReferencePointsTest, APointLosesItsDataThenGoesAndFailuresComeBehindTheCommandsText) {
    const std::string path = Out(kAlphaPoints, "RpWmiPath-0");
    // Without the flag: the reader's text alone.
    const auto missing = Refused(&M::HviDeleteRefencePoint, {{"ReferencePointPath", path}});
    EXPECT_TRUE(missing.tarn);
    EXPECT_EQ(missing.message.rfind("Value of the argument 'IsClusterVm' is not defined.", 0), 0u) << missing.message;

    logging::scoped_log_capture_t capture;
    const pairs_t target = {{"ReferencePointPath", path}, {"IsClusterVm", "false"}};
    EXPECT_TRUE(Call(&M::HviDeleteRefencePointAssociatedData, target).empty());
    EXPECT_EQ(Out(Points(), "RpRctIdentifiers-0"), "");
    EXPECT_EQ(Out(Points(), "RpDiskIdentifiers-0"), Out(kAlphaPoints, "RpDiskIdentifiers-0"));
    EXPECT_TRUE(Call(&M::HviDeleteRefencePoint, target).empty());
    EXPECT_EQ(Out(Points(), "RefPointsCount"), "1");
    const std::string log = capture.text();
    EXPECT_NE(log.find("Deleting VM reference point (path: '" + path + "') associated data."), std::string::npos);
    EXPECT_NE(log.find("Deleting VM reference point (path: '" + path + "')."), std::string::npos);

    // What no longer exists is refused by WMI.
    EXPECT_EQ(Refused(&M::HviDeleteRefencePoint, target).message,
              "Failed to delete VM reference point (path: '" + path +
                  "'). Failed to call wmi method 'DestroyReferencePoint'. Wmi error: '32773'");
    EXPECT_EQ(Refused(&M::HviDeleteRefencePointAssociatedData, target).message,
              "Failed to delete VM reference point (path: '" + path +
                  "') associated data. Failed to call wmi method 'RemoveAssociatedData'. Wmi error: '32773'");
}

TEST_F(ReferencePointsTest, TheJobOfADeleteSucceedsWithOrWithoutWarningsOrFailsWithItsText) {
    const std::string first = Out(kAlphaPoints, "RpWmiPath-0"), second = Out(kAlphaPoints, "RpWmiPath-1");
    ScriptJobs(u"DestroyReferencePoint", 10, 32769, u"Access denied");
    EXPECT_EQ(Refused(&M::HviDeleteRefencePoint, {{"ReferencePointPath", first}, {"IsClusterVm", "0"}}).message,
              "Failed to delete VM reference point (path: '" + first +
                  "'). Job failed ('Access denied'). Error code: '32769'.");
    EXPECT_EQ(Out(Points(), "RefPointsCount"), "2");

    logging::scoped_log_capture_t capture;
    ScriptJobs(u"DestroyReferencePoint", 32768, 5, u"Disk busy");
    Call(&M::HviDeleteRefencePoint, {{"ReferencePointPath", first}, {"IsClusterVm", "0"}});
    EXPECT_NE(capture.text().find("Job completed with warnings ('Disk busy'). Warning code: '5'."), std::string::npos);
    ScriptJobs(u"DestroyReferencePoint");
    Call(&M::HviDeleteRefencePoint, {{"ReferencePointPath", second}, {"IsClusterVm", "0"}});
    EXPECT_EQ(Points(), (pairs_t{{"RefPointsCount", "0"}}));
    EXPECT_EQ(JobSleeps(), (std::vector<DWORD>{200, 200, 200}));
}

}  // namespace
