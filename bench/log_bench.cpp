// Logging: one information line with two formatter arguments through a log
// section into an in-memory receiver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_receiver.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"

namespace {

// Keeps the latest megabyte of log text in memory, as a file's page cache would.
class memory_sink_t : public logging::receiver::log_file_t {
public:
    memory_sink_t() { buffer_.reserve(kLimit + 4096); }
    void write(const std::string& entry) override {
        if (buffer_.size() + entry.size() > kLimit) buffer_.clear();
        buffer_ += entry;
        size_ += entry.size();
    }
    std::string path() const override { return std::string(); }
    std::string line_ending() const override { return "\r\n"; }
    std::uint64_t size() const override { return size_; }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}

private:
    static constexpr std::size_t kLimit = 1 << 20;
    std::string buffer_;
    std::uint64_t size_ = 0;
};

void BM_LogLine_korvo(benchmark::State& state) {
    auto log = std::make_shared<logging::log_t>(std::make_shared<memory_sink_t>());
    log->enable_size_checking();
    logging::log_section_t section("bch", log);
    const std::string path = "C:\\ClusterStorage\\Volume1\\VMs\\web-01\\disk0.vhdx";
    std::uint64_t bytes = 1048576;
    for (auto _ : state) {
        section.info(util::Format("Opened virtual disk [%1]. Size: %2 bytes.", path, bytes));
        ++bytes;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine_korvo)->Name("BM_LogLine/korvo");

}  // namespace
