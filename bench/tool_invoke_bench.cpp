// One call of the out-of-process tool runner (a 1 KiB request answered by the
// stand-in tool in a child process) against the same frame bytes over a raw
// Unix socketpair to a forked child that answers at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/unicode.h"
#include "bench/frame_peer.h"

namespace {

const std::u16string& Input() {
    static const std::u16string input = u"<InputArguments><Name value=\"" + std::u16string(1024 - 46, u'v') +
                                        u"\"/></InputArguments>";
    return input;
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
    bench::CFramePeer peer(*request, *reply);
    bench::RunExchanges(state, peer);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * Input().size()));
}
BENCHMARK(BM_ToolInvoke_unix)->Name("BM_ToolInvoke/unix")->UseRealTime();

}  // namespace
