// A forwarded call of the service's WMI proxy client (ForwardAndWait of a
// command that the real proxy does not know, so that the measurement is the
// road alone: queue, send, confirmation, answer-count semaphore, fetch,
// hand-over), against the same request and answer texts over a raw Unix
// socketpair to a forked child that answers at once.
//
// BM_ForwardedCall/korvo/answer:N: the road with an answer of about N bytes in
// a configuration snapshot's shape (one element per chunk of escaped XML):
// "HviWmiConfigBuildConfigFast" of a full-mode proxy on the sample host for its
// machine Gamma: at 1 KiB the machine's object alone (its settings left out:
// about 4.5 KiB, the shortest snapshot there is), above it the machine and its
// system settings, whose notes make the answer that long. Beside it
// BM_ForwardedCall/unix/answer:N: the same request and answer bytes over a
// socket pair to a forked peer that parses the request and prints the answer
// once per call, the least any design does with them.
//
// BM_CachedConfigBuild/korvo: "HviWmiConfigBuildConfig" of the cached proxy
// for Gamma with all its settings, from the service's side; beside it
// BM_CachedConfigBuild/render: the cache's rendering of the same machine in
// this process (its part of the cache taken out and written).
#include <benchmark/benchmark.h>

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "bench/frame_peer.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "Pal/hostroot/hostroot.h"
#include "bench/hostsim_process.h"

namespace {

std::u16string CallInput(int process, std::uint64_t id, const std::string& arguments = "<Name value=\"vm-01\"/>") {
    return util::Utf8ToWide("<InputArguments><Hvi_Host value=\"bench\"/><Hvi_Process value=\"" +
                            std::to_string(process) +
                            "\"/><Hvi_LogName value=\"HvWmiProxy_bench.log\"/><Hvi_AuthDomain value=\"\"/>"
                            "<Hvi_AuthUser value=\"\"/><Hvi_AuthPassword value=\"\"/><Hvi_RequestId value=\"" +
                            util::UInt64ToHex(id) + "\"/>" + arguments + "</InputArguments>");
}

// The real proxy, beside a service in C:\KorvoBench of the host root in use
// (a benchmark on a HostSim process of its own has a root of its own).
bool PrepareProgram() {
    static std::string preparedFor;
    const std::string root = pal::HostRoot();
    if (preparedFor == root) return true;
    const std::string folder = pal::hostroot::Drive('C') + "/KorvoBench";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::remove(folder + "/KorvoHvWmiProxy.exe", ec);
    std::filesystem::create_symlink(std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy",
                                    folder + "/KorvoHvWmiProxy.exe", ec);
    wmiproxy::ClientSettings().programFolder = u"C:\\KorvoBench";
    if (ec) return false;
    preparedFor = root;
    return true;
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
    bench::RunExchanges(state, peer);
}
BENCHMARK(BM_ForwardedCall_unix)->Name("BM_ForwardedCall/unix")->Threads(1)->Threads(8)->UseRealTime();

// ---- answers of a configuration snapshot's shape ----

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kGammaId[] = u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char16_t kGammaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";

// The settings classes left out: all of them, or all but the system settings.
std::string SettingsExcluded(bool keepSystemSettings) {
    static const char* const classes[] = {"msvm_memorysettingdata",
                                          "msvm_processorsettingdata",
                                          "msvm_ethernetportallocationsettingdata",
                                          "msvm_syntheticethernetportsettingdata",
                                          "msvm_emulatedethernetportsettingdata",
                                          "msvm_storageallocationsettingdata",
                                          "msvm_ethernetswitchportaclsettingdata",
                                          "msvm_ethernetswitchportbandwidthsettingdata",
                                          "msvm_ethernetswitchportoffloadsettingdata",
                                          "msvm_ethernetswitchportsecuritysettingdata",
                                          "msvm_ethernetswitchportvlansettingdata",
                                          "msvm_resourceallocationsettingdata",
                                          "msvm_storagesettingdata"};
    std::string list = "<ExcludeWmiClass>";
    if (!keepSystemSettings) list += "<Class Val=\"msvm_virtualsystemsettingdata\"/>";
    for (const char* name : classes) list += std::string("<Class Val=\"") + name + "\"/>";
    return list + "</ExcludeWmiClass>";
}

constexpr char kGammaVmId[] = "<VmId value=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"/>";

// The snapshot of an answer size: the machine alone for the smallest.
std::string AnswerArguments(std::size_t bytes) { return kGammaVmId + SettingsExcluded(bytes > (1 << 10)); }

// A text of `units` characters that reads like a piece of a configuration document.
std::u16string Notes(std::size_t units) {
    static const std::u16string piece =
        u"<Disk Path=\"C:\\VMs\\Gamma\\Virtual Hard Disks\\data.vhdx\" Size=\"42949672960\" Kind=\"dynamic\"/>";
    std::u16string text;
    text.reserve(units);
    while (text.size() < units) text += piece;
    text.resize(units);
    return text;
}

// The sample host in a HostSim process of its own, and one full-mode proxy
// per answer size (each with its own cache), made at their first use.
class AnswerRoad {
public:
    static AnswerRoad& For(std::size_t bytes) {
        static std::map<std::size_t, std::unique_ptr<AnswerRoad>> roads;
        auto& road = roads[bytes];
        if (!road) road.reset(new AnswerRoad(bytes));
        return *road;
    }
    static bench::HostSimProcess* Host() {
        static std::unique_ptr<bench::HostSimProcess> host = std::make_unique<bench::HostSimProcess>(true);
        return host->Running() ? host.get() : nullptr;
    }

    // Empty when the road is ready.
    const std::string& Error() const { return error_; }
    const wmiproxy::proxy_instance_ptr& Instance() const { return instance_; }
    int Process() const { return process_; }
    // The request and the answer of one call, as the pipe carries them.
    const std::u16string& RequestText() const { return request_; }
    const std::u16string& AnswerText() const { return answer_; }

private:
    explicit AnswerRoad(std::size_t bytes) : process_(2000 + static_cast<int>(roads_++)) {
        try {
            Make(bytes);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        if (error_.empty() && answer_.empty()) error_ = "no answer";
    }

    std::u16string Call(const wmiproxy::proxy_instance_ptr& instance, const char16_t* command) {
        const std::uint64_t id = 0x100;
        const wrap::CInvokeInputArgs input(CallInput(process_, id, arguments_));
        wrap::CInvokeOutputArgsBuilder output;
        instance->ForwardAndWait(command, input, output);
        instance->Requests()->EraseFinished(id);
        if (output.GetWString("Hvi_State") != u"Succeeded")
            throw std::runtime_error("the build failed: " + util::WideToUtf8(output.GetWString("Hvi_Exception")));
        return util::Utf8ToWide(output.Print());
    }

    static void SetNotes(std::size_t units) {
        const auto value = hostsim::cim::Value::Array(hostsim::cim::CimType::String, {Notes(units)});
        if (Host()->Connection()->SetProperty(kV2, kGammaSettings, u"Notes", value) != hostsim::wbem::kOk)
            throw std::runtime_error("the notes cannot be set");
    }

    void Make(std::size_t bytes) {
        if (!Host()) throw std::runtime_error("the HostSim process did not start");
        if (!PrepareProgram()) throw std::runtime_error("the proxy program cannot be put in place");
        arguments_ = AnswerArguments(bytes);
        // The answer's length for two notes, from the live build of a probing
        // proxy; the notes of the size asked lie on that line.
        const auto probe = wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(process_ + 500, 1)));
        constexpr std::size_t kProbeUnits = 65536;
        SetNotes(0);
        const std::size_t base = util::WideToUtf8(Call(probe, u"HviWmiConfigBuildConfig")).size();
        SetNotes(kProbeUnits);
        const std::size_t probed = util::WideToUtf8(Call(probe, u"HviWmiConfigBuildConfig")).size();
        wmiproxy::NotifyProcessClose(wrap::CInvokeInputArgs(CallInput(process_ + 500, 1)));
        const double perUnit = static_cast<double>(std::max(probed, base + 1) - base) / kProbeUnits;
        SetNotes(bytes > base ? static_cast<std::size_t>(static_cast<double>(bytes - base) / perUnit) : 0);
        instance_ = wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(process_, 1)));
        // The machine in this proxy's cache before the first measured call.
        answer_ = Call(instance_, u"HviWmiConfigBuildConfigFast");
        request_ = u"cmd:HviWmiConfigBuildConfigFast xml:" + CallInput(process_, 0x100, arguments_);
    }

public:
    const std::string& Arguments() const { return arguments_; }
    // Gamma's notes as the sample host has them.
    static bool SampleNotes() {
        try {
            SetNotes(0);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    static inline std::size_t roads_ = 0;
    int process_;
    std::string arguments_;
    wmiproxy::proxy_instance_ptr instance_;
    std::u16string request_;
    std::u16string answer_;
    std::string error_;
};

// The answer sizes of both sides.
void AnswerSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"answer"});
    for (const std::int64_t bytes : {1 << 10, 100 << 10, 1 << 20, 8 << 20}) b->Arg(bytes);
}

void BM_ForwardedCall_korvo_answer(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    AnswerRoad* road = &AnswerRoad::For(bytes);
    if (!road->Error().empty()) {
        state.SkipWithError(road->Error().c_str());
        return;
    }
    static std::atomic<std::uint64_t> next{0x100000};
    std::size_t answered = 0;
    for (auto _ : state) {
        const std::uint64_t id = next++;
        const wrap::CInvokeInputArgs input(CallInput(road->Process(), id, road->Arguments()));
        wrap::CInvokeOutputArgsBuilder output;
        road->Instance()->ForwardAndWait(u"HviWmiConfigBuildConfigFast", input, output);
        if (output.GetWString("Hvi_State") != u"Succeeded") {
            state.SkipWithError("unexpected answer");
            break;
        }
        road->Instance()->Requests()->EraseFinished(id);
        answered += road->AnswerText().size();
    }
    state.counters["answer"] = static_cast<double>(util::WideToUtf8(road->AnswerText()).size());
    state.SetBytesProcessed(static_cast<std::int64_t>(answered));
}
BENCHMARK(BM_ForwardedCall_korvo_answer)->Name("BM_ForwardedCall/korvo")->Apply(AnswerSizes)->UseRealTime();

// The peer: parses the request's document, prints the answer's once.
void BM_ForwardedCall_unix_answer(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    AnswerRoad* road = &AnswerRoad::For(bytes);
    if (!road->Error().empty()) {
        state.SkipWithError(road->Error().c_str());
        return;
    }
    const std::string request = util::WideToUtf8(road->RequestText());
    const std::string answer = util::WideToUtf8(road->AnswerText());
    bench::CParsingPeer peer(request, "xml:" + answer);
    bench::RunExchanges(state, peer);
    state.counters["answer"] = static_cast<double>(answer.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(answer.size() * state.iterations()));
}
BENCHMARK(BM_ForwardedCall_unix_answer)->Name("BM_ForwardedCall/unix")->Apply(AnswerSizes)->UseRealTime();

// ---- the cached build ----

// Gamma as the sample host has it, whatever the answers above gave it.
bool SampleGamma() { return AnswerRoad::Host() && AnswerRoad::SampleNotes(); }

void BM_CachedConfigBuild_korvo(benchmark::State& state) {
    if (!SampleGamma()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (!PrepareProgram()) {
        state.SkipWithError("the proxy program cannot be put in place");
        return;
    }
    const std::string arguments = std::string(kGammaVmId) + "<ExcludeWmiClass/><Hvi_CacheRequest value=\"true\"/>";
    static std::atomic<std::uint64_t> next{0x200000};
    try {
        const auto instance = wmiproxy::GetProxyInstanceForCall(wrap::CInvokeInputArgs(CallInput(3000, 1, arguments)));
        // The cached proxy answers once its cache follows the host.
        for (int attempt = 0; attempt < 600; ++attempt) {
            const std::uint64_t id = next++;
            wrap::CInvokeOutputArgsBuilder output;
            instance->ForwardAndWait(u"HviWmiConfigBuildConfig", wrap::CInvokeInputArgs(CallInput(3000, id, arguments)),
                                     output);
            instance->Requests()->EraseFinished(id);
            if (output.GetWString("Hvi_State") == u"Succeeded") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto _ : state) {
            const std::uint64_t id = next++;
            const wrap::CInvokeInputArgs input(CallInput(3000, id, arguments));
            wrap::CInvokeOutputArgsBuilder output;
            instance->ForwardAndWait(u"HviWmiConfigBuildConfig", input, output);
            if (output.GetWString("Hvi_State") != u"Succeeded") {
                state.SkipWithError(
                    ("unexpected answer: " + util::WideToUtf8(output.GetWString("Hvi_Exception"))).c_str());
                break;
            }
            instance->Requests()->EraseFinished(id);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_CachedConfigBuild_korvo)->Name("BM_CachedConfigBuild/korvo")->UseRealTime();

void BM_CachedConfigBuild_render(benchmark::State& state) {
    if (!SampleGamma()) {
        state.SkipWithError("the HostSim process did not start");
        return;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        state.SkipWithError("COM did not start");
        return;
    }
    try {
        auto wmi = impl::wmi::CWmiInvoker::Connect(kV2, wmiproxy::hwp_section());
        wmi->SetLogFlag(false);
        // Gamma in a cache of this process, as the cached proxy holds it.
        const wmiproxy::CCachedConfigBuilder cached;
        cached.Build(wmi, kGammaId, {});
        const std::u16string path = wmiproxy::SHvWmiConfigHelper::NormalizeObjectPath(
            wmi->ExecQuery(wmiproxy::SHvWmiConfigBuilder::VmQuery(kGammaId))->NextOrThrow()->GetString(u"__RELPATH"));
        for (auto _ : state) {
            const auto machine = cached.Cache()->GetCacheForObject(path);
            const std::string text = wmiproxy::CHvWmiConfig2::Create(machine)->Serialize();
            benchmark::DoNotOptimize(text.data());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    CoUninitialize();
}
BENCHMARK(BM_CachedConfigBuild_render)->Name("BM_CachedConfigBuild/render")->UseRealTime();

}  // namespace
