// A stand-in snapshot-creator helper for tests. Started with the service's
// command line (--pipemode --pipename <pipe> --logname <log> -log <log>), it
// creates the server end of its pipe, takes one connection and answers one
// request frame at a time, writing each request's name to its log, until the
// pipe closes.
//
// What it answers comes from the script "<log>.script" when there is one, one
// directive a line ({id} in a reply stands for its snapshot id, {pid} for its
// process id):
//   reply <Request> <frame text>   the reply frame, "xml:..." or "err:..."
//   crash <Request>                ends at once without an answer
//   hang <Request>                 never answers; the next request is read
//   exit-after <Request>           answers, then ends
//   ignore-close                   keeps running after the pipe closed, until killed
// Requests not named get a default reply: the begin requests a new snapshot
// id, the status a running operation, "Locks" the job "Job" of "Console",
// "HvIsSnapshotClosed" not closed, and any other request its name and its
// whole input document.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "tools/pipeframes/pipe_frames.h"

namespace {

struct Script {
    std::map<std::u16string, std::u16string> replies;
    std::set<std::u16string> crash, hang, exitAfter;
    bool ignoreClose = false;
};

std::string ReadWholeFile(const std::u16string& path) {
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char part[4096];
    DWORD got = 0;
    while (ReadFile(file, part, sizeof part, &got, nullptr) && got > 0) text.append(part, got);
    CloseHandle(file);
    return text;
}

void AppendLog(const std::u16string& path, const std::string& line) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\r\n";
    DWORD put = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(file);
}

std::u16string Replace(std::u16string text, const std::u16string& what, const std::u16string& with) {
    for (auto at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

Script ReadScript(const std::u16string& path) {
    Script script;
    const std::string text = ReadWholeFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        const std::size_t second = rest.find(' ');
        const std::u16string request = util::Utf8ToWide(rest.substr(0, second));
        if (verb == "reply")
            script.replies[request] = util::Utf8ToWide(second == std::string::npos ? "" : rest.substr(second + 1));
        else if (verb == "crash")
            script.crash.insert(request);
        else if (verb == "hang")
            script.hang.insert(request);
        else if (verb == "exit-after")
            script.exitAfter.insert(request);
        else if (verb == "ignore-close")
            script.ignoreClose = true;
    }
    return script;
}

std::u16string DefaultReply(const std::u16string& name, const std::u16string& input) {
    if (name == u"BeginSnapshotCreation" || name == u"BeginSnapshotImport")
        return u"xml:<OutputArguments><SnapshotId value=\"{id}\" /><HelperPid value=\"{pid}\" /></OutputArguments>";
    if (name == u"GetAsyncOpStatus")
        return u"xml:<OutputArguments><SnapshotId value=\"{id}\" /><IsSucceeded value=\"false\" />"
               u"<IsCompleted value=\"false\" /><ErrDescription value=\"\" /><CreationTime value=\"0\" />"
               u"<CompletedTime value=\"0\" /></OutputArguments>";
    if (name == u"GetLockerJobInfo")
        return u"xml:<OutputArguments><Locks BackupConsole=\"Console\" JobName=\"Job\" /></OutputArguments>";
    if (name == u"HvIsSnapshotClosed")
        return u"xml:<OutputArguments><IsClosed value=\"false\" /><CloseErr value=\"\" /></OutputArguments>";
    if (name == u"StartCloseSnapshot") return u"xml:<OutputArguments />";
    return u"xml:<OutputArguments><Request value=\"" + name + u"\" />" + input + u"</OutputArguments>";
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipeName, logName;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--pipename") pipeName = argv[i + 1];
        if (option == "--logname") logName = argv[i + 1];
    }
    if (pipeName.empty() || logName.empty()) {
        std::fprintf(stderr, "KorvoHvSnapshotCreator: --pipename and --logname are required\n");
        return 2;
    }
    const std::u16string log = util::Utf8ToWide(logName);
    const Script script = ReadScript(log + u".script");
    GUID snapshot{};
    CoCreateGuid(&snapshot);
    const std::u16string id = util::GuidToWideString(snapshot);
    const std::u16string pid = util::Utf8ToWide(std::to_string(::getpid()));
    AppendLog(log, "started " + pipeName);

    const std::u16string path = u"\\\\.\\pipe\\" + util::Utf8ToWide(pipeName);
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
    tools::ToolRequest request;
    while (tools::NextToolRequest(pipe, request)) {
        const std::u16string& name = request.name;
        const std::u16string& input = request.input;
        AppendLog(log, "request " + util::WideToUtf8(name));
        if (script.crash.count(name)) _exit(3);
        if (script.hang.count(name)) continue;
        const auto scripted = script.replies.find(name);
        std::u16string reply = scripted != script.replies.end() ? scripted->second : DefaultReply(name, input);
        reply = Replace(Replace(reply, u"{id}", id), u"{pid}", pid);
        if (!tools::WriteReply(pipe, reply)) break;
        if (script.exitAfter.count(name)) {
            FlushFileBuffers(pipe);
            CloseHandle(pipe);
            AppendLog(log, "ended");
            return 0;
        }
    }
    CloseHandle(pipe);
    AppendLog(log, "pipe closed");
    while (script.ignoreClose) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
