// The message formatter against {fmt} building the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "Basekit/runtime/format.h"

namespace {

const std::string kName = "root\\virtualization\\v2";

void BM_Format_korvo(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::string text = util::Format("Failed to connect [%1] to namespace [%2] after [%3] ms.", i++, kName,
                                        std::uint64_t{1234567890123});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Format_korvo)->Name("BM_Format/korvo");

void BM_Format_fmt(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::string text = fmt::format("Failed to connect [{}] to namespace [{}] after [{}] ms.", i++, kName,
                                       std::uint64_t{1234567890123});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Format_fmt)->Name("BM_Format/fmt");

}  // namespace
