// One call of the out-of-process tool runner (a 1 KiB request answered by the
// stand-in tool in a child process) against the same frame bytes over a raw
// Unix socketpair to a forked child that answers at once.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/unicode.h"

namespace {

const std::u16string& Input() {
    static const std::u16string input = u"<InputArguments><Name value=\"" + std::u16string(1024 - 46, u'v') +
                                        u"\"/></InputArguments>";
    return input;
}

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void BM_ToolInvoke_korvo(benchmark::State& state) {
    boost::shared_ptr<wrap::COutOfProcTool> tool;
    try {
        tool = wrap::COutOfProcTool::Create(
            u"{00000000-0000-4000-8000-00000000b001}", u"KorvoBenchTool",
            util::Utf8ToWide(std::string(KORVO_BUILD_DIR) + "/tools/tooltest/korvo_tooltest"), u"C:\\bench.log");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        if (tool->Invoke(u"Echo", Input()).size() != Input().size()) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * Input().size()));
}
BENCHMARK(BM_ToolInvoke_korvo)->Name("BM_ToolInvoke/korvo")->UseRealTime();

void BM_ToolInvoke_unix(benchmark::State& state) {
    const auto request = wrap::WritePipeMessage(u"cmd:Echo xml:" + Input(), {});
    const auto reply = wrap::WritePipeMessage(u"xml:" + Input(), {});
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        std::vector<std::uint8_t> in(request->size());
        while (RecvAll(sv[1], in.data(), in.size()) && SendAll(sv[1], reply->data(), reply->size())) {
        }
        _exit(0);
    }
    close(sv[1]);
    std::vector<std::uint8_t> in(reply->size());
    for (auto _ : state) {
        if (!SendAll(sv[0], request->data(), request->size()) || !RecvAll(sv[0], in.data(), in.size())) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    close(sv[0]);
    waitpid(child, nullptr, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * Input().size()));
}
BENCHMARK(BM_ToolInvoke_unix)->Name("BM_ToolInvoke/unix")->UseRealTime();

}  // namespace
