// A child tool that serves the runner's pipe protocol for tests: started with
// the runner's command line, it creates its pipe, takes one connection and
// answers each request by the command it names, until the pipe closes.
//
//   Echo    "xml:" and the input document
//   Upper   "XML:" and the input document
//   Fail    "err:" and the input document as the message
//   Ok      "ok"
//   Args    "xml:" and the program's arguments, one a line
//   Exit    ends the program without an answer
//   Wait    no answer; the next request is read
//
// A pipe name that holds "_NeverCreatesPipe_" makes the program wait without a
// pipe until its parent has gone; one that holds "_ExitsAtOnce_" makes it end
// at once with 5, without a pipe. Either notes what it does in the file
// "tooltest.note" of the host root ($KORVO_HOST_ROOT), "waiting <pid>" or
// "exiting <pid>", so that a test can tell a live child from a dead one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/runtime/unicode.h"
#include "tools/pipeframes/pipe_frames.h"

int main(int argc, char** argv) {
    using tools::WriteReply;
    std::string pipeName;
    std::u16string arguments;
    for (int i = 1; i < argc; ++i) {
        arguments += util::Utf8ToWide(argv[i]) + u"\n";
        if (std::string(argv[i]) == "--pipename" && i + 1 < argc) pipeName = argv[i + 1];
    }
    if (pipeName.empty()) {
        std::fprintf(stderr, "korvo_tooltest: no --pipename\n");
        return 2;
    }
    const auto note = [](const char* what) {
        if (const char* root = std::getenv("KORVO_HOST_ROOT"))
            std::ofstream(std::string(root) + "/tooltest.note") << what << ' ' << ::getpid() << std::flush;
    };
    if (pipeName.find("_ExitsAtOnce_") != std::string::npos) {
        note("exiting");
        return 5;
    }
    if (pipeName.find("_NeverCreatesPipe_") != std::string::npos) {
        note("waiting");
        const pid_t parent = ::getppid();
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    const std::u16string path = u"\\\\.\\pipe\\" + util::Utf8ToWide(pipeName);
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "korvo_tooltest: CreateNamedPipeW failed: %u\n", static_cast<unsigned>(GetLastError()));
        return 3;
    }
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
    tools::ToolRequest request;
    while (tools::NextToolRequest(pipe, request)) {
        const std::u16string& name = request.name;
        const std::u16string& input = request.input;
        bool ok = true;
        if (name == u"Echo")
            ok = WriteReply(pipe, u"xml:" + input);
        else if (name == u"Upper")
            ok = WriteReply(pipe, u"XML:" + input);
        else if (name == u"Fail")
            ok = WriteReply(pipe, u"err:" + input);
        else if (name == u"Ok")
            ok = WriteReply(pipe, u"ok");
        else if (name == u"Args")
            ok = WriteReply(pipe, u"xml:" + arguments);
        else if (name == u"Exit")
            return 0;
        else if (name == u"Wait")
            continue;
        else
            ok = WriteReply(pipe, u"err:Unknown command.");
        if (!ok) break;
    }
    CloseHandle(pipe);
    return 0;
}
