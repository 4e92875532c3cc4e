// The change tracking of the host's disks: ranges merged and clipped, the ids
// that reference points give, and GetVirtualDiskChanges of both namespaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostSim/host/sample_host_test.h"
#include "HostSim/providers/change_tracking.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

// The tests call this path in both namespaces; the namespace is a separate argument of the call.
constexpr char16_t kImages[] =
    u"Msvm_ImageManagementService.CreationClassName=\"Msvm_ImageManagementService\",Name=\"vhdsvc\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kSnapshots[] =
    u"Msvm_VirtualSystemSnapshotService.CreationClassName=\"Msvm_VirtualSystemSnapshotService\",Name=\"vssss\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
// The base image of Alpha's disk. Change tracking goes by image path, so writes and queries in the
// tests below must name this file.
constexpr char16_t kAlphaImage[] = u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx";

// A table of written ranges, a window, and the sorted, merged result expected for it.
TEST(ChangedRanges, AreMergedWhenTheyOverlapOrTouchAndClippedToTheWindow) {
    struct Case {
        const char* what;
        std::vector<ByteRange> written;
        std::uint64_t offset, length;
        std::vector<ByteRange> expected;
    };
    // Ranges are pairs of offset and length. In the overlapping case 0..50 and 40..60 join to {0,
    // 60}, and 10..15 lies inside. The window at 20 with length 80 ends at 100, so {0, 30} becomes
    // {20, 10} and {90, 30} becomes {90, 10}. In the last case offset plus length would pass the
    // 64-bit limit; the range must be cut at the window's end, not wrap round to a small number.
    const Case cases[] = {
        {"none", {}, 0, 100, {}},
        {"touching", {{10, 10}, {0, 10}}, 0, 100, {{0, 20}}},
        {"overlapping and inside", {{0, 50}, {10, 5}, {40, 20}}, 0, 100, {{0, 60}}},
        {"apart, sorted", {{70, 5}, {10, 5}}, 0, 100, {{10, 5}, {70, 5}}},
        {"clipped at both ends", {{0, 30}, {90, 30}}, 20, 80, {{20, 10}, {90, 10}}},
        {"outside the window", {{0, 10}, {200, 10}}, 50, 100, {}},
        {"empty ranges dropped", {{5, 0}}, 0, 100, {}},
        {"up to the end of the numbers", {{UINT64_MAX - 10, 100}}, 0, UINT64_MAX, {{UINT64_MAX - 10, 10}}},
    };
    for (const auto& c : cases) EXPECT_EQ(MergeRanges(c.written, c.offset, c.length), c.expected) << c.what;
}

// An id marks a moment in the list of writes, and a query for it returns the writes made later.
TEST(ChangeTracking, WritesCountAfterTheIdsMadeBeforeThem) {
    ChangeTracking tracking;
    std::vector<ByteRange> out;
    // An image without any write or id is told apart from a known image without the wanted id,
    // which gives kNoId below.
    EXPECT_EQ(tracking.ChangesSince(u"C:\\a.vhdx", u"x", out), ChangeTracking::Lookup::kNoImage);
    tracking.Write(u"C:\\a.vhdx", {{0, 1}});  // before any id: no change after one
    tracking.AddId(u"C:\\a.vhdx", u"first");
    // Other letter case and forward slashes still mean the same image; otherwise this write would
    // be missing from the result for the first id.
    tracking.Write(u"c:/A.VHDX", {{10, 1}});
    tracking.AddId(u"C:\\A.vhdx", u"second");
    tracking.Write(u"C:\\a.vhdx", {{20, 1}});
    EXPECT_EQ(tracking.ChangesSince(u"C:\\a.vhdx", u"nobody", out), ChangeTracking::Lookup::kNoId);
    // Ids are matched without regard to case, but Ids() below returns them as they were given, in
    // the order of their making.
    ASSERT_EQ(tracking.ChangesSince(u"C:\\a.vhdx", u"FIRST", out), ChangeTracking::Lookup::kFound);
    EXPECT_EQ(out, (std::vector<ByteRange>{{10, 1}, {20, 1}}));
    ASSERT_EQ(tracking.ChangesSince(u"C:\\a.vhdx", u"second", out), ChangeTracking::Lookup::kFound);
    EXPECT_EQ(out, (std::vector<ByteRange>{{20, 1}}));
    EXPECT_EQ(tracking.Ids(u"c:\\a.vhdx"), (std::vector<std::u16string>{u"first", u"second"}));
}

class DiskChangesTest : public SampleHostTest {
protected:
    ObjectPtr Changes(const std::u16string& path, const std::u16string& id, std::uint64_t offset, std::uint64_t length,
                      const char16_t* ns = kV2) {
        // Only the call's own status is checked here. The ReturnValue is left to the tests, some
        // of which expect an error code or a started job.
        ObjectPtr out;
        EXPECT_EQ(Call(kImages, u"GetVirtualDiskChanges",
                       {{u"Path", Value::Text(path)},
                        {u"LimitId", Value::Text(id)},
                        {u"ByteOffset", Value::Unsigned(CimType::UInt64, offset)},
                        {u"ByteLength", Value::Unsigned(CimType::UInt64, length)}},
                       out, ns),
                  wbem::kOk);
        return out;
    }
    static std::vector<std::uint64_t> Numbers(const ObjectPtr& out, const char16_t* name) {
        std::vector<std::uint64_t> numbers;
        // std::get throws if an element is not a 64-bit unsigned number, so a wrongly typed array
        // fails the test.
        for (const auto& e : out->Find(name)->Elements()) numbers.push_back(std::get<std::uint64_t>(e));
        return numbers;
    }
    // The change-tracking id of a new reference point of Alpha.
    std::u16string ReferencePoint() {
        // Goes the way a backup would: a checkpoint is made, then converted. Both results are
        // found through the associators of the respective job, so the second call may reuse the
        // out object once the first result has been read.
        ObjectPtr out;
        Call(kSnapshots, u"CreateSnapshot",
             {{u"AffectedSystem", Value::Text(kAlpha, CimType::Reference)},
              {u"SnapshotType", Value::Unsigned(CimType::UInt16, 32768)}},
             out);
        const auto made = Query(
            kV2, u"associators of {" + Text(out, u"Job") + u"} where resultClass = Msvm_VirtualSystemSettingData");
        // An ASSERT cannot be used in a function that returns a value, so the count is only
        // expected and at(0) throws when nothing was made.
        EXPECT_EQ(made.size(), 1u);
        Call(kSnapshots, u"ConvertToReferencePoint",
             {{u"AffectedSnapshot", Value::Text(made.at(0)->Path(), CimType::Reference)}}, out);
        const auto points = Query(
            kV2, u"associators of {" + Text(out, u"Job") + u"} where resultClass = Msvm_VirtualSystemReferencePoint");
        EXPECT_EQ(points.size(), 1u);
        return std::get<std::u16string>(points.at(0)->Find(u"ResilientChangeTrackingIdentifiers")->Elements().at(0));
    }
};

TEST_F(DiskChangesTest, TheServiceAnswersTheRangesSinceAReferencePointsId) {
    const std::u16string id = ReferencePoint();
    EXPECT_EQ(host_->DiskChanges().Ids(kAlphaImage), std::vector<std::u16string>{id}) << "kept with the base image";
    // Written out of order on purpose: 0..100 and 50..150 merge to {0, 150}, while {1000, 10}
    // stays apart.
    host_->DiskChanges().Write(kAlphaImage, {{0, 100}, {1000, 10}, {50, 100}});

    ObjectPtr out = Changes(kAlphaImage, id, 0, 4096);
    ASSERT_EQ(ReturnValue(out), 0u);
    EXPECT_EQ(Numbers(out, u"ChangedByteOffsets"), (std::vector<std::uint64_t>{0, 1000}));
    EXPECT_EQ(Numbers(out, u"ChangedByteLengths"), (std::vector<std::uint64_t>{150, 10}));
    EXPECT_EQ(Text(out, u"ProcessedByteLength"), u"4096");

    // One range per answer: the answer covers up to the end of its range.
    host_->DiskChanges().SetScript({1, std::nullopt});
    // The window starts at 100, so the merged range 0..150 is cut to 100..150. With one range per
    // answer the processed length is 150 - 100 = 50, and the range at 1000 is left for a further
    // call that starts where this one stopped.
    out = Changes(kAlphaImage, id, 100, 4000);
    EXPECT_EQ(Numbers(out, u"ChangedByteOffsets"), std::vector<std::uint64_t>{100});
    EXPECT_EQ(Text(out, u"ProcessedByteLength"), u"50");
    // The second value of the script sets the processed length outright, 7 in place of the 4096
    // asked for.
    host_->DiskChanges().SetScript({0, 7});
    EXPECT_EQ(Text(Changes(kAlphaImage, id, 0, 4096), u"ProcessedByteLength"), u"7");

    // The cluster namespace's service answers from the same disks.
    host_->DiskChanges().SetScript({});
    // The cleared script brings back both ranges, which the limit of one would have cut to a
    // single length.
    EXPECT_EQ(Numbers(Changes(kAlphaImage, id, 0, 4096, u"root\\hypervcluster\\v2"), u"ChangedByteLengths"),
              (std::vector<std::uint64_t>{150, 10}));

    // An unknown id and an unknown image give different codes, matching the two failed lookups of
    // ChangeTracking.
    EXPECT_EQ(ReturnValue(Changes(kAlphaImage, u"rctX:unknown", 0, 10)), 32773u);
    EXPECT_EQ(ReturnValue(Changes(u"C:\\nowhere.vhdx", id, 0, 10)), 32779u);

    // By job: no ranges.
    JobScriptRule rule;
    rule.method = u"GetVirtualDiskChanges";
    host_->SetJobScript(rule);
    out = Changes(kAlphaImage, id, 0, 4096);
    // This 4096 is the return value of a started job; that it equals the requested length is a
    // coincidence.
    EXPECT_EQ(ReturnValue(out), 4096u);
    EXPECT_EQ(Text(out, u"ChangedByteOffsets"), u"<null>");
}

}  // namespace
}  // namespace hostsim
