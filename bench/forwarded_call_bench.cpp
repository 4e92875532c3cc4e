// A forwarded call of the service's WMI proxy client (ForwardAndWait of a
// command that the real proxy does not know, so that the measurement is the
// road alone: queue, send, confirmation, answer-count semaphore, fetch,
// hand-over), against the same request and answer texts over a raw Unix
// socketpair to a forked child that answers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "bench/frame_peer.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "Pal/hostroot/hostroot.h"

namespace {

std::u16string CallInput(int process, std::uint64_t id) {
    return util::Utf8ToWide("<InputArguments><Hvi_Host value=\"bench\"/><Hvi_Process value=\"" +
                            std::to_string(process) +
                            "\"/><Hvi_LogName value=\"HvWmiProxy_bench.log\"/><Hvi_AuthDomain value=\"\"/>"
                            "<Hvi_AuthUser value=\"\"/><Hvi_AuthPassword value=\"\"/><Hvi_RequestId value=\"" +
                            util::UInt64ToHex(id) + "\"/><Name value=\"vm-01\"/></InputArguments>");
}

// The real proxy, beside a service in C:\KorvoBench.
bool PrepareProgram() {
    static const bool ready = [] {
        const std::string folder = pal::hostroot::Drive('C') + "/KorvoBench";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::filesystem::remove(folder + "/KorvoHvWmiProxy.exe", ec);
        std::filesystem::create_symlink(std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy",
                                        folder + "/KorvoHvWmiProxy.exe", ec);
        wmiproxy::ClientSettings().programFolder = u"C:\\KorvoBench";
        return !ec;
    }();
    return ready;
}

// "own" 0: every thread calls one instance; 1: each thread its own.
// "others": callers whose instances live beside, idle, while the calls run.
void BM_ForwardedCall_korvo(benchmark::State& state) {
    if (!PrepareProgram()) {
        state.SkipWithError("the proxy program cannot be put in place");
        return;
    }
    const int process = state.range(0) ? state.thread_index() : 0;
    wmiproxy::proxy_instance_ptr instance;
    std::vector<wmiproxy::proxy_instance_ptr> others;
    try {
        instance = wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(process, 1)));
        if (state.thread_index() == 0)
            for (int other = 0; other < state.range(1); ++other)
                others.push_back(wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(1000 + other, 1))));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    static std::atomic<std::uint64_t> next{0x100};
    for (auto _ : state) {
        const std::uint64_t id = next++;
        const wrap::CInvokeInputArgs input(CallInput(process, id));
        wrap::CInvokeOutputArgsBuilder output;
        instance->ForwardAndWait(u"HviBenchUnbound", input, output);
        if (output.GetWString("Hvi_State") != u"ProcessingFailed") {
            state.SkipWithError("unexpected answer");
            break;
        }
        instance->Requests()->EraseFinished(id);
    }
    instance.reset();
    others.clear();
    if (state.thread_index() == 0) wmiproxy::StopAllProxyInstances();
}
BENCHMARK(BM_ForwardedCall_korvo)
    ->Name("BM_ForwardedCall/korvo")
    ->ArgNames({"own", "others"})
    ->Args({0, 0})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_ForwardedCall_korvo)
    ->Name("BM_ForwardedCall/korvo")
    ->ArgNames({"own", "others"})
    ->Args({1, 0})
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_ForwardedCall_korvo)
    ->Name("BM_ForwardedCall/korvo")
    ->ArgNames({"own", "others"})
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({0, 64})
    ->Threads(1)
    ->UseRealTime();

// The first call of a new caller while "others" callers of the same log name
// live beside: its proxy started, the call forwarded, the caller closed.
void BM_ForwardedCall_korvo_first(benchmark::State& state) {
    if (!PrepareProgram()) {
        state.SkipWithError("the proxy program cannot be put in place");
        return;
    }
    std::vector<wmiproxy::proxy_instance_ptr> others;
    try {
        for (int other = 0; other < state.range(0); ++other)
            others.push_back(wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(1000 + other, 1))));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    int caller = 5000;
    for (auto _ : state) {
        const wrap::CInvokeInputArgs input(CallInput(caller++, 0x100));
        try {
            const auto instance = wmiproxy::GetProxyInstanceForCall(input);
            wrap::CInvokeOutputArgsBuilder output;
            instance->ForwardAndWait(u"HviBenchUnbound", input, output);
            if (output.GetWString("Hvi_State") != u"ProcessingFailed") {
                state.SkipWithError("unexpected answer");
                break;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        wmiproxy::NotifyProcessClose(input);  // the instance goes with the last reference, outside the timing
        state.ResumeTiming();
    }
    others.clear();
    wmiproxy::StopAllProxyInstances();
}
BENCHMARK(BM_ForwardedCall_korvo_first)
    ->Name("BM_ForwardedCall/korvo/first")
    ->ArgNames({"others"})
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The texts of one forwarded call: its request and the proxy's answer.
void BM_ForwardedCall_unix(benchmark::State& state) {
    const auto request = wrap::WritePipeMessage(u"cmd:HviBenchUnbound xml:" + CallInput(0, 0x100), {});
    const auto reply = wrap::WritePipeMessage(
        u"xml:<OutputArguments><Hvi_RequestId value=\"0000000000000100\" /><Hvi_State value=\"ProcessingFailed\" />"
        u"<Hvi_Exception value=\"Failed to process undefined [WmiProxy]::HviBenchUnbound method\" /></OutputArguments>",
        {});
    bench::CFramePeer peer(*request, *reply);
    if (!peer.Ok()) {
        state.SkipWithError("the peer cannot be started");
        return;
    }
    for (auto _ : state) {
        if (!peer.Exchange()) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_ForwardedCall_unix)->Name("BM_ForwardedCall/unix")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
