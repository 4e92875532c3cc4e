// The memory map of a process (/proc/<pid>/maps) as the minidump writer reads
// it: any bytes give mappings that are not empty, and each one, written again
// as a line of the map, reads back the same.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Pal/debug/process_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pal::debug::detail::Mapping;
    using pal::debug::detail::ParseMaps;
    for (const Mapping& m : ParseMaps(std::string(reinterpret_cast<const char*>(data), size))) {
        if (m.end <= m.start || m.path.find('\n') != std::string::npos) std::abort();
        char head[128];
        std::snprintf(head, sizeof head, "%" PRIx64 "-%" PRIx64 " %c%c%c%c %" PRIx64 " 00:00 0 ", m.start, m.end,
                      m.read ? 'r' : '-', m.write ? 'w' : '-', m.execute ? 'x' : '-', m.shared ? 's' : 'p', m.offset);
        const auto again = ParseMaps(head + m.path);
        if (again.size() != 1) std::abort();
        const Mapping& a = again[0];
        if (a.start != m.start || a.end != m.end || a.read != m.read || a.write != m.write || a.execute != m.execute ||
            a.shared != m.shared || a.offset != m.offset || a.path != m.path)
            std::abort();
    }
    return 0;
}
