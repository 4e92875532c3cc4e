/*
 * Drives a simulated management host in process and checks what its callers see: queries, object
 * reads, method calls, jobs, scripted faults and connection counts. Tests take the host the
 * fixture has loaded, call it through helpers such as Query, Call and Prop, and compare the
 * answers as text. A method that starts a job returns 4096 and a job path; reading that job can
 * itself move it on, so the order and number of reads are part of several tests. Scripts and fault
 * rules must be set before the calls they are to affect. Expected values rest on the sample data,
 * so a change there shows up here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/host.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

// Alpha is running in the sample data (EnabledState 2) and Beta is off (3); the state tests start
// from these values. The paths carry no namespace, so the caller gives it separately, and they can
// be pasted between the braces of an ASSOCIATORS OF query.
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// The service whose methods change settings. Its key includes the name of the host system, so this
// path changes if the sample host is renamed.
constexpr char16_t kService[] =
    u"Msvm_VirtualSystemManagementService.CreationClassName=\"Msvm_VirtualSystemManagementService\",Name=\"vmms\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";

// Pins the sample facts the other tests lean on: who is running, which settings hang together, and
// which namespaces exist. When many tests fail after a change to the sample data, this one is the
// place to start.
TEST_F(SampleHostTest, SampleHostHasItsMachinesAndHostFacts) {
    // The caption filter leaves out an instance of the same class that is no virtual machine:
    // without a filter the class has four instances, as the stall test counts, and here there are
    // three. Indexes 0 and 1 are then used as Alpha and a machine that is off, so the order of the
    // results matters too.
    auto vms = Query(kV2, u"SELECT * FROM Msvm_ComputerSystem WHERE Caption = 'Virtual Machine'");
    ASSERT_EQ(vms.size(), 3u);
    EXPECT_EQ(Text(vms[0], u"ElementName"), u"Alpha");
    EXPECT_EQ(Text(vms[0], u"EnabledState"), u"2");
    EXPECT_EQ(Text(vms[1], u"EnabledState"), u"3");
    auto snapshots = Query(kV2,
                           u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemType = "
                           u"'Microsoft:Hyper-V:Snapshot:Realized'");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(Text(snapshots[0], u"ElementName"), u"Gamma - (01/05/2024 - 08:00:00)");

    // The machine's settings come first among its associated settings, its checkpoint after.
    auto gammaSettings = Query(
        kV2,
        u"associators of {Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
        u"Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"} where resultClass = Msvm_VirtualSystemSettingData");
    ASSERT_EQ(gammaSettings.size(), 2u);
    EXPECT_EQ(Text(gammaSettings[0], u"VirtualSystemType"), u"Microsoft:Hyper-V:System:Realized");
    // Parent holds the full path of the checkpoint, so it is compared with Path() and not with the
    // relative path.
    EXPECT_EQ(Text(gammaSettings[0], u"Parent"), snapshots[0]->Path());

    // The disk chain: controller <- drive <- image; the current image differs from the checkpoint's.
    auto images = Query(kV2,
                        u"SELECT * FROM Msvm_StorageAllocationSettingData WHERE HostResource IS NOT NULL "
                        u"AND InstanceID LIKE 'Microsoft:C3D4E5F6%'");
    // The InstanceID prefix picks Gamma's current image alone. Were the checkpoint's image also
    // matched, the count would be 2.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->Find(u"HostResource")->Elements().size(), 1u);
    ObjectPtr drive;
    // The Parent text is handed to GetObject as it stands, which shows that a stored reference can
    // be followed without rewriting it.
    ASSERT_EQ(host_->GetObject(kV2, Text(images[0], u"Parent"), drive), wbem::kOk);
    EXPECT_EQ(Text(drive, u"ResourceSubType"), u"Microsoft:Hyper-V:Synthetic Disk Drive");

    auto ports = Query(kV2,
                       u"ASSOCIATORS OF {Msvm_VirtualEthernetSwitch.CreationClassName=\"Msvm_VirtualEthernetSwitch\","
                       u"Name=\"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8\"} WHERE ResultClass = Msvm_EthernetSwitchPort");
    EXPECT_EQ(ports.size(), 3u);

    ObjectPtr os;
    // "=@" is the path of a class with a single instance and no key. The namespace is written here
    // with the local-machine prefix and in capitals, and must lead to the same place as root\cimv2
    // below.
    ASSERT_EQ(host_->GetObject(u"\\\\.\\ROOT\\CIMV2", u"Win32_OperatingSystem=@", os), wbem::kOk);
    EXPECT_EQ(Text(os, u"CSName"), u"HV-HOST01");
    EXPECT_EQ(Query(u"root\\cimv2", u"SELECT NumberOfCores FROM Win32_Processor").size(), 2u);
    EXPECT_EQ(host_->OpenNamespace(u"root\\Microsoft\\Windows\\Storage"), wbem::kOk);
    EXPECT_EQ(host_->OpenNamespace(u"root\\virtualization"), wbem::kOk);
    // The older namespace and the v2 one each have an image service of their own; the next test
    // calls both.
    EXPECT_EQ(Query(u"root\\virtualization", u"SELECT * FROM Msvm_ImageManagementService").size(), 1u);
    EXPECT_EQ(Query(kV2, u"SELECT * FROM Msvm_ImageManagementService").size(), 1u);
}

// Widens char by char without decoding, so it is right for ASCII text only. A UTF-8 letter of two
// bytes would become two wrong characters.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The images of both namespaces: made by a job under the host root, read back
// as the texts of their embedded instances; every call in the method log.
TEST_F(SampleHostTest, ImagesAreMadeByJobsAndReadAsEmbeddedInstanceTexts) {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Clearing the directory first removes what an earlier process with the same id may have left,
    // since an existing a.vhdx would make the first creation fail.
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("hostsim-images-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // The directory D stands for drive D: under the host root. No directory is made for None, so
    // the creation in D:\None has a valid path but fails when its job runs.
    std::filesystem::create_directories(root / "D" / "VMs");
    HostOptions options;
    options.clock = &clock_;
    options.root = root.string();
    // The root is given when a host is constructed, so the fixture's host is replaced by a new
    // one. The sample data must then be loaded again, while the fixture's clock is still the one
    // in use.
    host_ = std::make_unique<Host>(options);
    std::string error;
    ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;

    constexpr char16_t kLegacy[] = u"root\\virtualization";
    // The path has no namespace, so the same text names the service in both namespaces; the one
    // passed to Call decides.
    const char16_t* service =
        u"Msvm_ImageManagementService.CreationClassName=\"Msvm_ImageManagementService\","
        u"Name=\"vhdsvc\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
    ObjectPtr out;
    // Three outcomes are covered: 4096 with a job that ends in 7, 4096 with a job that ends in 10,
    // and 32773 with no job. The order of the rows matters: the third asks for a.vhdx again, so
    // its job fails and the file must still hold the text of the first row, "dynamic 1073741824",
    // where 1 << 30 is 1073741824.
    const struct {
        const char16_t* method;
        const char16_t* path;
        std::uint64_t size;
        std::uint32_t returnValue;
        const char* jobState;  // the job's end, when one runs
        const char* file;      // what the file then holds
    } creations[] = {
        {u"CreateDynamicVirtualHardDisk", u"D:\\VMs\\a.vhdx", 1u << 30, 4096, "7", "dynamic 1073741824\n"},
        {u"CreateFixedVirtualHardDisk", u"d:/VMs/b.vhd", 4096, 4096, "7", "fixed 4096\n"},
        {u"CreateFixedVirtualHardDisk", u"D:\\VMs\\a.vhdx", 4096, 4096, "10", "dynamic 1073741824\n"},
        {u"CreateFixedVirtualHardDisk", u"D:\\None\\c.vhd", 4096, 4096, "10", nullptr},
        {u"CreateDynamicVirtualHardDisk", u"D:\\VMs\\d.vhd", 0, 32773, nullptr, nullptr},
        {u"CreateDynamicVirtualHardDisk", u"\\\\server\\share\\e.vhd", 10, 32773, nullptr, nullptr},
        {u"CreateDynamicVirtualHardDisk", u"D:\\VMs\\..\\..\\..\\f.vhd", 10, 32773, nullptr, nullptr},
    };
    for (const auto& c : creations) {
        SCOPED_TRACE(Narrow(c.path));
        // The size is passed as decimal text, the way a 64-bit integer travels in this interface.
        // The call itself succeeds for each row; a refusal shows only in the return value.
        ASSERT_EQ(
            Call(service, c.method,
                 {{u"Path", Value::Text(c.path)}, {u"MaxInternalSize", Value::Text(Wide(std::to_string(c.size)))}}, out,
                 kLegacy),
            wbem::kOk);
        EXPECT_EQ(ReturnValue(out), c.returnValue);
        // No job script is set, so the first read of the job already shows its final state.
        if (c.jobState) {
            ObjectPtr job;
            ASSERT_EQ(host_->GetObject(kLegacy, Text(out, u"Job"), job), wbem::kOk);
            EXPECT_EQ(Text(job, u"JobState"), Wide(c.jobState));
        }
        if (c.path[0] == u'\\') continue;  // no drive: no file
        // Drops the three characters of "D:\" or "d:/" and turns the rest into a path below the
        // directory D. For example, d:/VMs/b.vhd becomes VMs/b.vhd, so the check also shows that a
        // small drive letter and forward slashes reach the same directory.
        std::string file = Narrow(c.path).substr(3);
        std::replace(file.begin(), file.end(), '\\', '/');
        std::ifstream in(root / "D" / file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A null text in the table means that no file may exist. For the path with three ".."
        // steps this looks next to the root directory, since D and VMs use up two of them, so a
        // file made outside the root would be found.
        EXPECT_EQ(in.is_open(), c.file != nullptr);
        if (c.file) {
            EXPECT_EQ(text.str(), c.file);
        }
    }
    // The log has one entry per row in the order of the calls, refused ones included, so calls[4]
    // is the row with size 0. Reading the jobs in between adds no entry.
    const std::vector<MethodCall> calls = host_->MethodCalls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[1].method, u"CreateFixedVirtualHardDisk");
    EXPECT_EQ(calls[1].nameSpace, kLegacy);
    // Parameter names are found without regard to case, and the value comes back as the text that
    // was sent.
    EXPECT_EQ(calls[4].InText(u"maxinternalsize"), u"0");
    EXPECT_EQ(calls[1].InText(u"Path"), u"d:/VMs/b.vhd");
    // The log keeps what the caller passed in. Job is an answer of the method, so looking it up
    // among the in-parameters gives null.
    EXPECT_EQ(calls[4].In(u"Job"), nullptr);

    // The expected sizes follow from the files written above: "dynamic 1073741824" and its newline
    // are 19 bytes, "fixed 4096" and its newline are 11. A change to the text in these files must
    // change these numbers too.
    const struct {
        const char16_t* ns;
        const char16_t* method;
        const char16_t* out;
        const char16_t* path;
        std::vector<std::pair<const char16_t*, std::u16string>> values;
    } reads[] = {
        {kLegacy,
         u"GetVirtualHardDiskInfo",
         u"Info",
         u"D:\\VMs\\a.vhdx",
         {{u"Type", u"3"}, {u"MaxInternalSize", u"1073741824"}, {u"FileSize", u"19"}}},
        {kV2,
         u"GetVirtualHardDiskSettingData",
         u"SettingData",
         u"D:\\VMs\\a.vhdx",
         {{u"Type", u"3"}, {u"Format", u"3"}, {u"MaxInternalSize", u"1073741824"}, {u"Path", u"D:\\VMs\\a.vhdx"}}},
        {kV2,
         u"GetVirtualHardDiskState",
         u"State",
         u"D:\\VMs\\b.vhd",
         {{u"FileSize", u"11"}, {u"MinInternalSize", u"4096"}, {u"InUse", u"FALSE"}}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(Narrow(r.method));
        std::u16string path = service;
        ASSERT_EQ(Call(path.c_str(), r.method, {{u"Path", Value::Text(r.path)}}, out, r.ns), wbem::kOk);
        ASSERT_EQ(ReturnValue(out), 0u);
        // The answer is an instance written as text inside a string parameter, so it has to be
        // parsed before its properties can be compared. The parameter name differs per method,
        // hence the out column.
        cim::InstanceText parsed;
        ASSERT_TRUE(cim::ReadInstanceText(Text(out, r.out), parsed, error)) << error;
        for (const auto& [name, value] : r.values) {
            const auto p = std::find_if(parsed.properties.begin(), parsed.properties.end(),
                                        [&](const cim::PropertyText& t) { return t.name == name; });
            // These checks must stop the test: p is dereferenced on the next lines, and texts[0]
            // needs the one text a single value has.
            ASSERT_NE(p, parsed.properties.end()) << Narrow(name);
            ASSERT_EQ(p->texts.size(), 1u) << Narrow(name);
            EXPECT_EQ(p->texts[0], value) << Narrow(name);
        }
        // No image there: refused.
        ASSERT_EQ(Call(path.c_str(), r.method, {{u"Path", Value::Text(u"D:\\VMs\\none.vhd")}}, out, r.ns), wbem::kOk);
        EXPECT_EQ(ReturnValue(out), 32773u);
    }
    // The host was given this directory as its root, so it is destroyed before the directory is
    // removed.
    host_.reset();
    std::filesystem::remove_all(root);
}

// Follows a job counted by reads, not by time: the scripted step lasts for two reads of the job
// and has no duration, so the clock plays no part.
TEST_F(SampleHostTest, JobRunsThroughItsStatesAndAppliesItsEffectOnCompletion) {
    JobScriptRule rule;
    // The rule names only a method, so it would serve this method on another machine as well. It
    // must be set before the call, because the job takes its script when it starts.
    rule.method = u"RequestStateChange";
    rule.script.steps = {{job_state::kRunning, 30, 2, 0}};
    host_->SetJobScript(rule);
    ObjectPtr out;
    ASSERT_EQ(Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Text(u"2")}}, out), wbem::kOk);
    ASSERT_EQ(ReturnValue(out), 4096u);
    std::u16string job = Text(out, u"Job");
    std::vector<std::u16string> states, beta;
    // Beta is read before the job in each round. The job shows 4, 4 and then 7, and the third read
    // is what completes it, so Beta still shows 3 three times and turns to 2 only afterwards.
    // Reading Beta does not use up a read of the job; swapping the two lines would change the
    // expected lists.
    for (int i = 0; i < 3; ++i) {
        beta.push_back(Prop(kBeta, u"EnabledState"));
        states.push_back(Prop(job.c_str(), u"JobState"));
    }
    EXPECT_EQ(states, (std::vector<std::u16string>{u"4", u"4", u"7"}));
    EXPECT_EQ(beta, (std::vector<std::u16string>{u"3", u"3", u"3"}));
    EXPECT_EQ(Prop(kBeta, u"EnabledState"), u"2");
    EXPECT_EQ(Prop(job.c_str(), u"PercentComplete"), u"100");
    // The job is linked to the machine it changed.
    auto affected = Query(kV2, u"ASSOCIATORS OF {" + job + u"} WHERE AssocClass = Msvm_AffectedJobElement");
    ASSERT_EQ(affected.size(), 1u);
    EXPECT_EQ(Text(affected[0], u"ElementName"), u"Beta");
}

// A job that ends in an error must leave the machine as it was, while the method call that started
// it still succeeds.
TEST_F(SampleHostTest, FailedJobReportsItsErrorAndChangesNothing) {
    JobScriptRule rule;
    // The rule names a base class and the call goes to a Msvm_ComputerSystem, so rules match
    // subclasses too.
    rule.className = u"CIM_ComputerSystem";
    rule.script.steps = {{job_state::kRunning, 10, 1, 0}};
    rule.script.finalState = job_state::kException;
    rule.script.errorCode = 32768;
    rule.script.errorDescription = u"The virtual machine could not be started.";
    host_->SetJobScript(rule);
    ObjectPtr out;
    ASSERT_EQ(Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 2)}}, out),
              wbem::kOk);
    std::u16string job = Text(out, u"Job");
    // Each Prop call on the job is a read. The step lasts for one, so the first shows 4 and the
    // second 10; an extra read before these lines would break the first check. Once ended, the job
    // can be read again without changing.
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"4");
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"10");
    EXPECT_EQ(Prop(job.c_str(), u"ErrorCode"), u"32768");
    EXPECT_EQ(Prop(job.c_str(), u"ErrorDescription"), u"The virtual machine could not be started.");
    EXPECT_EQ(Prop(kBeta, u"EnabledState"), u"3");
    // The rule served one job; the next one completes at once.
    ASSERT_EQ(Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 2)}}, out),
              wbem::kOk);
    EXPECT_EQ(Prop(Text(out, u"Job").c_str(), u"JobState"), u"7");
    EXPECT_EQ(Prop(kBeta, u"EnabledState"), u"2");
}

// The steps last 0 reads and a number of milliseconds, so only the clock ends them. The test moves
// the clock by hand and needs no real waiting.
TEST_F(SampleHostTest, TimedJobStagesFollowTheClock) {
    JobScriptRule rule;
    rule.script.steps = {{job_state::kStarting, 0, 0, 2000}, {job_state::kRunning, 50, 0, 3000}};
    host_->SetJobScript(rule);
    ObjectPtr out;
    ASSERT_EQ(Call(kAlpha, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 3)}}, out),
              wbem::kOk);
    std::u16string job = Text(out, u"Job");
    // Reading the job here does not end the step, unlike in the tests that count reads. The step
    // is over when exactly its 2000 ms have passed, so state 4 shows without one more millisecond.
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"3");
    clock_.Advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"4");
    EXPECT_EQ(Prop(kAlpha, u"EnabledState"), u"2");
    // The second step starts when the first ends: 2000 + 3000 = 5000 ms after the start the job is
    // done.
    clock_.Advance(std::chrono::milliseconds(3000));
    // Any call moves timed jobs on, so the machine shows the change without the job being read.
    EXPECT_EQ(Prop(kAlpha, u"EnabledState"), u"3");
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"7");
}

TEST_F(SampleHostTest, RunningJobCanBeGivenANewOutcome) {
    JobScriptRule rule;
    // A hundred reads and no duration keep the job running for as long as the test needs, so it
    // can be changed on the way.
    rule.script.steps = {{job_state::kRunning, 10, 100, 0}};
    host_->SetJobScript(rule);
    ObjectPtr out;
    ASSERT_EQ(Call(kAlpha, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 9)}}, out),
              wbem::kOk);
    std::u16string job = Text(out, u"Job");
    // The new script has no steps, so the job goes straight to its final state at the next read.
    // The pause that was asked for (9) is not applied, as the job did not complete.
    JobScript failing;
    failing.finalState = job_state::kKilled;
    ASSERT_EQ(host_->RescriptJob(kV2, job, failing), wbem::kOk);
    EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"9");
    EXPECT_EQ(Prop(kAlpha, u"EnabledState"), u"2");
    // By now the job has been read in its final state. A finished job can't be given another
    // outcome, and the attempt is an error of the call, not a state of the job.
    EXPECT_EQ(host_->RescriptJob(kV2, job, failing), wbem::kInvalidOperation);
}

// A request that makes no sense for the machine is answered in the return value: the call gives
// kOk and no job is started. The two codes differ, 32775 for a state the machine can't go to from
// here and 32773 for a value that is no state.
TEST_F(SampleHostTest, StateChangeRefusesInvalidRequests) {
    struct Case {
        const char16_t* vm;
        std::uint16_t requested;
        std::uint32_t returnValue;
    };
    // The last row really pauses Alpha, so it must come after the first, which needs Alpha
    // running. It also shows that the refused requests did not block later ones.
    const Case cases[] = {
        {kAlpha, 2, 32775},     // already running
        {kBeta, 9, 32775},      // an off machine cannot pause
        {kBeta, 12345, 32773},  // no such state
        {kAlpha, 9, 4096},
    };
    for (const auto& c : cases) {
        ObjectPtr out;
        ASSERT_EQ(Call(c.vm, u"RequestStateChange",
                       {{u"RequestedState", Value::Unsigned(CimType::UInt16, c.requested)}}, out),
                  wbem::kOk);
        EXPECT_EQ(ReturnValue(out), c.returnValue) << c.requested;
    }
    // With no script set the job is complete by the time Alpha is read, so the state is 9 at once.
    EXPECT_EQ(Prop(kAlpha, u"EnabledState"), u"9");
}

TEST_F(SampleHostTest, ModifySystemSettingsTakesTheSettingsText) {
    auto settings = Query(kV2, u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE ElementName = 'Beta'");
    ASSERT_EQ(settings.size(), 1u);
    // The change is made on a copy, so settings[0] keeps the old values and its path can be used
    // to read the result.
    auto changed = settings[0]->Clone();
    // Angle brackets, the ampersand and quotes have a meaning in XML, so they come back intact
    // only if they are escaped when written and decoded when read.
    ASSERT_EQ(changed->Put(u"ElementName", Value::Text(u"Beta <renamed> & \"quoted\"")), wbem::kOk);
    // The line break matters: an XML parser turns a bare CR LF into LF, so the CR survives only if
    // writer and reader treat it specially.
    ASSERT_EQ(changed->Put(u"Notes", Value::Array(CimType::String, {std::u16string(u"line one\r\nline two")})),
              wbem::kOk);
    std::u16string text = cim::ToCimXml(*changed, {true, true, false, false});
    ObjectPtr out;
    ASSERT_EQ(Call(kService, u"ModifySystemSettings", {{u"SystemSettings", Value::Text(text)}}, out), wbem::kOk);
    EXPECT_EQ(ReturnValue(out), 4096u);
    ObjectPtr now;
    // The instance is found again under its old path, because the name that changed is not part of
    // the key.
    ASSERT_EQ(host_->GetObject(kV2, settings[0]->RelPath(), now), wbem::kOk);
    EXPECT_EQ(Text(now, u"ElementName"), u"Beta <renamed> & \"quoted\"");
    EXPECT_EQ(std::get<std::u16string>(now->Find(u"Notes")->Elements()[0]), u"line one\r\nline two");

    // The three texts fail for different reasons: the first is cut off, the second gives no
    // InstanceID and so names no settings, the third is of another class. All are refused through
    // the return value, with no job.
    for (const char16_t* bad :
         {u"<INSTANCE", u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\"/>",
          u"<INSTANCE CLASSNAME=\"Msvm_MemorySettingData\"><PROPERTY NAME=\"InstanceID\" TYPE=\"string\">"
          u"<VALUE>x</VALUE></PROPERTY></INSTANCE>"}) {
        ASSERT_EQ(Call(kService, u"ModifySystemSettings", {{u"SystemSettings", Value::Text(bad)}}, out), wbem::kOk);
        EXPECT_EQ(ReturnValue(out), 32773u);
    }
}

// The method takes a list of resources as texts and returns their paths in
// ResultingResourceSettings. One resource is changed here, so the first entry is the one to
// compare.
TEST_F(SampleHostTest, ModifyResourceSettingsChangesEveryGivenResource) {
    auto memory = Query(kV2, u"SELECT * FROM Msvm_MemorySettingData WHERE InstanceID LIKE 'Microsoft:6A1F4F0C%'");
    ASSERT_EQ(memory.size(), 1u);
    auto changed = memory[0]->Clone();
    // The number is given as text and must be stored as the property's own type; the read below
    // gets 8192 back.
    changed->Put(u"VirtualQuantity", Value::Text(u"8192"));
    ObjectPtr out;
    ASSERT_EQ(
        Call(kService, u"ModifyResourceSettings",
             {{u"ResourceSettings", Value::Array(CimType::String, {cim::ToCimXml(*changed, {true, true})})}}, out),
        wbem::kOk);
    EXPECT_EQ(ReturnValue(out), 4096u);
    const Value* resulting = out->Find(u"ResultingResourceSettings");
    ASSERT_TRUE(resulting && resulting->IsArray());
    // The result holds full paths, so it is compared with Path(). The read on the next line uses
    // the relative path, with Prop supplying the namespace.
    EXPECT_EQ(std::get<std::u16string>(resulting->Elements().at(0)), memory[0]->Path());
    EXPECT_EQ(Prop(memory[0]->RelPath().c_str(), u"VirtualQuantity"), u"8192");
}

// Gamma's adapter 00000004 has no connection; a connection added for it
// builds the switch's port and the end points of both sides (and the
// adapter's device while Gamma runs), unless it is switched off or names no
// switch; its removal takes all of it away.
TEST_F(SampleHostTest, AConnectionToASwitchBuildsItsPortAndEndPoints) {
    // Sets the state directly, with no method call and no job. Gamma has to run before the
    // connection is added, because the adapter's device exists only while the machine runs.
    ASSERT_EQ(host_->SetProperty(kV2,
                                 u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-"
                                 u"4C9D-8E0F-2A3B4C5D6E7F\"",
                                 u"EnabledState", Value::Unsigned(CimType::UInt16, 2)),
              wbem::kOk);
    const std::u16string gammaSettings =
        u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";
    // Inside a quoted key a backslash is written twice, so the four in the source are two in the
    // path and one in the InstanceID. The server and namespace are included because this text is
    // later compared with a full Path().
    const std::u16string adapter =
        u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_SyntheticEthernetPortSettingData.InstanceID=\"Microsoft:"
        u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\00000004-AB12-4C34-8D56-EF7890ABCDEF\"";
    const std::u16string nic = u"00000004-AB12-4C34-8D56-EF7890ABCDEF";
    // Alpha's connection serves as a model: it already names a real switch and has the properties
    // a connection needs. Only the parent, the switch and the state are replaced for each case.
    auto template_ = Query(kV2,
                           u"SELECT * FROM Msvm_EthernetPortAllocationSettingData WHERE InstanceID LIKE "
                           u"'Microsoft:6A1F4F0C%'");
    ASSERT_EQ(template_.size(), 1u);
    // Gamma's, and those of the switch for Gamma's NIC: Alpha has end points of its own.
    auto endPoints = [&] {
        // The switch's end point belongs to another system than Gamma, so it is found by its name:
        // the adapter's id, a backslash and S. The backslash is doubled because it is an escape
        // character in the query language. Both ends together would give a count of 2.
        return Query(kV2,
                     u"SELECT * FROM Msvm_LANEndpoint WHERE SystemName = 'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F' OR "
                     u"Name = 'Microsoft:" +
                         nic + u"\\\\S'")
            .size();
    };
    // The switch names a port after the adapter it serves, so the adapter's id finds it.
    auto ports = [&] { return Query(kV2, u"SELECT * FROM Msvm_EthernetSwitchPort WHERE Name = '" + nic + u"'"); };
    const std::u16string switchPath = std::get<std::u16string>(template_[0]->Find(u"HostResource")->Elements()[0]);
    struct Case {
        const char* what;
        std::uint64_t enabledState;
        std::u16string host;
        bool builds;
    } cases[] = {
        {"switched off", 3, switchPath, false},
        {"no switch", 2, u"", false},
        {"connected", 2, switchPath, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = template_[0]->Clone();
        connection->Put(u"Parent", Value::Text(adapter));
        connection->Put(u"HostResource", Value::Array(CimType::String, {c.host}));
        connection->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, c.enabledState));
        ObjectPtr out;
        ASSERT_EQ(
            Call(kService, u"AddResourceSettings",
                 {{u"AffectedConfiguration", Value::Text(gammaSettings, CimType::Reference)},
                  {u"ResourceSettings", Value::Array(CimType::String, {cim::ToCimXml(*connection, {true, true})})}},
                 out),
            wbem::kOk);
        ASSERT_EQ(ReturnValue(out), 4096u);
        // The path of the new connection is kept now because the removal needs it, and that call
        // writes its answer into the same out.
        const std::u16string created = std::get<std::u16string>(out->Find(u"ResultingResourceSettings")->Elements()[0]);
        if (!c.builds) {
            EXPECT_EQ(endPoints(), 0u);
            EXPECT_TRUE(ports().empty());
            continue;
        }
        const auto port = ports();
        ASSERT_EQ(port.size(), 1u);
        EXPECT_EQ(Text(port[0], u"SystemName"), u"E4C1B2A3-5D6E-4F70-8192-A3B4C5D6E7F8");
        // Walks from Gamma's end point to the switch's end point and on to its port, which must be
        // the port already found by name. Each step expects one result, so a missing or doubled
        // link stops the case.
        const auto vmEnd = Query(kV2,
                                 u"SELECT * FROM Msvm_LANEndpoint WHERE SystemName = "
                                 u"'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F'");
        ASSERT_EQ(vmEnd.size(), 1u);
        EXPECT_EQ(Text(vmEnd[0], u"Connected"), u"TRUE");
        // Both ends are of the same class; the one result must be the partner, not the end point
        // the query starts from.
        const auto switchEnd = Query(
            kV2, u"ASSOCIATORS OF {" + vmEnd[0]->Path() + u"} WHERE ResultClass = Msvm_LANEndpoint");
        ASSERT_EQ(switchEnd.size(), 1u);
        const auto portOfEnd = Query(
            kV2, u"ASSOCIATORS OF {" + switchEnd[0]->Path() + u"} WHERE ResultClass = Msvm_EthernetSwitchPort");
        ASSERT_EQ(portOfEnd.size(), 1u);
        EXPECT_EQ(portOfEnd[0]->Path(), port[0]->Path());
        const auto device = Query(
            kV2, u"ASSOCIATORS OF {" + vmEnd[0]->Path() + u"} WHERE ResultClass = Msvm_SyntheticEthernetPort");
        ASSERT_EQ(device.size(), 1u);  // Gamma runs now
        // Follows the device back to its settings, which closes the loop to the adapter the
        // connection was added for. With an empty result at(0) throws, so the test fails and does
        // not read past the end.
        EXPECT_EQ(Query(kV2, u"ASSOCIATORS OF {" + device[0]->Path() +
                                 u"} WHERE ResultClass = Msvm_SyntheticEthernetPortSettingData")
                      .at(0)
                      ->Path(),
                  adapter);

        // Removal takes references, whereas adding takes texts. Removing the connection alone must
        // clear the port, both end points and the device, although Gamma keeps running.
        ASSERT_EQ(Call(kService, u"RemoveResourceSettings",
                       {{u"ResourceSettings", Value::Array(CimType::Reference, {created})}}, out),
                  wbem::kOk);
        EXPECT_EQ(endPoints(), 0u);
        EXPECT_TRUE(ports().empty());
        EXPECT_TRUE(
            Query(kV2,
                  u"SELECT * FROM Msvm_SyntheticEthernetPort WHERE SystemName = 'C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F'")
                .empty());
    }
}

// A class whose static method no provider serves, and a subclass of it.
constexpr char kUnservedClasses[] =
    "<CIM><DECLARATION><DECLGROUP>"
    "<VALUE.OBJECT><CLASS NAME=\"Test_Unserved\"><METHOD NAME=\"Serve\" TYPE=\"uint32\"><QUALIFIER NAME=\"Static\" "
    "TYPE=\"boolean\"><VALUE>true</VALUE></QUALIFIER></METHOD></CLASS></VALUE.OBJECT>"
    "<VALUE.OBJECT><CLASS NAME=\"Test_UnservedChild\" SUPERCLASS=\"Test_Unserved\"/></VALUE.OBJECT>"
    "</DECLGROUP></DECLARATION></CIM>";

// Faults in the call itself come back as an HRESULT. This differs from a refusal by a method,
// where the call gives kOk and the reason is in the return value.
TEST_F(SampleHostTest, MethodCallErrors) {
    std::string error;
    ASSERT_TRUE(host_->LoadCimXml(kUnservedClasses, kV2, error)) << error;
    struct Case {
        const char16_t* path;
        const char16_t* method;
        HRESULT hr;
    };
    // An unknown method and an unserved one are told apart: kInvalidMethod means that the class
    // does not declare it, kMethodNotImplemented that it is declared but has no handler. Serve is
    // static, so the bare class name is enough to call it, while RequestStateChange on a bare
    // class name is rejected.
    const Case cases[] = {
        {kAlpha, u"NoSuchMethod", wbem::kInvalidMethod},
        {u"Msvm_ComputerSystem.Name=", u"RequestStateChange", wbem::kInvalidObjectPath},
        {u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"none\"", u"RequestStateChange",
         wbem::kNotFound},
        {u"NoSuchClass.Name=\"x\"", u"RequestStateChange", wbem::kInvalidClass},
        {u"Msvm_ComputerSystem", u"RequestStateChange", wbem::kInvalidMethodParameters},
        {u"Test_Unserved", u"Serve", wbem::kMethodNotImplemented},
    };
    for (const auto& c : cases) {
        ObjectPtr out;
        EXPECT_EQ(host_->ExecMethod(kV2, c.path, c.method, nullptr, out), c.hr) << Narrow(c.path);
    }
    // In-parameters the method does not have, or values of the wrong type.
    ObjectPtr svcClass;
    // A path with no key gives the class itself, whose definition holds the methods and the layout
    // of their in-parameters.
    ASSERT_EQ(host_->GetObject(kV2, u"Msvm_VirtualSystemManagementService", svcClass), wbem::kOk);
    auto wrongParams = svcClass->Def()->FindMethod(u"DestroySystem")->in;
    // A well-formed parameter object, but laid out for DestroySystem. Passing it to
    // RequestStateChange shows that the host checks which parameters it was given, not just that
    // there are some.
    auto foreign = std::make_shared<cim::Object>(wrongParams, cim::Genus::Instance);
    ObjectPtr out;
    EXPECT_EQ(host_->ExecMethod(kV2, kAlpha, u"RequestStateChange", foreign.get(), out),
              wbem::kInvalidMethodParameters);
}

TEST_F(SampleHostTest, HandlersServeSubclassesAndNamespaceHandlersComeFirst) {
    std::string error;
    ASSERT_TRUE(host_->LoadCimXml(kUnservedClasses, kV2, error)) << error;
    int generic = 0, specific = 0;
    // Registered for the base class and called through the subclass below. The lambdas count their
    // calls in locals of this test by reference, so they may run only while it does.
    host_->Providers().Register(u"", u"Test_Unserved", u"Serve", [&](MethodContext& c) {
        ++generic;
        c.SetReturnValue(0);
        return wbem::kOk;
    });
    ObjectPtr out;
    // This call has to come before the second registration: it is the only one that reaches the
    // first handler.
    ASSERT_EQ(host_->ExecMethod(kV2, u"Test_UnservedChild", u"Serve", nullptr, out), wbem::kOk);
    host_->Providers().Register(kV2, u"Test_UnservedChild", u"Serve", [&](MethodContext& c) {
        ++specific;
        c.SetReturnValue(32770);
        return wbem::kOk;
    });
    ASSERT_EQ(host_->ExecMethod(kV2, u"Test_UnservedChild", u"Serve", nullptr, out), wbem::kOk);
    // One call each: once the more exact handler exists it is taken alone, and the general one is
    // not run after it. The return value 32770 is the second handler's.
    EXPECT_EQ(generic, 1);
    EXPECT_EQ(specific, 1);
    EXPECT_EQ(ReturnValue(out), 32770u);
}

// Each block adds a rule for another kind of call. Rules stay until they are used up or cleared,
// so earlier ones are still in place while later blocks run, and they must not match the later
// calls.
TEST_F(SampleHostTest, ScriptedFaultsHitTheCallsTheyMatch) {
    FaultRule notFound;
    notFound.operation = Operation::GetObject;
    notFound.className = u"CIM_ComputerSystem";  // matches the subclass of the path
    notFound.result = wbem::kProviderFailure;
    // The rule lets one matching call pass and then hits two: of four reads the first succeeds,
    // the second and third fail, and the fourth succeeds again.
    notFound.skip = 1;
    notFound.times = 2;
    host_->AddFault(notFound);
    ObjectPtr o;
    std::vector<HRESULT> results;
    for (int i = 0; i < 4; ++i) results.push_back(host_->GetObject(kV2, kAlpha, o));
    EXPECT_EQ(results, (std::vector<HRESULT>{wbem::kOk, wbem::kProviderFailure, wbem::kProviderFailure, wbem::kOk}));
    EXPECT_EQ(host_->GetObject(kV2, kService, o), wbem::kOk);

    FaultRule query;
    query.operation = Operation::ExecQuery;
    // The text is found in the query without regard to case. With times at 0 the rule is never
    // used up, so a second identical query fails as well, while one on another class passes.
    query.textContains = u"win32_processor";
    query.result = wbem::kAccessDenied;
    query.times = 0;
    host_->AddFault(query);
    std::shared_ptr<Cursor> cursor;
    EXPECT_EQ(host_->ExecQuery(u"root\\cimv2", u"SELECT * FROM Win32_Processor", cursor), wbem::kAccessDenied);
    EXPECT_EQ(host_->ExecQuery(u"root\\cimv2", u"SELECT * FROM Win32_Processor", cursor), wbem::kAccessDenied);
    EXPECT_EQ(host_->ExecQuery(u"root\\cimv2", u"SELECT * FROM Win32_OperatingSystem", cursor), wbem::kOk);

    FaultRule connect;
    connect.operation = Operation::Connect;
    // The namespace is compared without regard to case. Opening another namespace first shows that
    // it neither fails nor uses up the rule.
    connect.nameSpace = u"ROOT\\CIMV2";
    connect.result = wbem::kAccessDenied;
    host_->AddFault(connect);
    EXPECT_EQ(host_->OpenNamespace(kV2), wbem::kOk);
    EXPECT_EQ(host_->OpenNamespace(u"root\\cimv2"), wbem::kAccessDenied);

    FaultRule answer;
    answer.operation = Operation::ExecMethod;
    answer.method = u"RequestStateChange";
    // With a return value and no error result, the rule answers in place of the method: the call
    // gives kOk and 32775, and Beta stays off, although a request to start it would otherwise be
    // accepted.
    answer.returnValue = 32775;
    host_->AddFault(answer);
    ObjectPtr out;
    ASSERT_EQ(Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(CimType::UInt16, 2)}}, out),
              wbem::kOk);
    EXPECT_EQ(ReturnValue(out), 32775u);
    EXPECT_EQ(Prop(kBeta, u"EnabledState"), u"3");

    host_->ClearScripts();
    EXPECT_EQ(host_->OpenNamespace(u"\\\\.\\ROOT\\cimv2"), wbem::kOk);
    // The two attempts on this namespace are the refused one and the one after the scripts were
    // cleared, so clearing scripts leaves the counts alone. Queries and reads in a namespace do
    // not count as connections.
    EXPECT_EQ(host_->ConnectCount(u"root\\CIMV2"), 2u) << "the failed attempt counts, any spelling is one namespace";
    EXPECT_EQ(host_->ConnectCount(kV2), 1u);
    EXPECT_EQ(host_->ConnectCount(u"root\\mscluster"), 0u);
}

// The release of results is hit only by a rule that names it: a rule for
// every call leaves it alone, as scripts of calls made before it had one expect.
TEST_F(SampleHostTest, OnlyARuleThatNamesItHitsTheReleaseOfResults) {
    // Both cursors are opened before a rule is added, because a rule for every call would also
    // make these queries fail.
    std::shared_ptr<Cursor> machines, system;
    ASSERT_EQ(host_->ExecQuery(kV2, u"SELECT * FROM Msvm_ComputerSystem", machines), wbem::kOk);
    ASSERT_EQ(host_->ExecQuery(u"root\\cimv2", u"SELECT * FROM Win32_OperatingSystem", system), wbem::kOk);
    FaultRule every;
    every.result = wbem::kProviderFailure;
    every.times = 0;
    host_->AddFault(every);
    EXPECT_EQ(host_->CloseCursor(*machines), wbem::kOk);
    host_->ClearScripts();

    FaultRule release;
    release.operation = Operation::CloseCursor;
    // The class is that of the objects the cursor was opened for, with subclasses matched as
    // elsewhere. Closing the other cursor first shows that a call the rule does not match leaves
    // it unused.
    release.className = u"CIM_ComputerSystem";
    release.result = wbem::kProviderFailure;
    host_->AddFault(release);
    EXPECT_EQ(host_->CloseCursor(*system), wbem::kOk) << "another class";
    EXPECT_EQ(host_->CloseCursor(*machines), wbem::kProviderFailure);
    EXPECT_EQ(host_->CloseCursor(*machines), wbem::kOk) << "the rule is used up";
}

// Shutdown must wake a call that is being held back by a rule; join() returns only when that call
// has ended. The rule sets a delay and no error, so kShuttingDown can't come from the rule.
TEST_F(SampleHostTest, DelayedCallEndsWhenTheHostShutsDown) {
    FaultRule slow;
    slow.operation = Operation::GetObject;
    slow.delayMs = 3600 * 1000;
    host_->AddFault(slow);
    HRESULT hr = 0;
    std::thread caller([&] {
        ObjectPtr o;
        hr = host_->GetObject(kV2, kAlpha, o);
    });
    // Nothing makes sure that the thread is already inside its call. Both orders must give the
    // same result: a call that is waiting is ended, and one that comes after the shutdown is
    // turned away. The result is read only after join(), so the two threads do not race for it.
    host_->Shutdown();
    caller.join();
    EXPECT_EQ(hr, wbem::kShuttingDown);
}

TEST_F(SampleHostTest, StalledEnumerationTimesOutAfterItsObjects) {
    StallRule stall;
    stall.className = u"Msvm_ComputerSystem";
    // The query has four objects. Two are delivered, then the enumeration stalls, and the other
    // two come after the release.
    stall.afterObjects = 2;
    host_->StallEnumerations(stall);
    std::shared_ptr<Cursor> cursor;
    ASSERT_EQ(host_->ExecQuery(kV2, u"SELECT * FROM Msvm_ComputerSystem", cursor), wbem::kOk);
    std::vector<ObjectPtr> batch;
    EXPECT_EQ(host_->Next(*cursor, 1, 5, batch), wbem::kOk);
    EXPECT_EQ(batch.size(), 1u);
    // The 25 asked for are not there in time, so the call reports a timeout but still hands over
    // what it had. The batch is replaced, not added to: it held one object before and holds one
    // now. A caller must look at the batch even on a timeout.
    EXPECT_EQ(host_->Next(*cursor, 25, 5, batch), wbem::kTimedOut);
    EXPECT_EQ(batch.size(), 1u);  // the one before the stall
    // With a timeout of 0 the read returns at once, and with nothing left before the stall the
    // batch is emptied.
    EXPECT_EQ(host_->Next(*cursor, 1, 0, batch), wbem::kTimedOut);
    EXPECT_TRUE(batch.empty());

    // An unlimited read waits until the stall is released.
    HRESULT hr = 0;
    std::vector<ObjectPtr> rest;
    // The reader has its own result and its own batch, which the test looks at only after join().
    // It does not matter whether the release comes before or after the read begins.
    std::thread reader([&] { hr = host_->Next(*cursor, 25, kInfinite, rest); });
    host_->ReleaseStalls();
    reader.join();
    // kFalse says that fewer objects came than were asked for because the end was reached, in
    // contrast to the timeout above.
    EXPECT_EQ(hr, wbem::kFalse);
    EXPECT_EQ(rest.size(), 2u);

    // The rule served one query.
    ASSERT_EQ(host_->ExecQuery(kV2, u"SELECT * FROM Msvm_ComputerSystem", cursor), wbem::kOk);
    EXPECT_EQ(host_->Next(*cursor, 25, 0, batch), wbem::kFalse);
    EXPECT_EQ(batch.size(), 4u);
}

// Changes made directly to the stored objects, past methods and jobs, are seen by the next read or
// query.
TEST_F(SampleHostTest, ScriptedChangesOfInstances) {
    ASSERT_EQ(host_->SetProperty(kV2, kAlpha, u"OperationalStatus",
                                 Value::Array(CimType::String, {std::u16string(u"2"), std::u16string(u"32775")})),
              wbem::kOk);
    ObjectPtr alpha;
    ASSERT_EQ(host_->GetObject(kV2, kAlpha, alpha), wbem::kOk);
    EXPECT_EQ(alpha->Find(u"OperationalStatus")->Elements().size(), 2u);
    // Text is accepted for a number where it can be read as one, as the tests that pass "2" and
    // "8192" show; "running" can't, so the type is at fault.
    EXPECT_EQ(host_->SetProperty(kV2, kAlpha, u"EnabledState", Value::Text(u"running")), wbem::kTypeMismatch);

    std::string error;
    // Loading adds to what is there. The text gives both key properties, and these make up the
    // path used for the removal below.
    ASSERT_TRUE(host_->LoadCimXml(
        "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"CreationClassName\" TYPE=\"string\">"
        "<VALUE>Msvm_ComputerSystem</VALUE></PROPERTY><PROPERTY NAME=\"Name\" "
        "TYPE=\"string\"><VALUE>D4</VALUE></PROPERTY>"
        "<PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>Delta</VALUE></PROPERTY></INSTANCE>",
        kV2, error))
        << error;
    EXPECT_EQ(Query(kV2, u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Delta'").size(), 1u);
    EXPECT_EQ(host_->RemoveInstance(kV2, u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"D4\""),
              wbem::kOk);
    EXPECT_TRUE(Query(kV2, u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Delta'").empty());
    // An instance of an unknown class is refused, as there is no definition to build it from.
    EXPECT_FALSE(host_->LoadCimXml("<INSTANCE CLASSNAME=\"NoSuchClass\"/>", kV2, error));
}

TEST_F(SampleHostTest, GammasGraphHoldsEveryClassOfAMachinesConfiguration) {
    // Every settings object reachable from Gamma through associations that are not a checkpoint's, by class.
    const std::u16string checkpoint = u"0F1E2D3C-4B5A-4697-8877-665544332211";
    // A depth-first walk: pending holds the paths still to expand, seen the ones ever added. Both
    // use relative paths, so the start is written in the same form.
    std::vector<std::u16string> pending{
        u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\""};
    std::set<std::u16string> seen{pending.front()};
    std::set<std::u16string> classes;
    bool checkpointReached = false;
    while (!pending.empty()) {
        const std::u16string path = pending.back();
        pending.pop_back();
        for (const ObjectPtr& related : Query(kV2, u"associators of {" + path + u"}")) {
            // Going on through settings objects only keeps the walk inside the configuration.
            // Otherwise it could pass through a switch or the host to other machines.
            if (!related->Def()->IsA(u"CIM_SettingData")) continue;
            // Checkpoint objects are noted but neither counted nor expanded. If they were, a class
            // missing from the current settings could be hidden by the checkpoint's copy.
            if (Text(related, u"InstanceID").find(checkpoint) != std::u16string::npos) {
                checkpointReached = true;
                continue;
            }
            classes.insert(related->ClassName());
            // Associations answer from both ends, so each object leads back to the one it was
            // reached from. Adding a path only when it is new is what lets the loop end.
            if (seen.insert(related->RelPath()).second) pending.push_back(related->RelPath());
        }
    }
    EXPECT_TRUE(checkpointReached) << "from the machine and from its settings";
    const std::set<std::u16string> configuration{u"Msvm_EmulatedEthernetPortSettingData",
                                                 u"Msvm_EthernetPortAllocationSettingData",
                                                 u"Msvm_EthernetSwitchPortAclSettingData",
                                                 u"Msvm_EthernetSwitchPortBandwidthSettingData",
                                                 u"Msvm_EthernetSwitchPortOffloadSettingData",
                                                 u"Msvm_EthernetSwitchPortSecuritySettingData",
                                                 u"Msvm_EthernetSwitchPortVlanSettingData",
                                                 u"Msvm_MemorySettingData",
                                                 u"Msvm_ProcessorSettingData",
                                                 u"Msvm_ResourceAllocationSettingData",
                                                 u"Msvm_StorageAllocationSettingData",
                                                 u"Msvm_StorageSettingData",
                                                 u"Msvm_SyntheticEthernetPortSettingData",
                                                 u"Msvm_VirtualSystemSettingData"};
    // std::includes needs both ranges sorted, which the sets provide. It allows more classes than
    // listed, so the sample may grow without breaking this check.
    EXPECT_TRUE(std::includes(classes.begin(), classes.end(), configuration.begin(), configuration.end()));

    // Associations answer from both ends: the settings reach their storage settings and back.
    const auto storage = Query(kV2,
                               u"associators of {Msvm_VirtualSystemSettingData.InstanceID="
                               u"\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"} where resultClass = "
                               u"Msvm_StorageSettingData");
    ASSERT_EQ(storage.size(), 1u);
    const auto back = Query(kV2, u"associators of {" + storage[0]->RelPath() + u"}");
    // One result means that the storage settings belong to the machine's current settings alone
    // and are not shared with the checkpoint.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(Text(back[0], u"InstanceID"), u"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F");
}

// The results are ignored; the queries run for their effect on the counters. The third argument of
// Query is the error to expect where a query is meant to fail.
TEST_F(SampleHostTest, QueriesAreCountedByNamespaceAndClass) {
    Query(kV2, u"SELECT * FROM Msvm_ComputerSystem");
    // Counted together with the query before it, although namespace, keywords and class are
    // spelled differently. It matches no object, and that makes no difference to the count.
    Query(u"\\\\.\\ROOT\\Virtualization\\V2", u"select Name from msvm_computersystem where Name = 'x'");
    Query(kV2, std::u16string(u"associators of {") + kAlpha + u"}");
    Query(kV2, u"SELECT * FROM Msvm_NoSuchClass", wbem::kInvalidClass);
    Query(kV2, u"SELECT FROM", wbem::kInvalidQuery);
    EXPECT_EQ(host_->QueryCount(kV2, u"MSVM_COMPUTERSYSTEM"), 3u)
        << "associators count under the class of their object";
    EXPECT_EQ(host_->QueryCount(kV2, u"Msvm_NoSuchClass"), 1u) << "a failed query counts";
    EXPECT_EQ(host_->QueryCount(kV2, u""), 1u) << "a query that does not parse";
    // Alpha's associators query may well return such settings, but the count goes by the class
    // asked about, not by the classes found.
    EXPECT_EQ(host_->QueryCount(kV2, u"Msvm_VirtualSystemSettingData"), 0u);
    EXPECT_EQ(host_->QueryCount(u"root\\cimv2", u"Msvm_ComputerSystem"), 0u);
}

// The text of an exchange item as a caller sends it.
std::u16string KvpItem(const std::u16string& name, const std::u16string& data, std::uint64_t source = 4) {
    // Name and data are put into the text as they are, so the caller must escape them for XML: "a
    // &amp; b" stands for a & b. Unescaped text would make the item unreadable to the service.
    std::u16string text = u"<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\">";
    text += u"<PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>" + data + u"</VALUE></PROPERTY>";
    text += u"<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" + name + u"</VALUE></PROPERTY>";
    text += u"<PROPERTY NAME=\"Source\" TYPE=\"uint16\"><VALUE>" + cim::ScalarText(source, CimType::UInt16) +
            u"</VALUE></PROPERTY></INSTANCE>";
    return text;
}

TEST_F(SampleHostTest, KvpMethodsChangeTheHostOnlyItemsOfTheCurrentSettings) {
    const char16_t kAlphaKvp[] =
        u"Msvm_KvpExchangeComponentSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\"
        u"2A34B1C2-FD73-4043-8A5B-DD2159BC743F\"";
    // Each item of Alpha's current settings by name and data, with its source.
    auto items = [&] {
        std::vector<std::u16string> found;
        ObjectPtr settings;
        EXPECT_EQ(host_->GetObject(kV2, kAlphaKvp, settings), wbem::kOk);
        for (const auto& e : settings->Find(u"HostOnlyItems")->Elements()) {
            cim::InstanceText item;
            std::string error;
            EXPECT_TRUE(cim::ReadInstanceText(std::get<std::u16string>(e), item, error)) << error;
            std::u16string line;
            for (const auto& p : item.properties)
                if (!p.texts.empty()) line += p.name + u"=" + p.texts[0] + u" ";
            found.push_back(line);
        }
        return found;
    };
    // Folds both kinds of outcome into one text: the job's final state if a job was started,
    // otherwise the return value. So "7" is success, "10" a failed job and "32773" a refusal with
    // no job.
    auto call = [&](const char16_t* method, const std::u16string& target, const std::u16string& item) {
        ObjectPtr out;
        EXPECT_EQ(Call(kService, method,
                       {{u"TargetSystem", Value::Text(target, CimType::Reference)},
                        {u"DataItems", Value::Array(CimType::String, {item})}},
                       out),
                  wbem::kOk);
        const std::uint32_t result = ReturnValue(out);
        return result == 4096 ? Prop(Text(out, u"Job").c_str(), u"JobState")
                              : cim::ScalarText(std::uint64_t{result}, CimType::UInt32);
    };
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"Source=4 Name=BackupPolicy Data=nightly "}));
    EXPECT_EQ(call(u"AddKvpItems", kAlpha, KvpItem(u"Tag", u"a &amp; b")), u"7");
    // A modified item keeps its place in the list, so BackupPolicy still comes before Tag in the
    // next check.
    EXPECT_EQ(call(u"ModifyKvpItems", kAlpha, KvpItem(u"BackupPolicy", u"hourly")), u"7");
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"Source=4 Name=BackupPolicy Data=hourly ",
                                                    u"Source=4 Name=Tag Data=a & b "}));
    // Removal goes by the name alone.
    EXPECT_EQ(call(u"RemoveKvpItems", kAlpha, KvpItem(u"BackupPolicy", u"")), u"7");
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"Source=4 Name=Tag Data=a & b "}));

    // Items the settings do not allow fail the job and change nothing.
    EXPECT_EQ(call(u"AddKvpItems", kAlpha, KvpItem(u"Tag", u"again")), u"10");
    EXPECT_EQ(call(u"ModifyKvpItems", kAlpha, KvpItem(u"Missing", u"x")), u"10");
    EXPECT_EQ(call(u"RemoveKvpItems", kAlpha, KvpItem(u"tag", u"")), u"10");
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"Source=4 Name=Tag Data=a & b "}));

    // Requests the service refuses at once.
    const std::u16string host = u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"HV-HOST01\"";
    // Here the request itself is at fault, so no job starts. In turn: a source other than the
    // host-only one, an empty name, another class, text that is cut off, a target that is no
    // computer system, and the host in place of a virtual machine.
    for (const auto& [target, item] : std::vector<std::pair<std::u16string, std::u16string>>{
             {kAlpha, KvpItem(u"Guest", u"x", 0)},
             {kAlpha, KvpItem(u"", u"x")},
             {kAlpha, u"<INSTANCE CLASSNAME=\"Msvm_MemorySettingData\"/>"},
             {kAlpha, u"<INSTANCE"},
             {kService, KvpItem(u"Tag", u"x")},
             {host, KvpItem(u"Tag", u"x")}})
        EXPECT_EQ(call(u"AddKvpItems", target, item), u"32773") << Narrow(item);
    EXPECT_EQ(items().size(), 1u);
}

TEST_F(SampleHostTest, GuestAndHostSettingsOfTheSampleHost) {
    // Alpha runs and has an exchange component with items from its guest; Beta is off and has
    // none, although both have exchange settings.
    auto components = Query(
        kV2, u"associators of {" + std::u16string(kAlpha) + u"} where resultClass = Msvm_KvpExchangeComponent");
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0]->Find(u"GuestIntrinsicExchangeItems")->Elements().size(), 6u);
    EXPECT_TRUE(
        Query(kV2, u"associators of {" + std::u16string(kBeta) + u"} where resultClass = Msvm_KvpExchangeComponent")
            .empty());
    // Each machine's settings and Gamma's checkpoint have exchange settings.
    EXPECT_EQ(Query(kV2, u"SELECT InstanceID, HostOnlyItems FROM Msvm_KvpExchangeComponentSettingData").size(), 4u);
    // The guest's network configuration is linked to the settings of one adapter, so it is looked
    // up from there and not from the machine.
    auto guest = Query(kV2,
                       u"associators of {Msvm_SyntheticEthernetPortSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-"
                       u"4B3A-9C8D-7E6F5A4B3C2D\\\\00000001-AB12-4C34-8D56-EF7890ABCDEF\"} where resultClass = "
                       u"Msvm_GuestNetworkAdapterConfiguration");
    ASSERT_EQ(guest.size(), 1u);
    EXPECT_EQ(Text(guest[0], u"ProtocolIFType"), u"4098");

    auto paths = Query(kV2, u"associators of {" + std::u16string(kService) +
                                u"} where resultClass = Msvm_VirtualSystemManagementServiceSettingData");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(Text(paths[0], u"DefaultExternalDataRoot"), u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V");

    // The memory pool's limits, and the host's memory.
    auto pools = Query(kV2, u"SELECT * FROM Msvm_ResourcePool WHERE ResourceType=4");
    ASSERT_EQ(pools.size(), 1u);
    // The limits are two steps away: the pool leads to its capabilities, and these to one memory
    // setting per limit.
    auto caps = Query(kV2,
                      u"associators of {" + pools[0]->RelPath() + u"} where resultClass = Msvm_AllocationCapabilities");
    ASSERT_EQ(caps.size(), 1u);
    // The first 58 characters of each InstanceID are cut off, which leaves the name of the limit:
    // "Default" with a reservation of 512 gives "Default=512". The prefix must keep its length,
    // and the order of the results counts as well, since a vector is compared.
    std::vector<std::u16string> limits;
    for (const auto& setting :
         Query(kV2, u"associators of {" + caps[0]->RelPath() + u"} where resultClass = Msvm_MemorySettingData"))
        limits.push_back(Text(setting, u"InstanceID").substr(58) + u"=" + Text(setting, u"Reservation"));
    EXPECT_EQ(limits,
              (std::vector<std::u16string>{u"Default=512", u"Minimum=32", u"Maximum=12582912", u"Increment=2"}));
    auto memory = Query(kV2, u"Select * From Msvm_Memory where SystemName = 'HV-HOST01'");
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(Text(memory[0], u"ConsumableBlocks"), u"262144");

    // The configuration versions, as the management service defines them.
    std::vector<std::u16string> versions;
    for (const auto& link : Query(kV2, u"SELECT * FROM Msvm_SettingsDefineCapabilities")) {
        // PartComponent is a path and not a bare id, so its backslashes are doubled and it ends
        // with a quote. Taking what follows the last backslash therefore leaves 5.0 with that
        // quote still attached, as the expected list shows.
        const std::u16string part = Text(link, u"PartComponent");
        if (part.find(u"Microsoft:Definition\\\\VirtualSystem\\\\Version") != std::u16string::npos)
            versions.push_back(part.substr(part.rfind(u'\\') + 1));
    }
    EXPECT_EQ(versions, (std::vector<std::u16string>{u"5.0\"", u"8.0\""}));
}

}  // namespace
}  // namespace hostsim
