// A stand-in WMI proxy for the tests of the service's proxy client: it speaks
// the proxy's pipe protocol and control commands, and does to each command
// what a script says, so that the tests reach what the real proxy cannot be
// made to do.
//
// Started like the proxy (its "--pipename" is used). The environment names:
//   KORVO_FAKEPROXY_SCRIPT  a file of lines "<command> <action> [milliseconds]",
//                           read again at every request; the last matching line wins
//   KORVO_FAKEPROXY_RECORD  a file that gets one line "<command> <Hvi_RequestId>"
//                           per request received, control commands included
// Actions of a command (default "answer 0"):
//   answer <ms>        confirm "Enqueued", answer "Succeeded" after <ms>
//   silent             confirm "Enqueued", never answer
//   confirm-delay <ms> wait <ms>, then as "answer 0"
//   confirm-failed     confirm "Failed" with "fake proxy refused the command"
//   no-request-id      the answer has no "Hvi_RequestId"
//   empty-request-id   the answer's "Hvi_RequestId" is empty
//   garbage-response   the reply to the "ProxyProcess_GetResponse" that
//                      fetches the answer is no frame
//   deep-answer        the answer nests elements 200 levels deep
//   unprinted-answer   the answer is written otherwise than the proxy's
//                      printer writes it (its quotes)
//   valueless-state    the answer's "Hvi_State" has no value
//   die                end at once, without a reply
//   hang               never reply nor read again
// The control commands take "die" and "hang" too.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/unicode.h"
#include "tools/pipeframes/pipe_frames.h"

namespace {

struct SAnswer {
    std::string text;  // "xml:..." reply; empty for a broken frame
};

std::mutex g_lock;
std::deque<SAnswer> g_answers;
HANDLE g_answerCount = nullptr;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The "value" of the first element of the name in a printed document.
std::string ValueOf(const std::string& xml, const std::string& name) {
    for (const char* quote : {"\"", "'"}) {
        const std::string start = "<" + name + " value=" + quote;
        const auto at = xml.find(start);
        if (at == std::string::npos) continue;
        const auto from = at + start.size();
        return xml.substr(from, xml.find(quote, from) - from);
    }
    return "";
}

struct SAction {
    std::string what = "answer";
    int ms = 0;
};

SAction ActionFor(const std::string& command) {
    SAction action;
    std::ifstream script(Env("KORVO_FAKEPROXY_SCRIPT"));
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string name, what;
        int ms = 0;
        if (!(words >> name >> what) || name != command) continue;
        words >> ms;
        action.what = what;
        action.ms = ms;
    }
    return action;
}

void Record(const std::string& command, const std::string& id) {
    const std::string path = Env("KORVO_FAKEPROXY_RECORD");
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << command << ' ' << id << '\n' << std::flush;
}

void PushAnswer(SAnswer answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_answers.push_back(std::move(answer));
    if (g_answerCount) ReleaseSemaphore(g_answerCount, 1, nullptr);
}

bool WriteReply(HANDLE pipe, const std::string& text) { return tools::WriteReply(pipe, util::Utf8ToWide(text)); }

std::string State(const std::string& state, const std::string& more = "") {
    return "xml:<OutputArguments><Hvi_State value=\"" + state + "\" />" + more + "</OutputArguments>";
}

void Hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipeName;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--pipename") pipeName = argv[i + 1];
    if (pipeName.empty()) {
        std::fprintf(stderr, "korvo_fakeproxy: no --pipename\n");
        return 2;
    }
    const std::u16string path = u"\\\\.\\pipe\\" + util::Utf8ToWide(pipeName);
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
    std::vector<std::uint8_t> request;
    while (tools::ReadRequest(pipe, request)) {
        const std::string text = util::WideToUtf8(wrap::ReadPipeMessage(request.data(), request.size(), {}));
        const auto blank = text.find(" xml:");
        const std::string command = text.substr(4, blank - 4);
        const std::string input = blank == std::string::npos ? "" : text.substr(blank + 5);
        const std::string id = ValueOf(input, "Hvi_RequestId");
        Record(command, id);
        const SAction action = ActionFor(command);
        if (action.what == "die") return 3;
        if (action.what == "hang") Hang();
        bool ok = true;
        if (command == "ProxyProcess_Initialize") {
            const std::u16string name = u"WmiProxy-" + util::Utf8ToWide(ValueOf(input, "Hvi_ServiceId")) +
                                        u"-AnswerCount-Semaphore";
            {
                std::lock_guard<std::mutex> guard(g_lock);
                g_answerCount = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, name.c_str());
            }
            ok = WriteReply(pipe, State("Succeeded"));
        } else if (command == "ProxyProcess_IsAlive" || command == "ProxyProcess_Terminate") {
            ok = WriteReply(pipe, State("Succeeded"));
        } else if (command == "ProxyProcess_GetResponse") {
            SAnswer answer;
            bool found = false;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                if (!g_answers.empty()) {
                    answer = g_answers.front();
                    g_answers.pop_front();
                    found = true;
                }
            }
            if (!found)
                ok = WriteReply(pipe,
                                State("Failed", "<Hvi_Exception value=\"Failed to get response: Empty queue\" />"));
            else if (answer.text.empty())
                ok = tools::WriteBytes(pipe, "no frame at all", 15);
            else
                ok = WriteReply(pipe, answer.text);
        } else if (action.what == "confirm-failed") {
            ok = WriteReply(pipe, State("Failed", "<Hvi_Exception value=\"fake proxy refused the command\" />"));
        } else {
            if (action.what == "confirm-delay") std::this_thread::sleep_for(std::chrono::milliseconds(action.ms));
            ok = WriteReply(pipe, State("Enqueued"));
            std::string idPart = "<Hvi_RequestId value=\"" + id + "\" />";
            if (action.what == "no-request-id") idPart.clear();
            if (action.what == "empty-request-id") idPart = "<Hvi_RequestId value=\"\" />";
            std::string state = "<Hvi_State value=\"Succeeded\" />";
            if (action.what == "unprinted-answer") state = "<Hvi_State value='Succeeded' />";
            if (action.what == "valueless-state") state = "<Hvi_State />";
            std::string more;
            if (action.what == "deep-answer") {
                for (int i = 0; i < 200; ++i) more += "<Deep>";
                for (int i = 0; i < 200; ++i) more += "</Deep>";
            }
            SAnswer answer{"xml:<OutputArguments>" + idPart + state + "<Command value=\"" + command + "\" />" + more +
                           "</OutputArguments>"};
            if (action.what == "garbage-response") answer.text.clear();
            if (action.what == "silent") {
            } else if (action.what == "answer" && action.ms > 0) {
                std::thread([answer, ms = action.ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    PushAnswer(answer);
                }).detach();
            } else {
                PushAnswer(answer);
            }
        }
        if (!ok) break;
    }
    CloseHandle(pipe);
    return 0;
}
