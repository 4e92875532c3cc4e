// Arbitrary bytes through every read of CBufReader. The first input byte picks
// the order of reads; each read either succeeds within the buffer or ends in
// the reader's own exception, and the position never passes the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t plan = data[0];
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data + 1, data + size);
    CBufReader reader(bytes, 1024);
    for (int step = 0; step < 64; ++step) {
        const std::uint64_t before = reader.position();
        try {
            switch ((plan + step) % 5) {
                case 0: reader.ReadBool(); break;
                case 1: reader.ReadUInt32(); break;
                case 2: {
                    std::string s;
                    reader.ReadString(s);
                    if (s.size() > 1024) __builtin_trap();
                    break;
                }
                case 3: {
                    std::vector<std::uint8_t> b;
                    reader.ReadBinary(b);
                    if (b.size() > 1024 || b.size() != reader.position() - before - 4) __builtin_trap();
                    break;
                }
                default: reader.Take(static_cast<std::uint64_t>(plan) * 977); break;
            }
        } catch (const exc::runtime_exc_t&) {
            // Only a length prefix read before the failing take stays read.
            if (reader.position() != before && reader.position() != before + 4) __builtin_trap();
            break;
        }
        if (reader.position() > bytes->size()) __builtin_trap();
    }
    return 0;
}
