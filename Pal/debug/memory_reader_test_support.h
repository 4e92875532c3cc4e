#pragma once
// For tests and fuzz targets only: a process that is nothing but bytes, so
// that the readers of a process's memory map and memory can be fed any input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Pal/debug/process_reader.h"

namespace pal::debug::test {

// A process whose memory map is the text given (as /proc/<pid>/maps reads)
// and whose memory is the regions added; a read ends where the region that
// holds its start ends.
class MemoryReader : public detail::ProcessReader {
public:
    explicit MemoryReader(std::string mapsText) : ProcessReader(0) {
        mapsText_ = std::move(mapsText);
        maps_ = detail::ParseMaps(mapsText_);
    }

    void AddRegion(std::uint64_t start, std::vector<std::uint8_t> bytes) {
        regions_.push_back({start, std::move(bytes)});
    }

    DWORD Open() override { return 0; }
    void Close() override {}

    std::size_t Read(std::uint64_t address, void* buffer, std::size_t size) override {
        if (size == 0) return 0;
        for (const auto& r : regions_) {
            if (address < r.start || address - r.start >= r.bytes.size()) continue;
            const std::size_t from = static_cast<std::size_t>(address - r.start);
            const std::size_t n = std::min(size, r.bytes.size() - from);
            std::memcpy(buffer, r.bytes.data() + from, n);
            return n;
        }
        return 0;
    }

private:
    struct Region {
        std::uint64_t start;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Region> regions_;
};

}  // namespace pal::debug::test
