// Logging into a file: one information line per iteration, from 1 and from 16
// threads, through the process log into a log file, against spdlog's
// synchronous file sink writing the same line and flushing after each one.
// The process log checks the size as configured on a host; the limit (1 GiB)
// is never reached in the plain case, so no rotation runs (the spdlog sink
// does not rotate either). The locked-archive case starts with the log beyond
// the limit and its newest archive held by a reader: every line tries the
// rotation again and fails at the ageing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/config/options.h"
#include "Basekit/logging/log_receiver.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/logging/receivers/rotation.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/runtime/format.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/files/hostpaths.h"

namespace {

const std::string kDisk = "C:\\ClusterStorage\\Volume1\\VMs\\web-01\\disk0.vhdx";
const LONGLONG kSizeLimit = 1ll << 30;

std::shared_ptr<logging::receiver::log_file_t> g_previous;
HANDLE g_heldArchive = INVALID_HANDLE_VALUE;

// A receiver that never reaches a limit, to have the limits read.
class empty_receiver_t : public logging::receiver::log_file_t {
public:
    void write(const std::string&) override {}
    std::string path() const override { return std::string(); }
    std::string line_ending() const override { return "\r\n"; }
    std::uint64_t size() const override { return 0; }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}
};

// The receiver layer with the rotation limit of the product key, which a
// process reads once; the value is removed again once read.
void InstallRotation() {
    static const bool limitsRead = [] {
        HKEY key = nullptr;
        const std::u16string keyPath = config::GetOptions().ProductRootKey;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const std::uint64_t limit = kSizeLimit;
        RegSetValueExW(key, u"AgentMaxLogSize", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&limit), sizeof limit);
        logging::receiver::rotate_if_needed(std::make_shared<empty_receiver_t>());
        RegDeleteValueW(key, u"AgentMaxLogSize");
        RegCloseKey(key);
        return true;
    }();
    (void)limitsRead;
    logging::receiver::install_receivers();
}

// The bench log, empty or already beyond the limit with its newest archive held.
void StartLog(bool lockedArchive) {
    CreateDirectoryW(u"C:\\bench", nullptr);
    DeleteFileW(u"C:\\bench\\korvo_bench.log");
    DeleteFileW(u"C:\\bench\\korvo_bench.log.gz");
    if (lockedArchive) {
        HANDLE log = CreateFileW(u"C:\\bench\\korvo_bench.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        LARGE_INTEGER size{};
        size.QuadPart = kSizeLimit;
        SetFilePointerEx(log, size, nullptr, FILE_BEGIN);
        SetEndOfFile(log);
        CloseHandle(log);
        HANDLE archive = CreateFileW(u"C:\\bench\\korvo_bench.log.gz", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                     nullptr);
        CloseHandle(archive);
        // Held without delete sharing, as a backup reader holds it: it cannot be aged.
        g_heldArchive = CreateFileW(u"C:\\bench\\korvo_bench.log.gz", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    }
    InstallRotation();
    const std::shared_ptr<logging::log_t> log = logging::log_t::instance();
    g_previous = log->get_receiver();
    log->set_receiver(std::make_shared<win::win_log_file_t>("C:\\bench\\korvo_bench.log"));
    log->enable_size_checking();
}

void StopLog() {
    logging::log_t::instance()->set_receiver(g_previous);
    g_previous.reset();
    logging::receiver::install_services(nullptr);
    if (g_heldArchive != INVALID_HANDLE_VALUE) CloseHandle(g_heldArchive);
    g_heldArchive = INVALID_HANDLE_VALUE;
    DeleteFileW(u"C:\\bench\\korvo_bench.log");
    DeleteFileW(u"C:\\bench\\korvo_bench.log.gz");
}

void LogLines(benchmark::State& state, bool lockedArchive) {
    static logging::log_section_t section("bch");
    if (state.thread_index() == 0) {
        StartLog(lockedArchive);
        // Up to the first size check, after which a failed rotation is tried at every line.
        for (std::uint64_t i = 0; i < logging::log_t::check_interval; ++i) section.info("Warming up.");
    }
    std::uint64_t bytes = 1048576;
    for (auto _ : state) {
        section.info(util::Format("Opened virtual disk [%1]. Size: %2 bytes.", kDisk, bytes));
        ++bytes;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) StopLog();
}

void BM_LogToFile_korvo(benchmark::State& state) { LogLines(state, false); }
BENCHMARK(BM_LogToFile_korvo)->Name("BM_LogToFile/korvo")->Threads(1)->Threads(16)->UseRealTime();

void BM_LogToFile_korvo_locked_archive(benchmark::State& state) { LogLines(state, true); }
BENCHMARK(BM_LogToFile_korvo_locked_archive)
    ->Name("BM_LogToFile/korvo_locked_archive")
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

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
