// The changed byte ranges of a disk since a reference point, against a
// private HostSim whose change tracking the test writes as a guest would.
#include <algorithm>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"

namespace {

using impl_test::pairs_t;
using D = wmiproxy::methods::CHvWmiDiskMethods;
using S = wmiproxy::methods::CHvWmiSnapshotMethods;

constexpr char kAlpha[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char kImage[] = "C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx";
// Passed as DiskSize, and therefore also the length that a first request must ask for.
constexpr char kSize[] = "1073741824";  // 1 GiB

// Gives a marker for an output that is missing, so that it can be told from one that is present
// but empty.
std::string Out(const pairs_t& outputs, const std::string& name) {
    for (const auto& [n, v] : outputs)
        if (n == name) return v;
    return "<none>";
}

// Each test takes a change-tracking id with ReferencePoint, marks ranges as changed with Write,
// and asks for them with Changes. Requests then shows which calls the command made to the host for
// that answer.
class DiskChangesTest : public impl_test::CommandTest {
protected:
    // A recovery checkpoint of Alpha made a reference point; its change-tracking id.
    std::string ReferencePoint() {
        const std::string instance = Out(Run(&S::HviCreateVmRecoverySnapshot,
                                             {{"VmId", kAlpha}, {"ConsistencyLevel", "1"}, {"SnapshotType", "32768"}}),
                                         "SnapshotInstanceId");
        // The conversion wants the full object path of the snapshot, while the first command gives
        // only its instance id, so the path is put together here.
        const std::string path = "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"" +
                                 instance + "\"";
        return Out(Run(&S::HviConvertSnapshotToReferencePoint, {{"SnapshotPath", path}}), "RpRctIdentifiers");
    }
    void Write(const std::vector<hostsim::ByteRange>& ranges) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const auto& r : ranges) pairs.emplace_back(r.offset, r.length);
        ASSERT_EQ(Wmi().WriteDiskRanges(util::Utf8ToWide(kImage), pairs), hostsim::wbem::kOk);
    }
    // Runs the command with the usual three inputs. A pair in more replaces the input of the same
    // name or is added as a new one: DiskSize 0 replaces the size, DiskSnapshotId is added.
    pairs_t Changes(const std::string& rctId, pairs_t more = {}) {
        pairs_t inputs{{"DiskPath", kImage}, {"DiskSize", kSize}, {"RctId", rctId}};
        for (const auto& [name, value] : more) {
            auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.first == name; });
            if (it != inputs.end())
                it->second = value;
            else
                inputs.emplace_back(name, value);
        }
        return Run(&D::HviGetVirtualDiskChanges, inputs);
    }
    // Keeps only the change requests, in the order they were made, since the engine's log holds
    // other calls too. Tests clear the log first, so that earlier requests don't count.
    std::vector<hostsim::MethodCall> Requests() {
        std::vector<hostsim::MethodCall> calls;
        for (auto& call : Sim().Engine().MethodCalls())
            if (call.method == u"GetVirtualDiskChanges") calls.push_back(std::move(call));
        return calls;
    }
    static std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }
};

// The writes are given out of order. The ranges at 0 and 1024 touch and come back as one of 2048
// bytes, while the one at 4096 stays apart because of the gap before it.
TEST_F(DiskChangesTest, TheRangesWrittenSinceAReferencePointAreAnsweredMerged) {
    const std::string rct = ReferencePoint();
    ASSERT_EQ(rct.rfind("rctX:", 0), 0u) << rct;
    Write({{4096, 512}, {0, 1024}, {1024, 1024}, {1048576, 4096}});
    Sim().Engine().ClearMethodCalls();
    EXPECT_EQ(Changes(rct), (pairs_t{{"Offsets", "0,4096,1048576"}, {"Lengths", "2048,512,4096"}}));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(U8(requests[0].InText(u"Path")), kImage);
    EXPECT_EQ(U8(requests[0].InText(u"LimitId")), rct);
    EXPECT_EQ(U8(requests[0].InText(u"ByteOffset")), "0");
    EXPECT_EQ(U8(requests[0].InText(u"ByteLength")), kSize);
    const auto* target = requests[0].In(u"TargetSnapshotId");
    EXPECT_TRUE(!target || target->IsNull()) << "no DiskSnapshotId, no TargetSnapshotId";
    // Without IsClusterCall the request must go to the local namespace.
    EXPECT_EQ(requests[0].nameSpace.find(u"hypervcluster"), std::u16string::npos);

    // A later reference point sees only what came after it.
    const std::string later = ReferencePoint();
    Write({{8192, 100}});
    EXPECT_EQ(Changes(later), (pairs_t{{"Offsets", "8192"}, {"Lengths", "100"}}));
    EXPECT_EQ(Changes(rct), (pairs_t{{"Offsets", "0,4096,8192,1048576"}, {"Lengths", "2048,512,100,4096"}}));
}

// The script limits the first answer to two ranges. It therefore covers the disk up to the end of
// the second, 100 + 10 = 110, and the command has to ask again from there to find the range at
// 200.
TEST_F(DiskChangesTest, AnAnswerOfPartOfTheWindowLeadsToARequestForTheRest) {
    const std::string rct = ReferencePoint();
    Write({{0, 10}, {100, 10}, {200, 10}});
    Sim().Engine().DiskChanges().SetScript({2, std::nullopt});
    Sim().Engine().ClearMethodCalls();
    EXPECT_EQ(Changes(rct), (pairs_t{{"Offsets", "0,100,200"}, {"Lengths", "10,10,10"}}));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(U8(requests[1].InText(u"ByteOffset")), "110");
    EXPECT_EQ(U8(requests[1].InText(u"ByteLength")), std::to_string(1073741824ull - 110));
}

TEST_F(DiskChangesTest, TheArgumentsThatShapeTheRequests) {
    const std::string rct = ReferencePoint();
    Sim().Engine().ClearMethodCalls();
    // With a size of 0 the walk never starts, yet both lists are still written, empty.
    EXPECT_EQ(Changes(rct, {{"DiskSize", "0"}}), (pairs_t{{"Offsets", ""}, {"Lengths", ""}}));
    EXPECT_TRUE(Requests().empty()) << "nothing to ask for";

    // An empty snapshot id must reach the host as an empty string, which is not the same as
    // leaving the parameter out.
    Changes(rct, {{"DiskSnapshotId", ""}});
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* target = requests[0].In(u"TargetSnapshotId");
    ASSERT_TRUE(target && !target->IsNull()) << "present though empty";
    EXPECT_EQ(U8(requests[0].InText(u"TargetSnapshotId")), "");

    Sim().Engine().ClearMethodCalls();
    // Success is expected here; Fail is used because it hands back the outcome, so that an
    // unexpected error's message can be shown.
    const auto failure = Fail(&D::HviGetVirtualDiskChanges,
                              {{"IsClusterCall", "true"}, {"DiskPath", kImage}, {"DiskSize", kSize}, {"RctId", rct}});
    EXPECT_FALSE(failure.thrown) << failure.message;
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].nameSpace, u"root\\hypervcluster\\v2");
}

TEST_F(DiskChangesTest, FailuresNameTheDiskAndWriteNothing) {
    const std::string rct = ReferencePoint();
    // The command's own text, which comes before the inner reason in every failure below.
    const std::string prefix = std::string("Failed to get virtual disk (path: '") + kImage + "') changes. ";
    // The host refuses the unknown id with a return value, which GetErrorForJob turns into the
    // text that follows the prefix.
    EXPECT_EQ(Fail(&D::HviGetVirtualDiskChanges, {{"DiskPath", kImage}, {"DiskSize", kSize}, {"RctId", "rctX:unknown"}})
                  .message,
              prefix + "Failed to get virtual disk '" + kImage +
                  "' changes: Failed to call wmi method 'GetVirtualDiskChanges'. Wmi error: '32773'");

    // Makes the host answer through a job. The job ends well, but the return value isn't 0, so the
    // command reports its logic error and not an empty set of changes.
    hostsim::JobScriptRule byJob;
    byJob.method = u"GetVirtualDiskChanges";
    ASSERT_EQ(Wmi().SetJobScript(byJob), hostsim::wbem::kOk);
    EXPECT_EQ(Fail(&D::HviGetVirtualDiskChanges, {{"DiskPath", kImage}, {"DiskSize", kSize}, {"RctId", rct}}).message,
              prefix + "Fatal logic error: Job has been finished successfully");

    // Answers that would never end the walk.
    struct Case {
        std::uint64_t processed;
        std::string asked;
    };
    // The two edges of the check on the answered length: 0 bytes, which would repeat the same
    // request for ever, and 1073741825, one byte more than was asked, which would carry the offset
    // past the end.
    for (const Case& c : {Case{0, kSize}, Case{1073741825ull, kSize}}) {
        Sim().Engine().DiskChanges().SetScript({0, c.processed});
        // The arguments and the output builder are made by hand, so that the output can be
        // inspected after the exception.
        wrap::CInvokeInputArgs in;
        for (const auto& [name, value] : pairs_t{{"DiskPath", kImage}, {"DiskSize", kSize}, {"RctId", rct}})
            in.AddWString(name, util::Utf8ToWide(value));
        wrap::CInvokeOutputArgsBuilder out;
        const auto failure = impl_test::Catch([&] { D::HviGetVirtualDiskChanges(in, out, context_); });
        EXPECT_EQ(failure.message, prefix + "The changes of virtual disk '" + kImage + "' were answered for " +
                                       std::to_string(c.processed) + " bytes where " + c.asked + " bytes were asked.");
        // The lists are added only once the walk is complete, so after a failure the output must
        // have no element at all.
        EXPECT_EQ(out.root.element()->FirstChildElement(), nullptr) << "nothing written";
    }
}

}  // namespace
