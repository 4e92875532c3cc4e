#pragma once
// The proxy program in standard-I/O mode, in its own process, against a
// private HostSim: each request a line, each reply read back as the service
// reads it and checked with xmllint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/cim/value.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "Pal/registry/registry_store.h"

namespace proxy_e2e {

inline std::string ProgramPath() { return std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy"; }

// The program with its standard input and output in our hands.
class StdioProxy {
public:
    // The program in standard-I/O mode, with more options (--cachedmode).
    explicit StdioProxy(const std::vector<std::string>& options = {}) {
        std::signal(SIGPIPE, SIG_IGN);  // a program that ended shows as the end of its output
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        // Everything the child needs is made before the fork: the test
        // process has threads (its HostSim), and a child that allocated could
        // wait for ever on a lock another thread held at the fork.
        const std::string program = ProgramPath();
        std::vector<std::string> args{program, "--stdiomode", "--logname", "x", "-log", "C:\\Logs\\proxy.log"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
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
    // before the program ended. The diagnostic listings of cached mode
    // between answers (a VM list between two rules of "=", the lines of a
    // change report, each beginning with a blank) are skipped.
    std::string Call(const std::string& line) {
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
        std::string answer;
        char buffer[65536];
        const std::string rule = std::string(71, '=') + "\n";
        bool inList = false;
        while (std::fgets(buffer, sizeof buffer, from_)) {
            const std::string text(buffer);
            if (text == rule) {
                inList = !inList;
                continue;
            }
            if (inList || text[0] == ' ') continue;
            if (text == ">\n") return answer;
            answer += text;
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
    // Closes the input and waits up to timeoutMs for the end: false when the
    // program still ran (it is then killed), else true with its wait status.
    bool FinishWithin(int timeoutMs, int& status) {
        fclose(to_);
        to_ = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    bool ended_ = false;
};

// Settings of a cached proxy started after this: its cache cleaned up every
// 200 ms, and a subscription that WMI ended made again 100 ms later. Empty, or
// why the settings could not be written.
inline std::string UseQuickCacheTimings() {
    std::string error;
    if (pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n"
                                     "\"ProxyCacheCleanupMs\"=dword:000000c8\r\n"
                                     "\"ProxyEventRetryMs\"=dword:00000064\r\n",
                                     &error) != 0)
        return error.empty() ? "the settings were not written" : error;
    return {};
}

// Inputs of a command: a text as an attribute value, a scalar argument and a
// list argument.
inline std::string Attr(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '"' ? "&quot;" : c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
    return out;
}
inline std::string Arg(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + Attr(value) + "\"/>";
}
inline std::string List(const std::string& name, const std::vector<std::string>& items) {
    std::string xml = "<" + name + ">";
    for (const auto& item : items) xml += "<value Val=\"" + Attr(item) + "\"/>";
    return xml + "</" + name + ">";
}

// A property of a simulated host's object as text: "<null>" when it is missing
// or null, an array as "[a<separator>b]".
inline std::string PropertyText(const hostsim::cim::ObjectPtr& object, const char16_t* name,
                                const std::string& separator) {
    const hostsim::cim::Value* v = object ? object->Find(name) : nullptr;
    if (!v || v->IsNull()) return "<null>";
    if (v->IsArray()) {
        std::string items;
        for (const auto& e : v->Elements())
            items += (items.empty() ? "" : separator) + util::WideToUtf8(hostsim::cim::ScalarText(e, v->Type()));
        return "[" + items + "]";
    }
    return util::WideToUtf8(hostsim::cim::IsTextType(v->Type()) ? v->AsText()
                                                                : hostsim::cim::ScalarText(v->Get(), v->Type()));
}

class ProxyEndToEnd : public hostsim::testing::HostSimTest {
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
        return Reply(name);
    }
    void Enqueue(const std::string& name, const std::string& inputs) {
        const std::string queued = proxy_->Call("cmd:" + name + " xml:<InputArguments>" + inputs + "</InputArguments>");
        EXPECT_NE(queued.find("Enqueued"), std::string::npos) << queued;
    }
    // The reply of the command queued last, asked for until it comes or a
    // generous wait passes.
    std::string Reply(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        while (std::chrono::steady_clock::now() < deadline && !proxy_->Ended()) {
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
    // Runs a command that must succeed; its outputs.
    std::vector<std::pair<std::string, std::string>> Run(const std::string& name, const std::string& inputs = "") {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << "\n" << reply;
        return Outputs(reply);
    }
    // Runs a command that must fail; its failure text.
    std::string Exception(const std::string& name, const std::string& inputs = "") {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "ProcessingFailed") << name << "\n" << reply;
        return util::WideToUtf8(wrap::CInvokeOutputArgs(util::Utf8ToWide(reply)).GetValueText("Hvi_Exception"));
    }
    // Runs a command that ends the program before it answers: whether the
    // program ended, and its wait status.
    bool EndsTheProgram(const std::string& name, const std::string& inputs, int& status) {
        Enqueue(name, inputs);
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        std::string answer;
        while (std::chrono::steady_clock::now() < deadline && !proxy_->Ended()) {
            answer = proxy_->Call("cmd:ProxyProcess_GetResponse xml:<InputArguments/>");
            if (!proxy_->Ended() && answer.find("Empty queue") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(proxy_->Ended()) << answer;
        status = proxy_->Finish();
        return proxy_->Ended();
    }
    // The names of the dumps in the log folder.
    std::vector<std::string> Dumps() const {
        std::vector<std::string> dumps;
        for (const auto& entry : std::filesystem::directory_iterator(RootPath() + "/C/Logs"))
            if (entry.path().filename().string().rfind("HVI", 0) == 0) dumps.push_back(entry.path().filename());
        return dumps;
    }
    // An image file on a drive of the host ("D:\\iso\\a.iso"), as an image the
    // host can attach must be; its path.
    std::string ImageFile(const std::string& path) const {
        std::string file = RootPath() + "/" + path.substr(0, 1) + "/" + path.substr(3);
        for (char& c : file)
            if (c == '\\') c = '/';
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << "fixed 1048576\n";
        return path;
    }
    std::string ProxyLog() const {
        std::ifstream log(RootPath() + "/C/Logs/proxy.log");
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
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

private:
    // A generous wait for an answer on a loaded machine.
    static constexpr std::chrono::seconds kAnswerWait{120};
};

// A cached proxy beside the full-mode one, on a private host whose events are
// polled every 20 ms, with the cache's quick timings; the cached proxy starts
// with StartCached.
class CachedProxyEndToEnd : public ProxyEndToEnd {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.eventPollMs = 20;
        return options;
    }
    void SetUp() override {
        ProxyEndToEnd::SetUp();
        ASSERT_EQ(UseQuickCacheTimings(), "");
    }
    void TearDown() override {
        cached_.reset();
        ProxyEndToEnd::TearDown();
    }
    void StartCached() { cached_ = std::make_unique<StdioProxy>(std::vector<std::string>{"--cachedmode"}); }
    // The cached proxy's reply document.
    std::string CachedReply(const std::string& name, const std::string& inputs) {
        std::swap(proxy_, cached_);
        const std::string reply = Command(name, inputs);
        std::swap(proxy_, cached_);
        return reply;
    }

    std::unique_ptr<StdioProxy> cached_;
};

}  // namespace proxy_e2e
