#pragma once
// Every benchmark of the executable is registered through this BENCHMARK: a
// measurement that throws is reported as skipped with the exception's text,
// and the run goes on with the others. The build puts this header before every
// source of the folder.
#include <benchmark/benchmark.h>

#include <exception>

namespace korvo::bench {

template <class Function>
void RunGuarded(::benchmark::State& state, Function function) {
    try {
        function(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    } catch (...) {
        state.SkipWithError("the benchmark threw an exception that is no std::exception");
    }
}

}  // namespace korvo::bench

#undef BENCHMARK
#define BENCHMARK(...)                                                       \
    BENCHMARK_PRIVATE_DECLARE(_benchmark_) = ::benchmark::RegisterBenchmark( \
        #__VA_ARGS__, [](::benchmark::State& korvoState) { ::korvo::bench::RunGuarded(korvoState, __VA_ARGS__); })
