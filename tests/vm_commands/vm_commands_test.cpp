// The machine and collection commands end to end: the proxy program in
// standard-I/O mode, in its own process, against a private HostSim; each reply
// read back as the service reads it and checked with xmllint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

// Runs commands against a live proxy process and compares what comes back, mostly as ordered name
// and value pairs, while Wmi() changes or scripts the simulated host behind the proxy's back.
// Outputs leaves out the Hvi_ entries and keeps only value attributes, so a command's state is
// checked through State and nested lists through Items on the raw reply. Steps within a test
// depend on their order: ids and paths from one reply feed the next command, and counts include
// what earlier steps loaded or created.
class VmCommandsEndToEnd : public proxy_e2e::ProxyEndToEnd {};

using pairs_t = std::vector<std::pair<std::string, std::string>>;
using proxy_e2e::Arg;
using proxy_e2e::List;

// The comparison is by position as well as by text, so the order of the pairs matters, and so does
// the form of the two ids: VmId is upper case and bare, VmBiosUuid lower case and in braces.
const pairs_t kAlpha = {{"VmId", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                        {"VmName", "Alpha"},
                        {"VmState", "2"},
                        {"VmBiosUuid", "{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"},
                        {"EHvVmGeneration", "2"},
                        {"EHvVmConfigVersion", "10.0"},
                        {"IsNull", "false"}};

TEST_F(VmCommandsEndToEnd, LookupsAndLists) {
    EXPECT_EQ(Outputs(Command("HviFindVm", "<VmId value=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"/>")), kAlpha);
    EXPECT_EQ(Outputs(Command("HviFindVmByBiosUuid", "<VmBiosUuid value=\"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}\"/>")),
              kAlpha);
    // A lookup that finds nothing gives IsNull alone, without the machine fields that accompany it
    // when a machine is found.
    EXPECT_EQ(Outputs(Command("HviFindVm", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsNull", "true"}}));
    EXPECT_EQ(Outputs(Command("HviIsVmExists", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsVmExists", "false"}}));

    // Delta is added to the host only now, so the counts at the end of this test include it.
    std::string error;
    std::ifstream delta(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml");
    const std::string xml((std::istreambuf_iterator<char>(delta)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Wmi().LoadCimXml(u"root\\virtualization\\v2", xml, &error), hostsim::wbem::kOk) << error;
    // Command puts its inputs into the request as raw XML, so the quotes in the name must be
    // written as entities here; Arg would do that by itself.
    const auto byName = Outputs(Command("HviFindVmByName", "<VmName value=\"Delta &quot;test&quot; \\ lab\"/>"));
    ASSERT_EQ(byName.size(), 7u);
    EXPECT_EQ(byName[0].second, "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80");
    // By the order in kAlpha, index 4 is EHvVmGeneration, so this is a generation 1 machine where
    // Alpha is generation 2.
    EXPECT_EQ(byName[4].second, "1");

    // This listing counts the host's own entry, which comes first and has an empty BIOS UUID.
    // HviListVms below leaves the host out, hence 5 here and 4 there for the same machines.
    const auto all = Outputs(Command("HviEnumVms", ""));
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"VmId-0", "HV-HOST01"}));
    EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"BiosUuid-0", ""}));
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"VMsCount", "5"}));
    const auto vms = Outputs(Command("HviListVms", ""));
    EXPECT_EQ(vms.back(), (std::pair<std::string, std::string>{"VmCount", "4"}));
}

TEST_F(VmCommandsEndToEnd, CreatedMachineAndItsReport) {
    const auto created = Outputs(Command("HviCreateVm",
                                         "<InputArgs.Version value=\"2\"/><VmName value=\"Theta\"/>"
                                         "<VmBiosUuid value=\"{0a0b0c0d-0000-4000-8000-000000000009}\"/>"
                                         "<VmRootPath value=\"D:\\VMs\\Theta\"/><VmGeneration value=\"2\"/>"));
    // The single output is the new machine's id, which the report request below takes from
    // created[0]; the ASSERT stops the test before that index could be out of range.
    ASSERT_EQ(created.size(), 1u);
    const auto report = Outputs(Command("HviGetVmInfo", "<VmId value=\"" + created[0].second + "\"/>"));
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(report[0], (std::pair<std::string, std::string>{"DiskInfoCount", "0"})) << "a machine without disks";
    EXPECT_EQ(report[2], (std::pair<std::string, std::string>{"VmName", "Theta"}));
    // No other argument is given with version 3, and the failure still names the version.
    const std::string failed = Command("HviCreateVm", "<InputArgs.Version value=\"3\"/>");
    EXPECT_EQ(State(failed), "ProcessingFailed");
    EXPECT_NE(failed.find("Incorrect input arguments version: 3"), std::string::npos);
}

TEST_F(VmCommandsEndToEnd, DebugPointsAndTheCrash) {
    EXPECT_TRUE(Outputs(Command("HviDebugProduceException", "<Point value=\"7\"/>")).empty());
    const std::string six = Command("HviDebugProduceException", "<Point value=\"6\"/>");
    EXPECT_EQ(State(six), "ProcessingFailed");
    // The raw reply is searched, not a parsed value, so the angle brackets of the message appear
    // as entities.
    EXPECT_NE(six.find("Trace test message. Debug.Exception: Exception generated at &lt;point: 6&gt;"),
              std::string::npos)
        << six;

    // The crash ends the process through its crash handler: a dump, no reply.
    int status = 0;
    // This has to be the last exchange with the proxy: EndsTheProgram closes its input and
    // collects its exit status, after which no command can be sent.
    EXPECT_TRUE(EndsTheProgram("HviDebugProduceException", "<Point value=\"667\"/>", status));
    EXPECT_FALSE(Dumps().empty());
    // The log is read after the process has been waited for, so it can no longer grow under the
    // reader.
    const std::string text = ProxyLog();
    EXPECT_NE(text.find("Debug: WmiProxy self destruction started."), std::string::npos);
}

// The job is scripted to outlast the test, so the command can succeed only by noticing that the
// machine itself is gone.
TEST_F(VmCommandsEndToEnd, AnUnregisteredMachineIsDoneWhenItIsGoneWhateverItsJobSays) {
    constexpr char16_t kV2[] = u"root\\virtualization\\v2";
    hostsim::JobScriptRule forever;
    forever.method = u"DestroySystem";
    forever.script.steps = {{4, 0, 1000000000, 0}};
    ASSERT_EQ(Wmi().SetJobScript(forever), hostsim::wbem::kOk);
    // Enqueue is used without Reply because the test has to act on the host while the command is
    // still running; Command would block here until the answer came.
    Enqueue("HviUnregVm", "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>");

    // Once the machine's job runs, the machine goes without it.
    const auto runningJobs = [&] {
        // A query that fails gives an empty list, which the loop below treats as a job not yet
        // started and tries again.
        std::shared_ptr<hostsim::client::Enumerator> jobs;
        std::vector<hostsim::cim::ObjectPtr> found;
        if (Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_ConcreteJob WHERE JobState = 4", jobs) == hostsim::wbem::kOk)
            jobs->Next(100, hostsim::client::kInfinite, found);
        return found;
    };
    // Polls up to 12000 times with 5 ms pauses, at least 60 s in all. Removing the machine before
    // the job exists would no longer test a removal that overtakes a running job.
    for (int i = 0; i < 12000 && runningJobs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(runningJobs().size(), 1u) << "DestroySystem did not start its job";
    ASSERT_EQ(Wmi().RemoveInstance(kV2,
                                   u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
                                   u"Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\""),
              hostsim::wbem::kOk);

    // The proxy's check comes after its first ten pauses (2.75 s of real time).
    const std::string reply = Reply("HviUnregVm");
    EXPECT_EQ(State(reply), "Succeeded") << reply;
    // Shows that the success did not come from the job reaching its end.
    EXPECT_EQ(runningJobs().size(), 1u) << "the job still runs";
    EXPECT_EQ(Outputs(Command("HviIsVmExists", "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>")),
              (pairs_t{{"IsVmExists", "false"}}));
}

TEST_F(VmCommandsEndToEnd, ALiveAndACachedSnapshotAnswerTheSameChunks) {
    // The two exclusions differ in letter case on purpose: the memory settings class is written in
    // mixed case, is not matched, and must still appear in the snapshot.
    const std::string inputs =
        "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>"
        "<ExcludeWmiClass><Class Val=\"msvm_keyboarddevice\"/><Class "
        "Val=\"Msvm_MemorySettingData\"/></ExcludeWmiClass>";
    const auto live = Outputs(Command("HviWmiConfigBuildConfig", inputs));
    ASSERT_GE(live.size(), 2u);
    EXPECT_EQ(live[0].first, "WmiConfig__ARRAY_SIZE");
    // The first output holds the number of chunks and is not one itself: 3 chunks make 4 outputs,
    // with names ending in 0 to 2.
    ASSERT_EQ(live.size(), std::stoul(live[0].second) + 1);
    std::string snapshot;
    for (std::size_t i = 1; i < live.size(); ++i) {
        EXPECT_EQ(live[i].first, "WmiConfig__ARRAY_" + std::to_string(i - 1));
        snapshot += live[i].second;
    }
    EXPECT_EQ(snapshot.rfind("<CHvWmiConfig><cache><msvm_computersystem ", 0), 0u) << snapshot.substr(0, 100);
    EXPECT_NE(snapshot.find("<msvm_memorysettingdata "), std::string::npos) << "only lower-case exclusions count";
    // The closing text is 23 characters long, 8 for the cache end tag and 15 for the outer one.
    EXPECT_EQ(snapshot.substr(snapshot.size() - 23), "</cache></CHvWmiConfig>");

    // The first cached build collects the machine, the second answers from the cache.
    EXPECT_EQ(Outputs(Command("HviWmiConfigBuildConfigFast", inputs)), live);
    // Comparing with the live outputs pair by pair also requires the same chunk count and the same
    // cuts between chunks, not just the same joined text.
    EXPECT_EQ(Outputs(Command("HviWmiConfigBuildConfigFast", inputs)), live);
    const std::string unknown = Command("HviWmiConfigBuildConfigFast", "<VmId value=\"nobody\"/><ExcludeWmiClass/>");
    EXPECT_EQ(State(unknown), "ProcessingFailed");
    EXPECT_NE(unknown.find("[WMI] Empty result."), std::string::npos) << unknown;
}

// The list or tree of a collection command's reply as "a,b" or
// "group(member,...);...".
std::string Items(const std::string& document, const std::string& name) {
    // Parses the document itself because Outputs would reduce a nested element to an empty value.
    wrap::CInvokeOutputArgs reply(util::Utf8ToWide(document));
    const TiXmlElement* root = reply.document->RootElement();
    const TiXmlElement* element = root ? root->FirstChildElement(name.c_str()) : nullptr;
    // An absent element gives a marker text, while one that is present without children gives an
    // empty string; the tests rely on the difference when they expect "".
    if (!element) return "<none>";
    std::string text;
    for (const TiXmlElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement()) {
        // A child with a value is a plain item, so a and b give "a,b". Otherwise it is a group,
        // and it and its children are named by their Id: G holding A and B, then an empty H, give
        // "G(A,B);H()".
        if (const char* v = c->Attribute("value")) {
            text += (text.empty() ? "" : ",") + std::string(v);
            continue;
        }
        std::string members;
        for (const TiXmlElement* m = c->FirstChildElement(); m; m = m->NextSiblingElement())
            members += (members.empty() ? "" : ",") + std::string(m->Attribute("Id"));
        text += (text.empty() ? "" : ";") + std::string(c->Attribute("Id")) + "(" + members + ")";
    }
    return text;
}
// Returns the first output of that name, and a marker text when there is none, so a missing output
// differs from an empty one.
std::string Value(const std::vector<std::pair<std::string, std::string>>& outputs, const std::string& name) {
    for (const auto& [n, v] : outputs)
        if (n == name) return v;
    return "<none>";
}

TEST_F(VmCommandsEndToEnd, ACollectionItsCheckpointsAndTheirReferencePoints) {
    const std::string host = Arg("IsClusterCollection", "false");
    const std::string alphaId = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", betaId = "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
    const std::string beta = "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" + betaId + "\"";

    // A collection of Alpha, added by id, and Beta, added by path.
    const auto created = Outputs(Command("HviCreateCollection", host));
    // Output 0 is the collection's id and output 2 its path; later commands name the collection by
    // one or the other.
    ASSERT_EQ(created.size(), 3u);
    const std::string id = created[0].second, path = created[2].second;
    const auto alpha = Outputs(
        Command("HviAddMemberToCollectionByVmId", host + Arg("WmiCollectionPath", path) + Arg("VmId", alphaId)));
    // This one output is kept because the destruction at the end passes it as Alpha's member path.
    ASSERT_EQ(alpha.size(), 1u);
    EXPECT_EQ(State(Command("HviAddMemberToCollectionByWmiPath",
                            host + Arg("WmiCollectionPath", path) + Arg("MemberPath", beta))),
              "Succeeded");
    EXPECT_EQ(Items(Command("HviGetCollectedVirtualSystemsCache", host), "CollectedVirtualSystems"),
              id + "(" + alphaId + "," + betaId + ")");
    EXPECT_EQ(Items(Command("HviGetCollectedCollectionsCache", host), "CollectedCollections"), "");
    const std::string lists = Command("HviGetVirtualSystemCollectionCache", host);
    EXPECT_EQ(Items(lists, "VirtualSystemCollectionIds"), id);
    EXPECT_EQ(Items(lists, "VirtualSystemCollectionNames"), "New Collection");
    EXPECT_EQ(Items(Command("HviGetManagementCollectionCache", host), "ManagementCollectionIds"), "");

    // A recovery checkpoint in a job, and one at once.
    hostsim::JobScriptRule job;
    // The rule keeps its default number of uses, so it covers the first checkpoint below and the
    // second is made without a job.
    job.method = u"CreateSnapshot";
    job.script.steps = {{4, 50, 1, 0}};
    ASSERT_EQ(Wmi().SetJobScript(job), hostsim::wbem::kOk);
    const std::string checkpoint = host + Arg("WmiCollectionPath", path) + Arg("ConsistencyLevel", "2") +
                                   Arg("SnapshotType", "2");
    const auto inJob = Outputs(Command("HviCreateCollectionRecoverySnapshot", checkpoint));
    const auto atOnce = Outputs(Command("HviCreateCollectionRecoverySnapshot", checkpoint));
    ASSERT_EQ(inJob.size(), 14u);
    ASSERT_EQ(atOnce.size(), 14u);
    EXPECT_EQ(Value(inJob, "VmId-0"), alphaId);
    EXPECT_EQ(Value(atOnce, "VmId-1"), betaId);
    // The checkpoints form a chain: the second one's parent for machine 0 is the first one's
    // snapshot of that machine.
    EXPECT_EQ(Value(atOnce, "SnapshotParentPath-0"), Value(inJob, "SnapshotWmiPath-0"));

    // The first converted per machine, the second per point of its job.
    const auto perVm = Outputs(Command("HviConvertCollectionRecoverySnapshotToReferencePoints",
                                       host + List("VmIdsMustBeNull", {betaId, alphaId}) +
                                           Arg("SnapshotCollectionPath", Value(inJob, "SnapshotCollectionPath"))));
    ASSERT_EQ(perVm.size(), 16u);
    // The ids were passed with Beta first, the reverse of the collection's order, and the points
    // follow the order passed. Alpha's point is therefore at index 1, which the check on
    // RpInstanceId-2 further down uses.
    EXPECT_EQ(Value(perVm, "RpVirtualSystemIdentifier-0"), betaId);
    // Only the method changes; the steps set for the checkpoint job are used again for this
    // conversion.
    job.method = u"ConvertToReferencePoint";
    ASSERT_EQ(Wmi().SetJobScript(job), hostsim::wbem::kOk);
    const std::string whole = Command("HviConvertCollectionRecoverySnapshotToReferencePoints",
                                      host + Arg("SnapshotCollectionPath", Value(atOnce, "SnapshotCollectionPath")));
    EXPECT_EQ(Value(Outputs(whole), "PointsCount"), "2");
    EXPECT_NE(Items(whole, "RpRctIdentifiers-0").find("rctX:"), std::string::npos);
    // A third converted whole at once: its points are those of the collection WMI names, and a retry finds the
    // snapshot collection gone.
    const std::string third = host + Arg("SnapshotCollectionPath",
                                         Value(Outputs(Command("HviCreateCollectionRecoverySnapshot", checkpoint)),
                                               "SnapshotCollectionPath"));
    const auto atOnceWhole = Outputs(Command("HviConvertCollectionRecoverySnapshotToReferencePoints", third));
    EXPECT_EQ(Value(atOnceWhole, "PointsCount"), "2");
    const std::string retry = Command("HviConvertCollectionRecoverySnapshotToReferencePoints", third);
    EXPECT_NE(State(retry), "Succeeded");
    EXPECT_NE(retry.find("Wmi error: &apos;32773&apos;"), std::string::npos) << retry;

    // Alpha's points: the two of the sample host and the three new ones; the fourth loses its data, then goes.
    const auto points = Outputs(Command("HviEnumVmReferencePoints", Arg("VmId", alphaId)));
    ASSERT_EQ(Value(points, "RefPointsCount"), "5");
    // The order of machines in the whole conversion is not assumed: Alpha's point is index 0 if
    // the first identifier is Alpha's, else index 1.
    EXPECT_EQ(Value(points, "RpInstanceId-4"),
              Value(atOnceWhole, Value(atOnceWhole, "RpVirtualSystemIdentifier-0") == alphaId ? "RpInstanceId-0"
                                                                                              : "RpInstanceId-1"));
    EXPECT_EQ(Value(points, "RpInstanceId-2"), Value(perVm, "RpInstanceId-1"));
    // Index 3 lies between the point of the first conversion at 2 and that of the third at 4, so
    // it is the one made by the conversion in a job.
    const std::string point = Arg("ReferencePointPath", Value(points, "RpWmiPath-3")) + Arg("IsClusterVm", "0");
    EXPECT_EQ(State(Command("HviDeleteRefencePointAssociatedData", point)), "Succeeded");
    // Deleting the data leaves the point listed at the same index with an empty identifier list;
    // only the next command removes the point and brings the count from 5 to 4.
    EXPECT_EQ(Items(Command("HviEnumVmReferencePoints", Arg("VmId", alphaId)), "RpRctIdentifiers-3"), "");
    EXPECT_EQ(State(Command("HviDeleteRefencePoint", point)), "Succeeded");
    EXPECT_EQ(Value(Outputs(Command("HviEnumVmReferencePoints", Arg("VmId", alphaId))), "RefPointsCount"), "4");

    // The collection goes with its members.
    EXPECT_EQ(State(Command("HviDestroyCollection",
                            host + Arg("WmiCollectionPath", path) + List("MembersPaths", {alpha[0].second, beta}))),
              "Succeeded");
    EXPECT_EQ(Outputs(Command("HviFindVmCollection", host + Arg("CollectionId", id))), (pairs_t{{"IsNull", "true"}}));
    // The list element is still in the reply, but without any group.
    EXPECT_EQ(Items(Command("HviGetCollectedVirtualSystemsCache", host), "CollectedVirtualSystems"), "");
}

}  // namespace
