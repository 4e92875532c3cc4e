// The machine commands end to end: the proxy program in standard-I/O mode, in
// its own process, against a private HostSim; each reply read back as the
// service reads it and checked with xmllint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/testing/hostsim_fixture.h"

namespace {

std::string ProgramPath() { return std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy"; }

// The program with its standard input and output in our hands.
class StdioProxy {
public:
    StdioProxy() {
        std::signal(SIGPIPE, SIG_IGN);  // a program that ended shows as the end of its output
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string program = ProgramPath();
            std::vector<std::string> args{program, "--stdiomode", "--logname", "x", "-log", "C:\\Logs\\proxy.log"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(99);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~StdioProxy() {
        if (to_) fclose(to_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (from_) fclose(from_);
    }

    // One request line; the answer's lines before the ">" line, or what came
    // before the program ended.
    std::string Call(const std::string& line) {
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
        std::string answer;
        char buffer[65536];
        while (std::fgets(buffer, sizeof buffer, from_)) {
            if (std::string(buffer) == ">\n") return answer;
            answer += buffer;
        }
        ended_ = true;
        return answer;
    }
    bool Ended() const { return ended_; }
    // Closes the input and waits for the end; the exit status.
    int Finish() {
        fclose(to_);
        to_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    bool ended_ = false;
};

class VmCommandsEndToEnd : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        std::filesystem::create_directories(RootPath() + "/C/Logs");
        proxy_ = std::make_unique<StdioProxy>();
    }
    void TearDown() override {
        proxy_.reset();
        HostSimTest::TearDown();
    }

    // Runs a command; the reply document (the text after "xml:").
    std::string Command(const std::string& name, const std::string& inputs) {
        Enqueue(name, inputs);
        return Reply(name, 2000);
    }
    void Enqueue(const std::string& name, const std::string& inputs) {
        const std::string queued = proxy_->Call("cmd:" + name + " xml:<InputArguments>" + inputs + "</InputArguments>");
        EXPECT_NE(queued.find("Enqueued"), std::string::npos) << queued;
    }
    // The reply of the command queued last, asked for up to `attempts` times 5 ms apart.
    std::string Reply(const std::string& name, int attempts) {
        for (int i = 0; i < attempts; ++i) {
            const std::string answer = proxy_->Call("cmd:ProxyProcess_GetResponse xml:<InputArguments/>");
            if (answer.find("Empty queue") == std::string::npos) {
                EXPECT_EQ(answer.rfind("xml:", 0), 0u) << answer;
                std::string document = answer.substr(4);
                while (!document.empty() && document.back() == '\n') document.pop_back();
                Lint(document);
                return document;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no answer to " << name;
        return {};
    }
    void Lint(const std::string& document) {
        const std::string file = RootPath() + "/reply.xml";
        std::ofstream(file) << document;
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << document;
    }
    // The reply's outputs by name and value, the proxy's own state left out.
    static std::vector<std::pair<std::string, std::string>> Outputs(const std::string& document) {
        wrap::CInvokeOutputArgs reply(util::Utf8ToWide(document));
        std::vector<std::pair<std::string, std::string>> outputs;
        TiXmlElement* root = reply.document->RootElement();
        for (TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
            const std::string name = e->Value();
            if (name.rfind("Hvi_", 0) == 0) continue;
            outputs.emplace_back(name, e->Attribute("value") ? e->Attribute("value") : "");
        }
        return outputs;
    }
    static std::string State(const std::string& document) {
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(document)).GetValueText("Hvi_State"));
    }

    std::unique_ptr<StdioProxy> proxy_;
};

using pairs_t = std::vector<std::pair<std::string, std::string>>;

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
    EXPECT_EQ(Outputs(Command("HviFindVm", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsNull", "true"}}));
    EXPECT_EQ(Outputs(Command("HviIsVmExists", "<VmId value=\"00000000-0000-0000-0000-00000000dead\"/>")),
              (pairs_t{{"IsVmExists", "false"}}));

    std::string error;
    std::ifstream delta(hostsim::SampleHostFixtureDir() + "/../variants/vm-delta.xml");
    const std::string xml((std::istreambuf_iterator<char>(delta)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Wmi().LoadCimXml(u"root\\virtualization\\v2", xml, &error), hostsim::wbem::kOk) << error;
    const auto byName = Outputs(Command("HviFindVmByName", "<VmName value=\"Delta &quot;test&quot; \\ lab\"/>"));
    ASSERT_EQ(byName.size(), 7u);
    EXPECT_EQ(byName[0].second, "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80");
    EXPECT_EQ(byName[4].second, "1");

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
    ASSERT_EQ(created.size(), 1u);
    const auto report = Outputs(Command("HviGetVmInfo", "<VmId value=\"" + created[0].second + "\"/>"));
    ASSERT_GE(report.size(), 7u);
    EXPECT_EQ(report[1], (std::pair<std::string, std::string>{"VmName", "Theta"}));
    const std::string failed = Command("HviCreateVm", "<InputArgs.Version value=\"3\"/>");
    EXPECT_EQ(State(failed), "ProcessingFailed");
    EXPECT_NE(failed.find("Incorrect input arguments version: 3"), std::string::npos);
}

TEST_F(VmCommandsEndToEnd, AnUnregisteredMachineIsDoneWhenItIsGoneWhateverItsJobSays) {
    constexpr char16_t kV2[] = u"root\\virtualization\\v2";
    hostsim::JobScriptRule forever;
    forever.method = u"DestroySystem";
    forever.script.steps = {{4, 0, 1000000000, 0}};
    ASSERT_EQ(Wmi().SetJobScript(forever), hostsim::wbem::kOk);
    Enqueue("HviUnregVm", "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>");

    // Once the machine's job runs, the machine goes without it.
    const auto runningJobs = [&] {
        std::shared_ptr<hostsim::client::Enumerator> jobs;
        std::vector<hostsim::cim::ObjectPtr> found;
        if (Wmi().ExecQuery(kV2, u"SELECT * FROM Msvm_ConcreteJob WHERE JobState = 4", jobs) == hostsim::wbem::kOk)
            jobs->Next(100, hostsim::client::kInfinite, found);
        return found;
    };
    for (int i = 0; i < 12000 && runningJobs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(runningJobs().size(), 1u) << "DestroySystem did not start its job";
    ASSERT_EQ(Wmi().RemoveInstance(kV2,
                                   u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
                                   u"Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\""),
              hostsim::wbem::kOk);

    // The proxy's check comes after its first ten pauses (2.75 s of real time).
    const std::string reply = Reply("HviUnregVm", 12000);
    EXPECT_EQ(State(reply), "Succeeded") << reply;
    EXPECT_EQ(runningJobs().size(), 1u) << "the job still runs";
    EXPECT_EQ(Outputs(Command("HviIsVmExists", "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>")),
              (pairs_t{{"IsVmExists", "false"}}));
}

TEST_F(VmCommandsEndToEnd, ALiveAndACachedSnapshotAnswerTheSameChunks) {
    const std::string inputs =
        "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>"
        "<ExcludeWmiClass><Class Val=\"msvm_keyboarddevice\"/><Class "
        "Val=\"Msvm_MemorySettingData\"/></ExcludeWmiClass>";
    const auto live = Outputs(Command("HviWmiConfigBuildConfig", inputs));
    ASSERT_GE(live.size(), 2u);
    EXPECT_EQ(live[0].first, "WmiConfig__ARRAY_SIZE");
    ASSERT_EQ(live.size(), std::stoul(live[0].second) + 1);
    std::string snapshot;
    for (std::size_t i = 1; i < live.size(); ++i) {
        EXPECT_EQ(live[i].first, "WmiConfig__ARRAY_" + std::to_string(i - 1));
        snapshot += live[i].second;
    }
    EXPECT_EQ(snapshot.rfind("<CHvWmiConfig><cache><msvm_computersystem ", 0), 0u) << snapshot.substr(0, 100);
    EXPECT_NE(snapshot.find("<msvm_memorysettingdata "), std::string::npos) << "only lower-case exclusions count";
    EXPECT_EQ(snapshot.substr(snapshot.size() - 23), "</cache></CHvWmiConfig>");

    // The first cached build collects the machine, the second answers from the cache.
    EXPECT_EQ(Outputs(Command("HviWmiConfigBuildConfigFast", inputs)), live);
    EXPECT_EQ(Outputs(Command("HviWmiConfigBuildConfigFast", inputs)), live);
    const std::string unknown = Command("HviWmiConfigBuildConfigFast", "<VmId value=\"nobody\"/><ExcludeWmiClass/>");
    EXPECT_EQ(State(unknown), "ProcessingFailed");
    EXPECT_NE(unknown.find("[WMI] Empty result."), std::string::npos) << unknown;
}

TEST_F(VmCommandsEndToEnd, DebugPointsAndTheCrash) {
    EXPECT_TRUE(Outputs(Command("HviDebugProduceException", "<Point value=\"7\"/>")).empty());
    const std::string six = Command("HviDebugProduceException", "<Point value=\"6\"/>");
    EXPECT_EQ(State(six), "ProcessingFailed");
    EXPECT_NE(six.find("Trace test message. Debug.Exception: Exception generated at &lt;point: 6&gt;"),
              std::string::npos)
        << six;

    // The crash ends the process through its crash handler: a dump, no reply.
    const std::string queued = proxy_->Call(
        "cmd:HviDebugProduceException xml:<InputArguments><Point value=\"667\"/></InputArguments>");
    EXPECT_NE(queued.find("Enqueued"), std::string::npos);
    std::string answer;
    for (int i = 0; i < 2000 && !proxy_->Ended(); ++i) {
        answer = proxy_->Call("cmd:ProxyProcess_GetResponse xml:<InputArguments/>");
        if (answer.find("Empty queue") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(proxy_->Ended()) << answer;
    proxy_->Finish();
    bool dump = false;
    for (const auto& entry : std::filesystem::directory_iterator(RootPath() + "/C/Logs"))
        dump = dump || entry.path().filename().string().rfind("HVI", 0) == 0;
    EXPECT_TRUE(dump);
    std::ifstream log(RootPath() + "/C/Logs/proxy.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Debug: WmiProxy self destruction started."), std::string::npos);
}

}  // namespace
