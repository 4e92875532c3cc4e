// The proxy program while WMI restarts, hangs or is slow, and its stop while
// commands run: the simulated host's process is ended and started again on
// the same root under a running full-mode proxy (standard-I/O mode and through
// its pipe), and the proxy is stopped in every way at moments across a
// command that waits for a held job or for a call the host answers late.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/client/client.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

constexpr char kAlphaId[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The hostsim program serving a root, in a process of its own that a test
// can end and start again.
class HostSimProcess {
public:
    explicit HostSimProcess(std::string root) : root_(std::move(root)) { Start(); }
    ~HostSimProcess() { End(); }
    HostSimProcess(const HostSimProcess&) = delete;
    HostSimProcess& operator=(const HostSimProcess&) = delete;

    // Ends the process (as a crash would) and starts a new one on the same root.
    void Restart() {
        End();
        Start();
    }
    bool Up() const { return up_; }
    // The process stops answering, as a hung provider does, and goes on again.
    void Freeze() { kill(pid_, SIGSTOP); }
    void Thaw() { kill(pid_, SIGCONT); }

private:
    void Start() {
        const std::string exe = std::string(KORVO_BUILD_DIR) + "/HostSim/server/hostsim";
        std::vector<std::string> args = {exe, "--root", root_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The host keeps none of the test's descriptors: a copy of a proxy's
        // standard input would keep that proxy from ever seeing its end.
        pid_ = fork();
        if (pid_ == 0) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            execv(exe.c_str(), argv.data());
            _exit(99);
        }
        up_ = pid_ > 0;
        std::shared_ptr<hostsim::client::Connection> probe;
        bool serving = false;
        for (int i = 0; up_ && i < 6000 && !serving; ++i) {
            serving = hostsim::client::Connection::Open(root_, probe) == hostsim::wbem::kOk &&
                      probe->OpenNamespace(u"root\\virtualization\\v2") == hostsim::wbem::kOk;
            if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        up_ = serving;
    }
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string root_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// One way of talking to the proxy: a request and its reply document.
class ProxyPeer {
public:
    virtual ~ProxyPeer() = default;
    virtual std::string Call(const std::string& name, const std::string& inputs) = 0;
};

class StdioPeer final : public ProxyPeer {
public:
    // The input closed, after "ProxyProcess_Terminate" when asked: whether the
    // program ended within timeoutMs, and its wait status.
    bool StopWithin(bool terminate, int timeoutMs, int& status) {
        if (terminate) proxy_.Call("cmd:ProxyProcess_Terminate xml:<InputArguments/>");
        return proxy_.FinishWithin(timeoutMs, status);
    }
    std::string Call(const std::string& name, const std::string& inputs) override {
        const std::string answer = proxy_.Call("cmd:" + name + " xml:<InputArguments>" + inputs + "</InputArguments>");
        return answer.rfind("xml:", 0) == 0 ? answer.substr(4) : answer;
    }

private:
    proxy_e2e::StdioProxy proxy_;
};

class PipePeer final : public ProxyPeer {
public:
    // As the service stops an instance: "ProxyProcess_Terminate", then the
    // pipe closed. Whether the program ended within timeoutMs, and its exit code.
    bool StopWithin(int timeoutMs, DWORD& code) {
        HANDLE child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, tool_->ProcessId());
        if (!child) return false;
        try {
            tool_->Invoke(u"ProxyProcess_Terminate", u"<InputArguments/>");
        } catch (const std::exception&) {
            // A proxy that ended already is stopped too.
        }
        tool_.reset();
        const bool ended = WaitForSingleObject(child, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
        code = 1;
        if (ended) GetExitCodeProcess(child, &code);
        CloseHandle(child);
        return ended;
    }
    PipePeer()
        : tool_(wrap::COutOfProcTool::Create(u"{6b1d8b20-3c4d-4e5f-9071-8293a4b5c6d7}", u"KorvoHvWmiProxy",
                                             util::Utf8ToWide(proxy_e2e::ProgramPath()), u"C:\\Logs\\proxy.log")) {}
    std::string Call(const std::string& name, const std::string& inputs) override {
        return util::WideToUtf8(
            tool_->Invoke(util::Utf8ToWide(name), util::Utf8ToWide("<InputArguments>" + inputs + "</InputArguments>")));
    }

private:
    boost::shared_ptr<wrap::COutOfProcTool> tool_;
};

// The two ways of talking to the program: its standard I/O, and its pipe as the service does.
struct PeerMode {
    const char* name;
    std::unique_ptr<ProxyPeer> (*start)();
};
const PeerMode kPeerModes[] = {
    {"standard I/O", [] { return std::unique_ptr<ProxyPeer>(new StdioPeer); }},
    {"pipe", [] { return std::unique_ptr<ProxyPeer>(new PipePeer); }},
};

std::string Value(const std::string& document, const std::string& name) {
    wrap::CInvokeOutputArgs args(util::Utf8ToWide(document));
    if (!args.FindArgument(name).node) return "<absent>";
    return util::WideToUtf8(args.GetValueText(name));
}

// Queues the command and fetches its answer as the service does.
std::string Answer(ProxyPeer& peer, const std::string& name, const std::string& inputs, int waitSeconds = 120) {
    const std::string queued = peer.Call(name, inputs);
    EXPECT_EQ(Value(queued, "Hvi_State"), "Enqueued") << queued;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string answer = peer.Call("ProxyProcess_GetResponse", "");
        if (Value(answer, "Hvi_Exception") != "Failed to get response: Empty queue") return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer to " << name;
    return {};
}

// Every job the method starts from now on stays running.
void HoldJobs(hostsim::client::Connection& script, const char16_t* method) {
    hostsim::JobScriptRule held;
    held.method = method;
    held.script.steps = {{4, 10, 1000000, 0}};
    held.times = 0;
    ASSERT_EQ(script.SetJobScript(held), hostsim::wbem::kOk);
}

class WmiOutage : public ::testing::Test {
protected:
    WmiOutage() { std::filesystem::create_directories(root_.Path() + "/C/Logs"); }

    std::string ProxyLog() const {
        std::ifstream log(root_.Path() + "/C/Logs/proxy.log");
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    }

    korvo::test::ScopedHostRoot root_;
};

// What the commands answer on the sample host, asked one after the other so
// that one processor (with its connections) runs them all.
void ExpectRightAnswers(ProxyPeer& peer, const std::string& when) {
    const std::string exists = Answer(peer, "HviIsVmExists", "<VmId value=\"" + std::string(kAlphaId) + "\"/>");
    EXPECT_EQ(Value(exists, "Hvi_State"), "Succeeded") << when << "\n" << exists;
    EXPECT_EQ(Value(exists, "IsVmExists"), "true") << when;
    const std::string name = Answer(peer, "GetComputerSystemName", "");
    EXPECT_EQ(Value(name, "Hvi_State"), "Succeeded") << when << "\n" << name;
    EXPECT_EQ(Value(name, "CSName"), "HV-HOST01") << when;
}

TEST_F(WmiOutage, AfterTheHostRestartsTheFirstCommandIsAnsweredRight) {
    for (const PeerMode& mode : kPeerModes) {
        std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
        HostSimProcess host(root_.Path());
        ASSERT_TRUE(host.Up()) << mode.name;
        std::unique_ptr<ProxyPeer> peer = mode.start();
        ExpectRightAnswers(*peer, std::string(mode.name) + ", before the restart");
        for (int restart = 1; restart <= 2; ++restart) {
            host.Restart();
            ASSERT_TRUE(host.Up()) << mode.name;
            ExpectRightAnswers(*peer, std::string(mode.name) + ", after restart " + std::to_string(restart));
        }
        peer.reset();
        const std::string log = ProxyLog();
        EXPECT_TRUE(Contains(log,
                             "The connection to WMI namespace 'root\\virtualization\\v2' is lost (0x800706ba); "
                             "connecting again to retry"))
            << mode.name << "\n"
            << log;
        EXPECT_TRUE(Contains(log, "The connection to WMI namespace 'root\\cimv2' is lost")) << mode.name;
    }
}

// A job the host holds past the command's time-out fails the command at that
// deadline, naming the job; the processor is free for the next command.
TEST_F(WmiOutage, AHeldJobFailsItsCommandAtTheCommandsTimeOut) {
    HostSimProcess host(root_.Path());
    ASSERT_TRUE(host.Up());
    std::shared_ptr<hostsim::client::Connection> script;
    ASSERT_EQ(hostsim::client::Connection::Open(root_.Path(), script), hostsim::wbem::kOk);
    HoldJobs(*script, u"CreateSnapshot");
    StdioPeer peer;
    const std::string alpha = "<VmId value=\"" + std::string(kAlphaId) + "\"/>";
    const std::string reply = Answer(peer, "HviCreateVmSnapshot", alpha + "<Hvi_TimeoutMs value=\"500\"/>");
    EXPECT_EQ(Value(reply, "Hvi_State"), "ProcessingFailed") << reply;
    const std::string failure = Value(reply, "Hvi_Exception");
    EXPECT_TRUE(Contains(failure, "The wait for the job '")) << failure;
    EXPECT_TRUE(Contains(failure, "' did not end within 500 ms.")) << failure;
    EXPECT_EQ(Value(Answer(peer, "HviIsVmExists", alpha), "IsVmExists"), "true");
}

// A WMI call the host does not answer (a query or a method it holds, or the
// whole provider stopped) fails its command at the command's time-out with a
// text naming the call; that processor's next command is served once the host
// answers again. Through standard I/O and through the pipe, as the service
// talks to the program.
TEST_F(WmiOutage, AWmiCallTheHostDoesNotAnswerFailsItsCommandAtItsTimeOut) {
    constexpr std::uint32_t kHeld = 3600 * 1000;  // longer than the test
    const std::string alpha = "<VmId value=\"" + std::string(kAlphaId) + "\"/>";
    struct Hang {
        const char* what;
        const char* command;
        std::string inputs;
        const char* call;          // what the failure names
        hostsim::FaultRule fault;  // none when the process is stopped instead
    };
    hostsim::FaultRule query;
    query.operation = hostsim::Operation::ExecQuery;
    query.className = u"Win32_OperatingSystem";
    query.delayMs = kHeld;
    hostsim::FaultRule method;
    method.operation = hostsim::Operation::ExecMethod;
    method.method = u"CreateSnapshot";
    method.delayMs = kHeld;
    const Hang hangs[] = {
        {"a query held", "GetComputerSystemName", "", "the query 'SELECT CSName FROM Win32_OperatingSystem'", query},
        {"a method held", "HviCreateVmSnapshot", alpha, "the method 'CreateSnapshot'", method},
        {"the provider stopped",
         "GetComputerSystemName",
         "",
         "the query 'SELECT CSName FROM Win32_OperatingSystem'",
         {}},
    };
    HostSimProcess host(root_.Path());
    ASSERT_TRUE(host.Up());
    std::shared_ptr<hostsim::client::Connection> script;
    ASSERT_EQ(hostsim::client::Connection::Open(root_.Path(), script), hostsim::wbem::kOk);
    for (const PeerMode& mode : kPeerModes) {
        for (const Hang& hang : hangs) {
            const std::string when = std::string(mode.name) + ", " + hang.what;
            std::unique_ptr<ProxyPeer> peer = mode.start();
            // The processor's connections are open before the host stops answering.
            ExpectRightAnswers(*peer, when + ", before");
            const bool freeze = hang.fault.operation == hostsim::Operation::Any;
            if (freeze)
                host.Freeze();
            else
                ASSERT_EQ(script->AddFault(hang.fault), hostsim::wbem::kOk) << when;
            const std::string reply = Answer(*peer, hang.command, hang.inputs + "<Hvi_TimeoutMs value=\"500\"/>",
                                             /*waitSeconds=*/30);
            if (freeze) host.Thaw();
            EXPECT_EQ(Value(reply, "Hvi_State"), "ProcessingFailed") << when << "\n" << reply;
            const std::string failure = Value(reply, "Hvi_Exception");
            EXPECT_TRUE(Contains(
                failure, std::string("The wait for WMI to answer ") + hang.call + " did not end within 500 ms."))
                << when << "\n"
                << failure;
            // The same processor, with the host answering again.
            ExpectRightAnswers(*peer, when + ", after");
            ASSERT_EQ(script->ClearScripts(), hostsim::wbem::kOk);
        }
    }
}

// The release of a query's results, which closes them on the host, is a WMI
// call like the others: a release the host holds ends at the command's
// time-out, the command's answer (its results were read whole) stands, the
// release given up is logged, and that processor's next command is served.
TEST_F(WmiOutage, AReleaseOfResultsTheHostHoldsEndsAtTheCommandsTimeOut) {
    HostSimProcess host(root_.Path());
    ASSERT_TRUE(host.Up());
    std::shared_ptr<hostsim::client::Connection> script;
    ASSERT_EQ(hostsim::client::Connection::Open(root_.Path(), script), hostsim::wbem::kOk);
    hostsim::FaultRule held;
    held.operation = hostsim::Operation::CloseCursor;
    held.className = u"Win32_OperatingSystem";
    held.delayMs = 3600 * 1000;  // longer than the test
    for (const PeerMode& mode : kPeerModes) {
        std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
        std::unique_ptr<ProxyPeer> peer = mode.start();
        ExpectRightAnswers(*peer, std::string(mode.name) + ", before");
        ASSERT_EQ(script->AddFault(held), hostsim::wbem::kOk) << mode.name;
        const std::string reply = Answer(*peer, "GetComputerSystemName", "<Hvi_TimeoutMs value=\"500\"/>",
                                         /*waitSeconds=*/30);
        EXPECT_EQ(Value(reply, "Hvi_State"), "Succeeded") << mode.name << "\n" << reply;
        EXPECT_EQ(Value(reply, "CSName"), "HV-HOST01") << mode.name;
        ExpectRightAnswers(*peer, std::string(mode.name) + ", after");
        peer.reset();
        ASSERT_EQ(script->ClearScripts(), hostsim::wbem::kOk);
        EXPECT_TRUE(Contains(ProxyLog(),
                             "The wait for WMI to answer the release of the query's results did not "
                             "end within 500 ms. The results are left to WMI."))
            << mode.name << "\n"
            << ProxyLog();
    }
}

// A stop of the proxy while a WMI call waits for a host that never answers
// (the command gave no time-out, so only the default limit of hours bounds the
// call): the stop cancels the call, the processor ends, and the program
// finishes normally within the stop limit rather than leaving a hung thread.
// The call held is the command's query, or the release of its results.
TEST_F(WmiOutage, AStopCancelsAWmiCallTheHostDoesNotAnswer) {
    HostSimProcess host(root_.Path());
    ASSERT_TRUE(host.Up());
    std::shared_ptr<hostsim::client::Connection> script;
    ASSERT_EQ(hostsim::client::Connection::Open(root_.Path(), script), hostsim::wbem::kOk);
    constexpr int kBoundMs = 30000;  // the stop limit (5 s) and a loaded machine's slack
    for (const auto& [operation, what] : {std::pair{hostsim::Operation::ExecQuery, "the query held"},
                                          std::pair{hostsim::Operation::CloseCursor, "the release held"}}) {
        hostsim::FaultRule held;
        held.operation = operation;
        held.className = u"Win32_OperatingSystem";
        held.delayMs = 3600 * 1000;
        held.times = 0;
        // The processor's connections are open, and its calls answered, before the host holds one.
        auto arrange = [&](ProxyPeer& peer, const std::string& when) {
            ASSERT_EQ(script->ClearScripts(), hostsim::wbem::kOk);
            ExpectRightAnswers(peer, when + ", before");
            ASSERT_EQ(script->AddFault(held), hostsim::wbem::kOk);
        };
        for (const bool terminate : {false, true}) {
            const std::string when = std::string(what) + ", " +
                                     (terminate ? "ProxyProcess_Terminate" : "the input closed");
            std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
            StdioPeer peer;
            arrange(peer, when);
            EXPECT_EQ(Value(peer.Call("GetComputerSystemName", ""), "Hvi_State"), "Enqueued") << when;
            // The call is on its way to the host.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int status = -1;
            EXPECT_TRUE(peer.StopWithin(terminate, kBoundMs, status)) << when;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when;
            const std::string log = ProxyLog();
            EXPECT_TRUE(Contains(log, "Process finished normally.")) << when << "\n" << log;
            EXPECT_FALSE(Contains(log, "the process ends without waiting for them")) << when;
        }
        {
            const std::string when = std::string(what) + ", the service's stop";
            std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
            PipePeer peer;
            arrange(peer, when);
            EXPECT_EQ(Value(peer.Call("GetComputerSystemName", ""), "Hvi_State"), "Enqueued") << when;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            DWORD code = 1;
            EXPECT_TRUE(peer.StopWithin(kBoundMs, code)) << when;
            EXPECT_EQ(code, 0u) << when;
            EXPECT_TRUE(Contains(ProxyLog(), "Process finished normally.")) << when << "\n" << ProxyLog();
            EXPECT_FALSE(Contains(ProxyLog(), "the process ends without waiting for them")) << when;
        }
    }
}

// Every stop of the proxy at moments across a running command: the command
// waits for a job the host holds (its wait ends with the stop), for a call the
// host answers only after the stop limit, or goes on making calls past it (the
// process then ends without waiting for it, and without destroying what the
// command still uses). Each stop ends within its bound, the program exits with 0,
// and the address sanitizer (in the builds that have it) reports nothing.
TEST_F(WmiOutage, EveryStopAcrossARunningCommandEndsSafelyWithinItsBound) {
    std::string error;
    ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n"
                                           "\"ProxyStopLimitMs\"=dword:00000190\r\n",  // 400 ms
                                           &error),
              0)
        << error;
    const std::string reports = root_.Path() + "/sanitizer";
    const char* previous = std::getenv("ASAN_OPTIONS");
    const std::string saved = previous ? previous : "";
    setenv("ASAN_OPTIONS", ((saved.empty() ? "" : saved + ":") + "log_path=" + reports).c_str(), 1);

    HostSimProcess host(root_.Path());
    ASSERT_TRUE(host.Up());
    std::shared_ptr<hostsim::client::Connection> script;
    ASSERT_EQ(hostsim::client::Connection::Open(root_.Path(), script), hostsim::wbem::kOk);

    struct Command {
        const char* what;
        std::function<void()> arrange;
        const char* name;
        std::string inputs;
    };
    const std::string alpha = "<VmId value=\"" + std::string(kAlphaId) + "\"/>";
    const Command commands[] = {
        {"a held job", [&] { HoldJobs(*script, u"CreateSnapshot"); }, "HviCreateVmSnapshot", alpha},
        {"a call answered after the stop limit",
         [&] {
             hostsim::FaultRule late;
             late.operation = hostsim::Operation::ExecQuery;
             late.className = u"Msvm_ComputerSystem";
             late.delayMs = 1500;
             late.times = 0;
             ASSERT_EQ(script->AddFault(late), hostsim::wbem::kOk);
         },
         "HviIsVmExists", alpha},
        {"many calls, each answered late",
         [&] {
             hostsim::FaultRule slow;
             slow.delayMs = 3;
             slow.times = 0;
             ASSERT_EQ(script->AddFault(slow), hostsim::wbem::kOk);
         },
         "HviWmiConfigBuildConfig", alpha},
    };
    enum class Stop { InputClosed, Terminate, ServiceStop };
    const std::pair<Stop, const char*> stops[] = {
        {Stop::InputClosed, "the input closed"},
        {Stop::Terminate, "ProxyProcess_Terminate"},
        {Stop::ServiceStop, "the service's stop"},
    };
    constexpr int kMoments[] = {0, 20, 60, 250, 900};  // ms after the command was queued
    constexpr int kBoundMs = 30000;                    // the stop limit and a loaded machine's slack

    for (const Command& command : commands) {
        ASSERT_EQ(script->ClearScripts(), hostsim::wbem::kOk);
        command.arrange();
        for (const auto& [stop, stopName] : stops) {
            for (const int moment : kMoments) {
                const std::string when = std::string(command.what) + ", " + stopName + " " + std::to_string(moment) +
                                         " ms after it was queued";
                std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
                bool ended = false;
                bool clean = false;
                if (stop == Stop::ServiceStop) {
                    PipePeer peer;
                    EXPECT_EQ(Value(peer.Call(command.name, command.inputs), "Hvi_State"), "Enqueued") << when;
                    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
                    DWORD code = 1;
                    ended = peer.StopWithin(kBoundMs, code);
                    clean = code == 0;
                } else {
                    StdioPeer peer;
                    EXPECT_EQ(Value(peer.Call(command.name, command.inputs), "Hvi_State"), "Enqueued") << when;
                    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
                    int status = -1;
                    ended = peer.StopWithin(stop == Stop::Terminate, kBoundMs, status);
                    clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                }
                EXPECT_TRUE(ended) << when;
                EXPECT_TRUE(clean) << when << "\n" << ProxyLog();
                const std::string log = ProxyLog();
                EXPECT_TRUE(Contains(log, "Process finished normally.") ||
                            Contains(log, "the process ends without waiting for them"))
                    << when << "\n"
                    << log;
                // A report names its case once: it is shown and removed.
                for (const auto& entry : std::filesystem::directory_iterator(root_.Path())) {
                    if (entry.path().filename().string().rfind("sanitizer", 0) != 0) continue;
                    std::ifstream in(entry.path());
                    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    ADD_FAILURE() << when << ": the sanitizer reported\n" << report.substr(0, 3000);
                    std::filesystem::remove(entry.path());
                }
            }
        }
    }
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

}  // namespace
