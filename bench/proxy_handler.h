#pragma once
// A proxy handler measured against a HostSim process: the handler runs with a
// command processor's WMI context, as the proxy runs it, and each answer is
// checked and its size counted; and the HostSim client's calls its peer makes.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "bench/hostsim_process.h"

namespace bench {

// Runs the handler with the inputs on every iteration. check(out) throws when
// the answer is not the one expected. Counts the answer's bytes as the proxy
// writes them ("answer_bytes", taken from the first answer).
template <class Handler, class Check = void (*)(const wrap::CInvokeOutputArgsBuilder&)>
void RunHandler(
    benchmark::State& state, const HostSimProcess* host, const wrap::CInvokeInputArgs& in, Handler handler,
    Check check = [](const wrap::CInvokeOutputArgsBuilder&) {}) {
    if (!host || !host->Running()) return state.SkipWithError("the HostSim process did not start");
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return state.SkipWithError("COM did not start");
    std::size_t bytes = 0;
    {
        auto context = std::make_shared<wmiproxy::CWmiProxyServerContext>();
        try {
            for (auto _ : state) {
                wrap::CInvokeOutputArgsBuilder out;
                handler(in, out, context);
                check(out);
                if (bytes == 0) {
                    // The size once, outside the measured time: the peer writes no answer.
                    state.PauseTiming();
                    TiXmlPrinter printer;
                    out.document->Accept(&printer);
                    bytes = printer.Size();
                    state.ResumeTiming();
                }
                benchmark::DoNotOptimize(out.root.node);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    CoUninitialize();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Every object a query gives, read in batches as the proxy's enumerator does;
// empty when the query fails.
inline std::vector<hostsim::cim::ObjectPtr> All(hostsim::client::Connection& c, const std::u16string& wql) {
    std::vector<hostsim::cim::ObjectPtr> all, batch;
    std::shared_ptr<hostsim::client::Enumerator> e;
    if (c.ExecQuery(kVirtualizationNamespace, wql, e) != hostsim::wbem::kOk) return all;
    for (HRESULT hr = hostsim::wbem::kOk; hr == hostsim::wbem::kOk;) {
        batch.clear();
        hr = e->Next(25, hostsim::client::kInfinite, batch);
        all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
}

// A text property; empty when null or absent.
inline std::u16string TextOf(const hostsim::cim::ObjectPtr& o, const char16_t* name) {
    const hostsim::cim::Value* v = o ? o->Find(name) : nullptr;
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

}  // namespace bench
