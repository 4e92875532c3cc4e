// Logging into a file: one information line per iteration, from 1 and from 16
// threads, through the process log into a log file, against spdlog's
// synchronous file sink writing the same line and flushing after each one.
// Rotation is left out on both sides (the spdlog sink does not rotate).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/runtime/format.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/files/hostpaths.h"

namespace {

const std::string kDisk = "C:\\ClusterStorage\\Volume1\\VMs\\web-01\\disk0.vhdx";

std::shared_ptr<logging::receiver::log_file_t> g_previous;

void BM_LogToFile_korvo(benchmark::State& state) {
    static logging::log_section_t section("bch");
    const std::shared_ptr<logging::log_t> log = logging::log_t::instance();
    if (state.thread_index() == 0) {
        CreateDirectoryW(u"C:\\bench", nullptr);
        DeleteFileW(u"C:\\bench\\korvo_bench.log");
        g_previous = log->get_receiver();
        log->set_receiver(std::make_shared<win::win_log_file_t>("C:\\bench\\korvo_bench.log"));
        log->enable_size_checking();
    }
    std::uint64_t bytes = 1048576;
    for (auto _ : state) {
        section.info(util::Format("Opened virtual disk [%1]. Size: %2 bytes.", kDisk, bytes));
        ++bytes;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        log->set_receiver(g_previous);
        g_previous.reset();
        DeleteFileW(u"C:\\bench\\korvo_bench.log");
    }
}
BENCHMARK(BM_LogToFile_korvo)->Name("BM_LogToFile/korvo")->Threads(1)->Threads(16)->UseRealTime();

std::shared_ptr<spdlog::logger> g_spdlog;
std::string g_spdlogPath;

void BM_LogToFile_spdlog(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_spdlogPath = pal::HostRoot() + "/spdlog_bench.log";
        ::unlink(g_spdlogPath.c_str());
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_spdlogPath, true);
        g_spdlog = std::make_shared<spdlog::logger>("bch", sink);
        g_spdlog->flush_on(spdlog::level::info);
    }
    std::uint64_t bytes = 1048576;
    for (auto _ : state) {
        g_spdlog->info("Opened virtual disk [{}]. Size: {} bytes.", kDisk, bytes);
        ++bytes;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_spdlog.reset();
        ::unlink(g_spdlogPath.c_str());
    }
}
BENCHMARK(BM_LogToFile_spdlog)->Name("BM_LogToFile/spdlog")->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
