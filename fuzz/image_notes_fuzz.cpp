// The ELF header, program headers and notes that the minidump writer reads
// from a process's memory to name its modules: any bytes mapped as an image
// give one module whose build id lies within them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Pal/debug/images.h"
#include "Pal/debug/memory_reader_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pal::debug::test::MemoryReader reader(
        "00400000-00500000 r-xp 00000000 08:01 7 /opt/app/bin/app\n"
        "00500000-00600000 rw-p 00100000 08:01 7 /opt/app/bin/app\n");
    reader.AddRegion(0x400000, std::vector<std::uint8_t>(data, data + size));
    const auto modules = pal::debug::detail::FindModules(reader);
    if (modules.size() > 1) std::abort();
    if (!modules.empty() &&
        (modules[0].base != 0x400000 || modules[0].end != 0x600000 || modules[0].buildId.size() > size))
        std::abort();
    return 0;
}
